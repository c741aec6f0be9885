// Writes a package of mixed blobs for the package-inspect benchmark, and each
// blob on its own for the anchor that the benchmark measures against:
//   qtest-package-generator DIRECTORY MEBIBYTES
// DIRECTORY/package.qpk     the package, written by the package writer
// DIRECTORY/blobs/NN.bin    every blob's bytes
// DIRECTORY/blobs/NN.zst    the Zstandard frame of each blob the package stores compressed
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipu_package/application.h"

namespace {

constexpr int kBlobCount = 8;
constexpr int kCompressionLevel = 3;  // the level the package writer uses
constexpr std::uint32_t kSegmentBytes = 0x1000;

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

using Bytes = std::vector<std::byte>;

void put(Bytes& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const std::byte*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Words from a small vocabulary: compresses several times over.
Bytes text(size_t size, Random& random) {
  static const char* const kWords[] = {"tile", "kernel", "exchange", "segment", "blob", "tensor", "weight",
                                       "phase", "barrier", "host", "stream", "compute", "load", "store",
                                       "matmul", "softmax", "layer", "norm", "attention", "bias"};
  Bytes out;
  while (out.size() < size) {
    const char* word = kWords[random.next() % std::size(kWords)];
    put(out, word, std::strlen(word));
    out.push_back(static_cast<std::byte>(random.next() % 8 == 0 ? '\n' : ' '));
  }
  out.resize(size);
  return out;
}

// A smooth float table with noise in the low bits: compresses a little.
Bytes floats(size_t size, Random& random) {
  Bytes out;
  for (size_t i = 0; out.size() < size; ++i) {
    float value = static_cast<float>(std::sin(static_cast<double>(i) * 0.001));
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits ^= static_cast<std::uint32_t>(random.next() & 0xFF);
    put(out, &bits, 4);
  }
  out.resize(size);
  return out;
}

// Mostly zero with scattered values: compresses very well.
Bytes sparse(size_t size, Random& random) {
  Bytes out(size);
  for (size_t i = 0; i < size; i += 1 + random.next() % 128) out[i] = static_cast<std::byte>(random.next());
  return out;
}

// Incompressible: stored raw.
Bytes noise(size_t size, Random& random) {
  Bytes out(size);
  for (std::byte& b : out) b = static_cast<std::byte>(random.next() >> 56);
  return out;
}

// Instruction-like words: a few opcodes with random operands.
Bytes code(size_t size, Random& random) {
  Bytes out;
  while (out.size() < size) {
    std::uint32_t word = static_cast<std::uint32_t>(random.next() % 16) << 28 |
                         static_cast<std::uint32_t>(random.next() & 0xFFF);
    put(out, &word, 4);
  }
  out.resize(size);
  return out;
}

bool write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// The frame the package writer stores for these bytes, if it stores one.
std::optional<Bytes> stored_frame(const Bytes& bytes) {
  Bytes frame(ZSTD_compressBound(bytes.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kCompressionLevel);
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size) || size >= bytes.size()) return std::nullopt;
  frame.resize(size);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY MEBIBYTES\n", argv[0]);
    return 2;
  }
  std::string directory = argv[1];
  size_t blob_size = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024 / kBlobCount;
  ::mkdir(directory.c_str(), 0777);
  ::mkdir((directory + "/blobs").c_str(), 0777);

  const std::function<Bytes(size_t, Random&)> kinds[kBlobCount] = {text, floats, sparse, noise,
                                                                   code, text, floats, code};
  ipu_package::Application application;
  for (int i = 0; i < kBlobCount; ++i) {
    Random random(static_cast<std::uint64_t>(i) + 1);
    Bytes bytes = kinds[i](blob_size, random);
    std::string stem = directory + "/blobs/" + std::to_string(10 + i);
    if (!write_file(stem + ".bin", bytes)) return 1;
    if (std::optional<Bytes> frame = stored_frame(bytes); frame && !write_file(stem + ".zst", *frame)) return 1;
    application.add_blob(std::move(bytes));
  }
  std::uint32_t file_size = static_cast<std::uint32_t>(std::min<size_t>(kSegmentBytes, blob_size));
  application.tiles.push_back(ipu_package::TileImage{
      0, ipu_package::kTileMemoryBase, 0, 0, {ipu_package::Segment{ipu_package::kTileMemoryBase, kSegmentBytes, 0, 0, file_size, 0}}});

  std::string package = directory + "/package.qpk";
  int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  ipu_package::Result<void> written = application.write(ipu_package::UniqueFd(fd));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
