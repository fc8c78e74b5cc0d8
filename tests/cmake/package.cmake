# Package location, verification and writing. The unit tests use the writer
# library; the round trips pack a small tree with the real kzsetup and read
# the setup file back with an independent reader in Python.
target_link_libraries(kz_unit_tests PRIVATE kz_package_writer)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_kz_pack_read_back ${CMAKE_CURRENT_SOURCE_DIR}/python/pack_read_back.py)

add_test(NAME package.pack_read_back.crafted_launcher
  COMMAND ${Python3_EXECUTABLE} ${_kz_pack_read_back} --cli
          --kzsetup $<TARGET_FILE:kzsetup>
          --work ${CMAKE_CURRENT_BINARY_DIR}/pack_read_back/crafted)

# The launcher that the cross build produces, whatever its linker left
# behind its image end.
if(KZ_WITH_WIN32)
  add_test(NAME package.pack_read_back.launcher
    COMMAND ${Python3_EXECUTABLE} ${_kz_pack_read_back}
            --kzsetup $<TARGET_FILE:kzsetup>
            --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe
            --work ${CMAKE_CURRENT_BINARY_DIR}/pack_read_back/launcher)
endif()
