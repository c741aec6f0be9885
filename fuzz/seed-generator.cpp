// Writes the starting corpus of every fuzz target: small valid inputs built
// with the test fixtures' own builders, so the fuzzers begin inside the
// formats instead of having to discover their magic numbers.
//   fuzz-seeds OUTPUT_DIR             one directory per target, one file per seed
//   fuzz-seeds --hostile OUTPUT_DIR   small inputs that cost far more memory or
//     time than their size: the regression inputs kept in fuzz/corpus/
#include <sys/mman.h>
#include <unistd.h>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application.capnp.h"
#include "ipu_package/application.h"
#include "link-input.h"
#include "load-input.h"
#include "qtest/assembler.h"
#include "qtest/elf-builder.h"
#include "qtest/load-fixtures.h"
#include "qtest/package-builder.h"

namespace {

namespace elf = qtest::elf;
using Bytes = std::vector<std::byte>;
using qtest::ElfBuilder;
using qtest::bytes_of;

Bytes filled(std::size_t size, unsigned value) { return Bytes(size, static_cast<std::byte>(value)); }

qtest::SymbolSpec defined(std::string name, std::size_t section, std::uint64_t value = 0,
                          std::uint8_t binding = elf::kStbGlobal) {
  return {.name = std::move(name), .value = value, .binding = binding, .type = elf::kSttFunc,
          .shndx = static_cast<std::uint16_t>(section)};
}

// Relocation types whose checks every seed below passes; 1 and 2 only take
// values below 0x100 and 0x10000, so they need a low image base.
bool links_everywhere(std::uint32_t type) { return type != 1 && type != 2 && (type < 10 || type > 13) && type <= 17; }
bool links_low(std::uint32_t type) { return (type < 10 || type > 13) && type <= 17; }

// Text and data that refer to each other, to uninitialised data and to
// `needed`, which another object or an external supplies, with the relocation
// types that `usable` accepts. Every section and symbol is 32-byte aligned so
// the scaled types accept their values.
Bytes kernel_object(qtest::RelocationFormat format, const std::string& needed, bool (*usable)(std::uint32_t)) {
  constexpr std::uint64_t kAlignment = 32;
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", filled(64, 0), kAlignment);
  const std::size_t data = b.add_data(".data", filled(32, 0x11), kAlignment);
  const std::size_t bss = b.add_nobits(".bss", 32, kAlignment);
  const std::size_t main = b.add_symbol(defined("main", text));
  const std::size_t table = b.add_symbol(defined("table", data, 0, elf::kStbLocal));
  const std::size_t buffer = b.add_symbol(defined("buffer", bss));
  const std::size_t other = b.add_symbol({.name = needed});
  const std::uint32_t targets[] = {static_cast<std::uint32_t>(main), static_cast<std::uint32_t>(table),
                                   static_cast<std::uint32_t>(buffer), static_cast<std::uint32_t>(other)};
  std::vector<qtest::RelocationEntry> entries;
  for (std::uint32_t type = 0; type <= 17; ++type) {
    if (!usable(type)) continue;
    entries.push_back({.offset = 2 * type, .symbol = targets[type % 4], .type = type});
  }
  b.add_relocations({.format = format, .target = text, .entries = entries});
  b.add_relocations({.format = format, .target = data,
                     .entries = {{.offset = 0, .symbol = static_cast<std::uint32_t>(table), .type = 4, .addend = 4}}});
  return b.build();
}

// Defines `name` (32-byte aligned) and needs LIMIT from an external.
Bytes helper_object(const std::string& name) {
  ElfBuilder b;
  const std::size_t text = b.add_text(".text." + name, filled(8, 0x90), 32);
  b.add_symbol(defined(name, text));
  b.add_symbol({.name = "LIMIT"});
  b.add_relocations({.target = text, .entries = {{.offset = 4, .symbol = 2, .type = 4}}});
  return b.build();
}

// Objects that reach the reader's rarer paths: compression, extended section
// indices, other classes and byte orders, program headers.
std::map<std::string, Bytes> reader_objects() {
  std::map<std::string, Bytes> seeds;
  seeds["minimal"] = ElfBuilder().build();
  seeds["kernel-rela"] = kernel_object(qtest::RelocationFormat::kRela, "helper", links_everywhere);
  seeds["kernel-rel"] = kernel_object(qtest::RelocationFormat::kRel, "helper", links_everywhere);
  seeds["kernel-crel"] = kernel_object(qtest::RelocationFormat::kCrel, "helper", links_everywhere);
  {
    ElfBuilder b;
    b.add_compressed_section({.name = ".debug_info", .contents = filled(200, 7)}, qtest::Compression::kZlib);
    b.add_compressed_section({.name = ".text", .flags = elf::kShfAlloc | elf::kShfExecinstr, .contents = filled(64, 1)},
                             qtest::Compression::kZstd);
    b.add_gnu_compressed_section({.name = ".zdebug_line", .contents = bytes_of("line table")});
    seeds["compressed"] = b.build();
  }
  {
    ElfBuilder b;
    const std::size_t text = b.add_text(".text", filled(8, 0));
    b.add_symbol({.name = "wide", .binding = elf::kStbGlobal, .shndx = elf::kShnXindex});
    b.extended_section_indices({0, static_cast<std::uint32_t>(text)});
    b.add_symbol({.name = "absolute", .value = 0x1234, .shndx = elf::kShnAbs});
    b.add_symbol({.name = "common", .type = elf::kSttCommon, .shndx = elf::kShnCommon});
    seeds["extended-indices"] = b.build();
  }
  for (const bool big : {false, true}) {
    ElfBuilder b;
    b.elf64();
    if (big) b.big_endian();
    const std::size_t text = b.add_text(".text", filled(16, 3));
    b.add_symbol(defined("main", text));
    b.add_relocations({.target = text, .entries = {{.offset = 0, .symbol = 1, .type = 4, .addend = -4}}});
    seeds[big ? "elf64-big-endian" : "elf64"] = b.build();
  }
  {
    ElfBuilder b;
    b.file_type(elf::kTypeExec);
    const std::size_t text = b.add_text(".text", filled(32, 0x42));
    b.add_segment({.virtual_address = 0x4C000, .section = text});
    b.add_segment({.virtual_address = 0x60000, .memory_size = 64, .contents = filled(8, 5)});
    seeds["load-segments"] = b.build();
  }
  return seeds;
}

// The same objects as the host's assembler and objcopy write them, where those exist.
void add_assembled_objects(std::map<std::string, Bytes>& seeds) {
  constexpr const char* kSource = R"(
    .text
    .globl main
  main:
    .long helper
    .long table
    .data
  table:
    .long main
    .section .debug_info,"",@progbits
    .fill 64, 1, 0x2a
  )";
  try {
    for (const auto& [name, flags] : std::map<std::string, std::vector<std::string>>{
             {"assembled", {}}, {"assembled-compressed", {"--compress-debug-sections=zlib"}}}) {
      Bytes object = qtest::assemble(kSource, {"--32"}, flags);
      qtest::set_machine(object, elf::kMachineDedovozu);
      seeds[name] = std::move(object);
    }
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "fuzz-seeds: no assembled objects: %s\n", error.what());
  }
}

std::map<std::string, Bytes> link_inputs(const std::map<std::string, Bytes>& objects) {
  using quarnel_fuzz::LinkInput;
  std::map<std::string, Bytes> seeds;
  auto add = [&seeds](const std::string& name, LinkInput input) { seeds[name] = encode_link_input(input); };
  add("single", {{0x4C000, "main", {{"helper", 0x4C100}}}, {objects.at("kernel-rela")}});
  add("low-base", {{0, "main", {{"helper", 0x100}}},
                   {kernel_object(qtest::RelocationFormat::kRela, "helper", links_low)}});
  add("pair", {{0x4C000, "main", {{"LIMIT", 0x1234}}}, {objects.at("kernel-rela"), helper_object("helper")}});
  add("pair-rel", {{0, "main", {{"LIMIT", 7}}},
                   {kernel_object(qtest::RelocationFormat::kRel, "helper", links_low), helper_object("helper")}});
  add("crel", {{0x4C000, "main", {{"helper", 0x4C100}}}, {objects.at("kernel-crel")}});
  add("compressed", {{0x4C000, "main", {{"LIMIT", 1}}}, {objects.at("compressed"), helper_object("main")}});
  if (objects.count("assembled") != 0) {
    add("assembled", {{0, "main", {{"helper", 0x80}}}, {objects.at("assembled")}});
  }
  return seeds;
}

// The package the writer makes of `application`, read back from an in-memory file.
Bytes package_of(const ipu_package::Application& application) {
  ipu_package::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
  if (!file.valid()) throw std::runtime_error("no in-memory file");
  auto written = application.write(ipu_package::UniqueFd(::dup(file.get())));
  if (!written) throw std::runtime_error("package not written: " + written.error().message());
  Bytes bytes(static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_END)));
  if (::pread(file.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("package not read back");
  }
  return bytes;
}

std::map<std::string, Bytes> packages() {
  using namespace ipu_package;
  Application small;
  const std::uint64_t blob = small.add_blob(filled(64, 1));
  small.tiles.push_back(TileImage{3, 0x4C000, 0, 0, {Segment{0x4C000, 0x100, blob, 0, 64, 5}}});

  // Every list holds something; one blob compresses well and one does not.
  Application rich;
  rich.compiler_version = "quarnel 9.8.7 \u2713";
  const std::uint64_t zeros = rich.add_blob(Bytes(4096));
  const std::uint64_t mixed = rich.add_blob(bytes_of("0123456789abcdefghijklmnopqrstuvwxyz"));
  rich.tiles = {
      TileImage{7, 0x4C014, 0x50000, 0x52020,
                {Segment{0x4C014, 0x1000, zeros, 0, 0x800, 5}, Segment{0x60000, 0x200, mixed, 4, 0x10, 6}}},
      TileImage{2, 0x4C000, 1, 2, {}},
  };
  rich.inputs = {Binding{"tokens", "f16", {2, 64}, {RegionSlice{7, 0x60000, 16, 256}}}};
  rich.outputs = {Binding{"logits", "f32", {64}, {RegionSlice{2, 0x4C000, 0, 4}}}};
  rich.weights = {Binding{"w", "bf16", {}, {}}};
  rich.host_exchange = HostExchange{11, 12, 13, {HostPage{0, 4096}}, {0},
                                    {HostCall{"run", 1, 3, {HostSlice{0, 1, 2, 3}}, {HostSlice{5, 6, 7, 8}}}}};
  rich.entry_points = {EntryPoint{"main", 0}};
  // Laid out by the format's own encoder instead of our writer; its digests are left wrong.
  const std::string encoded = qtest::encode_package_text(
      "(schemaVersion = 1, compilerVersion = \"0.1.0\", target = \"ipu21\", tileMemoryBase = 0x4C000, "
      "tileMemorySize = 0x9C000, blobs = [(sha256 = 0x\"00\", uncompressedSize = 3, codec = raw, data = \"abc\")], "
      "tiles = [(physicalTile = 1, segments = [(address = 0x4C000, memorySize = 16, fileSize = 3)])], "
      "entryPoints = [(name = \"main\")], buildDigest = 0x\"01\")");
  return {{"small", package_of(small)}, {"rich", package_of(rich)}, {"encoded-text", bytes_of(encoded)}};
}

std::map<std::string, Bytes> configuration_images() {
  return {
      {"empty", qtest::configuration_image({})},
      {"two", qtest::configuration_image({{0x2000, 1}, {0x7FFFC, 0xFFFFFFFF}})},
      {"bad-offset", qtest::configuration_image({{0x2068, 0x100}, {0x80000, 0}, {0x3, 0}})},
  };
}

std::map<std::string, Bytes> bootloaders() {
  std::map<std::string, Bytes> seeds;
  for (const std::size_t size : {1, 1024, 4096, 4097}) {
    seeds["image-" + std::to_string(size)] = qtest::bootloader_file(qtest::bootloader_image(size));
  }
  // A second segment at the bootloader's address with no memory size is ignored.
  ElfBuilder b;
  b.file_type(elf::kTypeExec);
  b.add_segment({.virtual_address = 0x4C000, .contents = filled(64, 0x5A)});
  b.add_segment({.virtual_address = 0x4C000, .contents = {}});
  b.add_segment({.virtual_address = 0x60000, .contents = filled(8, 1)});
  seeds["several-segments"] = b.build();
  return seeds;
}

// Loads that succeed, loads that stop at each of the loader's checks, and
// loads on a device that refuses or withholds something.
std::map<std::string, Bytes> loads() {
  using quarnel_fuzz::LoadInput;
  using quarnel_fuzz::SegmentInput;
  LoadInput base;
  // Images of one frame, exactly one frame, a frame and a byte, and several,
  // the longest with a second segment listed first; tiles run backwards.
  base.templates = {{{.memory_size = 1, .file_size = 1}},
                    {{.memory_size = 992, .file_size = 992}},
                    {{.memory_size = 993, .file_size = 500, .blob_offset = 3}},
                    {{.address = 0x4C014 + 3100, .memory_size = 32, .file_size = 16, .blob = 1},
                     {.memory_size = 3000, .file_size = 3000, .blob = 1}}};
  base.first_tile = 127;
  base.step = -1;
  base.zero_blob = 4096;
  base.blob = filled(1000, 0x3C);
  base.configuration = {{0x2000, 0x00C0FFEE}, {0x3030, 7}};
  auto with = [&base](auto change) {
    LoadInput input = base;
    change(input);
    return encode_load_input(input);
  };
  return {
      {"one-batch", encode_load_input(base)},
      {"two-batches", with([](LoadInput& in) { in.more_tiles = true; })},
      // Four frames a tile, then one: the device must find the rest of the
      // first batch's frames zeroed behind the second's.
      {"shorter-second-batch", with([](LoadInput& in) {
         in.more_tiles = true;
         in.templates = {in.templates[3], in.templates[0]};
         in.run = 63;
       })},
      {"final-mark", with([](LoadInput& in) { in.final_mark = 0xFFFF; })},
      {"final-mark-too-large", with([](LoadInput& in) { in.final_mark = 0x10000; })},
      {"one-tile-short", with([](LoadInput& in) { in.one_off = false; })},
      {"bootloader-4096", with([](LoadInput& in) { in.bootloader_code = 3072; })},
      {"bootloader-too-long", with([](LoadInput& in) { in.bootloader_code = 3073; })},
      {"configuration-bad-offset", with([](LoadInput& in) { in.configuration.push_back({0x80000, 0}); })},
      {"configuration-cut", with([](LoadInput& in) { in.cut_configuration = true; })},
      {"below-secondary-loader",
       with([](LoadInput& in) { in.templates[1] = {{.address = 0x4C000, .memory_size = 16, .file_size = 16}}; })},
      {"empty-image", with([](LoadInput& in) { in.templates[0] = {{.memory_size = 0}}; })},
      {"no-segments", with([](LoadInput& in) { in.templates[2] = {}; })},
      {"duplicate-tile", with([](LoadInput& in) { in.overrides = {{5, 127}}; })},
      {"batch-overflow", with([](LoadInput& in) {
         in.templates = {{{.memory_size = 0x9BFEC, .file_size = 0x10000, .blob = 1}}};
         in.zero_blob = 0x10000;
       })},
      {"transport-refused", with([](LoadInput& in) { in.refuse = 10; })},
      {"reset-refused", with([](LoadInput& in) { in.reset_word = 0x4079020E; })},
      {"second-batch-withheld", with([](LoadInput& in) {
         in.more_tiles = true;
         in.mark_acks = 1;
       })},
      {"final-mark-withheld", with([](LoadInput& in) { in.mark_acks = 2; })},
      {"autoloader-stuck", with([](LoadInput& in) { in.autoloader_starts = 1; })},
      {"ccsr-preset", with([](LoadInput& in) {
         in.ccsr = 0x00C0FFEE;
         in.configuration.clear();
       })},
  };
}

// One command line as the command-line target reads it: which environment
// variables are set, their values, then argv.
Bytes command_line(std::uint8_t set_variables, const std::vector<std::string>& parts) {
  Bytes out{static_cast<std::byte>(set_variables)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(std::byte{0});
    const Bytes part = bytes_of(parts[i]);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::map<std::string, Bytes> command_lines() {
  return {
      {"none", command_line(0, {"quarnel"})},
      {"help", command_line(0, {"/usr/bin/quarnel", "help", "object-link"})},
      {"version", command_line(0, {"quarnel", "-V"})},
      {"kernel-compile", command_line(1, {"/opt/sdk", "quarnel", "kernel-compile", "k.cpp", "out", "--name", "k", "--",
                                          "-O2", "-DX=1"})},
      {"object-inspect", command_line(0, {"quarnel", "object-inspect", "a.o"})},
      {"object-link", command_line(0, {"quarnel", "object-link", "a.o", "b.o", "-o", "image", "--base", "0x4c000",
                                       "--entry", "main", "--symbol", "LIMIT=0x10", "--symbol=N=7"})},
      {"encoder-plan", command_line(0, {"quarnel", "encoder-plan", "-o", "plan.json", "--tiles", "+064"})},
      {"encoder-reference", command_line(0, {"quarnel", "encoder-reference"})},
      {"package-inspect", command_line(0, {"quarnel", "package-inspect", "app.qpkg"})},
      {"package-runtime-fixture",
       command_line(0, {"quarnel", "package-runtime-fixture", "k.o", "--output", "app.qpkg", "--tiles", "1472"})},
      {"device-probe", command_line(0, {"quarnel", "device-probe", "--device", "/dev/ipu1"})},
      {"load", command_line(0, {"quarnel", "load", "app.qpkg", "boot.elf", "config.bin", "--final-mark", "5",
                                "--device=/dev/ipu0"})},
      {"typo", command_line(0, {"quarnel", "objet-link", "--hlep"})},
  };
}

std::map<std::string, Bytes> values() {
  std::map<std::string, Bytes> seeds;
  for (const std::string text : {"0", "4294967295", "0x4c000", "+17", "0xFFFFFFFF", "LIMIT=0x10", "a=b=1", "=5"}) {
    seeds[text.starts_with("=") ? "empty-name" : text] = bytes_of(text);
  }
  return seeds;
}

// Hostile inputs: each small, each once far more costly than its size.

// The 32-bit little-endian field at `offset` of `bytes`.
std::uint32_t le32_at(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Points the header of every section in `others` at the stored bytes of
// section `first`, with `delta(i)` bytes more for the i-th of them, and
// returns the file (ELF32 little-endian: e_shoff at 0x20, 40-byte headers,
// sh_offset at 16 and sh_size at 20 in each).
Bytes sharing_contents(ElfBuilder& b, std::size_t first, const std::vector<std::size_t>& others,
                       std::int64_t (*delta)(std::size_t) = [](std::size_t) { return std::int64_t{0}; }) {
  const Bytes once = b.build();
  const std::size_t header = le32_at(once, 0x20) + 40 * first;
  for (std::size_t i = 0; i < others.size(); ++i) {
    b.section_header(others[i], qtest::SectionField::kOffset, le32_at(once, header + 16));
    b.section_header(others[i], qtest::SectionField::kSize,
                     static_cast<std::uint64_t>(le32_at(once, header + 20) + delta(i)));
  }
  return b.build();
}

// `sections` relocation sections that all cover the same `entries` entries
// for .text: 2,000 over 2,000 is 4 million relocations out of 100 KB, which
// inspecting used to hold at once; 6,000 over 40,000 is 240 million out of
// 560 KB.
Bytes shared_relocation_sections(std::size_t sections, std::size_t entries) {
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", filled(64, 0), 32);
  const std::size_t main = b.add_symbol(defined("main", text));
  std::vector<qtest::RelocationEntry> table;
  for (std::size_t i = 0; i < entries; ++i) {
    table.push_back({.offset = 4 * (i % 16), .symbol = static_cast<std::uint32_t>(main), .type = 4});
  }
  const std::size_t first =
      b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = text, .entries = table, .name = ".r"});
  std::vector<std::size_t> others;
  for (std::size_t i = 1; i < sections; ++i) {
    others.push_back(b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = text, .name = ".r"}));
  }
  return sharing_contents(b, first, others);
}

// 3,000 CREL sections over one stream of 100,000 entries (its header says
// where it ends). The first half are a byte short: a reader finds that only
// at the stream's last entry and delivers nothing, so walking every
// section's relocations decodes 150 million entries for none, which a deep
// run found the target's walk doing when it counted what readers delivered.
// The others are each a byte longer than the one before: the file's
// distinct relocations used to read the stream once for each of them, 150
// million entries out of 230 KB.
Bytes crel_sections_over_one_stream() {
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", filled(64, 0), 32);
  const std::size_t main = b.add_symbol(defined("main", text));
  std::vector<qtest::RelocationEntry> stream;
  for (std::size_t i = 0; i < 100'000; ++i) {
    stream.push_back({.offset = i, .symbol = static_cast<std::uint32_t>(main), .type = 4});
  }
  const std::size_t first = b.add_relocations({.format = qtest::RelocationFormat::kCrel, .target = text,
                                               .entries = stream, .crel_addends = false, .name = ".c"});
  std::vector<std::size_t> others;
  for (std::size_t i = 1; i < 3'000; ++i) {
    others.push_back(b.add_relocations({.format = qtest::RelocationFormat::kCrel, .target = text, .name = ".c"}));
  }
  return sharing_contents(b, first, others,
                          [](std::size_t i) { return i < 1'500 ? -1 : static_cast<std::int64_t>(i + 1); });
}

// 10,000 sections over one block of 500 KB: 5 GB of contents out of 900 KB.
Bytes sections_over_one_block() {
  ElfBuilder b;
  const std::size_t first = b.add_data(".d", filled(500 * 1024, 0x5A));
  std::vector<std::size_t> others;
  for (std::size_t i = 1; i < 10'000; ++i) others.push_back(b.add_data(".d", {}));
  return sharing_contents(b, first, others);
}

// 2,000 sections whose names all lie in one string of 128 KB (the header
// names that string's section as the section name table), and 4,000 local
// untyped symbols that all share one name of 128 KB: 256 MB and 512 MB of
// names out of 400 KB. A fuzz run found the sections' kind, as a mutated
// hostile-sections-over-one-block, when every section's name cost the
// target's checks a scan of the whole string several times.
Bytes names_over_one_long_string() {
  constexpr std::size_t kLength = 128 * 1024;
  ElfBuilder b;
  Bytes run = filled(kLength, 'Z');
  run.push_back(std::byte{0});
  const std::size_t names = b.add_data(".names", run);
  for (std::size_t i = 1; i < 2'000; ++i) b.add_data(".d", {});
  b.header(qtest::HeaderField::kShstrndx, names);
  // The string table's first name starts at offset 1, after its leading zero byte.
  b.add_symbol(defined(std::string(kLength, 'N'), names, 0, elf::kStbLocal));
  for (std::size_t i = 0; i < 4'000; ++i) {
    const std::size_t symbol =
        b.add_symbol({.binding = elf::kStbLocal, .shndx = static_cast<std::uint16_t>(names)});
    b.symbol(symbol, qtest::SymbolField::kName, 1);
  }
  return b.build();
}

// 200 compressed sections over one zlib stream that inflates to 32 MiB, each
// a byte longer than the one before (zlib ignores what follows its stream):
// 6.4 GB of inflated contents out of 40 KB.
Bytes sections_over_one_stream() {
  ElfBuilder b;
  const std::size_t first =
      b.add_compressed_section({.name = ".z", .contents = Bytes(std::size_t{32} << 20)}, qtest::Compression::kZlib);
  std::vector<std::size_t> others;
  for (std::size_t i = 1; i < 200; ++i) {
    others.push_back(b.add_section({.name = ".z", .flags = elf::kShfCompressed}));
  }
  return sharing_contents(b, first, others, [](std::size_t i) { return static_cast<std::int64_t>(i + 1); });
}

// A Zstandard frame of `size` zero bytes (a multiple of 128 KiB) made of RLE
// blocks: four bytes for every 128 KiB.
Bytes zstd_zeros(std::uint64_t size) {
  constexpr std::uint32_t kBlock = 128 * 1024;
  Bytes frame = bytes_of({0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38});  // magic, no content size, a 128 KiB window
  for (std::uint64_t done = 0; done < size; done += kBlock) {
    const bool last = done + kBlock >= size;
    const std::uint32_t header = (kBlock << 3) | (1 << 1) | (last ? 1 : 0);  // an RLE block
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::byte>((header >> (8 * i)) & 0xFF));
    frame.push_back(std::byte{0});
  }
  return frame;
}

// An ELF64 code section stored with zstd that inflates to 4 GiB from 131 KB;
// its placement is the stored size, so a link fails with a size mismatch.
Bytes zstd_section_of_4gib() {
  ElfBuilder b;
  b.elf64();
  Bytes stored;
  auto put = [&stored](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) stored.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
  };
  put(elf::kCompressZstd, 4);
  put(0, 4);  // reserved
  put(std::uint64_t{4} << 30, 8);
  put(1, 8);  // alignment
  const Bytes frame = zstd_zeros(std::uint64_t{4} << 30);
  stored.insert(stored.end(), frame.begin(), frame.end());
  const std::size_t text = b.add_section({.name = ".text",
                                          .flags = elf::kShfAlloc | elf::kShfExecinstr | elf::kShfCompressed,
                                          .contents = stored});
  b.add_symbol(defined("main", text));
  return b.build();
}

// A GNU ".zdebug_" code section whose zlib stream inflates to 128 MiB of
// zeros from 130 KB.
Bytes zdebug_bomb() {
  ElfBuilder b;
  const std::size_t text = b.add_gnu_compressed_section(
      {.name = ".zdebug_text", .flags = elf::kShfAlloc | elf::kShfExecinstr,
       .contents = Bytes(std::size_t{128} << 20)});
  b.add_symbol(defined("main", text));
  return b.build();
}

// One undefined symbol with a 64 KiB name and 6,000 relocations against it:
// every relocation used to read, check and hash the whole name again.
Bytes long_name_relocations() {
  ElfBuilder b;
  const std::size_t text = b.add_text(".text", filled(64, 0), 32);
  b.add_symbol(defined("main", text));
  const std::size_t missing = b.add_symbol({.name = std::string(64 * 1024, 'n')});
  std::vector<qtest::RelocationEntry> entries(
      6000, {.offset = 0, .symbol = static_cast<std::uint32_t>(missing), .type = 4});
  b.add_relocations({.format = qtest::RelocationFormat::kRel, .target = text, .entries = entries});
  return b.build();
}

// A package with one zstd blob: `size` recorded, `frame` stored, a digest that matches nothing.
Bytes package_with_blob(std::uint64_t size, const Bytes& frame) {
  std::string data;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::byte byte : frame) {
    data += kHex[std::to_integer<unsigned>(byte) >> 4];
    data += kHex[std::to_integer<unsigned>(byte) & 0xF];
  }
  return bytes_of(qtest::encode_package_text(
      "(schemaVersion = 1, compilerVersion = \"0.1.0\", target = \"ipu21\", tileMemoryBase = 0x4C000, "
      "tileMemorySize = 0x9C000, blobs = [(sha256 = 0x\"00\", uncompressedSize = " + std::to_string(size) +
      ", codec = zstd, data = 0x\"" + data + "\")], "
      "tiles = [(physicalTile = 1, segments = [(address = 0x4C000, memorySize = 16, fileSize = 3)])], "
      "entryPoints = [(name = \"main\")], buildDigest = 0x\"01\")"));
}

// A package whose inputs list declares `count` bindings of no size at all: a
// few words that the traversal budget lets decode to millions of bindings,
// each with its two strings and two lists in the model.
Bytes package_of_empty_inputs(unsigned count) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<ipu_package::application_capnp::Application>();
  root.setSchemaVersion(ipu_package::kSchemaVersion);
  root.setTarget(std::string(ipu_package::kTarget));
  root.setTileMemoryBase(ipu_package::kTileMemoryBase);
  root.setTileMemorySize(ipu_package::kTileMemorySize);
  constexpr unsigned kInputsPointer = 4;  // after compilerVersion, target, blobs and tiles
  capnp::toAny(root).getPointerSection()[kInputsPointer].initAsListOfAnyStruct(0, 0, count);
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const kj::ArrayPtr<const kj::byte> bytes = words.asBytes();
  return Bytes(reinterpret_cast<const std::byte*>(bytes.begin()), reinterpret_cast<const std::byte*>(bytes.end()));
}

void write_seeds(const std::filesystem::path& dir, const std::map<std::string, Bytes>& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
  }
}

}  // namespace

// The hostile inputs, by target, as fuzz/corpus/ keeps them.
void write_hostile(const std::filesystem::path& out) {
  using quarnel_fuzz::LinkInput;
  const Bytes shared = shared_relocation_sections(2'000, 2'000);
  const Bytes many_shared = shared_relocation_sections(6'000, 40'000);
  const Bytes zstd = zstd_section_of_4gib();
  const Bytes zdebug = zdebug_bomb();
  auto linked = [](const Bytes& object) { return encode_link_input(LinkInput{{0x4C000, "main", {}}, {object}}); };
  write_seeds(out / "inspect-object", {{"hostile-shared-relocation-sections", shared}});
  write_seeds(out / "object-file", {{"hostile-shared-relocation-sections", shared},
                                    {"hostile-zstd-section-of-4gib", zstd},
                                    {"hostile-zdebug-bomb", zdebug},
                                    {"hostile-240-million-shared-relocations", many_shared},
                                    {"hostile-crel-sections-over-one-stream", crel_sections_over_one_stream()},
                                    {"hostile-names-over-one-long-string", names_over_one_long_string()},
                                    {"hostile-sections-over-one-block", sections_over_one_block()},
                                    {"hostile-sections-over-one-stream", sections_over_one_stream()}});
  write_seeds(out / "link", {{"hostile-shared-relocation-sections", linked(shared)},
                             {"hostile-zstd-section-of-4gib", linked(zstd)},
                             {"hostile-zdebug-bomb", linked(zdebug)},
                             {"hostile-long-name-relocations", linked(long_name_relocations())}});
  constexpr std::uint64_t kRealBlob = std::uint64_t{256} << 20;
  write_seeds(out / "package-read",
              {{"hostile-blob-of-256mib", package_with_blob(kRealBlob, zstd_zeros(kRealBlob))},
               {"hostile-blob-claims-1tib", package_with_blob(std::uint64_t{1} << 40, zstd_zeros(128 * 1024))},
               {"hostile-8-million-empty-inputs", package_of_empty_inputs(8'000'000)}});
}

int main(int argc, char** argv) {
  const bool hostile = argc == 3 && std::string_view(argv[1]) == "--hostile";
  if (argc != 2 && !hostile) {
    std::fprintf(stderr, "usage: fuzz-seeds [--hostile] OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[argc - 1];
  if (hostile) {
    write_hostile(out);
    return 0;
  }
  std::map<std::string, Bytes> objects = reader_objects();
  add_assembled_objects(objects);
  write_seeds(out / "object-file", objects);
  write_seeds(out / "inspect-object", objects);
  write_seeds(out / "link", link_inputs(objects));
  write_seeds(out / "package-read", packages());
  write_seeds(out / "configuration-image", configuration_images());
  write_seeds(out / "bootloader", bootloaders());
  write_seeds(out / "load", loads());
  write_seeds(out / "command-line", command_lines());
  write_seeds(out / "value-parsers", values());
  return 0;
}
