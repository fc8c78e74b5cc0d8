# Package location, verification and writing: the unit tests use the writer
# library; the round trip through the real kzsetup is read back by an
# independent reader in Python.
target_link_libraries(kz_unit_tests PRIVATE kz_writer)
