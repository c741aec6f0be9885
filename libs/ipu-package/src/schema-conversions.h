// Copying between the package schema's lists and the model's lists, one pair
// of functions per nested part of the schema. Reading functions follow the
// message's pointers, so the runtime may raise kj::Exception from them for a
// malformed message; the package reader catches it at its edge. Writing
// functions fill builders that their caller created with the right length.
#pragma once

#include <capnp/list.h>

#include <vector>

#include "application.capnp.h"
#include "ipu_package/application.h"

namespace ipu_package {

namespace schema = application_capnp;

// The length of a list to create for `size` model elements. A length beyond
// what the format's list pointers hold raises kj::Exception, like every other
// limit of the runtime's builders.
unsigned list_length(size_t size);

[[nodiscard]] std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles);
void write_tiles(capnp::List<schema::TileImage>::Builder out, const std::vector<TileImage>& tiles);

// Fails with a Utf8 error for a name or dtype that is not UTF-8.
[[nodiscard]] Result<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader bindings);
void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings);

[[nodiscard]] std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices);
void write_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices);

// Fails with a Utf8 error for a call name that is not UTF-8.
[[nodiscard]] Result<HostExchange> read_host_exchange(schema::HostExchange::Reader exchange);
void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& exchange);

}  // namespace ipu_package
