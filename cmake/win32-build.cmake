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

# The launcher that decodes with zlib alone, installed beside the default
# one (cmake/install.cmake). With KZ_FAST_INFLATE off the Windows half above
# already is that launcher; otherwise a second configuration of the Windows
# half builds only the launcher, with KZ_FAST_INFLATE off.
if(KZ_FAST_INFLATE)
  set(KZ_WIN32_ZLIB_BIN_DIR ${CMAKE_BINARY_DIR}/win32-zlib)
  ExternalProject_Add(win32_zlib
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${KZ_WIN32_ZLIB_BIN_DIR}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DKZ_WITH_WIN32=OFF
      -DKZ_FAST_INFLATE=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target kzlauncher
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  set(KZ_WIN32_ZLIB_LAUNCHER ${KZ_WIN32_ZLIB_BIN_DIR}/kzlauncher.exe)
else()
  set(KZ_WIN32_ZLIB_LAUNCHER ${KZ_WIN32_BIN_DIR}/kzlauncher.exe)
endif()
