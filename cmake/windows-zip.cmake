# Writes the .zip for Windows users (run with cmake -P from the target
# windows_zip in cmake/packaging.cmake). Everything lies in one folder named
# as the zip is without ".zip" (kzsetup-<version>-windows/), so that
# unpacking it makes that one folder; inside, the tree is laid out as the
# Linux installation is, with the Windows build of the tool in bin/:
#
#   bin/kzsetup.exe                          the host tool (64-bit)
#   share/kzsetup/kzlauncher.exe             the launcher (libdeflate first, zlib for the rest)
#   share/kzsetup/kzlauncher-zlib.exe        the launcher that decodes with zlib alone
#   share/kzsetup/KZInstaller.dll            the demo installer module
#   share/kzsetup/cmake/                     the CMake package (KZSetupConfig.cmake, its
#                                            version file, the exported targets), the
#                                            CPack External script and the mingw i686
#                                            toolchain file
#   include/kzsetup/kz_installer_module.h    the module contract
#   include/kzsetup/kzmodule/                the module SDK's headers
#   lib/kzsetup/i686-w64-mingw32/libkzmodule.a  the module SDK (KZSetup::kzmodule)
#   share/doc/kzsetup/                       README.md, LICENSE, THIRD-PARTY-NOTICES.txt
#                                            and docs/ (*.md, *.png)
#
# The tool and the module SDK, with their exported targets, are installed
# into the tree by the cross builds that made them: TOOL_BUILD_DIR (the
# x86_64 configuration of kzsetup.exe) and SDK_BUILD_DIR (the i686 one, its
# module_sdk component).
#
# Input: ZIP (the file to write), STAGE (a scratch directory, made anew),
# SOURCE_DIR, TOOL_BUILD_DIR, SDK_BUILD_DIR, LAUNCHER, LAUNCHER_ZLIB, MODULE,
# PACKAGE_CONFIG_DIR (where the build wrote KZSetupConfig.cmake and its
# version file). With SOURCE_DATE_EPOCH set, every member carries that time,
# so the same files give the same zip.
foreach(input ZIP STAGE SOURCE_DIR TOOL_BUILD_DIR SDK_BUILD_DIR LAUNCHER LAUNCHER_ZLIB MODULE PACKAGE_CONFIG_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "windows-zip.cmake: ${input} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
get_filename_component(_kz_folder ${ZIP} NAME)
string(REGEX REPLACE "\\.zip$" "" _kz_folder ${_kz_folder})
function(_kz_put source directory)
  set(name ${ARGN})
  if(NOT name)
    get_filename_component(name ${source} NAME)
  endif()
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "windows-zip.cmake: ${source} is missing")
  endif()
  file(MAKE_DIRECTORY ${STAGE}/${_kz_folder}/${directory})
  configure_file(${source} ${STAGE}/${_kz_folder}/${directory}/${name} COPYONLY)
endfunction()

foreach(_kz_install "${TOOL_BUILD_DIR}" "${SDK_BUILD_DIR};--component;module_sdk")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${_kz_install} --prefix ${STAGE}/${_kz_folder}
                  OUTPUT_QUIET RESULT_VARIABLE _kz_result)
  if(NOT _kz_result EQUAL 0)
    message(FATAL_ERROR "windows-zip.cmake: installing from ${_kz_install} failed (${_kz_result})")
  endif()
endforeach()
_kz_put(${LAUNCHER} share/kzsetup kzlauncher.exe)
_kz_put(${LAUNCHER_ZLIB} share/kzsetup kzlauncher-zlib.exe)
_kz_put(${MODULE} share/kzsetup KZInstaller.dll)
_kz_put(${PACKAGE_CONFIG_DIR}/KZSetupConfig.cmake share/kzsetup/cmake)
_kz_put(${PACKAGE_CONFIG_DIR}/KZSetupConfigVersion.cmake share/kzsetup/cmake)
_kz_put(${SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake share/kzsetup/cmake)
_kz_put(${SOURCE_DIR}/cmake/KZSetupCPack.cmake share/kzsetup/cmake)
_kz_put(${SOURCE_DIR}/examples/include/kz_installer_module.h include/kzsetup)
file(GLOB _kz_sdk_headers ${SOURCE_DIR}/sdk/kzmodule/include/kzmodule/*.h)
foreach(header ${_kz_sdk_headers})
  _kz_put(${header} include/kzsetup/kzmodule)
endforeach()
_kz_put(${SOURCE_DIR}/README.md share/doc/kzsetup)
_kz_put(${SOURCE_DIR}/LICENSE share/doc/kzsetup)
_kz_put(${SOURCE_DIR}/THIRD-PARTY-NOTICES.txt share/doc/kzsetup)
file(GLOB _kz_docs ${SOURCE_DIR}/docs/*.md ${SOURCE_DIR}/docs/*.png)
foreach(doc ${_kz_docs})
  _kz_put(${doc} share/doc/kzsetup/docs)
endforeach()

# The members in sorted order, directories left implicit.
file(GLOB_RECURSE _kz_members RELATIVE ${STAGE} ${STAGE}/*)
list(SORT _kz_members)
set(_kz_mtime)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  # string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.
  string(TIMESTAMP _kz_time "%Y-%m-%d %H:%M:%S UTC" UTC)
  set(_kz_mtime "--mtime=${_kz_time}")
endif()
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${_kz_mtime} -- ${_kz_members}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE _kz_result)
if(NOT _kz_result EQUAL 0)
  message(FATAL_ERROR "windows-zip.cmake: writing ${ZIP} failed (${_kz_result})")
endif()
