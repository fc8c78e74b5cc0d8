# Modules for the attack cases on wine (tests/e2e/test_attacks.py): one that
# imports kzdep.dll through its import table, kzdep.dll itself, and one that
# runs a Unix command inside its call.
add_library(kzdep SHARED ${CMAKE_CURRENT_LIST_DIR}/kzdep.cpp)
target_link_libraries(kzdep PRIVATE kz_flags)
set_target_properties(kzdep PROPERTIES PREFIX "")

foreach(module import_module shell_module)
  add_library(${module} SHARED ${CMAKE_CURRENT_LIST_DIR}/${module}.cpp)
  target_link_libraries(${module} PRIVATE kz_flags)
  set_target_properties(${module} PROPERTIES PREFIX "")
endforeach()
target_link_libraries(import_module PRIVATE kzdep)
