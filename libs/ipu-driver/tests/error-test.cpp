/*
 * Checks that DriverError derives its kind, message and cause list from each factory and from
 * wrapped package and ELF errors. It also checks that io_error records errno at the moment it is
 * constructed.
 */
#include "ipu_driver/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ipu_driver {
namespace {

struct ErrorCase {
  const char* name;
  DriverError error;
  DriverError::Kind kind;
  std::string message;
  std::vector<std::string> causes;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Io and wrapped errors list the inner text as a cause, while Invalid and Timeout list none. A
// wrapped package error's own causes follow its message, which gives two entries for the Cap'n
// Proto case.
const ErrorCase kErrorCases[] = {
    {"Io", DriverError::io("open IPU device", ENOENT), DriverError::Kind::Io,
     "open IPU device: No such file or directory (os error 2)", {"No such file or directory (os error 2)"}},
    {"Invalid", DriverError::invalid("NUL in path"), DriverError::Kind::Invalid, "invalid device data: NUL in path", {}},
    {"Timeout", DriverError::timeout("hardware autoloader"), DriverError::Kind::Timeout,
     "device timeout: hardware autoloader", {}},
    {"PackageWithoutCause", ipu_package::PackageError::invalid("build digest mismatch"), DriverError::Kind::Package,
     "package error: invalid package: build digest mismatch", {"invalid package: build digest mismatch"}},
    {"PackageWithCause", ipu_package::PackageError::capnp("Read limit exceeded"), DriverError::Kind::Package,
     "package error: Cap'n Proto error: Read limit exceeded",
     {"Cap'n Proto error: Read limit exceeded", "Read limit exceeded"}},
    {"Elf", object_file::Error("not an ELF file"), DriverError::Kind::Elf, "ELF error: not an ELF file",
     {"not an ELF file"}},
};

class DriverErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(DriverErrorTest, FillsItsTemplateAndListsWhatLiesBehind) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.message(), c.message);
  EXPECT_EQ(c.error.causes(), c.causes);
}

INSTANTIATE_TEST_SUITE_P(All, DriverErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(IoError, TakesTheErrnoOfTheMomentItIsBuilt) {
  errno = EACCES;
  DriverError error = io_error("attach IPU");
  // Changing errno after construction must not alter the stored number or the message, which still
  // read EACCES, 13.
  errno = ENOENT;
  EXPECT_EQ(error.kind(), DriverError::Kind::Io);
  EXPECT_EQ(error.operation(), "attach IPU");
  EXPECT_EQ(error.error_number(), EACCES);
  EXPECT_EQ(error.message(), "attach IPU: Permission denied (os error 13)");
}

}  // namespace
}  // namespace ipu_driver
