#include "ipu_compiler/memory-planner.h"

#include <gtest/gtest.h>

namespace ipu_compiler {
namespace {

constexpr std::uint32_t kBase = 0x52000;

struct OverlapCase {
  const char* name;
  Lifetime a;
  Lifetime b;
  bool overlap;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

const OverlapCase kOverlapCases[] = {
    {"Disjoint", {0, 1}, {2, 4}, false},
    {"TouchingAtOnePhase", {0, 2}, {2, 4}, true},
    {"Nested", {1, 5}, {2, 3}, true},
    {"BackwardsCoveringOtherStart", {5, 0}, {0, 7}, true},
    {"BackwardsPastOtherStart", {5, 0}, {1, 7}, false},
};

class OverlapTest : public testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTest, ComparesInclusiveBoundsBothWays) {
  EXPECT_EQ(lifetimes_overlap(GetParam().a, GetParam().b), GetParam().overlap);
  EXPECT_EQ(lifetimes_overlap(GetParam().b, GetParam().a), GetParam().overlap);
}

INSTANTIATE_TEST_SUITE_P(All, OverlapTest, testing::ValuesIn(kOverlapCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AlignU32, RoundsUpToTheNextMultiple) {
  EXPECT_EQ(align_u32(0, 16), 0u);
  EXPECT_EQ(align_u32(1, 16), 16u);
  EXPECT_EQ(align_u32(16, 16), 16u);
  EXPECT_EQ(align_u32(17, 16), 32u);
  EXPECT_EQ(align_u32(5, 3), 6u);
  EXPECT_EQ(align_u32(0xFFFFFFF0, 16), 0xFFFFFFF0u);
  EXPECT_EQ(align_u32(0xFFFFFFF1, 16), std::nullopt);
}

// x -> a -> b, c = a + b (the output), every tensor 16 bytes on tile 0.
// Phase 0 is an exchange of x, then one compute phase per operation, so the
// lifetimes are x (0, 1), a (1, 3), b (2, 3) and c (3, 4).
struct ChainFixture {
  Graph graph;
  std::vector<Layout> layouts;
  std::vector<Phase> phases;

  ChainFixture() {
    TensorId x = graph.input("x", {4});
    TensorId a = graph.gelu("a", x).value();
    TensorId b = graph.gelu("b", a).value();
    graph.mark_output(graph.add("c", a, b).value());
    for (const Tensor& t : graph.tensors) layouts.push_back(choose_layout(t, 1));
    phases.push_back(ExchangePhase{{Transfer{0, 1, x, 16}}});
    for (const Op& op : graph.ops) phases.push_back(ComputePhase{op.id, {}});
  }
};

TEST(PlanMemory, ReusesAddressesOnlyAcrossDisjointLifetimes) {
  ChainFixture f;
  Result<std::vector<Allocation>> plan =
      plan_memory(f.graph, f.layouts, f.phases, CompilerOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // b shares x's bytes (x is dead before b lives). c first conflicts with b
  // at +0, moves to +16, and the restarted scan then finds a there.
  const std::vector<Allocation> want = {
      {TensorId{0}, 0, kBase, 16, 0, 1},
      {TensorId{1}, 0, kBase + 16, 16, 1, 3},
      {TensorId{2}, 0, kBase, 16, 2, 3},
      {TensorId{3}, 0, kBase + 32, 16, 3, 4},
  };
  ASSERT_EQ(plan->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*plan)[i].tensor, want[i].tensor);
    EXPECT_EQ((*plan)[i].tile, want[i].tile);
    EXPECT_EQ((*plan)[i].address, want[i].address);
    EXPECT_EQ((*plan)[i].size, want[i].size);
    EXPECT_EQ((*plan)[i].live_from, want[i].live_from);
    EXPECT_EQ((*plan)[i].live_until, want[i].live_until);
  }
}

// A failing plan for the chain: its options, a replacement layout and the message.
struct FailureCase {
  const char* name;
  CompilerOptions options;
  std::size_t tensor;  // whose layout is replaced, when tiles is not empty
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint64_t> shape;  // replaces that tensor's shape when not empty
  const char* message;               // empty: the plan succeeds
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"EndsExactlyAtLimit", {1, 0, 48}, 0, {}, {}, ""},
    {"OneBytePastLimit",
     {1, 0, 47},
     0,
     {},
     {},
     "SRAM allocation failed: tile 0 exceeds data limit allocating c"},
    {"NamesTileOfTheSlice",
     {1, 0, 32},
     2,
     {5},
     {12},
     "SRAM allocation failed: tile 5 exceeds data limit allocating b"},
    {"EndPastAddressSpace",
     {1, 0xFFFFFFF1, 0xFFFFFFFF},
     0,
     {},
     {},
     "SRAM allocation failed: address overflow"},
    {"MovePastAddressSpace",
     {1, 0xFFFFFFEF, 0xFFFFFFFF},
     0,
     {},
     {},
     "SRAM allocation failed: address overflow"},
    {"SliceBeyondThirtyTwoBits",
     {1, 0, 0xE0000},
     0,
     {},
     {std::uint64_t{1} << 31, 4},
     "SRAM allocation failed: address overflow"},
};

class PlanFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PlanFailureTest, ReportsFirstSliceThatDoesNotFit) {
  const FailureCase& c = GetParam();
  ChainFixture f;
  if (!c.tiles.empty()) f.layouts[c.tensor].tiles = c.tiles;
  if (!c.shape.empty()) f.graph.tensors[c.tensor].shape = c.shape;
  Result<std::vector<Allocation>> plan = plan_memory(f.graph, f.layouts, f.phases, c.options);
  if (std::string(c.message).empty()) {
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->back().address + plan->back().size, c.options.data_limit);
    return;
  }
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(All, PlanFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_compiler
