# Packages of what cmake/install.cmake lays out: `cpack` in the build
# directory writes a Debian package (kzsetup_<version>_<arch>.deb, prefix
# /usr, the Debian generator's own) and a .tar.gz of the same tree with no
# prefix in it (unpack it anywhere and point CMAKE_PREFIX_PATH there).
#
# KZ_CPACK_EXTRA_GENERATORS adds generators to that list, each over the
# same tree, which holds the Linux tool.
#
# The .zip for Windows users has a tree of its own, with kzsetup.exe (the
# cross build's, cmake/win32-build.cmake) in bin/: the target windows_zip,
# part of the default build, writes kzsetup-<version>-windows.zip in the
# build directory (cmake/windows-zip.cmake lists what it holds).
set(KZ_CPACK_EXTRA_GENERATORS "" CACHE STRING "Further CPack generators beside DEB and TGZ (e.g. ZIP)")
if(KZ_WITH_WIN32 AND KZ_WIN32_TOOL)
  set(KZ_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/kzsetup-${KZSETUP_VERSION}-windows.zip)
  add_custom_target(windows_zip ALL
    COMMAND ${CMAKE_COMMAND} -DZIP=${KZ_WINDOWS_ZIP} -DSTAGE=${CMAKE_BINARY_DIR}/windows-zip
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTOOL_BUILD_DIR=${KZ_WIN32_TOOL_BIN_DIR}
            -DSDK_BUILD_DIR=${KZ_WIN32_BIN_DIR}
            -DLAUNCHER=${KZ_WIN32_BIN_DIR}/kzlauncher.exe -DLAUNCHER_ZLIB=${KZ_WIN32_ZLIB_LAUNCHER}
            -DMODULE=${KZ_WIN32_BIN_DIR}/examples/demo_module/KZInstaller.dll
            -DPACKAGE_CONFIG_DIR=${CMAKE_BINARY_DIR}/package-config
            -P ${CMAKE_SOURCE_DIR}/cmake/windows-zip.cmake
    COMMENT "Writing kzsetup-${KZSETUP_VERSION}-windows.zip"
    VERBATIM)
  add_dependencies(windows_zip win32 win32_tool)
  if(TARGET win32_zlib)
    add_dependencies(windows_zip win32_zlib)
  endif()
endif()

set(CPACK_PACKAGE_NAME kzsetup)
set(CPACK_PACKAGE_VERSION ${KZSETUP_VERSION})
set(CPACK_PACKAGE_VENDOR "Nivra")
set(CPACK_PACKAGE_CONTACT "Nivra release engineering <release@nivra.invalid>")
# Debian's limits: a synopsis of at most 80 characters, description lines
# of at most 80 (the DEB generator puts a blank before each line).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs and checks self-extracting Windows setup files")
set(CPACK_PACKAGE_DESCRIPTION
  "kzsetup packs files and an installer module behind a Windows setup launcher,
and lists, tests, extracts and describes the setup files it makes. The
package also holds the launchers, the installer module header, the module
SDK, a demo module and a CMake package with kz_add_setup_file().")
set(CPACK_GENERATOR DEB TGZ ${KZ_CPACK_EXTRA_GENERATORS})
# The archives' name (the .deb has its own, below). They carry no /usr:
# their tree is the prefix itself.
set(CPACK_PACKAGE_FILE_NAME kzsetup-${KZSETUP_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The tool without its debugging information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries the tool links (zlib, libdeflate, the C++ runtime)
# are read off the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
