# The Windows half of the build: the same source tree configured again with
# the mingw toolchain, built as part of the native build so that one command
# builds both. Its outputs land in ${KZ_WIN32_BIN_DIR}.
include(ExternalProject)
set(KZ_WIN32_BIN_DIR ${CMAKE_BINARY_DIR}/win32)
set(_kz_win32_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake
  -DCMAKE_BUILD_TYPE=MinSizeRel
  -DKZ_WITH_WIN32=OFF
  -DKZ_FAST_INFLATE=${KZ_FAST_INFLATE})
if(KZ_FAST_INFLATE)
  list(APPEND _kz_win32_args -DKZ_LIBDEFLATE_DIR=${KZ_LIBDEFLATE_DIR})
endif()
ExternalProject_Add(win32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${KZ_WIN32_BIN_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${_kz_win32_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
