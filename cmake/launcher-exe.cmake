# The launcher executable: GUI subsystem 5.0, relocatable, dynamic base, NX,
# terminal-server aware, static runtime.
add_executable(kzlauncher WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/entry.cpp)
target_link_libraries(kzlauncher PRIVATE kz_launcher_core kz_core kz_platform_win32 kz_zlib kz_flags)
target_compile_options(kzlauncher PRIVATE -fno-exceptions -fno-rtti)
target_link_options(kzlauncher PRIVATE -municode
  -Wl,--major-subsystem-version,5 -Wl,--minor-subsystem-version,0
  -Wl,--tsaware -Wl,--dynamicbase -Wl,--nxcompat)
add_custom_command(TARGET kzlauncher POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E echo "kzlauncher.exe size:"
  COMMAND stat -c "%s bytes" $<TARGET_FILE:kzlauncher>
  VERBATIM)
