# The module SDK's DPI, progress window and launch functions under wine, in
# a fresh 32-bit prefix inside a virtual X display for the windows.
if(KZ_WITH_WIN32)
  find_program(KZ_XVFB_RUN xvfb-run)
  if(KZ_XVFB_RUN)
    add_test(NAME SdkUi.DpiProgressAndLaunchUnderWine
      COMMAND ${KZ_XVFB_RUN} -a ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
              ${CMAKE_BINARY_DIR}/wine/sdk-ui-prefix
              ${KZ_WIN32_BIN_DIR}/tests/win32/sdk_ui_checks.exe)
    set_tests_properties(SdkUi.DpiProgressAndLaunchUnderWine PROPERTIES
      TIMEOUT 300 LABELS wine)
  endif()
endif()
