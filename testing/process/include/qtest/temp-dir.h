// A fresh directory per test, removed with everything in it when the test ends,
// so no two tests share a path.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes bytes to path() + "/" + name and returns the full path.
  std::string write(const std::string& name, std::string_view bytes) const;
  std::string write(const std::string& name, std::span<const std::byte> bytes) const;

 private:
  std::string path_;
};

bool file_exists(const std::string& path);
// The whole file's bytes; fails the calling test when the file cannot be read.
std::string read_file(const std::string& path);

}  // namespace qtest
