// Shared by the package tests: streams over in-memory bytes, packages written
// by the library, and packages re-encoded through the Cap'n Proto runtime so a
// test can change one field (or one pointer) of an otherwise valid message.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application.capnp.h"
#include "ipu_package/application.h"

namespace ipu_package::testing_support {

namespace schema = application_capnp;

std::vector<std::byte> bytes_of(std::string_view text);
// Lower-case hexadecimal digits of the bytes, and back (blanks between digit pairs are skipped).
std::string hex(std::span<const std::byte> bytes);
std::vector<std::byte> from_hex(std::string_view text);

// Bytes that do not compress.
std::vector<std::byte> noise(size_t size, std::uint32_t seed);

// A readable stream positioned at the start of `bytes`.
UniqueFd stream_of(std::string_view bytes);
// Everything written to `fd` since it was created (it must be seekable).
std::string contents_of(int fd);

// A writable, seekable stream (an anonymous in-memory file) and a second
// descriptor of it for reading back what was written.
struct MemoryFile {
  MemoryFile();
  UniqueFd writer() const;  // a new descriptor of the file
  std::string contents() const;
  UniqueFd fd;
};

Result<Application> read_bytes(std::string_view bytes);
// The package that Application::write produces; fails the test if it cannot.
std::string write_bytes(const Application& application);

// One blob of 64 bytes of noise, one tile at 0x4C000 with one segment covering the blob.
Application small_application();
// Every field of the model holds a value that is not its default; blob 0
// (4096 zero bytes) is stored compressed, blob 1 (300 bytes of noise) raw.
Application rich_application();

// A package message held by the runtime's builder, to be edited and then
// serialised with the runtime's own framing code.
class EditablePackage {
 public:
  explicit EditablePackage(const Application& application);
  schema::Application::Builder root();
  capnp::MallocMessageBuilder& message() { return message_; }
  std::string bytes();

 private:
  capnp::MallocMessageBuilder message_;
};

// A written package as the runtime's own flat reader sees it, over a
// word-aligned copy of its bytes.
class PackageView {
 public:
  explicit PackageView(std::string_view bytes);
  schema::Application::Reader root();
  // The position in the package's bytes of bytes that a reader of this view returned.
  size_t offset_of(const void* byte) const;

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// The message in the standard framing, serialised by the runtime itself.
std::string flat_bytes(capnp::MessageBuilder& message);

// The segment sizes (in words) that a message's segment table announces.
std::vector<std::uint32_t> segment_sizes(std::string_view message);

// A message of one segment holding `words` (little-endian 64-bit words), with its segment table.
std::string single_segment(const std::vector<std::uint64_t>& words);

// Wire pointer words (the format's bit layout), for hand-built hostile messages.
std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers);
std::uint64_t list_pointer(std::int32_t offset, std::uint8_t element_size, std::uint32_t count);
std::uint64_t far_pointer(std::uint32_t segment, std::uint32_t offset);

}  // namespace ipu_package::testing_support
