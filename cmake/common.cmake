# The Windows builds' flags, taken by every target of those builds through
# kz_flags, and directly by the third-party libraries compiled into them
# (which are not held to the project's warnings). Empty in the native build.
add_library(kz_windows_flags INTERFACE)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND KZ_HOST_TOOL_ONLY)
  # The host tool: self-contained as well (static runtime, winpthreads
  # included), but optimised for speed like the native tool, and with the
  # unwind tables that its exceptions need.
  target_compile_options(kz_windows_flags INTERFACE -ffunction-sections -fdata-sections)
  target_compile_definitions(kz_windows_flags INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  target_link_options(kz_windows_flags INTERFACE
    -static -static-libgcc -static-libstdc++ -Wl,--gc-sections -s)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # Small, self-contained Windows programs: static runtime, sections
  # garbage-collected, no unwind tables.
  target_compile_options(kz_windows_flags INTERFACE -Os -ffunction-sections -fdata-sections
    -fno-asynchronous-unwind-tables -fno-unwind-tables)
  target_compile_definitions(kz_windows_flags INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  target_link_options(kz_windows_flags INTERFACE
    -static -static-libgcc -static-libstdc++ -Wl,--gc-sections -s)
endif()

# Flags shared by every target of the project, in both builds.
add_library(kz_flags INTERFACE)
target_link_libraries(kz_flags INTERFACE kz_windows_flags)
target_compile_options(kz_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough -Werror)

if(KZ_SANITIZE)
  target_compile_options(kz_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kz_flags INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz targets' configuration: clang, libFuzzer's coverage hooks in
# everything, ASan and UBSan. The targets themselves link -fsanitize=fuzzer.
if(KZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KZ_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  target_compile_options(kz_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kz_flags INTERFACE -fsanitize=address,undefined)
endif()

# zlib: the system's on Linux; for the host tool on Windows Debian's static
# mingw build; for the launcher and the other Windows programs compiled from
# Debian's source for size (cmake/launcher-zlib.cmake).
add_library(kz_zlib INTERFACE)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND NOT KZ_HOST_TOOL_ONLY)
  include(${CMAKE_CURRENT_LIST_DIR}/launcher-zlib.cmake)
  target_link_libraries(kz_zlib INTERFACE kz_zlib_source)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_library(KZ_ZLIB_STATIC NAMES libz.a REQUIRED)
  target_link_libraries(kz_zlib INTERFACE ${KZ_ZLIB_STATIC})
  # z_off_t is 32 bits on Windows: the writer's crc32_combine64 (offsets of
  # 4 GiB and more) is declared only with zlib's large-file switches.
  target_compile_definitions(kz_zlib INTERFACE _LARGEFILE64_SOURCE=1 _LFS64_LARGEFILE=1)
else()
  find_package(ZLIB REQUIRED)
  target_link_libraries(kz_zlib INTERFACE ZLIB::ZLIB)
endif()

