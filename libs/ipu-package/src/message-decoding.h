// Decoding a package message on the Cap'n Proto runtime: the reader with the
// package's limits, and the one place where the runtime's failures are turned
// into the texts a package reader reports.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstdint>
#include <optional>
#include <string>

#include "message-stream.h"

namespace ipu_package::detail {

// Serves the segments read from the stream to the runtime, and remembers the
// last segment it was asked for that the message does not have.
class PackageMessageReader : public capnp::MessageReader {
 public:
  explicit PackageMessageReader(MessageSegments message);

  kj::ArrayPtr<const capnp::word> getSegment(uint id) override;

  std::optional<std::uint32_t> unknown_segment() const { return unknown_segment_; }

 private:
  MessageSegments message_;
  std::optional<std::uint32_t> unknown_segment_;
};

// The reader's text for a decoding failure, e.g. "Read limit exceeded".
std::string decoding_failure_text(const kj::Exception& exception, std::optional<std::uint32_t> unknown_segment);

}  // namespace ipu_package::detail
