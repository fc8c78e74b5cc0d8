# The demo installer module, driven as the launcher drives it by a Windows
# host program under wine (a fresh 32-bit prefix in the build directory) and
# a virtual X display for its window.
if(KZ_WITH_WIN32)
  find_program(KZ_XVFB_RUN xvfb-run)
  if(KZ_XVFB_RUN)
    add_test(NAME DemoModule.InstallsThePayloadUnderWine
      COMMAND ${KZ_XVFB_RUN} -a ${CMAKE_SOURCE_DIR}/tests/win32/run_demo_module.sh
              ${CMAKE_BINARY_DIR}/wine/demo-module-prefix
              ${KZ_WIN32_BIN_DIR}/tests/win32/demo_module_host.exe
              ${KZ_WIN32_BIN_DIR}/examples/demo_module/KZInstaller.dll)
    set_tests_properties(DemoModule.InstallsThePayloadUnderWine PROPERTIES
      TIMEOUT 300 LABELS wine)
  endif()
endif()
