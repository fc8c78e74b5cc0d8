# The launcher executable: PE32 i386, GUI subsystem 5.1 (Windows XP, the
# oldest system it runs on: README.md, "Windows versions"), relocations kept,
# dynamic base, NX, terminal-server aware, static runtime, with the manifest,
# icon and version block from resources/.
#
# Its image is shaped for the package that is appended to it: every section
# has raw data and the last section header ends the file, with nothing (no
# COFF symbols or string table) behind it. The linker script gives the
# section layout; launcher-finish.py checks the shape after the link, writes
# the image end offset into TimeDateStamp and prints the size.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=ld
  OUTPUT_VARIABLE _kz_ld OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(KZ_LAUNCHER_LDSCRIPT ${CMAKE_BINARY_DIR}/kzlauncher.ld)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/launcher-ldscript.py
          ${_kz_ld} ${KZ_LAUNCHER_LDSCRIPT}
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/launcher-ldscript.py)

add_executable(kzlauncher WIN32 ${CMAKE_SOURCE_DIR}/app/main.cpp
  ${CMAKE_SOURCE_DIR}/app/module_contract.cpp)
add_dependencies(kzlauncher kz_launcher_resources)
# The core before the backend: the core calls the backend.
target_link_libraries(kzlauncher PRIVATE
  kz_launcher_core kz_core kz_platform_win32 kz_zlib kz_flags
  ${KZ_LAUNCHER_RESOURCES_OBJECT})
target_compile_options(kzlauncher PRIVATE -fno-exceptions -fno-rtti)
# app/module_contract.cpp holds the public module header to the launcher's
# own declarations.
target_include_directories(kzlauncher PRIVATE ${CMAKE_SOURCE_DIR}/examples/include)

# No link-time optimisation: Debian 12's mingw linker (binutils 2.40) dies
# with signal 11 linking link-time-optimised objects without the start-up
# files (below), and the image without those is the smaller by far.
# Relocations are kept (--dynamicbase keeps .reloc). The linker's own time
# stamp is left out so that the linked file is the same on every build; it
# would land only in TimeDateStamp and CheckSum, which are written after the
# link anyway.
# No C runtime start-up code: the entry point is app/main.cpp's
# LauncherStart, which says why nothing needs that code. The C library
# calls still bind to msvcrt.dll and the compiler's helpers to libgcc.
target_link_options(kzlauncher PRIVATE -nostartfiles -Wl,-e,_LauncherStart
  -Wl,--major-subsystem-version,5 -Wl,--minor-subsystem-version,1
  -Wl,--major-os-version,5 -Wl,--minor-os-version,1
  -Wl,--tsaware -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--no-insert-timestamp
  -Wl,-T,${KZ_LAUNCHER_LDSCRIPT}
  -Wl,-Map=${CMAKE_BINARY_DIR}/kzlauncher.map)
set_property(TARGET kzlauncher APPEND PROPERTY LINK_DEPENDS
  ${KZ_LAUNCHER_LDSCRIPT} ${KZ_LAUNCHER_RESOURCES_OBJECT}
  ${CMAKE_SOURCE_DIR}/cmake/launcher-finish.py)
# After the finish: launcher-parts.py reads the linker's map into the table
# of where the image's bytes go (kzlauncher-parts.md, which
# docs/performance.md shows; the native build's target launcher_size_table
# puts it there), and
# refuses an image with constructors, destructors or TLS callbacks, which
# nothing would run without the start-up code.
add_custom_command(TARGET kzlauncher POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/launcher-finish.py
          $<TARGET_FILE:kzlauncher>
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/launcher-parts.py
          $<TARGET_FILE:kzlauncher> ${CMAKE_BINARY_DIR}/kzlauncher.map
          ${CMAKE_BINARY_DIR}/kzlauncher-parts.md
  VERBATIM)
set_property(TARGET kzlauncher APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/launcher-parts.py)
