# The Windows half of the build: the same source tree configured again with
# the mingw toolchain, built as part of the native build so that one command
# builds both. Its outputs land in ${KZ_WIN32_BIN_DIR}.
include(ExternalProject)

# kz_add_windows_configuration(NAME BIN_DIR <dir> TOOLCHAIN <file> BUILD_TYPE <type>
#                              [TARGET <target>] ARGS <-Dvar=value>...)
# adds the target NAME that configures this tree in BIN_DIR with the mingw
# toolchain file cmake/<TOOLCHAIN> and builds it (only TARGET, when given)
# on every build of the native half.
function(kz_add_windows_configuration name)
  cmake_parse_arguments(PARSE_ARGV 1 _kz "" "BIN_DIR;TOOLCHAIN;BUILD_TYPE;TARGET" "ARGS")
  set(_build)
  if(_kz_TARGET)
    set(_build BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${_kz_TARGET})
  endif()
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${_kz_BIN_DIR}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${_kz_TOOLCHAIN}
      -DCMAKE_BUILD_TYPE=${_kz_BUILD_TYPE}
      -DKZ_WITH_WIN32=OFF
      ${_kz_ARGS}
    ${_build}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
endfunction()

set(KZ_WIN32_BIN_DIR ${CMAKE_BINARY_DIR}/win32)
# zlib's source for the Windows programs (cmake/launcher-zlib.cmake).
set(KZ_ZLIB_DIR ${CMAKE_SOURCE_DIR}/third_party/zlib CACHE PATH
    "Where scripts/fetch-zlib put Debian's zlib source (in its src/ directory)")
set(_kz_win32_args -DKZ_FAST_INFLATE=${KZ_FAST_INFLATE} -DKZ_ZLIB_DIR=${KZ_ZLIB_DIR})
if(KZ_FAST_INFLATE)
  list(APPEND _kz_win32_args -DKZ_LIBDEFLATE_DIR=${KZ_LIBDEFLATE_DIR})
endif()
kz_add_windows_configuration(win32 BIN_DIR ${KZ_WIN32_BIN_DIR} TOOLCHAIN toolchain-mingw-i686.cmake
  BUILD_TYPE MinSizeRel ARGS ${_kz_win32_args})

# The launcher that decodes with zlib alone, installed beside the default
# one (cmake/install.cmake). With KZ_FAST_INFLATE off the Windows half above
# already is that launcher; otherwise a second configuration of the Windows
# half builds only the launcher, with KZ_FAST_INFLATE off.
if(KZ_FAST_INFLATE)
  set(KZ_WIN32_ZLIB_BIN_DIR ${CMAKE_BINARY_DIR}/win32-zlib)
  kz_add_windows_configuration(win32_zlib BIN_DIR ${KZ_WIN32_ZLIB_BIN_DIR}
    TOOLCHAIN toolchain-mingw-i686.cmake BUILD_TYPE MinSizeRel TARGET kzlauncher
    ARGS -DKZ_FAST_INFLATE=OFF -DKZ_ZLIB_DIR=${KZ_ZLIB_DIR})
  set(KZ_WIN32_ZLIB_LAUNCHER ${KZ_WIN32_ZLIB_BIN_DIR}/kzlauncher.exe)
else()
  set(KZ_WIN32_ZLIB_LAUNCHER ${KZ_WIN32_BIN_DIR}/kzlauncher.exe)
endif()

# kzsetup.exe: the host tool for 64-bit Windows, from a configuration of its
# own with the x86_64 toolchain (the tool maps whole setup files of up to
# 2 GiB, more than a 32-bit process can be sure to find room for). It takes
# CLI11 from a copy of the system's headers in the build tree, so that the
# cross compiler sees nothing else of /usr/include, and libdeflate's
# compressor from the patched source the launcher's decoder comes from.
if(KZ_FAST_INFLATE)
  find_path(KZ_CLI11_SYSTEM_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  set(_kz_tool_include ${CMAKE_BINARY_DIR}/win32-tool-include)
  file(COPY ${KZ_CLI11_SYSTEM_INCLUDE_DIR}/CLI DESTINATION ${_kz_tool_include})
  set(KZ_WIN32_TOOL_BIN_DIR ${CMAKE_BINARY_DIR}/win32-tool)
  kz_add_windows_configuration(win32_tool BIN_DIR ${KZ_WIN32_TOOL_BIN_DIR}
    TOOLCHAIN toolchain-mingw-x86_64.cmake BUILD_TYPE Release TARGET kzsetup
    ARGS -DKZ_HOST_TOOL_ONLY=ON -DKZ_FAST_INFLATE=ON -DKZ_LIBDEFLATE_DIR=${KZ_LIBDEFLATE_DIR}
         -DKZ_CLI11_INCLUDE_DIR=${_kz_tool_include})
  set(KZ_WIN32_TOOL ${KZ_WIN32_TOOL_BIN_DIR}/tools/kzsetup/kzsetup.exe)
else()
  message(STATUS "kzsetup.exe is not built: it takes libdeflate's compressor from the source "
                 "that KZ_FAST_INFLATE builds the decoder from")
endif()

# cmake --build BUILD --target launcher_size_table puts the tables of where
# the launchers' bytes go, which launcher-parts.py writes from the linker's
# map at each link, into docs/performance.md.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_kz_part_tables ${KZ_WIN32_BIN_DIR}/kzlauncher-parts.md)
set(_kz_part_builds win32)
if(KZ_FAST_INFLATE)
  list(APPEND _kz_part_tables ${KZ_WIN32_ZLIB_BIN_DIR}/kzlauncher-parts.md)
  list(APPEND _kz_part_builds win32_zlib)
endif()
add_custom_target(launcher_size_table
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/update-size-table.py
          ${CMAKE_SOURCE_DIR}/docs/performance.md ${_kz_part_tables}
  DEPENDS ${_kz_part_builds}
  VERBATIM)
