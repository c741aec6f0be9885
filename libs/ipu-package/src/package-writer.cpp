// Application::write: the validated application as one package message,
// built completely in memory and then written to the stream.
#include <capnp/message.h>
#include <kj/exception.h>

#include <cerrno>
#include <new>

#include "blob-codec.h"
#include "ipu_package/application.h"
#include "message-decoding.h"
#include "message-stream.h"
#include "schema-conversions.h"
#include "system-error.h"

namespace ipu_package {
namespace {

// Cap'n Proto's own builder, whose segments, and so the bytes written, stay
// exactly as they were; only a segment it cannot allocate ends the way every
// other allocation does, in std::bad_alloc, instead of in the runtime's own
// text. The runtime raises that failure, and only that one here, as its
// Overloaded kind (a system call's ENOMEM).
class MessageBuilder : public capnp::MallocMessageBuilder {
 public:
  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_size) override {
    try {
      return MallocMessageBuilder::allocateSegment(minimum_size);
    } catch (const kj::Exception& exception) {
      if (exception.getType() == kj::Exception::Type::OVERLOADED) throw std::bad_alloc();
      throw;
    }
  }
};

capnp::Text::Reader as_text(const std::string& text) { return {text.c_str(), text.size()}; }

capnp::Data::Reader as_data(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

// Each blob is stored compressed only when that makes it strictly shorter;
// the compressed form is released before the next blob is compressed.
Result<void> write_blobs(capnp::List<schema::Blob>::Builder out, const std::vector<Blob>& blobs) {
  detail::Compressor compressor;
  for (unsigned i = 0; i < out.size(); ++i) {
    const Blob& blob = blobs[i];
    out[i].setSha256(as_data(blob.digest));
    out[i].setUncompressedSize(blob.bytes.size());
    Result<std::vector<std::byte>> compressed = compressor.compress(blob.bytes);
    if (!compressed) return tl::unexpected(std::move(compressed.error()));
    if (compressed->size() < blob.bytes.size()) {
      out[i].setCodec(schema::BlobCodec::ZSTD);
      out[i].setData(as_data(*compressed));
    } else {
      out[i].setCodec(schema::BlobCodec::RAW);
      out[i].setData(as_data(blob.bytes));
    }
  }
  return {};
}

void write_entry_points(capnp::List<schema::EntryPoint>::Builder out, const std::vector<EntryPoint>& entry_points) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setName(as_text(entry_points[i].name));
    out[i].setCommand(entry_points[i].command);
  }
}

// Fills the message in the order its objects are to be allocated.
Result<void> encode_application(const Application& application, schema::Application::Builder root) {
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion(as_text(application.compiler_version));
  root.setTarget(capnp::Text::Reader(kTarget.data(), kTarget.size()));
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  if (auto blobs = write_blobs(root.initBlobs(list_length(application.blobs.size())), application.blobs); !blobs) {
    return blobs;
  }
  write_tiles(root.initTiles(list_length(application.tiles.size())), application.tiles);
  write_bindings(root.initInputs(list_length(application.inputs.size())), application.inputs);
  write_bindings(root.initOutputs(list_length(application.outputs.size())), application.outputs);
  write_bindings(root.initWeights(list_length(application.weights.size())), application.weights);
  write_host_exchange(root.initHostExchange(), application.host_exchange);
  write_entry_points(root.initEntryPoints(list_length(application.entry_points.size())), application.entry_points);
  root.setBuildDigest(as_data(application.build_digest()));
  return {};
}

// The whole message is built before its first byte is written.
Result<void> write_package(const Application& application, int fd) {
  MessageBuilder message;
  if (auto encoded = encode_application(application, message.initRoot<schema::Application>()); !encoded) {
    return encoded;
  }
  return detail::write_message(fd, message.getSegmentsForOutput());
}

}  // namespace

// Both handlers run after unwinding has released the message being built.
Result<void> Application::write(UniqueFd output) const {
  try {
    if (auto valid = validate(); !valid) return valid;
    return write_package(*this, output.get());
  } catch (const kj::Exception& exception) {
    // An application beyond the format's limits (a list or text of 2^29
    // elements or more).
    return tl::unexpected(PackageError::capnp(detail::decoding_failure_text(exception, std::nullopt)));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(PackageError::io(detail::os_error_text(ENOMEM)));
  }
}

}  // namespace ipu_package
