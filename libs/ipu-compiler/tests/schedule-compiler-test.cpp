/*
 * Tests compile(), which turns a Graph and CompilerOptions into a Schedule of layouts, ordered
 * phases, per-tile allocations and per-tile peak SRAM, and the exchange check validate_transfers.
 * Small helpers compile the default encoder graph at a chosen tile count, reduce the phase list to
 * op indices, look up one tensor's slice on one tile, and compare an exchange phase's transfers.
 * Parameterized suites pin which error is reported first when the options, the graph or a transfer
 * list is bad.
 */
#include "ipu_compiler/schedule-compiler.h"

#include <gtest/gtest.h>

#include "ipu_compiler/encoder-graph.h"

namespace ipu_compiler {
namespace {

// A failed compile is recorded by EXPECT_TRUE, and an empty Schedule is returned instead, so the
// calling test goes on and fails its own expectations rather than stopping inside this helper.
Schedule compile_encoder(std::uint16_t tile_count) {
  Graph graph = encoder_graph(EncoderConfig{}).value();
  CompilerOptions options;
  options.tile_count = tile_count;
  Result<Schedule> schedule = compile(graph, options);
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  return schedule.value_or(Schedule{});
}

// For each phase: the op of a compute phase, or -1 for an exchange.
std::vector<int> phase_kinds(const Schedule& schedule) {
  std::vector<int> kinds;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    // Exchange phases become -1. A list such as {5, 6, -1, 7} therefore shows that one exchange
    // runs between ops 6 and 7.
    kinds.push_back(compute ? static_cast<int>(compute->op.index) : -1);
  }
  return kinds;
}

// Returns the first allocation matching both tensor and tile, or nullptr when the tensor has no
// slice on that tile. The pointer refers into schedule.allocations and is only valid while that
// Schedule lives.
const Allocation* find_allocation(const Schedule& schedule, std::uint64_t tensor,
                                  std::uint16_t tile) {
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == TensorId{tensor} && a.tile == tile) return &a;
  }
  return nullptr;
}

struct ExpectedTransfer {
  std::uint16_t source;
  std::uint16_t destination;
};

// Every expected transfer must carry 1024 bytes. The ASSERTs end only this helper, not the calling
// test.
void expect_transfers(const Phase& phase, std::uint64_t tensor,
                      const std::vector<ExpectedTransfer>& want) {
  const auto* exchange = std::get_if<ExchangePhase>(&phase);
  ASSERT_NE(exchange, nullptr);
  ASSERT_EQ(exchange->transfers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Transfer& t = exchange->transfers[i];
    EXPECT_EQ(t.source_tile, want[i].source) << i;
    EXPECT_EQ(t.destination_tile, want[i].destination) << i;
    EXPECT_EQ(t.tensor, TensorId{tensor}) << i;
    EXPECT_EQ(t.bytes, 1024u) << i;
  }
}

// Two exchanges are expected, before ops 7 and 11, giving 17 phases. Phase 7 sends tensor 13 from
// tiles 0 to 3 to tiles 4 to 7.
TEST(CompileEncoder, OnSixtyFourTilesExchangesBeforeContextAndFeedForward) {
  Schedule s = compile_encoder(64);
  EXPECT_EQ(s.tile_count, 64);
  EXPECT_EQ(s.layouts.size(), 22u);
  EXPECT_EQ(phase_kinds(s),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, -1, 11, 12, 13, 14}));
  expect_transfers(s.phases[7], 13, {{0, 4}, {1, 5}, {2, 6}, {3, 7}});
  std::vector<ExpectedTransfer> norm2_sends;
  // Builds 24 sends, one for each destination tile from 8 to 31, each from tile d % 8. For
  // example, tile 19 receives from tile 3 and tile 16 from tile 0.
  for (std::uint16_t d = 8; d < 32; ++d)
    norm2_sends.push_back({static_cast<std::uint16_t>(d % 8), d});
  expect_transfers(s.phases[12], 17, norm2_sends);
}

// peak_sram is a std::map, so begin and rbegin give its lowest and highest tile keys. Together
// with its size of 64, this shows that every tile from 0 to 63 has an entry.
TEST(CompileEncoder, OnSixtyFourTilesPlansMemoryPerTile) {
  Schedule s = compile_encoder(64);
  EXPECT_EQ(s.allocations.size(), 360u);
  ASSERT_EQ(s.peak_sram.size(), 64u);
  EXPECT_EQ(s.peak_sram.begin()->first, 0);
  EXPECT_EQ(s.peak_sram.rbegin()->first, 63);
  EXPECT_EQ(s.peak_sram.at(0), 9216u);
  EXPECT_EQ(s.peak_sram.at(63), 2048u);

  // k (tensor 9) lives after wq (tensor 1) was last read, so it takes its place.
  const Allocation* wq = find_allocation(s, 1, 0);
  const Allocation* k = find_allocation(s, 9, 0);
  ASSERT_NE(wq, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->address, wq->address);
  // wq lives in phases 0 to 1 and k in phases 2 to 4. Since inclusive ranges that share no phase
  // do not overlap, k may reuse wq's address.
  EXPECT_EQ(std::make_pair(wq->live_from, wq->live_until), std::make_pair(0ul, 1ul));
  EXPECT_EQ(std::make_pair(k->live_from, k->live_until), std::make_pair(2ul, 4ul));
  // The output lives until one past the last phase.
  EXPECT_EQ(find_allocation(s, 21, 0)->live_until, 17u);
}

// Phase 13 is op 11 because it follows the second exchange at phase 12. Its 32 commands are in
// tile order, and only the command for the last tile, 31, is the tail.
TEST(CompileEncoder, GivesEveryOutputTileOneCommand) {
  Schedule s = compile_encoder(64);
  const auto& up = std::get<ComputePhase>(s.phases[13]);
  EXPECT_EQ(up.op, OpId{11});
  ASSERT_EQ(up.commands.size(), 32u);
  for (std::uint16_t t = 0; t < 32; ++t) {
    const KernelCommand& c = up.commands[t];
    SCOPED_TRACE(t);
    EXPECT_EQ(c.tile, t);
    EXPECT_EQ(c.output, TensorId{18});
    EXPECT_EQ(c.inputs, (std::vector<TensorId>{TensorId{17}, TensorId{5}}));
    EXPECT_EQ(c.specialization.operation, "matmul");
    EXPECT_EQ(c.specialization.shape, (std::vector<std::uint64_t>{32, 256}));
    EXPECT_EQ(c.specialization.worker_count, 6);
    EXPECT_EQ(c.specialization.role, t == 31 ? "tail" : "body");
    EXPECT_EQ(c.specialization.alignment, 16u);
  }
}

// With 1 or 4 tiles, the 15 ops follow each other with no exchange. On 4 tiles the 22 tensors give
// 88 = 22 × 4 slices, and tile 0's peak of 55296 is a quarter of the single tile's 221184.
TEST(CompileEncoder, OnFewTilesNeedsNoExchange) {
  const std::uint16_t kTileCounts[] = {1, 4};
  for (std::uint16_t tiles : kTileCounts) {
    SCOPED_TRACE(tiles);
    Schedule s = compile_encoder(tiles);
    EXPECT_EQ(phase_kinds(s), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  }
  Schedule one = compile_encoder(1);
  EXPECT_EQ(one.allocations.size(), 22u);
  EXPECT_EQ(one.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 221184}}));
  Schedule four = compile_encoder(4);
  EXPECT_EQ(four.allocations.size(), 88u);
  EXPECT_EQ(four.peak_sram.at(0), 55296u);
}

// x [1, 1] times weight w [1, 512] on two tiles: x is sent to tile 1, and
// every figure below is worked out by hand from the layout and planning rules.
// Compiled twice, the graph gives that same schedule both times.
TEST(Compile, WritesASmallScheduleInFull) {
  // x is 4 bytes on tile 0 but takes 16 bytes because of the 16-byte alignment. w's 2048 bytes
  // split into 1024 on each tile. On tile 0, y cannot reuse w's bytes because both are live in
  // phase 1, so it goes to 335888 + 1024 = 336912. That gives a peak of 16 + 1024 + 1024 = 2064.
  Graph g;
  TensorId x = g.input("x", {1, 1});
  TensorId w = g.weight("w", {1, 512});
  g.mark_output(g.matmul("y", x, w).value());
  CompilerOptions options;
  options.tile_count = 2;
  Result<Schedule> s = compile(g, options);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const char* want = R"({
  "layouts": [
    {
      "tensor": 0,
      "tiles": [
        0
      ],
      "sharding": "Rows",
      "alignment": 16
    },
    {
      "tensor": 1,
      "tiles": [
        0,
        1
      ],
      "sharding": "Columns",
      "alignment": 16
    },
    {
      "tensor": 2,
      "tiles": [
        0,
        1
      ],
      "sharding": "Rows",
      "alignment": 16
    }
  ],
  "phases": [
    {
      "Exchange": {
        "transfers": [
          {
            "source_tile": 0,
            "destination_tile": 1,
            "tensor": 0,
            "bytes": 4
          }
        ]
      }
    },
    {
      "Compute": {
        "op": 0,
        "commands": [
          {
            "tile": 0,
            "output": 2,
            "inputs": [
              0,
              1
            ],
            "specialization": {
              "operation": "matmul",
              "shape": [
                1,
                512
              ],
              "worker_count": 6,
              "role": "body",
              "alignment": 16
            }
          },
          {
            "tile": 1,
            "output": 2,
            "inputs": [
              0,
              1
            ],
            "specialization": {
              "operation": "matmul",
              "shape": [
                1,
                512
              ],
              "worker_count": 6,
              "role": "tail",
              "alignment": 16
            }
          }
        ]
      }
    }
  ],
  "allocations": [
    {
      "tensor": 0,
      "tile": 0,
      "address": 335872,
      "size": 16,
      "live_from": 0,
      "live_until": 1
    },
    {
      "tensor": 1,
      "tile": 0,
      "address": 335888,
      "size": 1024,
      "live_from": 0,
      "live_until": 1
    },
    {
      "tensor": 1,
      "tile": 1,
      "address": 335872,
      "size": 1024,
      "live_from": 0,
      "live_until": 1
    },
    {
      "tensor": 2,
      "tile": 0,
      "address": 336912,
      "size": 1024,
      "live_from": 1,
      "live_until": 2
    },
    {
      "tensor": 2,
      "tile": 1,
      "address": 336896,
      "size": 1024,
      "live_from": 1,
      "live_until": 2
    }
  ],
  "tile_count": 2,
  "peak_sram": {
    "0": 2064,
    "1": 2048
  }
})";
  // The comparison is on the exact text, including two-space indentation and the absence of a
  // trailing newline.
  EXPECT_EQ(json_text::text_of(*s).value(), want);
  // Nothing carries over from one compilation to the next.
  Result<Schedule> again = compile(g, options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(json_text::text_of(*again).value(), want);
}

// 95 elements is one below the six-worker threshold, so the single command uses one worker and is
// also the tail.
TEST(Compile, GivesSmallOutputsOneWorkerAndOneTailCommand) {
  Graph g;
  TensorId x = g.input("x", {95});
  g.mark_output(g.gelu("y", x).value());
  Schedule s = compile(g, CompilerOptions{}).value();
  ASSERT_EQ(s.phases.size(), 1u);
  const auto& phase = std::get<ComputePhase>(s.phases[0]);
  ASSERT_EQ(phase.commands.size(), 1u);
  EXPECT_EQ(phase.commands[0].specialization.worker_count, 1);
  EXPECT_EQ(phase.commands[0].specialization.role, "tail");
  EXPECT_EQ(phase.commands[0].specialization.operation, "gelu");
}

// With no ops there are no phases, and both slices stay live over (0, 0). Inclusive ranges (0, 0)
// and (0, 0) overlap, so the second 16-byte slice is placed at base + 16.
TEST(Compile, WithoutOperationsKeepsEverySliceApart) {
  Graph g;
  g.weight("w", {4});
  g.mark_output(g.input("x", {4}));
  Schedule s = compile(g, CompilerOptions{}).value();
  EXPECT_TRUE(s.phases.empty());
  EXPECT_NE(json_text::text_of(s).value().find("\"phases\": [],\n"), std::string::npos);
  ASSERT_EQ(s.allocations.size(), 2u);
  EXPECT_EQ(s.allocations[0].address, 0x52000u);
  EXPECT_EQ(s.allocations[1].address, 0x52010u);
  for (const Allocation& a : s.allocations) {
    EXPECT_EQ(a.live_from, 0u);
    EXPECT_EQ(a.live_until, 0u);
  }
}

// Adding x to itself works when x and the output share their tiles, because nothing has to be
// sent.
TEST(Compile, AddsATensorToItselfOnlyWhenNothingIsSent) {
  Graph same;
  TensorId x = same.input("x", {4});
  same.mark_output(same.add("a", x, x).value());
  EXPECT_TRUE(compile(same, CompilerOptions{}).has_value());

  // An output four times larger lies on more tiles, so both operand visits
  // send x to the same tiles.
  Graph wider;
  // y is 1 KiB on one tile. The 1024-element output spans four tiles, so each operand visit sends
  // y to the same three tiles, and the duplicate sends are rejected.
  TensorId y = wider.input("y", {256});
  wider.mark_output(wider.op("a", op_kind::Add{}, {y, y}, {1024}).value());
  Result<Schedule> s = compile(wider, CompilerOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "invalid graph: multiple sends target one tensor region in an epoch");
}

struct OptionsCase {
  const char* name;
  bool valid_graph;
  CompilerOptions options;
  const char* message;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// Each options triple is the tile count, then a data window start and limit, and the window must
// be non-empty with the start below the limit. GraphCheckedFirst also has zero tiles, yet it
// reports the missing outputs, which shows the graph is checked before the options.
// PlannerFailure's 256-byte window passes validation but cannot hold the first tensor.
const OptionsCase kOptionsCases[] = {
    {"NoTiles", true, {0, 0x52000, 0xE0000}, "invalid graph: invalid compiler options"},
    {"EmptyWindow", true, {64, 0xE0000, 0xE0000}, "invalid graph: invalid compiler options"},
    {"InvertedWindow", true, {64, 0xE0001, 0xE0000}, "invalid graph: invalid compiler options"},
    {"GraphCheckedFirst", false, {0, 0x52000, 0xE0000}, "invalid graph: graph has no outputs"},
    {"PlannerFailure",
     true,
     {64, 0x52000, 0x52100},
     "SRAM allocation failed: tile 0 exceeds data limit allocating input"},
};

class CompileOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(CompileOptionsTest, FailsWithFirstProblem) {
  Graph graph = encoder_graph(EncoderConfig{}).value();
  // An encoder graph without outputs fails graph validation.
  if (!GetParam().valid_graph) graph.outputs.clear();
  Result<Schedule> s = compile(graph, GetParam().options);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(All, CompileOptionsTest, testing::ValuesIn(kOptionsCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct TransfersCase {
  const char* name;
  std::vector<Transfer> transfers;
  const char* message;  // empty: accepted
};

void PrintTo(const TransfersCase& c, std::ostream* os) { *os << c.name; }

// A region is identified by destination tile and tensor, and the source does not matter. Two
// senders to tile 1's copy of tensor 3 clash, while the same tensor sent to tiles 1 and 2 does
// not. In FirstFailureWins the duplicate at the second entry is reported before the third entry's
// same-tile error, so checks run entry by entry.
const TransfersCase kTransfersCases[] = {
    {"Empty", {}, ""},
    {"DistinctTargets",
     {{0, 1, TensorId{3}, 4}, {0, 2, TensorId{3}, 4}, {0, 1, TensorId{4}, 4}},
     ""},
    {"SameTile", {{2, 2, TensorId{3}, 4}}, "invalid graph: invalid exchange transfer"},
    {"NoBytes", {{0, 1, TensorId{3}, 0}}, "invalid graph: invalid exchange transfer"},
    {"TwoSendsToOneRegion",
     {{0, 1, TensorId{3}, 4}, {2, 1, TensorId{3}, 4}},
     "invalid graph: multiple sends target one tensor region in an epoch"},
    {"FirstFailureWins",
     {{0, 1, TensorId{3}, 4}, {0, 1, TensorId{3}, 4}, {5, 5, TensorId{3}, 4}},
     "invalid graph: multiple sends target one tensor region in an epoch"},
};

class TransfersTest : public testing::TestWithParam<TransfersCase> {};

TEST_P(TransfersTest, ChecksEachTransferInOrder) {
  Result<void> checked = validate_transfers(GetParam().transfers);
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  } else {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(All, TransfersTest, testing::ValuesIn(kTransfersCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_compiler
