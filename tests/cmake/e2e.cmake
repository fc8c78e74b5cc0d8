# End-to-end tests on wine: the real launcher and the rig's helper programs
# from the cross build. One wine prefix, wineserver and Xvfb serve the whole
# ctest run (set up and stopped as a fixture); the test groups share it and
# run side by side, each case with its own TEMP. Every tests/e2e/test_*.py
# is one group.
if(KZ_WITH_WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_e2e ${CMAKE_SOURCE_DIR}/tests/e2e)
  set(_e2e_run ${CMAKE_BINARY_DIR}/e2e-run)
  set(_e2e_tool)
  if(TARGET kzsetup)
    set(_e2e_tool --tool $<TARGET_FILE:kzsetup>)
  endif()

  add_test(NAME e2e.rig_setup
    COMMAND ${Python3_EXECUTABLE} ${_e2e}/fixture.py setup --run-dir ${_e2e_run} --bin-dir ${KZ_WIN32_BIN_DIR})
  add_test(NAME e2e.rig_cleanup
    COMMAND ${Python3_EXECUTABLE} ${_e2e}/fixture.py cleanup --run-dir ${_e2e_run})
  set_tests_properties(e2e.rig_setup PROPERTIES FIXTURES_SETUP wine_rig TIMEOUT 900
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  set_tests_properties(e2e.rig_cleanup PROPERTIES FIXTURES_CLEANUP wine_rig TIMEOUT 60
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

  file(GLOB _e2e_groups CONFIGURE_DEPENDS ${_e2e}/test_*.py)
  foreach(_group_file ${_e2e_groups})
    get_filename_component(_group ${_group_file} NAME_WE)
    string(REGEX REPLACE "^test_" "" _group ${_group})
    add_test(NAME e2e.${_group}
      COMMAND ${Python3_EXECUTABLE} ${_group_file} --bin-dir ${KZ_WIN32_BIN_DIR} --run-dir ${_e2e_run}
              ${_e2e_tool})
    set_tests_properties(e2e.${_group} PROPERTIES FIXTURES_REQUIRED wine_rig TIMEOUT 1800 LABELS e2e
      ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endforeach()
  # The hand-off once more with the launcher that decodes with zlib alone,
  # when the default one has the fast decoder.
  if(KZ_FAST_INFLATE)
    add_test(NAME e2e.handoff.zlib_only
      COMMAND ${Python3_EXECUTABLE} ${_e2e}/test_handoff.py --bin-dir ${KZ_WIN32_BIN_DIR}
              --launcher ${KZ_WIN32_ZLIB_LAUNCHER} --run-dir ${_e2e_run} ${_e2e_tool})
    set_tests_properties(e2e.handoff.zlib_only PROPERTIES FIXTURES_REQUIRED wine_rig TIMEOUT 1800
      LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endif()
  # The race group's racers spin on the shared wineserver and would slow
  # every other group's runs: it runs alone.
  set_tests_properties(e2e.directory_race PROPERTIES RUN_SERIAL TRUE)
endif()
