# Checks of the built objects: the core reaches the OS only through the
# platform layer (nm over the core archives, both builds), and the launcher
# .exe from the cross build has the headers, shape, resources and imports it
# must have (tests/pe/).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_pe ${CMAKE_SOURCE_DIR}/tests/pe)

set(_sanitized)
if(KZ_SANITIZE)
  set(_sanitized --sanitized)
endif()
add_test(NAME core_symbols.native_core_calls_only_the_platform_layer
  COMMAND ${Python3_EXECUTABLE} ${_pe}/core_symbols.py --nm ${CMAKE_NM} --target native
          ${_sanitized} $<TARGET_FILE:kz_core> $<TARGET_FILE:kz_launcher_core>)
add_test(NAME core_symbols.check_catches_os_calls_native
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_core_symbols
  WORKING_DIRECTORY ${_pe})
set_tests_properties(core_symbols.check_catches_os_calls_native PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;KZ_CXX=${CMAKE_CXX_COMPILER};KZ_AR=${CMAKE_AR};KZ_NM=${CMAKE_NM};KZ_TARGET=native")

if(KZ_WITH_WIN32)
  find_program(KZ_MINGW_NM i686-w64-mingw32-nm REQUIRED)
  find_program(KZ_MINGW_AR i686-w64-mingw32-ar REQUIRED)
  find_program(KZ_MINGW_CXX i686-w64-mingw32-g++ REQUIRED)
  find_program(KZ_MINGW_OBJDUMP i686-w64-mingw32-objdump REQUIRED)
  find_program(KZ_WRESTOOL wrestool REQUIRED)

  add_test(NAME core_symbols.win32_core_calls_only_the_platform_layer
    COMMAND ${Python3_EXECUTABLE} ${_pe}/core_symbols.py --nm ${KZ_MINGW_NM} --target win32
            ${KZ_WIN32_BIN_DIR}/libkz_core.a ${KZ_WIN32_BIN_DIR}/libkz_launcher_core.a)
  add_test(NAME core_symbols.check_catches_os_calls_win32
    COMMAND ${Python3_EXECUTABLE} -m unittest -v test_core_symbols
    WORKING_DIRECTORY ${_pe})
  set_tests_properties(core_symbols.check_catches_os_calls_win32 PROPERTIES
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;KZ_CXX=${KZ_MINGW_CXX};KZ_AR=${KZ_MINGW_AR};KZ_NM=${KZ_MINGW_NM};KZ_TARGET=win32")

  # The image checks run on each launcher the build makes: the default one
  # (pe.NAME) and, when that one has the fast decoder, the one with zlib as
  # its only decoder (pe.zlib_only.NAME).
  set(_kz_pe_launchers "pe.|${KZ_WIN32_BIN_DIR}")
  if(KZ_FAST_INFLATE)
    list(APPEND _kz_pe_launchers "pe.zlib_only.|${KZ_WIN32_ZLIB_BIN_DIR}")
  endif()
  foreach(_launcher ${_kz_pe_launchers})
    string(REPLACE "|" ";" _launcher ${_launcher})
    list(GET _launcher 0 _prefix)
    list(GET _launcher 1 _bin)
    set(_exe_env
      PYTHONDONTWRITEBYTECODE=1
      KZ_LAUNCHER_EXE=${_bin}/kzlauncher.exe
      KZ_BUILD_EPOCH_RECORD=${_bin}/resources/source-date-epoch.txt
      KZ_OBJDUMP=${KZ_MINGW_OBJDUMP}
      KZ_WRESTOOL=${KZ_WRESTOOL}
      KZ_LAUNCHER_MAP=${_bin}/kzlauncher.map
      KZ_FINISH_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/launcher-finish.py
      KZ_PARTS_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/launcher-parts.py
      KZ_VERSION_SCRIPT=${CMAKE_SOURCE_DIR}/resources/make-version-rc.py)
    foreach(_case
        test_launcher_image.Headers
        test_launcher_image.Shape
        test_launcher_image.Resources
        test_launcher_image.Icon
        test_launcher_image.Version
        test_launcher_image.Imports
        test_launcher_image.CrossCheck
        test_build_steps.Finish
        test_build_steps.Parts
        test_build_steps.BuildTime)
      string(REGEX REPLACE "^test_" "" _name ${_case})
      string(TOLOWER ${_name} _name)
      add_test(NAME ${_prefix}${_name}
        COMMAND ${Python3_EXECUTABLE} -m unittest -v ${_case}
        WORKING_DIRECTORY ${_pe})
      set_tests_properties(${_prefix}${_name} PROPERTIES ENVIRONMENT "${_exe_env}")
    endforeach()
  endforeach()
endif()
