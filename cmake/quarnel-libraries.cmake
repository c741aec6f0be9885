# The C libraries the product links, as quarnel::crypto, quarnel::zlib,
# quarnel::zstd and quarnel::capnp.
#
# A short run (object-inspect of a few MiB, say) spends a large share of its
# CPU time loading shared libraries: mapping them, resolving thousands of
# symbols and relocations, and the page faults of both. So by default the C
# libraries are linked from their archives and the executable carries its own
# C++ runtime; the system's libc stays shared. A distribution that would
# rather have security updates to those libraries reach `quarnel` without
# rebuilding it configures with -DQUARNEL_STATIC_LIBRARIES=OFF. The sanitizer
# and fuzzing builds, whose runtimes expect the shared libraries, always link
# them shared.
include(CMakeDependentOption)
cmake_dependent_option(QUARNEL_STATIC_LIBRARIES
  "Link the C libraries from their archives and the C++ runtime statically into quarnel"
  ON "NOT QUARNEL_SANITIZE;NOT QUARNEL_FUZZ" OFF)

find_package(Threads REQUIRED)

# quarnel_library(<name> ARCHIVES <archive>... [ARCHIVE_NEEDS <item>...] SHARED <target>...):
# quarnel::<name>, linking the archives (which ARCHIVE_NEEDS follow) when
# static linking is on, and the shared targets otherwise.
function(quarnel_library name)
  cmake_parse_arguments(ARG "" "" "ARCHIVES;ARCHIVE_NEEDS;SHARED" ${ARGN})
  add_library(quarnel::${name} INTERFACE IMPORTED GLOBAL)
  if(NOT QUARNEL_STATIC_LIBRARIES)
    target_link_libraries(quarnel::${name} INTERFACE ${ARG_SHARED})
    return()
  endif()
  set(archives)
  foreach(archive IN LISTS ARG_ARCHIVES)
    string(MAKE_C_IDENTIFIER "QUARNEL_ARCHIVE_${archive}" variable)
    find_library(${variable} NAMES ${archive} REQUIRED)
    list(APPEND archives ${${variable}})
  endforeach()
  # The include directories and compile options stay those of the shared targets.
  foreach(target IN LISTS ARG_SHARED)
    target_include_directories(quarnel::${name} SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(quarnel::${name} INTERFACE ${archives} ${ARG_ARCHIVE_NEEDS})
endfunction()

quarnel_library(crypto ARCHIVES libcrypto.a ARCHIVE_NEEDS Threads::Threads ${CMAKE_DL_LIBS} SHARED OpenSSL::Crypto)
quarnel_library(zlib ARCHIVES libz.a SHARED ZLIB::ZLIB)
quarnel_library(zstd ARCHIVES libzstd.a ARCHIVE_NEEDS Threads::Threads SHARED PkgConfig::ZSTD)
quarnel_library(capnp ARCHIVES libcapnp.a libkj.a ARCHIVE_NEEDS Threads::Threads SHARED CapnProto::capnp)

# quarnel_static_runtime(<executable>): the executable carries the C++ runtime
# and libgcc when static linking is on.
function(quarnel_static_runtime target)
  if(QUARNEL_STATIC_LIBRARIES)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
