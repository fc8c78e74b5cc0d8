# Writes the .zip for Windows users (run with cmake -P from the target
# windows_zip in cmake/packaging.cmake). Its tree is laid out as the Linux
# installation is, with the Windows build of the tool in bin/:
#
#   bin/kzsetup.exe                          the host tool (64-bit)
#   share/kzsetup/kzlauncher.exe             the launcher (libdeflate first, zlib for the rest)
#   share/kzsetup/kzlauncher-zlib.exe        the launcher that decodes with zlib alone
#   share/kzsetup/KZInstaller.dll            the demo installer module
#   include/kzsetup/kz_installer_module.h    the module contract
#   share/doc/kzsetup/                       README.md and docs/ (*.md, *.png)
#
# Input: ZIP (the file to write), STAGE (a scratch directory, made anew),
# SOURCE_DIR, TOOL, LAUNCHER, LAUNCHER_ZLIB, MODULE. With SOURCE_DATE_EPOCH
# set, every member carries that time, so the same files give the same zip.
foreach(input ZIP STAGE SOURCE_DIR TOOL LAUNCHER LAUNCHER_ZLIB MODULE)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "windows-zip.cmake: ${input} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
function(_kz_put source directory)
  set(name ${ARGN})
  if(NOT name)
    get_filename_component(name ${source} NAME)
  endif()
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "windows-zip.cmake: ${source} is missing")
  endif()
  file(MAKE_DIRECTORY ${STAGE}/${directory})
  configure_file(${source} ${STAGE}/${directory}/${name} COPYONLY)
endfunction()

_kz_put(${TOOL} bin)
_kz_put(${LAUNCHER} share/kzsetup kzlauncher.exe)
_kz_put(${LAUNCHER_ZLIB} share/kzsetup kzlauncher-zlib.exe)
_kz_put(${MODULE} share/kzsetup KZInstaller.dll)
_kz_put(${SOURCE_DIR}/examples/include/kz_installer_module.h include/kzsetup)
_kz_put(${SOURCE_DIR}/README.md share/doc/kzsetup)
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
