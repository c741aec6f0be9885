// The error of the device driver and loader: a failed system step with the
// operating system's error behind it, bad device data, a device that did not
// answer in time, or a package or object-file error met while loading.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ipu_package/error.h"
#include "object_file/error.h"

namespace ipu_driver {

class [[nodiscard]] DriverError {
 public:
  // Declaration order is part of the interface.
  enum class Kind { Io, Invalid, Timeout, Package, Elf };

  // A failed system step, named by `operation`, with the errno value it left.
  static DriverError io(std::string_view operation, int error_number);
  static DriverError invalid(std::string message);
  static DriverError timeout(std::string message);

  // Errors of the package and object-file readers convert implicitly, so a
  // loader step can pass them up unchanged.
  DriverError(ipu_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(object_file::Error error);         // NOLINT(google-explicit-constructor)

  Kind kind() const;
  // Io: the failed step's fixed text, e.g. "open IPU device"; empty otherwise.
  std::string_view operation() const;
  // Io: the errno value; 0 otherwise.
  int error_number() const;
  // The template filled in, such as "device timeout: hardware autoloader".
  std::string message() const;
  // The messages of the errors behind this one, outermost first: the system
  // error for Io, the wrapped error and its own causes for Package and Elf.
  std::vector<std::string> causes() const;

 private:
  struct IoFailure {
    std::string operation;
    int error_number;
  };
  struct InvalidData {
    std::string text;
  };
  struct DeviceTimeout {
    std::string text;
  };
  // Alternatives in Kind order.
  using Payload =
      std::variant<IoFailure, InvalidData, DeviceTimeout, ipu_package::PackageError, object_file::Error>;

  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

template <class T>
using Result = tl::expected<T, DriverError>;

// The Io error for `operation`, with the calling thread's errno as read now.
DriverError io_error(std::string_view operation);

// "{} (os error {})": the C library's description of the error number, then the number.
std::string os_error_text(int error_number);

}  // namespace ipu_driver
