/*
 * DriverError keeps one of five payloads in a variant, and kind() turns the variant's index
 * straight into a Kind, so the Kind enumerators must stay in the same order as the variant's
 * alternatives. message() builds one line prefixed by the kind. causes() lists what stands behind
 * that line: the OS text for an I/O failure, nothing for invalid data or a timeout, and for a
 * wrapped package or ELF error that error's own message followed by its causes. io_error reads
 * errno when it is called, so it must come right after the call that failed.
 */
#include "ipu_driver/error.h"

#include <cerrno>
#include <cstring>

namespace ipu_driver {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  // The result has the form "<system text> (os error N)"; errno 5 gives "Input/output error (os
  // error 5)", the text the tests expect.
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

DriverError DriverError::io(std::string_view operation, int error_number) {
  return DriverError(Payload(IoFailure{std::string(operation), error_number}));
}

DriverError DriverError::invalid(std::string message) { return DriverError(Payload(InvalidData{std::move(message)})); }

DriverError DriverError::timeout(std::string message) {
  return DriverError(Payload(DeviceTimeout{std::move(message)}));
}

DriverError::DriverError(ipu_package::PackageError error) : payload_(std::move(error)) {}

DriverError::DriverError(object_file::Error error) : payload_(std::move(error)) {}

// This cast is correct only while the payload alternatives are listed in Kind's order: Io,
// Invalid, Timeout, Package, Elf.
DriverError::Kind DriverError::kind() const { return static_cast<Kind>(payload_.index()); }

std::string_view DriverError::operation() const {
  const auto* failure = std::get_if<IoFailure>(&payload_);
  // Every kind other than Io gets an empty view, so callers can ask without checking kind() first.
  return failure != nullptr ? std::string_view(failure->operation) : std::string_view();
}

int DriverError::error_number() const {
  const auto* failure = std::get_if<IoFailure>(&payload_);
  // Every kind other than Io gives 0, so a 0 here does not by itself show that the error came from
  // the OS.
  return failure != nullptr ? failure->error_number : 0;
}

std::string DriverError::message() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& failure = std::get<IoFailure>(payload_);
      // For example, an operation "stop monitoring" that failed with errno 5 gives "stop
      // monitoring: Input/output error (os error 5)".
      return failure.operation + ": " + os_error_text(failure.error_number);
    }
    case Kind::Invalid:
      return "invalid device data: " + std::get<InvalidData>(payload_).text;
    case Kind::Timeout:
      return "device timeout: " + std::get<DeviceTimeout>(payload_).text;
    case Kind::Package:
      return "package error: " + std::get<ipu_package::PackageError>(payload_).message();
    case Kind::Elf:
      return "ELF error: " + std::get<object_file::Error>(payload_).message();
  }
  // This is reached only if kind() yields a value that is not a Kind enumerator; the switch above
  // handles all five.
  return {};
}

namespace {

// A wrapped error's message followed by whatever stands behind it.
template <class Wrapped>
std::vector<std::string> chain_of(const Wrapped& wrapped) {
  // The first entry is the wrapped error's bare message, without the "package error: " or "ELF
  // error: " prefix that message() adds.
  std::vector<std::string> chain{wrapped.message()};
  for (auto& cause : wrapped.causes()) chain.push_back(std::move(cause));
  return chain;
}

}  // namespace

std::vector<std::string> DriverError::causes() const {
  switch (kind()) {
    case Kind::Io:
      // The cause is the OS text alone, without the operation, so an I/O error's causes always
      // hold exactly one entry.
      return {os_error_text(std::get<IoFailure>(payload_).error_number)};
    case Kind::Invalid:
    case Kind::Timeout:
      return {};
    case Kind::Package:
      return chain_of(std::get<ipu_package::PackageError>(payload_));
    case Kind::Elf:
      return chain_of(std::get<object_file::Error>(payload_));
  }
  return {};
}

// Any library call made between the failing call and this one may overwrite errno.
DriverError io_error(std::string_view operation) { return DriverError::io(operation, errno); }

}  // namespace ipu_driver
