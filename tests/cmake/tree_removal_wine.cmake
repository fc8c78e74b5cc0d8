# The tree removal on the win32 backend: a Windows program that builds trees
# in its temporary directory, removes them and checks what is left, run
# under wine with a prefix of its own.
if(KZ_WITH_WIN32)
  find_program(KZ_WINE wine)
  if(KZ_WINE)
    set(_kz_tree_prefix ${CMAKE_BINARY_DIR}/wine-tree-removal)
    add_test(NAME tree_removal.win32_backend_under_wine
      COMMAND ${KZ_WINE} ${KZ_WIN32_BIN_DIR}/tests/win32/tree_removal_probe.exe)
    set_tests_properties(tree_removal.win32_backend_under_wine PROPERTIES
      ENVIRONMENT "WINEPREFIX=${_kz_tree_prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
      TIMEOUT 300)
  endif()
endif()
