#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qtest/ipu-sim.h"

extern "C" int qtest_ipu_sim_loaded();

namespace qtest {
namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

template <class T>
std::optional<std::string> decimal(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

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
  return {
      {sim_variable::kDevice, device},
      {sim_variable::kReport, report},
      {sim_variable::kRefuse, joined(options.refuse)},
      {sim_variable::kResetWord, reset_word},
      {sim_variable::kAutoloaderStarts, decimal(options.autoloader_starts)},
      {sim_variable::kMarkAcks, decimal(options.mark_acks)},
      {sim_variable::kRegisters, joined(registers)},
      {sim_variable::kSigmaskErrno, decimal(options.sigmask_errno)},
  };
}

std::map<std::string, std::optional<std::string>> preloaded_sim_environment(const std::string& library,
                                                                            const std::string& device,
                                                                            const std::string& report,
                                                                            const SimOptions& options) {
  auto environment = sim_environment(device, report, options);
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

std::uint32_t SimReport::register_value(std::uint32_t offset) const {
  const auto& registers = json_["registers"];
  auto found = registers.find(hex(offset));
  return found == registers.end() ? 0 : found->get<std::uint32_t>();
}

ScopedSim::ScopedSim(const SimOptions& options) : device_(dir_.file("ipu0")), report_(dir_.file("report.json")) {
  EXPECT_EQ(qtest_ipu_sim_loaded(), 1);
  for (const auto& [name, value] : sim_environment(device_, report_, options)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedSim::~ScopedSim() {
  for (const auto& [name, value] : sim_environment(device_, report_, {})) ::unsetenv(name.c_str());
}

}  // namespace qtest
