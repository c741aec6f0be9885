/*
 * Tests the layout rules, per-tile byte counts, worker counts, operation names and the JSON text
 * of schedules. read_back writes a value with json_text::text_of and parses it into an
 * ordered_json, so the structure compares as one compact line while keeping the written key order.
 * make_tensor builds an f32 tensor with id 3 of a given shape and kind, and first_tiles lists
 * tiles 0 to count - 1.
 */
#include "ipu_compiler/schedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ipu_compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

// The written text read back, so its structure compares as one compact line.
template <class T>
nlohmann::ordered_json read_back(const T& value) {
  return nlohmann::ordered_json::parse(json_text::text_of(value).value());
}

Tensor make_tensor(Shape shape, TensorKind kind) {
  return Tensor{TensorId{3}, "t", DType::kF32, std::move(shape), kind, std::nullopt};
}

std::vector<std::uint16_t> first_tiles(std::uint16_t count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t t = 0; t < count; ++t) tiles.push_back(t);
  return tiles;
}

struct LayoutCase {
  const char* name;
  Shape shape;
  TensorKind kind;
  std::uint16_t tile_count;
  std::uint16_t tiles;  // the layout covers tiles 0 to tiles - 1
  Sharding sharding;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Layouts take one tile per started KiB of 4-byte elements, capped at tile_count. For example,
// {32, 64} is 8192 bytes on 8 tiles, {257} is 1028 bytes on 2 tiles, and {4096, 4096} is capped at
// 64. Two-dimensional weights shard by Columns and other two-dimensional kinds by Rows. Three
// dimensions give Heads, and one dimension or a scalar gives Replicated. A zero-byte tensor still
// gets one tile.
const LayoutCase kLayoutCases[] = {
    {"InputRows", {32, 64}, TensorKind::kInput, 64, 8, Sharding::kRows},
    {"SquareWeightColumns", {64, 64}, TensorKind::kWeight, 64, 16, Sharding::kColumns},
    {"WideWeightAllTiles", {64, 256}, TensorKind::kWeight, 64, 64, Sharding::kColumns},
    {"IntermediateRows", {32, 256}, TensorKind::kIntermediate, 64, 32, Sharding::kRows},
    {"SquareInputRows", {64, 64}, TensorKind::kInput, 64, 16, Sharding::kRows},
    {"OutputRows", {32, 64}, TensorKind::kOutput, 64, 8, Sharding::kRows},
    {"OneElement", {1}, TensorKind::kInput, 64, 1, Sharding::kReplicated},
    {"OneKibibyteVector", {256}, TensorKind::kIntermediate, 64, 1, Sharding::kReplicated},
    {"JustOverOneKibibyte", {257}, TensorKind::kIntermediate, 64, 2, Sharding::kReplicated},
    {"ScalarReplicated", {}, TensorKind::kInput, 64, 1, Sharding::kReplicated},
    {"ZeroBytesStillOneTile", {0, 4}, TensorKind::kInput, 64, 1, Sharding::kRows},
    {"CubeWeightHeads", {2, 2, 2}, TensorKind::kWeight, 64, 1, Sharding::kHeads},
    {"CubeInputHeads", {2, 2, 2}, TensorKind::kInput, 64, 1, Sharding::kHeads},
    {"ClampedToFourTiles", {64, 256}, TensorKind::kWeight, 4, 4, Sharding::kColumns},
    {"SixtyFourMebibytes", {4096, 4096}, TensorKind::kInput, 64, 64, Sharding::kRows},
    {"BeyondThirtyTwoBits", {1u << 20, 1u << 20}, TensorKind::kInput, 64, 64, Sharding::kRows},
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, SpreadsOneTilePerStartedKibibyte) {
  const LayoutCase& c = GetParam();
  Layout layout = choose_layout(make_tensor(c.shape, c.kind), c.tile_count);
  EXPECT_EQ(layout.tensor, TensorId{3});
  EXPECT_EQ(layout.tiles, first_tiles(c.tiles));
  EXPECT_EQ(layout.sharding, c.sharding);
  EXPECT_EQ(layout.alignment, 16u);
}

INSTANTIATE_TEST_SUITE_P(All, LayoutTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& p) { return std::string(p.param.name); });

// 8192 bytes over 8 tiles is 1024 per tile. Over 3 tiles, 8192 / 3 ≈ 2730.7 rounds up to 2731 on
// every tile.
TEST(LocalBytes, RoundsUpAndGivesEveryTileTheSame) {
  Tensor tensor = make_tensor({32, 64}, TensorKind::kInput);
  EXPECT_EQ(local_bytes(tensor, choose_layout(tensor, 64)), 1024u);
  Layout three{TensorId{3}, {0, 1, 2}, Sharding::kRows, 16};
  EXPECT_EQ(local_bytes(tensor, three), 2731u);
}

TEST(WorkerCount, UsesSixWorkersFromNinetySixElements) {
  EXPECT_EQ(worker_count(make_tensor({95}, TensorKind::kInput)), 1);
  EXPECT_EQ(worker_count(make_tensor({96}, TensorKind::kInput)), 6);
  EXPECT_EQ(worker_count(make_tensor({32, 256}, TensorKind::kIntermediate)), 6);
}

// The names depend only on the op kind; the attribute values passed here do not change them.
TEST(OperationName, NamesEveryKindRegardlessOfAttributes) {
  const std::pair<OpKind, const char*> kinds[] = {
      {op_kind::MatMul{}, "matmul"},
      {op_kind::Add{}, "add"},
      {op_kind::Mul{}, "mul"},
      {op_kind::Reshape{{4, 4}}, "reshape"},
      {op_kind::Transpose{{1, 0}}, "transpose"},
      {op_kind::LayerNorm{0.5f}, "layer_norm"},
      {op_kind::Softmax{3}, "softmax"},
      {op_kind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : kinds) EXPECT_EQ(operation_name(kind), name);
}

TEST(ScheduleJson, WritesVariantsAsSingleKeyObjectsAndTilesInNumericOrder) {
  Schedule schedule;
  schedule.layouts.push_back(Layout{TensorId{0}, {0, 1}, Sharding::kColumns, 16});
  schedule.phases.emplace_back(ExchangePhase{{Transfer{0, 1, TensorId{0}, 8}}});
  schedule.phases.emplace_back(ComputePhase{OpId{2}, {}});
  schedule.tile_count = 11;
  // Keys 10, 2 and 9 are written in numeric order as "2", "9", "10", not in string order. Each
  // phase variant becomes an object with the single key "Exchange" or "Compute".
  schedule.peak_sram = {{10, 32}, {2, 16}, {9, 48}};
  EXPECT_EQ(read_back(schedule).dump(),
            R"({"layouts":[{"tensor":0,"tiles":[0,1],"sharding":"Columns","alignment":16}],)"
            R"("phases":[{"Exchange":{"transfers":[{"source_tile":0,"destination_tile":1,)"
            R"("tensor":0,"bytes":8}]}},{"Compute":{"op":2,"commands":[]}}],)"
            R"("allocations":[],"tile_count":11,"peak_sram":{"2":16,"9":48,"10":32}})");
}

// A default Schedule writes empty arrays, a tile_count of 0 and an empty peak_sram object.
TEST(ScheduleJson, WritesEmptyListsAndMaps) {
  EXPECT_EQ(read_back(Schedule{}).dump(),
            R"({"layouts":[],"phases":[],"allocations":[],"tile_count":0,"peak_sram":{}})");
}

TEST(ScheduleJson, NamesEachSharding) {
  const std::pair<Sharding, const char*> shardings[] = {{Sharding::kReplicated, "Replicated"},
                                                        {Sharding::kRows, "Rows"},
                                                        {Sharding::kColumns, "Columns"},
                                                        {Sharding::kHeads, "Heads"}};
  for (const auto& [sharding, name] : shardings) {
    Layout layout{TensorId{0}, {0}, sharding, 16};
    EXPECT_EQ(read_back(layout)["sharding"], name);
  }
}

}  // namespace
}  // namespace ipu_compiler
