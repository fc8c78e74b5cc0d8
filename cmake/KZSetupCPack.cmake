# The CPack External generator's script of the KZSetup package
# (kz_cpack_setup_file() in KZSetupConfig.cmake sets it up): `cpack -G
# External` installs the project into its staging directory, then runs this
# script, which packs that tree into <CPACK_PACKAGE_FILE_NAME>.exe and hands
# it to CPack, which puts it beside the project's other packages.
#
# The tree is handed to pack as it is (-C <tree> -- .), never copied: pack's
# rules hold for it as on the command line, and no name in it is taken for
# an option. pack's exit status is checked: a pack that fails fails cpack.
foreach(_kzsetup_input CPACK_TEMPORARY_DIRECTORY CPACK_TOPLEVEL_DIRECTORY CPACK_PACKAGE_FILE_NAME
                       CPACK_KZSETUP_PACK_DIRECTORY)
  if(NOT DEFINED ${_kzsetup_input})
    message(FATAL_ERROR "KZSetupCPack.cmake: ${_kzsetup_input} is not set; the script is run by "
                        "cpack -G External in a project that calls kz_cpack_setup_file()")
  endif()
endforeach()
if(NOT CPACK_EXTERNAL_ENABLE_STAGING)
  message(FATAL_ERROR "KZSetupCPack.cmake: CPACK_EXTERNAL_ENABLE_STAGING is off, so CPack has "
                      "installed no tree to pack")
endif()

set(_kzsetup_arguments "${CPACK_KZSETUP_PACK_DIRECTORY}/pack.cmake")
if(NOT EXISTS "${_kzsetup_arguments}")
  set(_kzsetup_arguments "${CPACK_KZSETUP_PACK_DIRECTORY}/pack-${CPACK_BUILD_CONFIG}.cmake")
endif()
if(NOT EXISTS "${_kzsetup_arguments}")
  message(FATAL_ERROR "KZSetupCPack.cmake: ${_kzsetup_arguments} is missing: the project was "
                      "not generated for the configuration \"${CPACK_BUILD_CONFIG}\" (cpack -C)")
endif()
include("${_kzsetup_arguments}")

# The install tree: the staging directory, below the packaging prefix when
# the project gives one.
set(_kzsetup_tree "${CPACK_TEMPORARY_DIRECTORY}")
if(CPACK_PACKAGING_INSTALL_PREFIX AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/")
  string(APPEND _kzsetup_tree "/${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
if(NOT IS_DIRECTORY "${_kzsetup_tree}")
  message(FATAL_ERROR "KZSetupCPack.cmake: CPack installed nothing into ${_kzsetup_tree}")
endif()

set(_kzsetup_output "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.exe")
execute_process(COMMAND ${_kzsetup_pack} -o "${_kzsetup_output}" -C "${_kzsetup_tree}" -- .
                RESULT_VARIABLE _kzsetup_result)
if(NOT _kzsetup_result EQUAL 0)
  message(FATAL_ERROR "KZSetupCPack.cmake: kzsetup pack of ${_kzsetup_tree} failed (${_kzsetup_result})")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${_kzsetup_output}")
