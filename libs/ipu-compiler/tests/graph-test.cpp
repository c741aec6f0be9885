/*
 * Tests the graph builder and its validator. Each builder call appends its output tensor and one
 * op, issues identifiers as positions and links the output to its producer. A rejected call must
 * add no op and no intermediate tensor, and its message names the call after the graph prefix.
 * validate is checked for the order of its rules: tensors first, then ops, then outputs, with the
 * first broken rule giving the message.
 */
#include "ipu_compiler/graph.h"

#include <gtest/gtest.h>

#include <functional>

namespace ipu_compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

// A graph holding a [32, 64] input "x" (tensor 0) and a [64, 32] weight "w" (tensor 1).
Graph two_tensor_graph() {
  Graph g;
  g.input("x", {32, 64});
  g.weight("w", {64, 32});
  return g;
}

// Tensor and op identifiers are counted separately: the first op is OpId 0 while its output is
// tensor 2.
TEST(Graph, IssuesPositionsAsIdentifiersAndLinksTheProducer) {
  Graph g;
  EXPECT_EQ(g.input("x", {32, 64}), TensorId{0});
  EXPECT_EQ(g.weight("w", {64, 32}), TensorId{1});
  // [32, 64] x [64, 32] gives the [32, 32] output checked below.
  Result<TensorId> y = g.matmul("y", TensorId{0}, TensorId{1});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, TensorId{2});

  ASSERT_EQ(g.ops.size(), 1u);
  const Op& op = g.ops[0];
  EXPECT_EQ(op.id, OpId{0});
  EXPECT_EQ(op.name, "y");
  EXPECT_TRUE(std::holds_alternative<op_kind::MatMul>(op.kind));
  EXPECT_EQ(op.inputs, (std::vector<TensorId>{TensorId{0}, TensorId{1}}));
  EXPECT_EQ(op.output, TensorId{2});

  const Tensor& out = g.tensors[2];
  EXPECT_EQ(out.name, "y");
  EXPECT_EQ(out.shape, (Shape{32, 32}));
  EXPECT_EQ(out.kind, TensorKind::kIntermediate);
  EXPECT_EQ(out.producer, OpId{0});
  EXPECT_EQ(g.tensors[0].kind, TensorKind::kInput);
  EXPECT_EQ(g.tensors[1].kind, TensorKind::kWeight);
  EXPECT_FALSE(g.tensors[1].producer.has_value());
}

// The scalar input has an empty shape and counts one element, the empty product. Bytes are
// elements times the f32 size: 2048 x 4 = 8192.
TEST(Graph, CountsElementsAndBytes) {
  Graph g;
  g.input("x", {32, 64});
  g.input("scalar", {});
  EXPECT_EQ(g.tensors[0].elements(), 2048u);
  EXPECT_EQ(g.tensors[0].byte_size(), 8192u);
  EXPECT_EQ(g.tensors[1].elements(), 1u);
  EXPECT_EQ(dtype_size(DType::kF32), 4u);
}

// One successful builder call on two_tensor_graph() and the output shape it gives.
struct BuildCase {
  const char* name;
  // Works on the fixture and returns the builder's result, so a case can add its own operands
  // first.
  std::function<Result<TensorId>(Graph&)> build;
  Shape shape;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// The builders accept some inputs without checks of their own. LayerNorm takes a negative epsilon,
// softmax takes the last axis (1 for rank 2), and op() keeps whatever output shape it is given.
const BuildCase kBuildCases[] = {
    {"MatMul", [](Graph& g) { return g.matmul("m", TensorId{0}, TensorId{1}); }, {32, 32}},
    {"Add", [](Graph& g) { return g.add("a", TensorId{0}, TensorId{0}); }, {32, 64}},
    {"BinaryMul",
     [](Graph& g) { return g.binary("m", op_kind::Mul{}, TensorId{1}, TensorId{1}); },
     {64, 32}},
    {"Transpose",
     [](Graph& g) {
       // Output axis 0 comes from input axis 1, so [64, 32] becomes [32, 64].
       return g.transpose("t", TensorId{1}, {1, 0});
     },
     {32, 64}},
    {"TransposeIdentity",
     [](Graph& g) {
       // The identity permutation still adds a new tensor and op.
       return g.transpose("t", TensorId{0}, {0, 1});
     },
     {32, 64}},
    {"LayerNorm", [](Graph& g) { return g.layer_norm("n", TensorId{0}, -1.0f); }, {32, 64}},
    {"SoftmaxLastAxis", [](Graph& g) { return g.softmax("s", TensorId{0}, 1); }, {32, 64}},
    {"Gelu", [](Graph& g) { return g.gelu("g", TensorId{1}); }, {64, 32}},
    {"OpWithAnyShape",
     [](Graph& g) { return g.op("r", op_kind::Reshape{{2048}}, {TensorId{0}}, {2048}); },
     {2048}},
};

class BuildTest : public testing::TestWithParam<BuildCase> {};

// Every case appends exactly one tensor, at position 2, and one op.
TEST_P(BuildTest, CreatesOutputWithShape) {
  Graph g = two_tensor_graph();
  Result<TensorId> out = GetParam().build(g);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, TensorId{2});
  EXPECT_EQ(g.tensors[2].shape, GetParam().shape);
  EXPECT_EQ(g.ops.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, BuildTest, testing::ValuesIn(kBuildCases),
                         [](const auto& p) { return std::string(p.param.name); });

// One rejected builder call on two_tensor_graph() and its full message.
struct RejectCase {
  const char* name;
  std::function<Result<TensorId>(Graph&)> build;
  const char* message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// Tensor 2 is one past the last tensor of the fixture.
const RejectCase kRejectCases[] = {
    {"MatMulSameShapes", [](Graph& g) { return g.matmul("scores", TensorId{0}, TensorId{0}); },
     "invalid graph: scores: incompatible matmul [32, 64] x [32, 64]"},
    {"MatMulWithVector",
     [](Graph& g) {
       // A rank-1 operand is refused even though its length matches the inner dimension 64.
       TensorId v = g.input("v", {64});
       return g.matmul("mv", TensorId{0}, v);
     },
     "invalid graph: mv: incompatible matmul [32, 64] x [64]"},
    {"MatMulThreeDimensional",
     [](Graph& g) {
       // Rank 3 is refused although its first dimension matches.
       TensorId c = g.input("c", {64, 2, 2});
       return g.matmul("mc", TensorId{0}, c);
     },
     "invalid graph: mc: incompatible matmul [32, 64] x [64, 2, 2]"},
    {"MatMulEmptyShape",
     [](Graph& g) {
       // An empty shape prints as [].
       TensorId e = g.input("e", {});
       return g.matmul("me", e, TensorId{1});
     },
     "invalid graph: me: incompatible matmul [] x [64, 32]"},
    {"MatMulUnknownBeforeShapes", [](Graph& g) { return g.matmul("m", TensorId{0}, TensorId{2}); },
     "invalid graph: m: unknown input"},
    {"AddUnknown", [](Graph& g) { return g.add("a", TensorId{2}, TensorId{0}); },
     "invalid graph: a: unknown input"},
    {"AddShapesDiffer", [](Graph& g) { return g.add("a", TensorId{0}, TensorId{1}); },
     "invalid graph: a: binary shapes differ"},
    {"AddRanksDiffer",
     [](Graph& g) {
       // [32] and [32, 1] hold equal element counts but differ in rank, which is enough to refuse
       // them.
       TensorId flat = g.input("flat", {32});
       return g.add("a", flat, g.input("deep", {32, 1}));
     },
     "invalid graph: a: binary shapes differ"},
    {"TransposeRepeated",
     [](Graph& g) {
       // Each axis must appear exactly once.
       return g.transpose("t", TensorId{1}, {0, 0});
     },
     "invalid graph: t: invalid transpose permutation"},
    {"TransposeTooShort", [](Graph& g) { return g.transpose("t", TensorId{1}, {1}); },
     "invalid graph: t: invalid transpose permutation"},
    {"TransposeTooLong",
     [](Graph& g) {
       // The permutation length must equal the rank, 2.
       return g.transpose("t", TensorId{1}, {0, 1, 2});
     },
     "invalid graph: t: invalid transpose permutation"},
    {"TransposeOutOfRange",
     [](Graph& g) {
       // Axis 2 does not exist in a rank-2 input.
       return g.transpose("t", TensorId{1}, {2, 0});
     },
     "invalid graph: t: invalid transpose permutation"},
    {"TransposeUnknown",
     [](Graph& g) {
       return g.transpose("t", TensorId{7}, {1, 0});
     },
     "invalid graph: t: unknown input"},
    {"SoftmaxAxisPastRank", [](Graph& g) { return g.softmax("s", TensorId{0}, 2); },
     "invalid graph: s: softmax axis out of range"},
    {"SoftmaxUnknown", [](Graph& g) { return g.softmax("s", TensorId{2}, 0); },
     "invalid graph: s: unknown input"},
    {"LayerNormUnknown", [](Graph& g) { return g.layer_norm("n", TensorId{2}, 1e-5f); },
     "invalid graph: n: unknown input"},
    {"GeluUnknown", [](Graph& g) { return g.gelu("g", TensorId{2}); },
     "invalid graph: g: unknown input"},
    {"OpUnknown",
     [](Graph& g) {
       // Every input is checked, not only the first.
       return g.op("o", op_kind::Gelu{}, {TensorId{0}, TensorId{2}}, {1});
     },
     "invalid graph: o: unknown input"},
};

class BuilderRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(BuilderRejectTest, FailsAndLeavesGraphUnchanged) {
  Graph g = two_tensor_graph();
  Result<TensorId> out = GetParam().build(g);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), GetParam().message);
  EXPECT_TRUE(g.ops.empty());
  // Only the operands a case creates itself may have been added.
  for (const Tensor& t : g.tensors) EXPECT_NE(t.kind, TensorKind::kIntermediate) << t.name;
}

INSTANTIATE_TEST_SUITE_P(All, BuilderRejectTest, testing::ValuesIn(kRejectCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Each call appends, repeats included, and changes the tensor's kind to output. An identifier the
// graph never issued leaves outputs and kinds untouched.
TEST(Graph, MarkingOutputsKeepsRepeatsAndChangesKind) {
  Graph g = two_tensor_graph();
  TensorId y = g.gelu("y", TensorId{0}).value();
  g.mark_output(y);
  g.mark_output(y);
  g.mark_output(TensorId{99});  // not issued by this graph: ignored
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{y, y}));
  EXPECT_EQ(g.tensors[y.index].kind, TensorKind::kOutput);
}

// Shape and permutation are kept as copies, so changing the caller's vectors afterwards leaves the
// graph as built.
TEST(Graph, CopiesTheCallersValues) {
  Graph g;
  Shape shape{4, 4};
  std::vector<std::uint64_t> permutation{1, 0};
  TensorId x = g.input("x", shape);
  TensorId t = g.transpose("t", x, permutation).value();
  shape[0] = 9;
  permutation[0] = 0;
  EXPECT_EQ(g.tensors[x.index].shape, (Shape{4, 4}));
  EXPECT_EQ(std::get<op_kind::Transpose>(g.ops[0].kind).permutation, (Shape{1, 0}));
  EXPECT_EQ(t, TensorId{1});
}

// A valid graph x -> gelu y (output), then one corruption.
struct ValidateCase {
  const char* name;
  std::function<void(Graph&)> corrupt;
  const char* message;  // empty when the graph stays valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// Every case starts from x [4, 4] as tensor 0 and y = gelu(x) as tensor 1 and op 0, with y marked
// as output.
const ValidateCase kValidateCases[] = {
    {"Valid", [](Graph&) {}, ""},
    {"NoOutputs", [](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
    {"EmptyGraph", [](Graph& g) { g = Graph{}; }, "invalid graph: graph has no outputs"},
    {"InputOnlyOutput",
     [](Graph& g) {
       // A graph with outputs but no ops is valid, since an output needs no producer.
       g = Graph{};
       g.mark_output(g.input("x", {1}));
     },
     ""},
    {"EmptyShape", [](Graph& g) { g.tensors[0].shape.clear(); }, "invalid graph: invalid tensor x"},
    {"ZeroDimension",
     [](Graph& g) {
       // Any zero dimension makes a tensor invalid, as an empty shape does.
       g.tensors[1].shape = {4, 0};
     },
     "invalid graph: invalid tensor y"},
    {"FirstBadTensorWins",
     [](Graph& g) {
       // Tensors are checked in position order, so x is reported although y was broken first.
       g.tensors[1].shape = {0};
       g.tensors[0].shape = {0};
     },
     "invalid graph: invalid tensor x"},
    {"TensorIdNotPosition", [](Graph& g) { g.tensors[1].id = TensorId{0}; },
     "invalid graph: invalid tensor y"},
    {"OpIdNotPosition", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid graph: invalid op y"},
    {"OpInputUnknown", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{2}); },
     "invalid graph: invalid op y"},
    {"OpOutputUnknown", [](Graph& g) { g.ops[0].output = TensorId{2}; },
     "invalid graph: invalid op y"},
    {"ProducerAbsent", [](Graph& g) { g.tensors[1].producer.reset(); },
     "invalid graph: invalid op y"},
    {"ProducerOtherOp", [](Graph& g) { g.tensors[1].producer = OpId{3}; },
     "invalid graph: invalid op y"},
    {"TensorsBeforeOps",
     [](Graph& g) {
       // Both an op and a tensor are broken; tensor rules run before op rules, so x is named.
       g.ops[0].output = TensorId{5};
       g.tensors[0].shape = {};
     },
     "invalid graph: invalid tensor x"},
    {"OpsBeforeOutputs",
     [](Graph& g) {
       // Op rules run before the outputs check, so the bad op id is reported rather than the
       // missing outputs.
       g.ops[0].id = OpId{4};
       g.outputs.clear();
     },
     "invalid graph: invalid op y"},
    {"UncheckedStrayProducer", [](Graph& g) { g.tensors[0].producer = OpId{0}; }, ""},
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

// Producer links are checked as part of each op, so a missing or wrong producer on y names op y. A
// producer set on the input x goes unchecked and the graph stays valid.
TEST_P(ValidateTest, ReportsFirstBrokenRule) {
  Graph g;
  TensorId x = g.input("x", {4, 4});
  g.mark_output(g.gelu("y", x).value());
  GetParam().corrupt(g);
  Result<void> valid = g.validate();
  // An empty expected message marks a case that must pass.
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
  } else {
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ValidateTest, testing::ValuesIn(kValidateCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_compiler
