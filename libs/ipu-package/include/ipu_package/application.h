// The in-memory form of a compiled application: its content-addressed blobs,
// one load description per physical tile, tensor bindings, the host exchange
// and entry points; the rules every application must satisfy; and the package
// file it is stored in (read and write).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_package/byte-buffer.h"
#include "ipu_package/error.h"
#include "ipu_package/unique-fd.h"

namespace ipu_package {

// Tile memory, in bytes of the tile's address space; segments must lie in
// [kTileMemoryBase, kTileMemoryEnd).
inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;
// Fixed header values of every package file.
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kTarget = "ipu21";
inline constexpr std::string_view kDefaultCompilerVersion = "0.1.0";

// A SHA-256 digest.
using Digest = std::array<std::byte, 32>;

struct Blob {
  Digest digest{};   // SHA-256 of bytes
  ByteBuffer bytes;  // uncompressed payload
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One range of a tile's memory; its first file_size bytes come from a blob,
// the rest up to memory_size are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;  // unique within an application
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  // The bytes of this tile's memory image: from the lowest segment address to
  // the furthest segment end; 0 without segments.
  std::uint64_t image_length() const;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named tensor in tile memory.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// A value-initialised HostExchange is the default one: all zero, every list empty.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

// A value-initialised Application is the default one: compiler version
// "0.1.0", every list empty, the default host exchange.
struct Application {
  std::string compiler_version{kDefaultCompilerVersion};
  std::vector<Blob> blobs;  // segments refer to a blob by its position here
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;

  // Adds the bytes as a blob unless a blob with the same digest exists, and
  // returns the index of the (first) blob with that digest.
  std::uint64_t add_blob(std::vector<std::byte> bytes);

  // Checks the package rules; the first broken rule is an Invalid error.
  [[nodiscard]] Result<void> validate() const;

  // SHA-256 over the schema version, compiler version, blob digests and
  // every tile's load description (not the blob bytes themselves).
  Digest build_digest() const;

  // The flat memory image of one tile, from its lowest segment address on.
  // Meant for an application that passes validate().
  [[nodiscard]] Result<std::vector<std::byte>> tile_image(std::uint32_t physical_tile) const;

  // Reads one package message from the stream and checks it completely:
  // header, blob digests, the package rules and the build digest. The stream
  // is closed before this returns; bytes after the message are not read.
  [[nodiscard]] static Result<Application> read(UniqueFd input);

  // Validates, then writes the application as one package message. The
  // stream is closed before this returns; a failed write leaves what was
  // written.
  [[nodiscard]] Result<void> write(UniqueFd output) const;

  friend bool operator==(const Application&, const Application&) = default;
};

}  // namespace ipu_package
