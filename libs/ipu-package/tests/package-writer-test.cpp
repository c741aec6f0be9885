#include <gtest/gtest.h>

#include "ipu_package/application.h"
#include "package-test-support.h"

namespace ipu_package {
namespace {

using namespace testing_support;

TEST(PackageWriter, WrittenApplicationReadsBackEqual) {
  Application written = rich_application();
  Result<Application> read = read_bytes(write_bytes(written));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, written);
}

}  // namespace
}  // namespace ipu_package
