// Memory that runs out anywhere: every command, on a small valid input, is run
// once to count its allocations (the C libraries' included) and then again
// with allocation 1, 2, ... refused, in two ways: that one allocation alone,
// and every allocation from it on. A few real address-space limits follow.
// Each run must end either with status 1 and the out-of-memory report and
// nothing on standard output, or with status 0 and exactly what the
// unconstrained run gave: standard output and every output file. A failing
// run keeps on standard output no more than a beginning of what the
// unconstrained run printed (kernel-compile prints each line as soon as it is
// known). A load or probe that fails leaves the simulated device restored.
//
// The refusals come from a library preloaded into the real executable (see
// testing/allocation-refusal), which replaces the C library's allocator as
// the sanitizers' runtime does, so the sweep skips itself under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qtest/allocation-refusal.h"
#include "qtest/elf-builder.h"
#include "qtest/ipu-sim.h"
#include "qtest/load-fixtures.h"
#include "qtest/package-builder.h"
#include "qtest/process.h"
#include "qtest/sdk-stand-in.h"
#include "qtest/sdk.h"
#include "qtest/temp-dir.h"

namespace quarnel {
namespace {

namespace elf = qtest::elf;

std::string demo_source() { return qtest::sdk_kernels_directory() + "/demo.tk"; }
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr char kOutOfMemory[] = "Cannot allocate memory (os error 12)\n";
// The object reader's own report of a compressed section whose inflated size
// cannot be reserved, which it gives whatever that size is.
constexpr char kInflatedBufferRefused[] =
    "Error: object error: Uncompressed data allocation failed\n\nCaused by:\n    Uncompressed data allocation failed\n";
// Every point up to here is swept; beyond it, points are spread evenly so
// that no command takes more than about kMaxPoints runs per mode.
constexpr std::uint64_t kDensePoints = 300;
constexpr std::uint64_t kMaxPoints = 400;
// The configuration sets CCSR to what the device already holds, so a load
// that fails at any step must leave this value there.
constexpr std::uint32_t kCcsr = 0x00000406;

// The stand-in SDK's demo kernel, compiled by quarnel itself into `in`: an
// entry point, data and read-only data reached through relocations.
std::string demo_kernel(const qtest::TempDir& in) {
  const qtest::ProcessResult compiled = qtest::run_process(
      {QUARNEL_BINARY, "kernel-compile", demo_source(), in.file("kernel"), "--sdk", qtest::sdk_root()});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  return in.file("kernel/demo.o");
}

// The bytes of each compressed section: enough that each codec allocates as
// it decodes them where it must (zlib its window, zstd its buffers), and a
// little over zstd's 128 KiB block. zstd keeps a block compressed only when
// that saves about a 64th of it, so a section of one full block is either
// raw, longer than its contents, or far shorter; a short second block can
// save just a few bytes.
constexpr std::size_t kCompressedContents = 129 << 10;
// An ELF32 compression header: ch_type, ch_size, ch_addralign.
constexpr std::size_t kCompressionHeader = 12;

// `size` random bytes, the same every time.
std::vector<std::byte> noise(std::size_t size) {
  std::mt19937 random(7);
  std::vector<std::byte> bytes(size);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// Random bytes up to `split` and one repeated byte after them, `length` in all.
std::vector<std::byte> mixed(std::span<const std::byte> random, std::size_t split, std::size_t length) {
  std::vector<std::byte> bytes(length, std::byte{0x5A});
  std::copy_n(random.begin(), split, bytes.begin());
  return bytes;
}

// Contents of at least `size` bytes whose section, stored compressed, is
// exactly as long as they are: the link lays a section out by its stored
// size and copies its inflated bytes there, so only such a section links.
// The split of mixed() is searched for where the stored length meets the
// inflated one; zstd's stored length moves in steps of several bytes, so a
// few lengths are tried.
std::vector<std::byte> contents_as_long_as_stored(qtest::Compression compression, std::size_t size) {
  constexpr std::size_t kLengthsTried = 16;
  constexpr std::size_t kSplitsTried = 64;  // on either side of where the search lands
  const std::vector<std::byte> random = noise(size + kLengthsTried);
  for (std::size_t length = size; length < size + kLengthsTried; ++length) {
    auto stored = [&](std::size_t split) {
      return kCompressionHeader + qtest::compress(compression, mixed(random, split, length)).size();
    };
    // The stored length grows with the split, about as fast.
    std::size_t low = 0, high = length;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (stored(middle) < length) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    for (std::size_t split = low - std::min(low, kSplitsTried); split <= std::min(length, low + kSplitsTried);
         ++split) {
      if (stored(split) == length) return mixed(random, split, length);
    }
  }
  ADD_FAILURE() << "no contents of " << size << " bytes or a few more are stored at their own length";
  return {};
}

struct CompressedContents {
  std::vector<std::byte> bytes;
  qtest::Compression compression;
};

// A kernel whose text and data are stored compressed: `kernel_main` in the
// text, `counter` in the data, and a relocation from one to the other.
std::vector<std::byte> compressed_kernel_object(CompressedContents text, CompressedContents data) {
  qtest::ElfBuilder b;
  std::size_t text_index = b.add_compressed_section(
      {.name = ".text", .flags = elf::kShfAlloc | elf::kShfExecinstr, .alignment = 4, .contents = text.bytes},
      text.compression);
  std::size_t data_index = b.add_compressed_section(
      {.name = ".data", .flags = elf::kShfAlloc | elf::kShfWrite, .alignment = 4, .contents = data.bytes},
      data.compression);
  b.add_symbol({.name = "kernel_main", .type = elf::kSttFunc, .shndx = static_cast<std::uint16_t>(text_index)});
  b.add_symbol({.name = "counter", .type = elf::kSttObject, .shndx = static_cast<std::uint16_t>(data_index)});
  b.add_relocations({.target = text_index, .entries = {{0, 2, 4, 0}}});
  return b.build();
}

// One that links. A section of its own length inflates straight into its
// place in one call, where zlib needs no window; zstd still buffers a frame
// that does not record its size.
std::vector<std::byte> linkable_compressed_kernel_object() {
  using qtest::Compression;
  return compressed_kernel_object(
      {contents_as_long_as_stored(Compression::kZlib, kCompressedContents), Compression::kZlib},
      {contents_as_long_as_stored(Compression::kZstdUnsized, kCompressedContents), Compression::kZstdUnsized});
}

// One whose sections are shorter stored than inflated. The link checks the
// text, the first, through a scratch buffer smaller than its contents, so
// zlib decodes it in several calls and allocates its window, and then ends
// with "section data size mismatch".
std::vector<std::byte> shrunk_compressed_kernel_object() {
  using qtest::Compression;
  const std::vector<std::byte> half_random = mixed(noise(kCompressedContents), kCompressedContents / 2,
                                                   kCompressedContents);
  return compressed_kernel_object({half_random, Compression::kZlib}, {half_random, Compression::kZlib});
}

// One command's run: inputs written under in/, outputs (files the command
// writes) under out/, which is emptied before every run.
struct Invocation {
  Strings args;  // after the program path
  bool device = false;  // runs against the simulated IPU, preloaded too
  bool inflates = false;  // reads sections stored compressed: kInflatedBufferRefused may end it
};

// The link of a compressed kernel object.
Invocation compressed_link(const std::string& object, const std::string& out) {
  return Invocation{{"object-link", object, "-o", out + "/image.bin", "--entry", "kernel_main"}, false, true};
}

struct SweepCase {
  const char* name;
  std::function<Invocation(const qtest::TempDir& in, const std::string& out)> setup;
  bool address_space = true;  // also run under real address-space limits
  int status = 0;              // how the unconstrained run ends
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kCases[] = {
    {"Help", [](const qtest::TempDir&, const std::string&) { return Invocation{{"help", "load"}}; }},
    {"UsageError",
     [](const qtest::TempDir&, const std::string&) { return Invocation{{"object-link", "--base", "0X4C000"}}; },
     true, 2},
    {"ReportOfAFailedRun",
     [](const qtest::TempDir& in, const std::string&) {
       return Invocation{{"object-inspect", in.file("missing.o")}};
     },
     true, 1},
    {"ObjectInspect",
     [](const qtest::TempDir& in, const std::string&) { return Invocation{{"object-inspect", demo_kernel(in)}}; }},
    {"ObjectLink",
     [](const qtest::TempDir& in, const std::string& out) {
       return Invocation{{"object-link", demo_kernel(in), "-o", out + "/image.bin", "--entry", "quarnel_start",
                          "--symbol", "scratch=0x90000"}};
     }},
    {"ObjectLinkCompressed",
     [](const qtest::TempDir& in, const std::string& out) {
       return compressed_link(in.write("kernel.o", linkable_compressed_kernel_object()), out);
     }},
    {"ObjectLinkCompressedOfAnotherLength",
     [](const qtest::TempDir& in, const std::string& out) {
       return compressed_link(in.write("kernel.o", shrunk_compressed_kernel_object()), out);
     },
     true, 1},
    {"KernelCompile",
     [](const qtest::TempDir&, const std::string& out) {
       return Invocation{{"kernel-compile", demo_source(), out, "--sdk", qtest::sdk_root(), "--", "-DN=4"}};
     },
     false},  // the SDK's tools, started by it, would run under the limit too
    {"EncoderPlan",
     [](const qtest::TempDir&, const std::string& out) {
       return Invocation{{"encoder-plan", "-o", out + "/schedule.json", "--tiles", "4"}};
     }},
    {"EncoderReference", [](const qtest::TempDir&, const std::string&) { return Invocation{{"encoder-reference"}}; }},
    {"PackageRuntimeFixture",
     [](const qtest::TempDir& in, const std::string& out) {
       return Invocation{{"package-runtime-fixture", demo_kernel(in), "-o", out + "/app.qpk", "--tiles", "8"}};
     }},
    {"PackageInspect",
     [](const qtest::TempDir& in, const std::string&) {
       qtest::write_package(in.file("app.qpk"), qtest::loader_application(8));
       return Invocation{{"package-inspect", in.file("app.qpk")}};
     }},
    // The simulated device's own threads and mappings would run under the limit too.
    {"DeviceProbe",
     [](const qtest::TempDir& in, const std::string&) {
       return Invocation{{"device-probe", "--device", in.file("ipu0")}, true};
     },
     false},
    {"Load",
     [](const qtest::TempDir& in, const std::string&) {
       // One batch: the loader takes whole batches of 64 tiles only.
       qtest::write_package(in.file("app.qpk"), qtest::loader_application(64));
       in.write("boot.elf", qtest::bootloader_file(qtest::bootloader_image(2000)));
       in.write("ipu.cfg", qtest::configuration_image({{0x2000, kCcsr}, {0x3030, 0x5}}));
       return Invocation{{"load", in.file("app.qpk"), in.file("boot.elf"), in.file("ipu.cfg"), "--device",
                          in.file("ipu0")},
                         true};
     },
     false},
};

// What one run left behind: its streams, status and output files.
struct Outcome {
  qtest::ProcessResult process;
  std::map<std::string, std::string> files;  // out/ by name
  std::optional<qtest::SimReport> device;
};

enum class Refusal { kNone, kOne, kFrom };

class Runner {
 public:
  explicit Runner(const SweepCase& c) : out_(dir_.file("out")), invocation_(c.setup(in_, out_)) {}

  // Runs the command with allocation `point` refused as `refusal` says, or
  // under an address-space limit (bytes, 0: none).
  Outcome run(Refusal refusal, std::uint64_t point, std::uint64_t limit = 0) const {
    fs::remove_all(out_);
    fs::create_directory(out_);
    fs::remove(report_);
    qtest::ProcessOptions options;
    options.address_space_limit = limit;
    options.env = invocation_.device ? qtest::preloaded_sim_environment(QUARNEL_SIM_LIBRARY, device_, report_,
                                                                        {.registers = {{0x2000, kCcsr}}})
                                     : std::map<std::string, std::optional<std::string>>{};
    options.env.emplace(qtest::sdk::kRecordVariable, std::nullopt);
    options.env.emplace(qtest::sdk::kFaultVariable, std::nullopt);
    options.env.emplace("IPU_SDK_ENABLED", std::nullopt);
    if (limit == 0) {
      std::string& preload = options.env["LD_PRELOAD"].emplace(options.env["LD_PRELOAD"].value_or(""));
      preload += (preload.empty() ? "" : " ") + std::string(QUARNEL_REFUSAL_LIBRARY);
      options.env[qtest::refusal_variable::kCountFile] = count_file_;
      options.env[qtest::refusal_variable::kRefuseOne] = refusal == Refusal::kOne ? std::to_string(point) : "0";
      options.env[qtest::refusal_variable::kRefuseFrom] = refusal == Refusal::kFrom ? std::to_string(point) : "0";
    }
    Strings argv = {QUARNEL_BINARY};
    argv.insert(argv.end(), invocation_.args.begin(), invocation_.args.end());
    Outcome outcome{qtest::run_process(argv, options), {}, std::nullopt};
    for (const auto& entry : fs::directory_iterator(out_)) {
      outcome.files[entry.path().filename()] = qtest::read_file(entry.path());
    }
    if (invocation_.device && fs::exists(report_)) outcome.device = qtest::SimReport::load(report_);
    return outcome;
  }

  const Invocation& invocation() const { return invocation_; }

  // The allocations the last run counted.
  std::uint64_t counted() const { return std::stoull(qtest::read_file(count_file_)); }

 private:
  qtest::TempDir dir_;
  qtest::TempDir in_;
  std::string out_;
  std::string device_ = in_.file("ipu0");  // the path the cases name
  std::string report_ = dir_.file("report.json");
  std::string count_file_ = dir_.file("count");
  Invocation invocation_;
};

// Why `run` breaks the property against the unconstrained `reference`, or
// nothing when it holds.
std::optional<std::string> violation(const Outcome& run, const Outcome& reference, const Invocation& invocation) {
  const qtest::ProcessResult& p = run.process;
  if (p.signal != 0) return "signal " + std::to_string(p.signal);
  if (p.status == reference.process.status && p.out == reference.process.out && p.err == reference.process.err) {
    if (run.files != reference.files) return std::string("the unconstrained output with other output files");
  } else if (p.status != 1 || !reference.process.out.starts_with(p.out) ||
             !((p.err.starts_with("Error: ") && p.err.ends_with(kOutOfMemory)) ||
               (invocation.inflates && p.err == kInflatedBufferRefused))) {
    return "status " + std::to_string(p.status) + ", standard output \"" + p.out + "\", standard error \"" + p.err +
           "\"";
  }
  if (run.device && p.status != 0) {
    const qtest::SimReport& report = *run.device;
    if (report.json()["faults"] != nlohmann::json::array()) return "device faults " + report.json()["faults"].dump();
    if (report.register_value(0x2000) != kCcsr) return std::string("CCSR not restored");
    const Strings requests = report.requests();
    const auto attached = std::count(requests.begin(), requests.end(), "attach host buffer");
    const auto detached = std::count(requests.begin(), requests.end(), "detach host buffer");
    if (attached != detached) return std::string("host buffer left attached");
  }
  return std::nullopt;
}

// Allocation numbers to refuse: every one up to kDensePoints, then evenly
// spread, and one past the count (which must change nothing).
std::vector<std::uint64_t> points(std::uint64_t count) {
  std::vector<std::uint64_t> list;
  const std::uint64_t dense = std::min(count, kDensePoints);
  for (std::uint64_t n = 1; n <= dense; ++n) list.push_back(n);
  if (count > dense) {
    const std::uint64_t stride = std::max<std::uint64_t>(1, (count - dense) / (kMaxPoints - kDensePoints));
    for (std::uint64_t n = dense + stride; n <= count; n += stride) list.push_back(n);
  }
  list.push_back(count + 1);
  return list;
}

class AllocationSweepTest : public testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    if (qtest::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' allocator cannot be replaced";
  }

  void sweep(Refusal refusal) {
    Runner runner(GetParam());
    const Outcome reference = runner.run(Refusal::kNone, 0);
    ASSERT_EQ(reference.process.signal, 0);
    ASSERT_EQ(reference.process.status, GetParam().status) << reference.process.err;
    const std::uint64_t count = runner.counted();
    ASSERT_GT(count, 0u);
    std::vector<std::string> failures;
    const std::vector<std::uint64_t> swept = points(count);
    for (std::uint64_t point : swept) {
      if (auto broken = violation(runner.run(refusal, point), reference, runner.invocation())) {
        failures.push_back("allocation " + std::to_string(point) + ": " + *broken);
      }
    }
    std::ostringstream shown;
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) shown << failures[i] << "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << swept.size() << " points (of " << count
                                  << " allocations) fail:\n"
                                  << shown.str();
    std::cout << "[ swept    ] " << swept.size() << " points of " << count << " allocations\n";
  }
};

TEST_P(AllocationSweepTest, RefusingOneAllocationEndsInTheReportOrTheSameOutput) { sweep(Refusal::kOne); }

TEST_P(AllocationSweepTest, RefusingEveryAllocationFromOneOnEndsInTheReportOrTheSameOutput) {
  sweep(Refusal::kFrom);
}

INSTANTIATE_TEST_SUITE_P(All, AllocationSweepTest, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Address-space limits are searched and set in steps of this many bytes.
constexpr std::uint64_t kLimitStep = 64 << 10;
constexpr std::uint64_t kLimitCeiling = std::uint64_t{1} << 30;
constexpr std::uint64_t kLimitPoints = 32;

// The smallest multiple of kLimitStep in [low, kLimitCeiling] for which
// `holds` is true, assuming it stays true above; kLimitCeiling if none.
std::uint64_t smallest_limit(std::uint64_t low, const std::function<bool(std::uint64_t)>& holds) {
  std::uint64_t below = low / kLimitStep, above = kLimitCeiling / kLimitStep;
  while (below < above) {
    const std::uint64_t middle = below + (above - below) / 2;
    if (holds(middle * kLimitStep)) {
      above = middle;
    } else {
      below = middle + 1;
    }
  }
  return above * kLimitStep;
}

// The dynamic loader gave up before the program's own code ran: too little
// room to map the shared libraries, or, with them linked in, the initial
// thread's TLS.
bool dynamic_loading_failed(const Outcome& run) {
  if (run.process.status != 127) return false;
  for (std::string_view loader_text : {"error while loading shared libraries", "cannot allocate TLS data structures"}) {
    if (run.process.err.find(loader_text) != std::string::npos) return true;
  }
  return false;
}

class AddressSpaceLimitTest : public AllocationSweepTest {};

// Between the least address space in which the program starts at all and
// the least in which it finishes as unconstrained, real limits (ulimit -v)
// fail its allocations and mappings wherever they fall.
TEST_P(AddressSpaceLimitTest, LimitsEndInTheReportOrTheSameOutput) {
  if (!GetParam().address_space) GTEST_SKIP() << "what it starts would run under the limit too";
  Runner runner(GetParam());
  const Outcome reference = runner.run(Refusal::kNone, 0);
  ASSERT_EQ(reference.process.signal, 0);
  ASSERT_EQ(reference.process.status, GetParam().status) << reference.process.err;
  const std::uint64_t starts = smallest_limit(kLimitStep, [&](std::uint64_t limit) {
    return !dynamic_loading_failed(runner.run(Refusal::kNone, 0, limit));
  });
  const std::uint64_t finishes = smallest_limit(starts, [&](std::uint64_t limit) {
    const Outcome run = runner.run(Refusal::kNone, 0, limit);
    return run.process.status == reference.process.status && run.process.out == reference.process.out &&
           run.process.err == reference.process.err;
  });
  ASSERT_LT(finishes, kLimitCeiling);
  std::vector<std::string> failures;
  const std::uint64_t span = finishes - starts;
  for (std::uint64_t i = 0; i <= kLimitPoints; ++i) {
    const std::uint64_t limit = starts + span * i / kLimitPoints;
    if (auto broken = violation(runner.run(Refusal::kNone, 0, limit), reference, runner.invocation())) {
      failures.push_back("limit " + std::to_string(limit) + ": " + *broken);
    }
  }
  std::ostringstream shown;
  for (std::size_t i = 0; i < failures.size() && i < 10; ++i) shown << failures[i] << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " limits fail:\n" << shown.str();
  std::cout << "[ limits   ] " << kLimitPoints + 1 << " limits from " << starts << " to " << finishes << " bytes\n";
}

INSTANTIATE_TEST_SUITE_P(All, AddressSpaceLimitTest, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarnel
