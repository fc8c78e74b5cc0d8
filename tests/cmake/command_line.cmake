# The tool's command line as its users meet it (tests/tool/test_command_line.py):
# usage errors, help, -q, and the manual page and the bash and zsh
# completions held to every command's --help.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(_group errors help quiet manual completions)
  add_test(NAME tool.command_line.${_group}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/test_command_line.py --group ${_group}
            --kzsetup $<TARGET_FILE:kzsetup>
            --work ${CMAKE_CURRENT_BINARY_DIR}/tool/command_line_${_group})
  set_tests_properties(tool.command_line.${_group} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=exitcode=86;UBSAN_OPTIONS=exitcode=86:halt_on_error=1")
endforeach()
