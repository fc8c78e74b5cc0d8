# What `cmake --install` lays out under the prefix:
#
#   bin/kzsetup                          the host tool
#   share/kzsetup/kzlauncher.exe         the launcher (the build's decoder)
#   share/kzsetup/kzlauncher-zlib.exe    the launcher that decodes with zlib alone
#   share/kzsetup/KZInstaller.dll        the demo installer module
#   share/kzsetup/cmake/                 the CMake package (KZSetupConfig.cmake,
#                                        kz_add_setup_file) and the mingw
#                                        toolchain file for building modules
#   include/kzsetup/kz_installer_module.h  the module contract (a directory of
#                                        its own: a cross build that adds it
#                                        to its include path must not see
#                                        the host's /usr/include)
#   include/kzsetup/kzmodule/            the module SDK's headers
#   lib/kzsetup/i686-w64-mingw32/libkzmodule.a  the module SDK, from the cross
#                                        build (KZSetup::kzmodule)
#   share/man/man1/kzsetup.1             the tool's manual page
#   share/doc/kzsetup/                   README and docs/
#
# The Windows files come from the cross build (cmake/win32-build.cmake) and
# are installed only when it is part of the build (KZ_WITH_WIN32).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KZ_INSTALL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/kzsetup)
set(KZ_INSTALL_CMAKE_DIR ${KZ_INSTALL_SHARE_DIR}/cmake)
set(KZ_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kzsetup)

install(TARGETS kzsetup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(KZ_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kzsetup)
# The libraries for modules, built for the mingw i686 target: a directory
# named after the target, apart from the host's libraries.
set(KZ_INSTALL_MINGW_LIB_DIR lib/kzsetup/i686-w64-mingw32)
install(FILES ${CMAKE_SOURCE_DIR}/examples/include/kz_installer_module.h
        DESTINATION ${KZ_INSTALL_INCLUDE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/kzsetup.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${KZ_INSTALL_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${KZ_INSTALL_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake DESTINATION ${KZ_INSTALL_CMAKE_DIR})

if(KZ_WITH_WIN32)
  install(FILES ${KZ_WIN32_BIN_DIR}/kzlauncher.exe DESTINATION ${KZ_INSTALL_SHARE_DIR})
  install(FILES ${KZ_WIN32_ZLIB_LAUNCHER} DESTINATION ${KZ_INSTALL_SHARE_DIR}
          RENAME kzlauncher-zlib.exe)
  install(FILES ${KZ_WIN32_BIN_DIR}/examples/demo_module/KZInstaller.dll
          DESTINATION ${KZ_INSTALL_SHARE_DIR})
  install(FILES ${KZ_WIN32_BIN_DIR}/sdk/kzmodule/libkzmodule.a DESTINATION ${KZ_INSTALL_MINGW_LIB_DIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/kzmodule/include/kzmodule DESTINATION ${KZ_INSTALL_INCLUDE_DIR}
        FILES_MATCHING PATTERN "*.h")

# The CMake package. Paths in it are relative to the installed prefix
# (configure_package_config_file), so an unpacked .tar.gz works anywhere.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KZSetupConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package-config/KZSetupConfig.cmake
  INSTALL_DESTINATION ${KZ_INSTALL_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR KZ_INSTALL_SHARE_DIR KZ_INSTALL_INCLUDE_DIR KZ_INSTALL_MINGW_LIB_DIR)
# ARCH_INDEPENDENT: the package serves builds of any target, the mingw i686
# cross build of a module above all, whose pointer size is not the tool's.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package-config/KZSetupConfigVersion.cmake
  VERSION ${KZSETUP_VERSION}
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/package-config/KZSetupConfig.cmake
              ${CMAKE_BINARY_DIR}/package-config/KZSetupConfigVersion.cmake
        DESTINATION ${KZ_INSTALL_CMAKE_DIR})
