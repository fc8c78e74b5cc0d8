# What `cmake --install` lays out under the prefix:
#
#   bin/kzsetup                          the host tool
#   share/kzsetup/kzlauncher.exe         the launcher (the build's decoder)
#   share/kzsetup/kzlauncher-zlib.exe    the launcher that decodes with zlib alone
#   share/kzsetup/KZInstaller.dll        the demo installer module
#   share/kzsetup/cmake/                 the CMake package (KZSetupConfig.cmake,
#                                        kz_add_setup_file, the exported
#                                        targets KZSetupTargets.cmake and
#                                        KZSetupModuleTargets.cmake), the
#                                        CPack External script
#                                        KZSetupCPack.cmake and the mingw
#                                        toolchain file for building modules
#   include/kzsetup/kz_installer_module.h  the module contract (a directory of
#                                        its own: a cross build that adds it
#                                        to its include path must not see
#                                        the host's /usr/include)
#   include/kzsetup/kzmodule/            the module SDK's headers
#   lib/kzsetup/i686-w64-mingw32/libkzmodule.a  the module SDK, from the cross
#                                        build, which installs it and its
#                                        exported KZSetup::kzmodule
#   share/man/man1/kzsetup.1.gz          the tool's manual page
#   share/bash-completion/completions/kzsetup  bash's completion, where
#                                        bash-completion loads it on demand
#   share/zsh/vendor-completions/_kzsetup  zsh's, in the directory of zsh's
#                                        fpath for packages (Debian's)
#   share/doc/kzsetup/                   README and docs/, LICENSE,
#                                        THIRD-PARTY-NOTICES.txt, copyright
#                                        (Debian's format), changelog.gz
#   share/lintian/overrides/kzsetup      lintian's waivers, with reasons
#
# The Windows files come from the cross build (cmake/win32-build.cmake) and
# are installed only when it is part of the build (KZ_WITH_WIN32).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KZ_INSTALL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/kzsetup)
set(KZ_INSTALL_CMAKE_DIR ${KZ_INSTALL_SHARE_DIR}/cmake)
set(KZ_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kzsetup)

set(KZ_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kzsetup)
install(FILES ${CMAKE_SOURCE_DIR}/examples/include/kz_installer_module.h
        DESTINATION ${KZ_INSTALL_INCLUDE_DIR})
# The manual page and the changelog are installed compressed with gzip -9n,
# as Debian's policy has them (no name or time in the header, so the same
# text gives the same bytes).
find_program(KZ_GZIP gzip REQUIRED)
set(KZ_COMPRESSED_DIR ${CMAKE_BINARY_DIR}/compressed)
foreach(_kz_text docs/kzsetup.1 packaging/changelog)
  get_filename_component(_kz_name ${_kz_text} NAME)
  add_custom_command(OUTPUT ${KZ_COMPRESSED_DIR}/${_kz_name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${_kz_text} ${KZ_COMPRESSED_DIR}/${_kz_name}
    COMMAND ${KZ_GZIP} -9nf ${KZ_COMPRESSED_DIR}/${_kz_name}
    DEPENDS ${CMAKE_SOURCE_DIR}/${_kz_text}
    COMMENT "Compressing ${_kz_text}"
    VERBATIM)
endforeach()
add_custom_target(compressed_texts ALL DEPENDS ${KZ_COMPRESSED_DIR}/kzsetup.1.gz ${KZ_COMPRESSED_DIR}/changelog.gz)
install(FILES ${KZ_COMPRESSED_DIR}/kzsetup.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${KZ_INSTALL_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/kzsetup.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kzsetup)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/_kzsetup
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
# The licence, the notices of the code of others that the programs hold,
# Debian's machine-readable copyright file and the changelog, in the
# package's documentation directory, where Debian looks for the last two;
# and the waivers of lintian's reports, where lintian reads them.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt
              ${CMAKE_SOURCE_DIR}/packaging/copyright ${KZ_COMPRESSED_DIR}/changelog.gz
        DESTINATION ${KZ_INSTALL_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kzsetup)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${KZ_INSTALL_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake ${CMAKE_SOURCE_DIR}/cmake/KZSetupCPack.cmake
        DESTINATION ${KZ_INSTALL_CMAKE_DIR})

if(KZ_WITH_WIN32)
  install(FILES ${KZ_WIN32_BIN_DIR}/kzlauncher.exe DESTINATION ${KZ_INSTALL_SHARE_DIR})
  install(FILES ${KZ_WIN32_ZLIB_LAUNCHER} DESTINATION ${KZ_INSTALL_SHARE_DIR}
          RENAME kzlauncher-zlib.exe)
  install(FILES ${KZ_WIN32_BIN_DIR}/examples/demo_module/KZInstaller.dll
          DESTINATION ${KZ_INSTALL_SHARE_DIR})
  # The module SDK and its exported target, installed by the cross build
  # that made them, into the same prefix (and DESTDIR, which the child
  # inherits).
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${KZ_WIN32_BIN_DIR}\" --component module_sdk
                            --prefix \"\${CMAKE_INSTALL_PREFIX}\" RESULT_VARIABLE _kz_result)
    if(NOT _kz_result EQUAL 0)
      message(FATAL_ERROR \"installing the module SDK from ${KZ_WIN32_BIN_DIR} failed\")
    endif()")
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/kzmodule/include/kzmodule DESTINATION ${KZ_INSTALL_INCLUDE_DIR}
        FILES_MATCHING PATTERN "*.h")

# The CMake package. Paths in it are relative to the installed prefix
# (configure_package_config_file), so an unpacked .tar.gz works anywhere.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KZSetupConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package-config/KZSetupConfig.cmake
  INSTALL_DESTINATION ${KZ_INSTALL_CMAKE_DIR}
  PATH_VARS KZ_INSTALL_SHARE_DIR KZ_INSTALL_INCLUDE_DIR)
# ARCH_INDEPENDENT: the package serves builds of any target, the mingw i686
# cross build of a module above all, whose pointer size is not the tool's.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package-config/KZSetupConfigVersion.cmake
  VERSION ${KZSETUP_VERSION}
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/package-config/KZSetupConfig.cmake
              ${CMAKE_BINARY_DIR}/package-config/KZSetupConfigVersion.cmake
        DESTINATION ${KZ_INSTALL_CMAKE_DIR})
