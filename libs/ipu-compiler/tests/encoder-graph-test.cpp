/*
 * Checks that encoder_graph builds the default block as 22 tensors and 15 ops in a fixed order,
 * and that its ops carry the expected attributes. It also checks how the builder treats
 * dimensions. Zero sizes and head counts that do not divide the width are refused, and other head
 * counts leave every shape unchanged. A zero feed-forward size passes the builder but fails
 * Graph::validate.
 */
#include "ipu_compiler/encoder-graph.h"

#include <gtest/gtest.h>

#include <bit>

namespace ipu_compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

struct ExpectedTensor {
  const char* name;
  TensorKind kind;
  Shape shape;
};

// The block with S = 32, H = 64, F = 256, in tensor order.
const ExpectedTensor kDefaultTensors[] = {
    {"input", TensorKind::kInput, {32, 64}},
    {"wq", TensorKind::kWeight, {64, 64}},
    {"wk", TensorKind::kWeight, {64, 64}},
    {"wv", TensorKind::kWeight, {64, 64}},
    {"wo", TensorKind::kWeight, {64, 64}},
    {"w1", TensorKind::kWeight, {64, 256}},
    {"w2", TensorKind::kWeight, {256, 64}},
    {"norm1", TensorKind::kIntermediate, {32, 64}},
    {"q", TensorKind::kIntermediate, {32, 64}},
    {"k", TensorKind::kIntermediate, {32, 64}},
    {"v", TensorKind::kIntermediate, {32, 64}},
    {"k_transpose", TensorKind::kIntermediate, {64, 32}},
    {"attention_scores", TensorKind::kIntermediate, {32, 32}},
    {"attention_softmax", TensorKind::kIntermediate, {32, 32}},
    {"attention_context", TensorKind::kIntermediate, {32, 64}},
    {"attention_projection", TensorKind::kIntermediate, {32, 64}},
    {"attention_residual", TensorKind::kIntermediate, {32, 64}},
    {"norm2", TensorKind::kIntermediate, {32, 64}},
    {"ffn_up", TensorKind::kIntermediate, {32, 256}},
    {"ffn_gelu", TensorKind::kIntermediate, {32, 256}},
    {"ffn_down", TensorKind::kIntermediate, {32, 64}},
    {"ffn_residual", TensorKind::kOutput, {32, 64}},
};

// Operation n's operands; its output is tensor 7 + n. Kind indexes follow OpKind.
struct ExpectedOp {
  // Compared with op.kind.index(), so it depends on the order of the OpKind alternatives.
  std::size_t kind;
  std::vector<std::uint64_t> inputs;
};

// Positions of the OpKind alternatives; mul at 2 and reshape at 3 do not occur in the block.
constexpr std::size_t kMatMul = 0, kAdd = 1, kTranspose = 4, kLayerNorm = 5, kSoftmax = 6,
                      kGelu = 7;

// Example: op 5 multiplies q (tensor 8) by k_transpose (tensor 11), [32, 64] by [64, 32], giving
// attention_scores, tensor 12, of [32, 32]. Ops 9 and 14 add the residuals from the input and from
// attention_residual.
const ExpectedOp kDefaultOps[] = {
    {kLayerNorm, {0}},  {kMatMul, {7, 1}},  {kMatMul, {7, 2}},  {kMatMul, {7, 3}},
    {kTranspose, {9}},  {kMatMul, {8, 11}}, {kSoftmax, {12}},   {kMatMul, {13, 10}},
    {kMatMul, {14, 4}}, {kAdd, {0, 15}},    {kLayerNorm, {16}}, {kMatMul, {17, 5}},
    {kGelu, {18}},      {kMatMul, {19, 6}}, {kAdd, {16, 20}},
};

TEST(EncoderGraph, BuildsTheBlockWithDefaultDimensions) {
  Result<Graph> built = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const Graph& g = *built;
  ASSERT_EQ(g.tensors.size(), 22u);
  ASSERT_EQ(g.ops.size(), 15u);
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{TensorId{21}}));
  for (std::size_t i = 0; i < g.tensors.size(); ++i) {
    SCOPED_TRACE(kDefaultTensors[i].name);
    EXPECT_EQ(g.tensors[i].name, kDefaultTensors[i].name);
    EXPECT_EQ(g.tensors[i].kind, kDefaultTensors[i].kind);
    EXPECT_EQ(g.tensors[i].shape, kDefaultTensors[i].shape);
  }
  for (std::size_t n = 0; n < g.ops.size(); ++n) {
    const Op& op = g.ops[n];
    SCOPED_TRACE(op.name);
    // Seven source tensors come first, so op n writes tensor 7 + n and carries that tensor's name.
    EXPECT_EQ(op.name, kDefaultTensors[7 + n].name);
    EXPECT_EQ(op.output, TensorId{7 + n});
    EXPECT_EQ(op.kind.index(), kDefaultOps[n].kind);
    std::vector<std::uint64_t> inputs;
    for (TensorId id : op.inputs) inputs.push_back(id.index);
    EXPECT_EQ(inputs, kDefaultOps[n].inputs);
  }
  EXPECT_TRUE(g.validate().has_value());
}

TEST(EncoderGraph, CarriesTheAttributesOfItsOperations) {
  Graph g = encoder_graph(EncoderConfig{}).value();
  // The two layer norms are ops 0 and 10.
  for (std::size_t n : {0u, 10u}) {
    float epsilon = std::get<op_kind::LayerNorm>(g.ops[n].kind).epsilon;
    // Bit patterns are compared so that any change to the stored epsilon fails, however small.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(epsilon), 0x3727C5ACu);
  }
  // Permutation {1, 0} swaps the axes of k, [32, 64], into k_transpose, [64, 32].
  EXPECT_EQ(std::get<op_kind::Transpose>(g.ops[4].kind).permutation, (Shape{1, 0}));
  EXPECT_EQ(std::get<op_kind::Softmax>(g.ops[6].kind).axis, 1u);
}

struct DimensionsCase {
  const char* name;
  EncoderConfig config;
  bool accepted;
};

void PrintTo(const DimensionsCase& c, std::ostream* os) { *os << c.name; }

// The fields hold S, H, the head count and F, in that order. A zero in any of the first three, or
// a head count that does not divide H, is refused.
const DimensionsCase kDimensionsCases[] = {
    {"NoHeads", {32, 64, 0, 256}, false},
    {"NoWidth", {32, 0, 4, 256}, false},
    {"NoRows", {0, 64, 4, 256}, false},
    {"HeadsNotDividingWidth", {32, 64, 5, 256}, false},
    {"OneHeadPerColumn", {32, 64, 64, 256}, true},
    {"OneHead", {32, 64, 1, 256}, true},
};

class DimensionsTest : public testing::TestWithParam<DimensionsCase> {};

TEST_P(DimensionsTest, ChecksDimensionsAndIgnoresHeadsOtherwise) {
  Result<Graph> built = encoder_graph(GetParam().config);
  if (!GetParam().accepted) {
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "invalid graph: invalid encoder dimensions");
    return;
  }
  ASSERT_TRUE(built.has_value());
  // Accepted configs differ from the defaults only in the head count, so equal shapes show that
  // heads never reach a tensor shape.
  Graph defaults = encoder_graph(EncoderConfig{}).value();
  ASSERT_EQ(built->tensors.size(), defaults.tensors.size());
  for (std::size_t i = 0; i < defaults.tensors.size(); ++i) {
    EXPECT_EQ(built->tensors[i].shape, defaults.tensors[i].shape);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DimensionsTest, testing::ValuesIn(kDimensionsCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A zero F gives w1, w2 and ffn_up a zero dimension; validate names w1 because it is the first
// such tensor, at position 5.
TEST(EncoderGraph, AcceptsZeroFeedForwardButValidationNamesW1) {
  Result<Graph> built = encoder_graph(EncoderConfig{32, 64, 4, 0});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->tensors[5].shape, (Shape{64, 0}));
  EXPECT_EQ(built->tensors[6].shape, (Shape{0, 64}));
  EXPECT_EQ(built->tensors[18].shape, (Shape{32, 0}));
  Result<void> valid = built->validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().message(), "invalid graph: invalid tensor w1");
}

}  // namespace
}  // namespace ipu_compiler
