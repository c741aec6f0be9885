#include "qtest/capture-stdout.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qtest {

std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  // A file rather than a pipe: a body that writes a lot cannot block on a
  // full pipe that nobody reads yet.
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) throw std::runtime_error("tmpfile failed");
  int saved = ::dup(STDOUT_FILENO);
  if (saved < 0 || ::dup2(::fileno(sink), STDOUT_FILENO) < 0) {
    std::fclose(sink);
    throw std::runtime_error("cannot redirect standard output");
  }
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string captured;
  std::rewind(sink);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) captured.append(buffer, n);
  std::fclose(sink);
  return captured;
}

}  // namespace qtest
