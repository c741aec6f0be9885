/*
 * Builds the fixtures and byte tools the package tests share. Packages travel through anonymous
 * in-memory files: write_bytes has Application::write fill one through a duplicated descriptor and
 * reads it back whole, and read_bytes writes bytes into a fresh one, rewinds it and passes it to
 * Application::read. EditablePackage decodes a written package into a capnp builder so tests can
 * edit fields and re-serialise. PackageView decodes a word-aligned copy so tests can map fields
 * back to byte offsets. The remaining helpers encode or inspect raw capnp framing and pointer
 * words by hand.
 */
#include "package-test-support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>


namespace ipu_package::testing_support {
namespace {

// A memory-backed file with no name in the filesystem; MFD_CLOEXEC keeps it out of exec'd
// children.
UniqueFd memory_fd() {
  int fd = ::memfd_create("package-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  return UniqueFd(fd);
}

// A copy of a message's bytes aligned to words, as the runtime requires.
kj::Array<capnp::word> aligned_words(std::string_view bytes) {
  // Division truncates, so bytes past the last whole word are dropped: 20 bytes give two words.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
  return words;
}

}  // namespace

std::vector<std::byte> noise(size_t size, std::uint32_t seed) {
  std::vector<std::byte> bytes(size);
  std::uint32_t state = seed;
  for (std::byte& b : bytes) {
    // A 32-bit linear congruential step, wrapping modulo 2^32; each byte is bits 23 to 30 of the
    // new state. Seed 1 gives the state 1103527590 first, and 1103527590 >> 23 is 131, so
    // noise(64, 1) starts with 0x83.
    state = state * 1103515245 + 12345;
    b = static_cast<std::byte>(state >> 23);
  }
  return bytes;
}

std::vector<std::byte> bytes_of(std::string_view text) {
  auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

std::string hex(std::span<const std::byte> bytes) {
  // Lowercase, high nibble first: std::byte{0xA5} becomes "a5".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out += kDigits[std::to_integer<int>(b) >> 4];
    out += kDigits[std::to_integer<int>(b) & 0xF];
  }
  return out;
}

std::vector<std::byte> from_hex(std::string_view text) {
  std::vector<std::byte> out;
  // Spaces between pairs are skipped, and each other position reads two characters as one base-16
  // byte. The condition stops before a lone trailing character, so "0a f" gives just 0x0a.
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::byte>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

UniqueFd stream_of(std::string_view bytes) {
  UniqueFd fd = memory_fd();
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Rewinds so Application::read starts at the first byte rather than at the end the write left.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

std::string contents_of(int fd) {
  // The size comes from seeking to the end; pread then reads from offset 0 without depending on
  // the file position.
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), size);
  return out;
}

MemoryFile::MemoryFile() : fd(memory_fd()) {}
// A duplicate descriptor, so the writer can own and close its copy while fd keeps the file open;
// both share one file offset.
UniqueFd MemoryFile::writer() const { return UniqueFd(::dup(fd.get())); }
std::string MemoryFile::contents() const { return contents_of(fd.get()); }

Result<Application> read_bytes(std::string_view bytes) { return Application::read(stream_of(bytes)); }

std::string write_bytes(const Application& application) {
  MemoryFile file;
  Result<void> written = application.write(file.writer());
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return file.contents();
}

Application small_application() {
  Application application;
  // add_blob returns the blob's index, which the segment uses to refer to it.
  std::uint64_t blob = application.add_blob(noise(64, 1));
  application.tiles.push_back(TileImage{3, 0x4C000, 0, 0, {Segment{0x4C000, 0x100, blob, 0, 64, 5}}});
  return application;
}

Application rich_application() {
  Application application;
  // Non-ASCII text here and in the second entry point's name exercises the reader's UTF-8
  // handling.
  application.compiler_version = "quarnel 9.8.7 ✓";
  // Added first so it lands at index 0 and the noise blob at 1, the indices the reader tests edit.
  std::uint64_t zeros = application.add_blob(std::vector<std::byte>(4096));
  std::uint64_t mixed = application.add_blob(noise(300, 9));
  application.tiles = {
      TileImage{7, 0x4C014, 0x50000, 0x52020,
                {Segment{0x4C014, 0x1000, zeros, 0, 0x800, 5}, Segment{0x60000, 0x200, mixed, 44, 0x100, 6}}},
      TileImage{2, 0x4C000, 1, 2, {}},
  };
  application.inputs = {Binding{"tokens", "f16", {2, 64}, {RegionSlice{7, 0x60000, 16, 256}}}};
  application.outputs = {Binding{"logits", "f32", {64}, {RegionSlice{2, 0x4C000, 0, 4}, RegionSlice{7, 1, 2, 3}}}};
  application.weights = {Binding{"w", "bf16", {}, {}}, Binding{"", "", {1, 2, 3}, {}}};
  application.host_exchange = HostExchange{
      11, 12, 13, {HostPage{0, 4096}, HostPage{5, 1 << 20}}, {5, 0},
      {HostCall{"run", 1, 3, {HostSlice{0, 1, 2, 3}}, {HostSlice{5, 6, 7, 8}, HostSlice{9, 10, 11, 12}}}}};
  application.entry_points = {EntryPoint{"main", 0}, EntryPoint{"débogage", 0xFFFFFFFF}};
  return application;
}

EditablePackage::EditablePackage(const Application& application) {
  kj::Array<capnp::word> aligned = aligned_words(write_bytes(application));
  capnp::FlatArrayMessageReader reader(aligned);
  // setRoot copies the decoded root into message_, since the aligned words and the reader die when
  // the constructor returns.
  message_.setRoot(reader.getRoot<schema::Application>());
}

schema::Application::Builder EditablePackage::root() { return message_.getRoot<schema::Application>(); }

std::string EditablePackage::bytes() { return flat_bytes(message_); }

// words_ is initialised before the body, so reader_ is built over storage the view owns for its
// whole life.
PackageView::PackageView(std::string_view bytes) : words_(aligned_words(bytes)) { reader_.emplace(words_.asPtr()); }

schema::Application::Reader PackageView::root() { return reader_->getRoot<schema::Application>(); }

size_t PackageView::offset_of(const void* byte) const {
  // Only meaningful for pointers into words_. Because words_ is a byte-for-byte copy, the result
  // is also an offset into the original bytes.
  return static_cast<size_t>(static_cast<const kj::byte*>(byte) - words_.asBytes().begin());
}

std::string flat_bytes(capnp::MessageBuilder& message) {
  kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  kj::ArrayPtr<const kj::byte> bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

std::vector<std::uint32_t> segment_sizes(std::string_view message) {
  std::uint32_t count = 0;
  // The stream framing starts with a 32-bit segment count minus one, followed by each segment's
  // size in words, copied here in host byte order. A one-segment message yields a single size.
  std::memcpy(&count, message.data(), 4);
  std::vector<std::uint32_t> sizes(count + 1);
  std::memcpy(sizes.data(), message.data() + 4, 4 * sizes.size());
  return sizes;
}

std::string single_segment(const std::vector<std::uint64_t>& words) {
  // One segment: the first 4 bytes stay zero (count minus one), the next 4 hold the size in words,
  // and the words follow.
  std::string out(8 + 8 * words.size(), '\0');
  std::uint32_t size = static_cast<std::uint32_t>(words.size());
  std::memcpy(&out[4], &size, 4);
  for (size_t i = 0; i < words.size(); ++i) std::memcpy(&out[8 + 8 * i], &words[i], 8);
  return out;
}

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  // Struct pointer tag 0 in the low two bits, word offset from bit 2, data size from bit 32 and
  // pointer count from bit 48: struct_pointer(0, 1, 1) is 0x0001000100000000. A negative offset
  // keeps its two's complement in the upper 30 bits of the low half: -1 gives 0xFFFFFFFC.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
         std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

std::uint64_t list_pointer(std::int32_t offset, std::uint8_t element_size, std::uint32_t count) {
  // Tag 1, offset from bit 2, element size code in bits 32 to 34 and element count from bit 35;
  // list_pointer(0, 2, 3) is 1 | 2 << 32 | 3 << 35.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | 1) |
         std::uint64_t{element_size} << 32 | std::uint64_t{count} << 35;
}

std::uint64_t far_pointer(std::uint32_t segment, std::uint32_t offset) {
  // Tag 2, landing-pad offset in words from bit 3 with bit 2 left clear, and target segment from
  // bit 32.
  return std::uint64_t{offset} << 3 | 2 | std::uint64_t{segment} << 32;
}

}  // namespace ipu_package::testing_support
