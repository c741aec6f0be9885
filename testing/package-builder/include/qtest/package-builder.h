// Package files for tests of the commands that read them: written through
// the package writer from an application, or encoded from the format's text
// form by the format's own command-line tool, independently of our writer.
#pragma once

#include <string>

#include "ipu_package/application.h"

namespace qtest {

// Writes `application` to `path` (created or truncated) as a package file;
// fails the calling test when the writer refuses it.
void write_package(const std::string& path, const ipu_package::Application& application);

// The package file that `capnp encode` makes from the text form of a root
// `Application` struct, e.g. "(schemaVersion = 1, target = \"ipu21\")";
// fails the calling test when the tool refuses the text.
std::string encode_package_text(const std::string& text);

}  // namespace qtest
