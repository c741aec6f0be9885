// Reading relocations in batches: those of the sections attached to one
// section, in header order, or every distinct relocation of a file once.
#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "object_file/elf-file.h"
#include "parsed-file.h"
#include "relocation-entries.h"

namespace object_file {
namespace detail {

// Pieces read one after the other. A piece whose CREL stream is malformed
// anywhere contributes nothing.
class RelocationStream {
 public:
  RelocationStream(const ParsedFile& file, std::span<const RelocationPiece> pieces)
      : file_(file), pending_(pieces) {}
  RelocationStream(const ParsedFile& file, std::vector<RelocationPiece> pieces)
      : file_(file), owned_(std::move(pieces)), pending_(owned_) {}

  std::size_t read(std::span<Relocation> out) {
    while (true) {
      if (const std::size_t count = read_open_piece(out)) return count;
      if (pending_.empty()) return 0;
      open(pending_.front());
      pending_ = pending_.subspan(1);
    }
  }

 private:
  std::size_t read_open_piece(std::span<Relocation> out) {
    if (fixed_) return fixed_->read(out);
    if (crel_) return crel_->read(out);
    return 0;
  }

  void open(const RelocationPiece& piece) {
    fixed_.reset();
    crel_.reset();
    if (piece.format != RelocationFormat::kCrel) {
      fixed_.emplace(piece.bytes, piece.format, file_.is_64, file_.order.little_endian());
    } else if (crel_is_well_formed(piece.bytes, file_.is_64)) {
      crel_.emplace(piece.bytes, file_.is_64);
    }
  }

  const ParsedFile& file_;
  std::vector<RelocationPiece> owned_;
  std::span<const RelocationPiece> pending_;  // pieces not yet opened
  std::optional<FixedRecordDecoder> fixed_;
  std::optional<CrelDecoder> crel_;
};

namespace {

// The byte range of a piece within the input.
struct PieceRange {
  RelocationFormat format;
  std::size_t phase;  // the offset of the first record modulo the record size; 0 for CREL
  std::size_t begin;
  std::size_t end;    // after the last whole record, or the last byte of a CREL stream

  auto order() const { return std::tie(format, phase, begin, end); }
};

// Fixed-size records are identified by their offset in the input and their
// format: the ranges of one format whose records line up merge wherever they
// overlap or touch. A CREL stream depends on where it starts, and its header
// says how many entries it holds: every range that starts at the same byte
// and is long enough to hold them delivers the same entries, and one too
// short delivers none. So ranges that start together merge into the longest,
// which is whole whenever any of them is.
std::vector<RelocationPiece> distinct_pieces(const ParsedFile& file) {
  std::vector<PieceRange> ranges;
  ranges.reserve(file.relocations.size());
  for (const RelocationPiece& piece : file.relocations) {
    const auto begin = static_cast<std::size_t>(piece.bytes.data() - file.data.data());
    if (piece.format == RelocationFormat::kCrel) {
      ranges.push_back({piece.format, 0, begin, begin + piece.bytes.size()});
      continue;
    }
    const std::size_t size = record_size(piece.format, file.is_64);
    const std::size_t whole = piece.bytes.size() - piece.bytes.size() % size;
    if (whole != 0) ranges.push_back({piece.format, begin % size, begin, begin + whole});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const PieceRange& a, const PieceRange& b) { return a.order() < b.order(); });
  std::vector<RelocationPiece> pieces;
  for (std::size_t i = 0; i < ranges.size();) {
    PieceRange merged = ranges[i];
    for (++i; i < ranges.size() && ranges[i].format == merged.format && ranges[i].phase == merged.phase; ++i) {
      const bool joins = merged.format == RelocationFormat::kCrel ? ranges[i].begin == merged.begin
                                                                  : ranges[i].begin <= merged.end;
      if (!joins) break;
      merged.end = std::max(merged.end, ranges[i].end);
    }
    pieces.push_back({file.data.subspan(merged.begin, merged.end - merged.begin), merged.format});
  }
  return pieces;
}

}  // namespace
}  // namespace detail

RelocationReader::RelocationReader(std::unique_ptr<detail::RelocationStream> stream)
    : stream_(std::move(stream)) {}
RelocationReader::RelocationReader(RelocationReader&&) noexcept = default;
RelocationReader& RelocationReader::operator=(RelocationReader&&) noexcept = default;
RelocationReader::~RelocationReader() = default;

std::size_t RelocationReader::read(std::span<Relocation> out) { return stream_ ? stream_->read(out) : 0; }

RelocationReader Section::relocation_reader() const {
  const std::span<const detail::RelocationPiece> attached = file_->relocations_of(index_);
  if (attached.empty()) return RelocationReader(nullptr);
  return RelocationReader(std::make_unique<detail::RelocationStream>(*file_, attached));
}

std::vector<Relocation> Section::relocations() const {
  std::vector<Relocation> relocations;
  relocation_reader().for_each([&](const Relocation& relocation) {
    relocations.push_back(relocation);
    return true;
  });
  return relocations;
}

RelocationReader File::distinct_relocations() const {
  std::vector<detail::RelocationPiece> pieces = detail::distinct_pieces(*parsed_);
  if (pieces.empty()) return RelocationReader(nullptr);
  return RelocationReader(std::make_unique<detail::RelocationStream>(*parsed_, std::move(pieces)));
}

}  // namespace object_file
