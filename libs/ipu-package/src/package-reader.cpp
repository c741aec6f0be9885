// Application::read: one package message from a stream into the model,
// checked completely before it is returned.
#include <cerrno>
#include <new>
#include <string_view>

#include "blob-codec.h"
#include "ipu_package/application.h"
#include "message-decoding.h"
#include "schema-conversions.h"
#include "sha256.h"
#include "system-error.h"
#include "utf8-text.h"

namespace ipu_package {
namespace {

std::string_view text_bytes(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

bool equals_digest(capnp::Data::Reader stored, const Digest& digest) {
  return stored.size() == digest.size() &&
         std::equal(digest.begin(), digest.end(), reinterpret_cast<const std::byte*>(stored.begin()));
}

PackageError incompatible_header() { return PackageError::invalid("incompatible package header"); }

Result<void> check_header(schema::Application::Reader root) {
  if (root.getSchemaVersion() != kSchemaVersion) return tl::unexpected(incompatible_header());
  Result<std::string> target = detail::decode_utf8(text_bytes(root.getTarget()));
  if (!target) return tl::unexpected(std::move(target.error()));
  if (*target != kTarget || root.getTileMemoryBase() != kTileMemoryBase ||
      root.getTileMemorySize() != kTileMemorySize) {
    return tl::unexpected(incompatible_header());
  }
  return {};
}

Result<Blob> read_blob(schema::Blob::Reader blob, detail::Decompressor& decompressor) {
  capnp::Data::Reader data = blob.getData();
  std::span<const std::byte> stored = std::as_bytes(std::span(data.begin(), data.size()));
  Result<ByteBuffer> bytes;
  switch (std::uint16_t codec = static_cast<std::uint16_t>(blob.getCodec())) {
    case static_cast<std::uint16_t>(schema::BlobCodec::RAW):
      bytes = ByteBuffer::copy_of(stored);
      break;
    case static_cast<std::uint16_t>(schema::BlobCodec::ZSTD):
      bytes = decompressor.decompress(stored, blob.getUncompressedSize());
      break;
    default:
      return tl::unexpected(PackageError::schema_enum(codec));
  }
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  Digest digest = detail::sha256(*bytes);
  if (!equals_digest(blob.getSha256(), digest)) return tl::unexpected(PackageError::invalid("blob digest mismatch"));
  return Blob{digest, std::move(*bytes)};
}

Result<std::vector<Blob>> read_blobs(capnp::List<schema::Blob>::Reader blobs) {
  detail::Decompressor decompressor;
  std::vector<Blob> out;
  out.reserve(blobs.size());
  for (schema::Blob::Reader blob : blobs) {
    Result<Blob> read = read_blob(blob, decompressor);
    if (!read) return tl::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

Result<std::vector<EntryPoint>> read_entry_points(capnp::List<schema::EntryPoint>::Reader entry_points) {
  std::vector<EntryPoint> out;
  out.reserve(entry_points.size());
  for (schema::EntryPoint::Reader entry : entry_points) {
    Result<std::string> name = detail::decode_utf8(text_bytes(entry.getName()));
    if (!name) return tl::unexpected(std::move(name.error()));
    out.push_back(EntryPoint{std::move(*name), entry.getCommand()});
  }
  return out;
}

// Fills `field` from a conversion's result, or passes its failure on.
template <class T>
Result<void> assign(T& field, Result<T> read) {
  if (!read) return tl::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The model from the root struct, in the order the checks are reported:
// header, compiler version, blobs, tiles, bindings, host exchange, entry
// points, the package rules, the build digest.
Result<Application> decode_application(schema::Application::Reader root) {
  if (auto header = check_header(root); !header) return tl::unexpected(std::move(header.error()));
  Application application;
  Result<void> filled = assign(application.compiler_version, detail::decode_utf8(text_bytes(root.getCompilerVersion())));
  if (filled) filled = assign(application.blobs, read_blobs(root.getBlobs()));
  if (filled) application.tiles = read_tiles(root.getTiles());
  if (filled) filled = assign(application.inputs, read_bindings(root.getInputs()));
  if (filled) filled = assign(application.outputs, read_bindings(root.getOutputs()));
  if (filled) filled = assign(application.weights, read_bindings(root.getWeights()));
  if (filled) filled = assign(application.host_exchange, read_host_exchange(root.getHostExchange()));
  if (filled) filled = assign(application.entry_points, read_entry_points(root.getEntryPoints()));
  if (filled) filled = application.validate();
  if (!filled) return tl::unexpected(std::move(filled.error()));
  if (!equals_digest(root.getBuildDigest(), application.build_digest())) {
    return tl::unexpected(PackageError::invalid("build digest mismatch"));
  }
  return application;
}

// The framing, then the decoding of the message; a decoding failure is
// reported while the message is still there to say which segment it missed.
Result<Application> read_package(int fd) {
  Result<detail::MessageSegments> segments = detail::read_message(fd);
  if (!segments) return tl::unexpected(std::move(segments.error()));
  detail::PackageMessageReader message(std::move(*segments));
  try {
    return decode_application(message.getRoot<schema::Application>());
  } catch (const kj::Exception& exception) {
    return tl::unexpected(PackageError::capnp(detail::decoding_failure_text(exception, message.unknown_segment())));
  }
}

}  // namespace

Result<Application> Application::read(UniqueFd input) {
  try {
    return read_package(input.get());
  } catch (const std::bad_alloc&) {
    // The model of a hostile message (long lists of empty structs) can
    // outgrow memory. Unwinding has released the message and the partial
    // model before this text is made.
    return tl::unexpected(PackageError::io(detail::os_error_text(ENOMEM)));
  }
}

}  // namespace ipu_package
