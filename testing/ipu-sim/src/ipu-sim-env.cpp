/*
 * Test-side helpers for the simulator. sim_environment turns SimOptions into the simulator's
 * environment variables, and preloaded_sim_environment adds what a child process needs to load the
 * library. ScopedSim applies those variables to this process for its lifetime. SimReport reads the
 * JSON report back and offers views of its events, register accesses, registers and bootloader
 * image.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hex-digest.h"
#include "qtest/ipu-sim.h"

extern "C" int qtest_ipu_sim_loaded();

namespace qtest {
namespace {

// Lower-case with a "0x" prefix, matching the report's register keys, so register_value can look
// them up. For example, 0x302c gives "0x302c". The buffer holds "0x", up to 16 digits and the
// terminator.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// An absent option stays absent, so the variable is removed rather than set.
template <class T>
std::optional<std::string> decimal(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// An empty list gives nullopt, which removes the variable instead of setting it empty. For
// example, {"attach IPU", "set IPU ID:16"} gives "attach IPU,set IPU ID:16".
std::optional<std::string> joined(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

}  // namespace

std::map<std::string, std::optional<std::string>> sim_environment(const std::string& device,
                                                                  const std::string& report,
                                                                  const SimOptions& options) {
  std::vector<std::string> registers;
  for (const auto& [offset, value] : options.registers) registers.push_back(hex(offset) + "=" + hex(value));
  std::optional<std::string> reset_word;
  if (options.reset_word) reset_word = hex(*options.reset_word);
  std::optional<std::string> hold;
  std::optional<std::string> notice;
  if (options.hold_mark) {
    // For example, mark 3 held 250 ms gives "3:250". An empty notice leaves the notice variable
    // removed.
    hold = std::to_string(options.hold_mark->mark) + ":" + std::to_string(options.hold_mark->milliseconds);
    if (!options.hold_mark->notice.empty()) notice = options.hold_mark->notice;
  }
  // Every variable is listed, either with a value or with nullopt, so the map always names all of
  // them.
  return {
      {sim_variable::kDevice, device},
      {sim_variable::kReport, report},
      {sim_variable::kRefuse, joined(options.refuse)},
      {sim_variable::kResetWord, reset_word},
      {sim_variable::kAutoloaderStarts, decimal(options.autoloader_starts)},
      {sim_variable::kMarkAcks, decimal(options.mark_acks)},
      {sim_variable::kRegisters, joined(registers)},
      {sim_variable::kSigmaskErrno, decimal(options.sigmask_errno)},
      {sim_variable::kFastClock, options.fast_clock ? std::optional<std::string>("1") : std::nullopt},
      {sim_variable::kHoldMark, hold},
      {sim_variable::kHoldNotice, notice},
      {sim_variable::kRaiseMark, decimal(options.raise_after_mark)},
  };
}

std::map<std::string, std::optional<std::string>> preloaded_sim_environment(const std::string& library,
                                                                            const std::string& device,
                                                                            const std::string& report,
                                                                            const SimOptions& options) {
  auto environment = sim_environment(device, report, options);
  // LD_PRELOAD is replaced, not appended to, while inherited ASAN_OPTIONS are kept. For example,
  // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
  environment["LD_PRELOAD"] = library;
  std::string asan_options = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan_options = std::string(inherited) + ":" + asan_options;
  environment["ASAN_OPTIONS"] = asan_options;
  return environment;
}

SimReport SimReport::load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions lets bad input become a recorded test failure. The test then goes
  // on with an empty report, so the accessors return empty results rather than throwing.
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!in || json.is_discarded()) {
    ADD_FAILURE() << "no simulator report at " << path;
    json = {{"events", nlohmann::json::array()}, {"registers", nlohmann::json::object()}};
  }
  return SimReport(std::move(json));
}

std::vector<std::string> SimReport::events() const {
  std::vector<std::string> names;
  for (const auto& event : json_["events"]) names.push_back(event["event"].get<std::string>());
  return names;
}

std::vector<nlohmann::json> SimReport::request_events() const {
  std::vector<nlohmann::json> requests;
  for (const auto& event : json_["events"]) {
    if (event["event"] == "request") requests.push_back(event);
  }
  return requests;
}

// Built on request_events, so refused requests appear too.
std::vector<std::string> SimReport::requests() const {
  std::vector<std::string> operations;
  for (const auto& event : request_events()) operations.push_back(event["operation"].get<std::string>());
  return operations;
}

std::vector<std::uint32_t> SimReport::marks() const {
  std::vector<std::uint32_t> values;
  for (const auto& event : json_["events"]) {
    if (event["event"] == "mark") values.push_back(event["value"].get<std::uint32_t>());
  }
  return values;
}

// The report keeps only non-zero registers, so a missing key reads as 0.
std::uint32_t SimReport::register_value(std::uint32_t offset) const {
  const auto& registers = json_["registers"];
  auto found = registers.find(hex(offset));
  return found == registers.end() ? 0 : found->get<std::uint32_t>();
}

std::vector<nlohmann::json> SimReport::mark_events() const {
  std::vector<nlohmann::json> marks;
  for (const auto& event : json_["events"]) {
    if (event["event"] == "mark") marks.push_back(event);
  }
  return marks;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SimReport::writes() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  // A missing "accesses" key yields no writes. The offset text, such as "0x2000", parses in base
  // 16 with its "0x" prefix accepted.
  for (const auto& access : json_.value("accesses", nlohmann::json::array())) {
    if (access["access"] != "write") continue;
    const auto offset = std::stoul(access["offset"].get<std::string>(), nullptr, 16);
    writes.emplace_back(static_cast<std::uint32_t>(offset), access["value"].get<std::uint32_t>());
  }
  return writes;
}

std::vector<std::byte> SimReport::bootloader_image() const {
  std::vector<std::byte> image;
  const auto& bootloader = json_.value("bootloader", nlohmann::json());
  if (bootloader.is_null()) return image;
  const std::string hex_text = bootloader["image"].get<std::string>();
  // Two hex digits per byte. A missing or null "bootloader" gives an empty image, and a lone
  // trailing digit is skipped by the i + 1 bound.
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
    image.push_back(static_cast<std::byte>(std::stoul(hex_text.substr(i, 2), nullptr, 16)));
  }
  return image;
}

std::string received_digest(std::span<const std::byte> image) {
  constexpr std::size_t kFramePayload = 992;
  std::vector<std::byte> padded(image.begin(), image.end());
  // The size is rounded up to whole 992-byte payloads. For example, 1000 bytes pad with zeros to
  // 1984, while an empty image stays empty.
  padded.resize((image.size() + kFramePayload - 1) / kFramePayload * kFramePayload);
  return sha256_hex(padded);
}

// dir_ is declared before device_ and report_, so it exists when their paths are made in it.
// Calling qtest_ipu_sim_loaded also requires the simulator to be linked into the executable.
ScopedSim::ScopedSim(const SimOptions& options) : device_(dir_.file("ipu0")), report_(dir_.file("report.json")) {
  EXPECT_EQ(qtest_ipu_sim_loaded(), 1);
  // Set values overwrite, and nullopt ones are unset, so nothing inherited from the environment
  // remains.
  for (const auto& [name, value] : sim_environment(device_, report_, options)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedSim::~ScopedSim() {
  // The default options serve only to list the names. Every simulator variable is unset, including
  // the device and report paths.
  for (const auto& [name, value] : sim_environment(device_, report_, {})) ::unsetenv(name.c_str());
}

}  // namespace qtest
