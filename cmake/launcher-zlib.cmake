# zlib for the Windows programs (the launcher, its test programs, the module
# SDK): compiled from Debian's zlib source package, which scripts/deps puts
# into third_party/zlib (through scripts/fetch-zlib), at -Os with function
# and data sections like the rest of the launcher, so that --gc-sections
# keeps only what the launcher calls (inflateInit2_, inflate, inflateEnd,
# crc32 and what they reach). Two files are compiled at -O3 instead, the
# loops that run over every byte: crc32.c, since the CRC-32 runs over the
# whole package body and every decoded entry (measured under wine on
# 64 MiB: 11 ms at -O3, 21 at -O2), and inffast.c, the inner loop of
# decoding (the typical payload's two deflated files decoded in 100 ms
# where -Os took 110). Together they cost about 1.5 KiB of the image. No
# unwind tables, as everywhere in these programs. gz* (file access) is left
# out: nothing here reads gzip files.
#
# Configuring only reads the source; a missing one stops the configuration
# with a message naming scripts/deps.
set(KZ_ZLIB_DIR ${CMAKE_SOURCE_DIR}/third_party/zlib CACHE PATH
    "Where scripts/fetch-zlib put Debian's zlib source (in its src/ directory)")
set(_kz_zlib ${KZ_ZLIB_DIR}/src)
set(_kz_zlib_ready "")
if(EXISTS ${_kz_zlib}/.kz-ready)
  file(STRINGS ${_kz_zlib}/.kz-ready _kz_zlib_ready LIMIT_COUNT 1)
endif()
if(NOT _kz_zlib_ready STREQUAL "unpatched")
  message(FATAL_ERROR
    "zlib's source is not in ${_kz_zlib}.\n"
    "Run scripts/deps, which fetches it into ${CMAKE_SOURCE_DIR}/third_party/zlib "
    "(for the directory named by KZ_ZLIB_DIR: scripts/fetch-zlib ${KZ_ZLIB_DIR}), "
    "then configure again.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kz_zlib}/.kz-ready)

add_library(kz_zlib_source STATIC
  ${_kz_zlib}/adler32.c ${_kz_zlib}/compress.c ${_kz_zlib}/crc32.c ${_kz_zlib}/deflate.c
  ${_kz_zlib}/infback.c ${_kz_zlib}/inffast.c ${_kz_zlib}/inflate.c ${_kz_zlib}/inftrees.c
  ${_kz_zlib}/trees.c ${_kz_zlib}/uncompr.c ${_kz_zlib}/zutil.c)
# zlib's own code: not held to the project's warnings, but compiled as the
# rest of the Windows programs are (kz_windows_flags).
target_include_directories(kz_zlib_source SYSTEM PUBLIC ${_kz_zlib})
target_compile_options(kz_zlib_source PRIVATE -w)
target_link_libraries(kz_zlib_source PRIVATE kz_windows_flags)
set_source_files_properties(${_kz_zlib}/crc32.c ${_kz_zlib}/inffast.c PROPERTIES COMPILE_OPTIONS -O3)
