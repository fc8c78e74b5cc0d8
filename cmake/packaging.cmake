# Packages of what cmake/install.cmake lays out: `cpack` in the build
# directory writes a Debian package (kzsetup_<version>_<arch>.deb, prefix
# /usr, the Debian generator's own) and a .tar.gz of the same tree with no
# prefix in it (unpack it anywhere and point CMAKE_PREFIX_PATH there).
#
# KZ_CPACK_EXTRA_GENERATORS adds generators to that list: a build of the
# tool for Windows adds ZIP there to give Windows users a .zip.
set(KZ_CPACK_EXTRA_GENERATORS "" CACHE STRING "Further CPack generators beside DEB and TGZ (e.g. ZIP)")

set(CPACK_PACKAGE_NAME kzsetup)
set(CPACK_PACKAGE_VERSION ${KZSETUP_VERSION})
set(CPACK_PACKAGE_VENDOR "Nivra")
set(CPACK_PACKAGE_CONTACT "Nivra release engineering <release@nivra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Writes and checks Windows setup files: a launcher with a package of files behind it")
set(CPACK_PACKAGE_DESCRIPTION
  "kzsetup packs files and an installer module behind the Windows launcher, and lists, tests, extracts and describes setup files. The package also holds the launchers, the installer module header, a demo module and a CMake package with kz_add_setup_file().")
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
