# The fast decoder: libdeflate's whole-buffer decompressor, compiled from
# Debian's source package with cmake/libdeflate-strict.patch applied, so that
# it takes only streams that zlib decodes to the same bytes (InflateRaw falls
# back to zlib for everything else). Only the decompressor's three files are
# built, into kz_libdeflate, in the native and in the Windows build alike.
#
# Configuring only reads the source: scripts/deps puts it, patched, into
# third_party/libdeflate (through scripts/fetch-libdeflate), and its
# src/.kz-ready holds the SHA-256 of the patch applied. A missing or stale
# source stops the configuration with a message naming scripts/deps. The
# Windows half of the build is handed the same directory.
set(KZ_LIBDEFLATE_DIR ${CMAKE_SOURCE_DIR}/third_party/libdeflate CACHE PATH
    "Where scripts/fetch-libdeflate put the patched libdeflate source (in its src/ directory)")
file(SHA256 ${CMAKE_SOURCE_DIR}/cmake/libdeflate-strict.patch _kz_ld_patch_sum)
function(_kz_ld_marker dir out)
  set(text "")
  if(EXISTS ${dir}/src/.kz-ready)
    file(STRINGS ${dir}/src/.kz-ready text LIMIT_COUNT 1)
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
# A cached KZ_LIBDEFLATE_DIR naming BUILD/libdeflate without a source ready
# for the current patch gives way to third_party/libdeflate, which is where
# scripts/deps puts it.
_kz_ld_marker(${KZ_LIBDEFLATE_DIR} _kz_ld_ready)
if(KZ_LIBDEFLATE_DIR STREQUAL "${CMAKE_BINARY_DIR}/libdeflate" AND
   NOT _kz_ld_ready STREQUAL _kz_ld_patch_sum)
  set(KZ_LIBDEFLATE_DIR ${CMAKE_SOURCE_DIR}/third_party/libdeflate CACHE PATH
      "Where scripts/fetch-libdeflate put the patched libdeflate source (in its src/ directory)" FORCE)
  _kz_ld_marker(${KZ_LIBDEFLATE_DIR} _kz_ld_ready)
endif()
set(_kz_ld ${KZ_LIBDEFLATE_DIR}/src)
if(NOT _kz_ld_ready STREQUAL _kz_ld_patch_sum)
  if(_kz_ld_ready STREQUAL "")
    set(_kz_ld_why "is not in ${_kz_ld}")
  else()
    set(_kz_ld_why "in ${_kz_ld} was patched with another cmake/libdeflate-strict.patch")
  endif()
  message(FATAL_ERROR
    "libdeflate's patched source ${_kz_ld_why}.\n"
    "Run scripts/deps, which fetches and patches it into "
    "${CMAKE_SOURCE_DIR}/third_party/libdeflate (for the directory named by "
    "KZ_LIBDEFLATE_DIR: scripts/fetch-libdeflate ${KZ_LIBDEFLATE_DIR}), then configure again.")
endif()
# A changed patch, or a source fetched again, re-runs the configuration.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/libdeflate-strict.patch ${_kz_ld}/.kz-ready)

add_library(kz_libdeflate STATIC
  ${_kz_ld}/lib/deflate_decompress.c
  ${_kz_ld}/lib/utils.c
  ${_kz_ld}/lib/x86/cpu_features.c)
# libdeflate's own code: not held to the project's warnings. In the Windows
# build it is compiled -Os like the rest of the launcher (measured: -O2 made
# the launcher larger and its whole run no faster); natively always
# optimised, whatever the build type, as the decoder is the point.
target_include_directories(kz_libdeflate SYSTEM PUBLIC ${_kz_ld})
target_compile_options(kz_libdeflate PRIVATE -w)
target_link_libraries(kz_libdeflate PRIVATE kz_windows_flags)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_compile_options(kz_libdeflate PRIVATE -O2)
endif()
if(KZ_SANITIZE)
  target_compile_options(kz_libdeflate PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
target_compile_definitions(kz_libdeflate PUBLIC KZ_FAST_INFLATE=1)

# This copy's global names carry a kz_ prefix, so that a program that also
# links the system's libdeflate (the benchmarks do) gets each copy where it
# asked for it, whatever the order on the link line.
set(_kz_ld_renames)
foreach(name aligned_free aligned_malloc alloc_decompressor deflate_decompress
             deflate_decompress_ex free free_decompressor init_x86_cpu_features malloc
             set_memory_allocator x86_cpu_features)
  list(APPEND _kz_ld_renames libdeflate_${name}=kz_libdeflate_${name})
endforeach()
target_compile_definitions(kz_libdeflate PRIVATE ${_kz_ld_renames})
set_property(SOURCE ${CMAKE_SOURCE_DIR}/package/fast_inflate.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS ${_kz_ld_renames})
