# Reliability and security sweep on wine: the damaged-file sweep, faults of
# the temporary directory, attack cases (their scripts are e2e groups, added
# by e2e.cmake). The fault group mounts file systems and reports itself
# skipped with 77 when it cannot.
if(KZ_WITH_WIN32 AND TEST e2e.faults)
  set_tests_properties(e2e.faults PROPERTIES SKIP_RETURN_CODE 77)
endif()
