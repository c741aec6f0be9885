/*
 * Table test of ElfError's message and cause list for each of its constructors. The message is a
 * kind prefix followed by the detail; for example, io(2) gives the system text with its os error
 * number. Io, object and json errors list that detail as their single cause, while tool and link
 * errors list none.
 */
#include "ipu_elf/error.h"

#include <gtest/gtest.h>

namespace ipu_elf {
namespace {

struct ErrorCase {
  const char* name;
  ElfError error;
  std::string message;
  std::vector<std::string> causes;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kErrorCases[] = {
    {"Io", ElfError::io(2), "I/O error: No such file or directory (os error 2)",
     {"No such file or directory (os error 2)"}},
    {"Object", ElfError::object(object_file::Error("Unsupported ELF header")),
     "object error: Unsupported ELF header", {"Unsupported ELF header"}},
    {"Json", ElfError::json("bad"), "JSON error: bad", {"bad"}},
    {"Tool", ElfError::tool("tilecc exit status: 1"), "tool failed: tilecc exit status: 1", {}},
    {"Link", ElfError::link("missing entry symbol main"), "link error: missing entry symbol main", {}},
};

class ElfErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ElfErrorTest, FillsTemplateAndNamesCause) {
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
  EXPECT_EQ(GetParam().error.causes(), GetParam().causes);
}

INSTANTIATE_TEST_SUITE_P(All, ElfErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ipu_elf
