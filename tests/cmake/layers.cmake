# The house drawn from its #include lines: no layer includes one above it
# (tests/layers/include_layers.py says which stands on which). The second
# test runs the check on small trees with and without such an arrow.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_layers ${CMAKE_SOURCE_DIR}/tests/layers)
add_test(NAME layers.includes_run_down_the_house
  COMMAND ${Python3_EXECUTABLE} ${_layers}/include_layers.py --root ${CMAKE_SOURCE_DIR} --draw)
add_test(NAME layers.check_names_each_arrow_that_runs_back_up
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_include_layers
  WORKING_DIRECTORY ${_layers})
set_tests_properties(layers.check_names_each_arrow_that_runs_back_up PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
