# The host tool, run on good and bad input: one group of cases per command
# (tests/tool/test_kzsetup.py), each a test of its own. The signed group
# signs a packed setup file with osslsigncode and a certificate made by
# openssl for the test. The agreement group holds test and extract to what
# the launcher does with packages that pack never makes. The reasons group
# holds every failed open to the system's reason; run as root, it runs the
# tool as nobody (setpriv) where a file must be unreadable. The json group
# reads every command's --json document with Python's json module and holds
# it to the setup file as setup_format.py reads it and to the tree on disk.
# The many_files group packs 5,000 files under ulimit -n 256.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_kz_tool_test ${CMAKE_SOURCE_DIR}/tests/tool/test_kzsetup.py)
foreach(_group pack list test extract resources info usage signed signing signing_guards inputs many_files agreement reasons json paths)
  add_test(NAME tool.${_group}
    COMMAND ${Python3_EXECUTABLE} ${_kz_tool_test} --group ${_group}
            --kzsetup $<TARGET_FILE:kzsetup>
            --work ${CMAKE_CURRENT_BINARY_DIR}/tool/${_group})
endforeach()
# A sanitizer's report must not pass for the tool's own exit code 1.
set(_kz_tool_env "ASAN_OPTIONS=exitcode=86;UBSAN_OPTIONS=exitcode=86:halt_on_error=1")
foreach(_group pack list test extract resources info usage signed signing signing_guards inputs many_files agreement reasons json paths)
  set_tests_properties(tool.${_group} PROPERTIES ENVIRONMENT "${_kz_tool_env}")
endforeach()
# The launcher the cross build produces, signed and packed.
if(KZ_WITH_WIN32)
  foreach(_group pack signed signing signing_guards)
    add_test(NAME tool.${_group}.launcher
      COMMAND ${Python3_EXECUTABLE} ${_kz_tool_test} --group ${_group}
              --kzsetup $<TARGET_FILE:kzsetup>
              --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe
              --work ${CMAKE_CURRENT_BINARY_DIR}/tool/${_group}_launcher)
  endforeach()
endif()
# The documents as they are written, test's text and JSON verdicts side by
# side, paths that are not UTF-8, and the tool with little address space
# (tests/tool/test_kzsetup_streams.py; the memory group skips itself in a
# sanitizer's build).
foreach(_group verdicts paths memory)
  add_test(NAME tool.streams.${_group}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/test_kzsetup_streams.py
            --group ${_group} --kzsetup $<TARGET_FILE:kzsetup>
            --work ${CMAKE_CURRENT_BINARY_DIR}/tool/streams_${_group})
  set_tests_properties(tool.streams.${_group} PROPERTIES ENVIRONMENT "${_kz_tool_env}")
endforeach()
# Signatures verified by test --require-signed and info, each row beside
# osslsigncode verify (tests/tool/test_authenticode.py).
set(_kz_authenticode_test ${CMAKE_SOURCE_DIR}/tests/tool/test_authenticode.py)
add_test(NAME tool.authenticode
  COMMAND ${Python3_EXECUTABLE} ${_kz_authenticode_test} --kzsetup $<TARGET_FILE:kzsetup>
          --work ${CMAKE_CURRENT_BINARY_DIR}/tool/authenticode)
set_tests_properties(tool.authenticode PROPERTIES ENVIRONMENT "${_kz_tool_env}")
if(KZ_WITH_WIN32)
  add_test(NAME tool.authenticode.launcher
    COMMAND ${Python3_EXECUTABLE} ${_kz_authenticode_test} --kzsetup $<TARGET_FILE:kzsetup>
            --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe
            --work ${CMAKE_CURRENT_BINARY_DIR}/tool/authenticode_launcher)
  set_tests_properties(tool.authenticode.launcher PROPERTIES ENVIRONMENT "${_kz_tool_env}")
endif()
# pack judges the installer module as test does (tests/tool/test_module_judgement.py).
add_test(NAME tool.module_judgement
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/test_module_judgement.py
          --kzsetup $<TARGET_FILE:kzsetup> --work ${CMAKE_CURRENT_BINARY_DIR}/tool/module_judgement)
set_tests_properties(tool.module_judgement PROPERTIES ENVIRONMENT "${_kz_tool_env}")
# SIGINT, SIGTERM and SIGHUP on pack and extract, ignored at start and
# caught (tests/tool/test_interrupts.py; fanotify permission events hold the
# tool, so it runs as root).
add_test(NAME tool.interrupts
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/test_interrupts.py
          --kzsetup $<TARGET_FILE:kzsetup> --work ${CMAKE_CURRENT_BINARY_DIR}/tool/interrupts)
set_tests_properties(tool.interrupts PROPERTIES ENVIRONMENT "${_kz_tool_env}")
