#include "message-decoding.h"

#include <string_view>

namespace ipu_package::detail {
namespace {

// Traversal budget of the whole decoding, in words, and the nesting depth.
constexpr std::uint64_t kTraversalLimitWords = 8 * 1024 * 1024;
constexpr int kNestingLimit = 64;

capnp::ReaderOptions package_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  return options;
}

// A phrase of the runtime's description and the reader's text for it.
struct FailureText {
  std::string_view phrase;
  std::string_view text;
};

// First match wins, so more specific phrases come first.
constexpr FailureText kFailureTexts[] = {
    {"out-of-bounds", "Message contains out-of-bounds pointer"},
    {"did not contain a root pointer", "Message contains out-of-bounds pointer"},
    {"traversal limit", "Read limit exceeded"},
    {"amplified list pointer", "Read limit exceeded"},
    {"non-struct pointer where struct pointer", "Message contains non-struct pointer where struct pointer was expected."},
    {"non-list pointer where list pointer", "Message contains non-list pointer where list pointer was expected"},
    {"Found bit list where struct list",
     "Found bit list where struct list was expected; upgrading boolean lists to struct lists is no longer "
     "supported."},
    {"incompatible element type", "Message contains list with incompatible element type."},
    {"pointer-only structs", "Expected a primitive list, but got a list of pointer-only structs"},
    {"lists of non-STRUCT type", "InlineComposite lists of non-STRUCT type are not supported."},
    {"elements overrun its word count", "InlineComposite list's elements overrun its word count."},
    {"non-list pointer where text", "Message contains non-list pointer where text was expected."},
    {"non-bytes where text", "Message contains list pointer of non-bytes where text was expected."},
    {"not NUL-terminated", "Message contains text that is not NUL-terminated"},
    {"non-list pointer where data", "Message contains non-list pointer where data was expected."},
    {"non-bytes where data", "Message contains list pointer of non-bytes where data was expected."},
};

// The runtime's own words without the failed condition it prefixes them with.
std::string_view without_condition(std::string_view description) {
  constexpr std::string_view kConditionLead = "expected ";
  constexpr std::string_view kSeparator = "; ";
  if (description.substr(0, kConditionLead.size()) != kConditionLead) return description;
  size_t separator = description.find(kSeparator);
  if (separator == std::string_view::npos) return description;
  return description.substr(separator + kSeparator.size());
}

}  // namespace

PackageMessageReader::PackageMessageReader(MessageSegments message)
    : capnp::MessageReader(package_reader_options()), message_(std::move(message)) {}

kj::ArrayPtr<const capnp::word> PackageMessageReader::getSegment(uint id) {
  if (id < message_.segments.size()) return message_.segments[id];
  unknown_segment_ = id;
  return nullptr;
}

std::string decoding_failure_text(const kj::Exception& exception, std::optional<std::uint32_t> unknown_segment) {
  kj::StringPtr described = exception.getDescription();
  std::string_view description(described.begin(), described.size());
  if (description.find("pointer to unknown segment") != std::string_view::npos) {
    // The runtime also calls a segment unknown when it exists but holds no
    // words; the landing pad then lies outside that segment.
    if (!unknown_segment) return "Message contains out-of-bounds pointer";
    return "Invalid segment id " + std::to_string(*unknown_segment);
  }
  for (const FailureText& failure : kFailureTexts) {
    if (description.find(failure.phrase) != std::string_view::npos) return std::string(failure.text);
  }
  return std::string(without_condition(description));
}

}  // namespace ipu_package::detail
