# What Windows reads of a branded setup file (version block, icon, manifest
# level), for the identity tests under wine (tests/e2e/test_identity.py).
kz_rig_program(identity_probe identity_probe.cpp)
target_link_options(identity_probe PRIVATE -municode)
target_link_libraries(identity_probe PRIVATE version shell32 user32 gdi32)
