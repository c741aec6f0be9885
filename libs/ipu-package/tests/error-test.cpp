/*
 * Checks that each PackageError factory sets its kind and prefixes the message with a phrase for
 * that kind. Every kind but Invalid keeps its text as the single cause, and schema_enum builds
 * that text around a number.
 */
#include "ipu_package/error.h"

#include <gtest/gtest.h>

namespace ipu_package {
namespace {

struct ErrorCase {
  const char* name;
  PackageError error;
  PackageError::Kind kind;
  std::string message;
  // Empty for Invalid, whose message carries no separate cause.
  std::vector<std::string> causes;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The texts are fixed strings given to the factories; only schema_enum derives its text, here from
// 65535.
const ErrorCase kErrorCases[] = {
    {"Capnp", PackageError::capnp("Premature end of file"), PackageError::Kind::Capnp,
     "Cap'n Proto error: Premature end of file", {"Premature end of file"}},
    {"Io", PackageError::io("Destination buffer is too small"), PackageError::Kind::Io,
     "I/O error: Destination buffer is too small", {"Destination buffer is too small"}},
    {"Utf8", PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 3"), PackageError::Kind::Utf8,
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
     {"invalid utf-8 sequence of 1 bytes from index 3"}},
    {"SchemaEnum", PackageError::schema_enum(65535), PackageError::Kind::SchemaEnum,
     "unknown schema enum value: Enum value or union discriminant 65535 was not present in the schema.",
     {"Enum value or union discriminant 65535 was not present in the schema."}},
    {"Invalid", PackageError::invalid("build digest mismatch"), PackageError::Kind::Invalid,
     "invalid package: build digest mismatch", {}},
};

class PackageErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(PackageErrorTest, FillsTemplateAndNamesCause) {
  EXPECT_EQ(GetParam().error.kind(), GetParam().kind);
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
  EXPECT_EQ(GetParam().error.causes(), GetParam().causes);
}

INSTANTIATE_TEST_SUITE_P(All, PackageErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_package
