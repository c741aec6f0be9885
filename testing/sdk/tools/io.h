// Whole-file reads and writes for the stand-in tools; errors as errno values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qtest::sdk {

// The file's bytes, or nullopt with errno set.
std::optional<std::string> read_whole(const std::string& path);
// Creates or truncates the file (0666 before the umask) and writes every byte; false with errno set.
bool write_whole(const std::string& path, std::string_view bytes);
// Writes every byte to the descriptor; false with errno set.
bool write_all(int fd, std::string_view bytes);

}  // namespace qtest::sdk
