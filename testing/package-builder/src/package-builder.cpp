/*
 * Writes packages through Application::write, or encodes package text with the capnp tool. Failed
 * ASSERTs return only from write_package, so the caller must check for fatal failure.
 */
#include "qtest/package-builder.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "qtest/process.h"

namespace qtest {

void write_package(const std::string& path, const ipu_package::Application& application) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << "cannot create " << path;
  ipu_package::Result<void> written = application.write(ipu_package::UniqueFd(fd));
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

std::string encode_package_text(const std::string& text) {
  ProcessOptions options;
  options.input = text;
  ProcessResult encoded = run_process({QTEST_CAPNP_TOOL, "encode", QTEST_PACKAGE_SCHEMA, "Application"}, options);
  // A failure here is nonfatal, and the tool's output is returned anyway.
  EXPECT_EQ(encoded.status, 0) << encoded.err;
  return encoded.out;
}

}  // namespace qtest
