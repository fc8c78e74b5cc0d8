# pack's identity options on the launcher the cross build produces, read
# back by python3-pefile and icoutils' wrestool (tests/tool/test_identity.py),
# with every bad input refused and nothing written. pefile is Debian's, so
# the script runs under the system's Python, which has it.
if(KZ_WITH_WIN32)
  find_program(KZ_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  find_program(KZ_WRESTOOL wrestool REQUIRED)
  add_test(NAME tool.identity.launcher
    COMMAND ${KZ_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tool/test_identity.py
            --kzsetup $<TARGET_FILE:kzsetup>
            --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe
            --wrestool ${KZ_WRESTOOL}
            --work ${CMAKE_CURRENT_BINARY_DIR}/tool/identity_launcher)
  set_tests_properties(tool.identity.launcher PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=exitcode=86;UBSAN_OPTIONS=exitcode=86:halt_on_error=1")
endif()

# kz_add_setup_file()'s identity keywords, in a project built against this
# build installed into a scratch prefix (tests/install/identity_function_test.py).
if(KZ_WITH_WIN32)
  add_test(NAME install.identity_keywords
    COMMAND ${KZ_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/install/identity_function_test.py
            --build-dir ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
            --work-dir ${CMAKE_BINARY_DIR}/install-identity-keywords)
  set_tests_properties(install.identity_keywords PROPERTIES LABELS install TIMEOUT 300)
endif()
