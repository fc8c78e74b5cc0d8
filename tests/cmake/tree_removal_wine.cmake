# The tree removal on the win32 backend: a Windows program that builds trees
# in its temporary directory, removes them and checks what is left, run
# under wine with a prefix of its own. (The Windows half is built into
# build/win32, see cmake/win32-build.cmake, which is included after the tests.)
if(KZ_WITH_WIN32)
  find_program(KZ_WINE wine)
  if(KZ_WINE)
    set(_kz_tree_prefix ${CMAKE_BINARY_DIR}/wine-tree-removal)
    add_test(NAME TreeRemovalOnWine
      COMMAND ${KZ_WINE} ${CMAKE_BINARY_DIR}/win32/tests/win32/tree_removal_probe.exe)
    set_tests_properties(TreeRemovalOnWine PROPERTIES
      ENVIRONMENT "WINEPREFIX=${_kz_tree_prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
      TIMEOUT 300)
  endif()
endif()
