/*
 * Copies the package schema's nested lists into the model's vectors and back. Readers walk each
 * list and build model structs. They return a failure only for text that is not UTF-8; a malformed
 * pointer raises kj::Exception, which passes out to the caller. Writers fill builders whose length
 * the caller set with list_length, and index the model vector by the builder's position, so the
 * two lengths match. read_numbers renames one runtime failure, a bit list where 32-bit numbers
 * were expected, after probing the raw pointer through holds_bit_list; that probe is why the
 * pointer indexes below exist.
 */
#include "schema-conversions.h"

#include <capnp/any.h>
#include <kj/exception.h>

#include <string_view>

#include "utf8-text.h"

namespace ipu_package {
namespace {

// Indexes into the struct's pointer section, used only to inspect the raw pointer after the typed
// getter fails. They must match the schema's pointer layout, or the probe looks at the wrong field
// and the runtime's own text is kept.
constexpr unsigned kShapePointer = 2;        // Binding.shape
constexpr unsigned kAttachOrderPointer = 1;  // HostExchange.attachOrder

std::string_view text_bytes(capnp::Text::Reader text) { return {text.begin(), text.size()}; }
capnp::Text::Reader as_text(const std::string& text) { return {text.c_str(), text.size()}; }

// Whether pointer `index` of `owner` holds a list of single bits. Only asked
// after the runtime refused that pointer as a list of 32-bit numbers.
bool holds_bit_list(capnp::AnyStruct::Reader owner, unsigned index) {
  try {
    // getAs<AnyList> can itself throw for a pointer that is not a list at all. That counts as not
    // a bit list, so the original exception is the one rethrown.
    return owner.getPointerSection()[index].getAs<capnp::AnyList>().getElementSize() == capnp::ElementSize::BIT;
  } catch (const kj::Exception&) {
    return false;
  }
}

// A list of 32-bit numbers. The runtime reports a list of bits here as having
// too narrow elements; the package reader names it as a bit list instead.
template <class Get>
std::vector<std::uint32_t> read_numbers(capnp::AnyStruct::Reader owner, unsigned index, Get get) {
  try {
    capnp::List<std::uint32_t>::Reader numbers = get();
    std::vector<std::uint32_t> out;
    out.reserve(numbers.size());
    // The numbers are copied out element by element, so the model owns them and does not point
    // into the message's segments.
    for (std::uint32_t number : numbers) out.push_back(number);
    return out;
  } catch (const kj::Exception& exception) {
    kj::StringPtr described = exception.getDescription();
    std::string_view description(described.begin(), described.size());
    // The failure is renamed only when it is an element-type mismatch and the pointer really holds
    // bits. Any other failure, such as an out-of-bounds pointer or a struct list, is rethrown
    // unchanged by the bare throw.
    if (description.find("incompatible element type") == std::string_view::npos || !holds_bit_list(owner, index)) {
      throw;
    }
    // The replacement is still a kj::Exception, so the package reader's catch turns it into a
    // Capnp error like any other decoding failure.
    throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                        kj::str("Found bit list where struct list was expected"));
  }
}

std::vector<Segment> read_segments(capnp::List<schema::Segment>::Reader segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (schema::Segment::Reader segment : segments) {
    out.push_back(Segment{segment.getAddress(), segment.getMemorySize(), segment.getBlobIndex(),
                          segment.getBlobOffset(), segment.getFileSize(), segment.getFlags()});
  }
  return out;
}

// out was created with segments.size() elements by list_length, so segments[i] stays in bounds for
// every i below out.size().
void write_segments(capnp::List<schema::Segment>::Builder out, const std::vector<Segment>& segments) {
  for (unsigned i = 0; i < out.size(); ++i) {
    schema::Segment::Builder segment = out[i];
    segment.setAddress(segments[i].address);
    segment.setMemorySize(segments[i].memory_size);
    // Validated before writing: every index is below the blob count, which the format keeps below 2^29.
    segment.setBlobIndex(static_cast<std::uint32_t>(segments[i].blob));
    segment.setBlobOffset(segments[i].blob_offset);
    segment.setFileSize(segments[i].file_size);
    segment.setFlags(segments[i].flags);
  }
}

std::vector<RegionSlice> read_region_slices(capnp::List<schema::RegionSlice>::Reader slices) {
  std::vector<RegionSlice> out;
  out.reserve(slices.size());
  for (schema::RegionSlice::Reader slice : slices) {
    out.push_back(RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
  }
  return out;
}

Result<Binding> read_binding(schema::Binding::Reader binding) {
  Result<std::string> name = detail::decode_utf8(text_bytes(binding.getName()));
  if (!name) return tl::unexpected(std::move(name.error()));
  Result<std::string> dtype = detail::decode_utf8(text_bytes(binding.getDtype()));
  if (!dtype) return tl::unexpected(std::move(dtype.error()));
  // The order here sets which failure is reported first. A bad name is reported before a bad
  // dtype, and both come before a malformed shape or slice list raises.
  std::vector<std::uint32_t> shape = read_numbers(binding, kShapePointer, [&] { return binding.getShape(); });
  return Binding{std::move(*name), std::move(*dtype), std::move(shape), read_region_slices(binding.getSlices())};
}

Result<HostCall> read_host_call(schema::HostCall::Reader call) {
  Result<std::string> name = detail::decode_utf8(text_bytes(call.getName()));
  if (!name) return tl::unexpected(std::move(name.error()));
  // inputs and outputs start empty and are filled only after the name has decoded, so a non-UTF-8
  // name returns before either slice list is followed.
  HostCall out{std::move(*name), call.getCommand(), call.getPhases(), {}, {}};
  out.inputs = read_host_slices(call.getInputs());
  out.outputs = read_host_slices(call.getOutputs());
  return out;
}

}  // namespace

// Called before every initX of a list, so an oversized model list throws before that list is
// allocated.
unsigned list_length(size_t size) {
  // 2^29 - 1 = 536870911 elements. A size of 536870912 throws, while 536870911 is returned
  // unchanged.
  constexpr size_t kMaxListElements = (size_t{1} << 29) - 1;
  // The check comes before the narrowing cast, so a size_t above UINT_MAX cannot wrap to a short,
  // wrong length.
  if (size > kMaxListElements) {
    throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                        kj::str("list of ", size, " elements is longer than a message can hold"));
  }
  return static_cast<unsigned>(size);
}

std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles) {
  std::vector<TileImage> out;
  out.reserve(tiles.size());
  for (schema::TileImage::Reader tile : tiles) {
    out.push_back(TileImage{tile.getPhysicalTile(), tile.getEntryPoint(), tile.getCommandAddress(),
                            tile.getDiagnosticAddress(), read_segments(tile.getSegments())});
  }
  return out;
}

void write_tiles(capnp::List<schema::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
  for (unsigned i = 0; i < out.size(); ++i) {
    schema::TileImage::Builder tile = out[i];
    tile.setPhysicalTile(tiles[i].physical_tile);
    tile.setEntryPoint(tiles[i].entry_point);
    tile.setCommandAddress(tiles[i].command_address);
    tile.setDiagnosticAddress(tiles[i].diagnostic_address);
    // Each tile's segment list is created right after that tile's own fields are set. Lists are
    // allocated tile by tile in model order.
    write_segments(tile.initSegments(list_length(tiles[i].segments.size())), tiles[i].segments);
  }
}

// Stops at the first binding that fails and discards the ones already read; the failure carries
// that binding's UTF-8 error.
Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader bindings) {
  std::vector<Binding> out;
  out.reserve(bindings.size());
  for (schema::Binding::Reader binding : bindings) {
    Result<Binding> read = read_binding(binding);
    if (!read) return tl::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < out.size(); ++i) {
    schema::Binding::Builder binding = out[i];
    binding.setName(as_text(bindings[i].name));
    binding.setDtype(as_text(bindings[i].dtype));
    capnp::List<std::uint32_t>::Builder shape = binding.initShape(list_length(bindings[i].shape.size()));
    // d runs to the builder's size, which list_length set from shape.size(), so the model vector
    // is never indexed past its end.
    for (unsigned d = 0; d < shape.size(); ++d) shape.set(d, bindings[i].shape[d]);
    capnp::List<schema::RegionSlice>::Builder slices =
        binding.initSlices(list_length(bindings[i].slices.size()));
    for (unsigned s = 0; s < slices.size(); ++s) {
      const RegionSlice& slice = bindings[i].slices[s];
      slices[s].setTile(slice.tile);
      slices[s].setTileAddress(slice.tile_address);
      slices[s].setFileOffset(slice.file_offset);
      slices[s].setSize(slice.size);
    }
  }
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices) {
  std::vector<HostSlice> out;
  out.reserve(slices.size());
  for (schema::HostSlice::Reader slice : slices) {
    out.push_back(HostSlice{slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
  }
  return out;
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setPage(slices[i].page);
    out[i].setPageOffset(slices[i].page_offset);
    out[i].setFileOffset(slices[i].file_offset);
    out[i].setSize(slices[i].size);
  }
}

Result<HostExchange> read_host_exchange(schema::HostExchange::Reader exchange) {
  HostExchange out{exchange.getStartupMark(), exchange.getCommandPage(), exchange.getCommandOffset(), {}, {}, {}};
  // Pages hold no text and no nested lists, so this loop has no failure path of its own; only a
  // malformed pointer can raise.
  for (schema::HostPage::Reader page : exchange.getPages()) {
    out.pages.push_back(HostPage{page.getIndex(), page.getSize()});
  }
  // The attach order is read after the pages and before the calls. It uses pointer 1 so that a bit
  // list there gets the bit-list text.
  out.attach_order = read_numbers(exchange, kAttachOrderPointer, [&] { return exchange.getAttachOrder(); });
  capnp::List<schema::HostCall>::Reader calls = exchange.getCalls();
  out.calls.reserve(calls.size());
  for (schema::HostCall::Reader call : calls) {
    // The first call with a non-UTF-8 name ends the whole exchange read, and the calls already
    // read are dropped.
    Result<HostCall> read = read_host_call(call);
    if (!read) return tl::unexpected(std::move(read.error()));
    out.calls.push_back(std::move(*read));
  }
  return out;
}

// Lists are created in a fixed order: pages, attach order, calls, then each call's inputs and
// outputs. This fixes where each object is allocated in the message, matching the reader's field
// order.
void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& exchange) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  capnp::List<schema::HostPage>::Builder pages = out.initPages(list_length(exchange.pages.size()));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  capnp::List<std::uint32_t>::Builder order =
      out.initAttachOrder(list_length(exchange.attach_order.size()));
  // Every number is copied as is. The reader gives back the same values only because this list is
  // created as 32-bit elements, not bits.
  for (unsigned i = 0; i < order.size(); ++i) order.set(i, exchange.attach_order[i]);
  capnp::List<schema::HostCall>::Builder calls = out.initCalls(list_length(exchange.calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    calls[i].setName(as_text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    // list_length can throw here, after earlier calls are already written. The writer's caller
    // catches it and drops the whole message.
    write_host_slices(calls[i].initInputs(list_length(call.inputs.size())), call.inputs);
    write_host_slices(calls[i].initOutputs(list_length(call.outputs.size())), call.outputs);
  }
}

}  // namespace ipu_package
