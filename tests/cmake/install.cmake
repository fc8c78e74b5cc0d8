# The installed package from a consumer's side (tests/install/consumer_test.py):
# install this build into a scratch prefix, build examples/consumer against
# that prefix alone, run its setup file on the wine rig, and check when the
# pack step runs again.
if(KZ_WITH_WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e.install_consumer
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/consumer_test.py
            --build-dir ${CMAKE_BINARY_DIR} --source-dir ${CMAKE_SOURCE_DIR} --cmake ${CMAKE_COMMAND}
            --bin-dir ${KZ_WIN32_BIN_DIR} --run-dir ${CMAKE_BINARY_DIR}/e2e-run
            --work-dir ${CMAKE_BINARY_DIR}/install-consumer --version ${KZSETUP_VERSION})
  set_tests_properties(e2e.install_consumer PROPERTIES FIXTURES_REQUIRED wine_rig TIMEOUT 900 LABELS e2e
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The .deb and .tar.gz that cpack writes from this build (tests/install/packages_test.py),
# read with dpkg-deb and tar, never installed.
if(KZ_WITH_WIN32)
  add_test(NAME install.packages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/packages_test.py
            --build-dir ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND}
            --work-dir ${CMAKE_BINARY_DIR}/install-packages --version ${KZSETUP_VERSION})
  set_tests_properties(install.packages PROPERTIES LABELS install TIMEOUT 600
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The .deb judged by lintian (tests/install/lintian_test.py): no error and no
# warning but those packaging/lintian-overrides waives, each with its reason.
if(KZ_WITH_WIN32)
  find_program(KZ_LINTIAN lintian REQUIRED)
  add_test(NAME install.lintian
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/lintian_test.py
            --build-dir ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND} --lintian ${KZ_LINTIAN}
            --overrides ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
            --work-dir ${CMAKE_BINARY_DIR}/install-lintian)
  set_tests_properties(install.lintian PROPERTIES LABELS install TIMEOUT 600
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The notices in THIRD-PARTY-NOTICES.txt and packaging/copyright against the
# notices of the code the build compiles (tests/install/notices_test.py).
if(KZ_WITH_WIN32)
  find_path(KZ_CLI11_HEADER_DIR CLI/CLI.hpp REQUIRED)
  # The header of the zlib that the Windows programs link (libz-mingw-w64-dev).
  find_file(KZ_MINGW_ZLIB_HEADER zlib.h PATHS /usr/i686-w64-mingw32/include NO_DEFAULT_PATH REQUIRED)
  add_test(NAME install.notices
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/notices_test.py
            --source-dir ${CMAKE_SOURCE_DIR} --libdeflate-dir ${KZ_LIBDEFLATE_DIR}
            --cli11-header ${KZ_CLI11_HEADER_DIR}/CLI/CLI.hpp
            --zlib-header ${KZ_MINGW_ZLIB_HEADER})
  set_tests_properties(install.notices PROPERTIES LABELS install ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# The .deb installed by apt into a copy of a fresh Debian system
# (scripts/fresh-root makes it; scripts/deps runs that), with the network cut,
# and used there (tests/install/fresh_machine_test.py). Runs as root.
set(KZ_FRESH_ROOT ${CMAKE_SOURCE_DIR}/third_party/fresh-root CACHE PATH
    "The fresh Debian system that scripts/fresh-root makes")
if(KZ_WITH_WIN32)
  add_test(NAME install.fresh_machine
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/fresh_machine_test.py
            --build-dir ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND} --fresh-root ${KZ_FRESH_ROOT}
            --work-dir ${CMAKE_BINARY_DIR}/install-fresh-machine --version ${KZSETUP_VERSION})
  set_tests_properties(install.fresh_machine PROPERTIES LABELS install TIMEOUT 600
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

# kz_add_setup_file() on payload trees with hostile names, links and a FIFO,
# from a project built against this build installed into a scratch prefix,
# once with Ninja and once with Makefiles (tests/install/cmake_hostile_tree_test.py).
# No wine: the setup files are read back, not run.
if(KZ_WITH_WIN32)
  foreach(_kz_generator IN ITEMS Ninja "Unix Makefiles")
    string(TOLOWER "${_kz_generator}" _kz_generator_name)
    string(REPLACE " " "_" _kz_generator_name "${_kz_generator_name}")
    add_test(NAME install.cmake_hostile_tree.${_kz_generator_name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/cmake_hostile_tree_test.py
              --build-dir ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND} --generator ${_kz_generator}
              --work-dir ${CMAKE_BINARY_DIR}/install-hostile-tree-${_kz_generator_name})
    set_tests_properties(install.cmake_hostile_tree.${_kz_generator_name} PROPERTIES
      LABELS install TIMEOUT 600 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endforeach()
endif()

# The CMake package's COMPONENTS, exported targets, module-target check,
# kz_add_setup_file's LEVEL and JOBS and the CPack External route, from small
# projects built against this build installed into a scratch prefix
# (tests/install/cmake_package_test.py). No wine.
if(KZ_WITH_WIN32)
  add_test(NAME install.cmake_package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/cmake_package_test.py
            --build-dir ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND}
            --work-dir ${CMAKE_BINARY_DIR}/install-cmake-package)
  set_tests_properties(install.cmake_package PROPERTIES LABELS install TIMEOUT 600
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
