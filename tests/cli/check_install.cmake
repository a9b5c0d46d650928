# Installs the build into a fresh prefix and runs the installed tidewell-cli
# from bin/ with nothing but its install: it finds its libraries, and without
# --settings it reads the wizard's Tidewell.ini of the tool folder.
# Run with -DBUILD_DIR=<build> -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(cli ${prefix}/bin/tidewell-cli)
if(NOT EXISTS ${cli})
  message(FATAL_ERROR "not installed: ${cli}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/sim)
file(CHMOD ${WORK_DIR}/sim DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(run ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=TIDEWELL_HISTORY METERIO_TRANSPORTS=sim METERIO_SIM_DIR=${WORK_DIR}/sim
        XDG_CONFIG_HOME=${WORK_DIR}/config XDG_STATE_HOME=${WORK_DIR}/state)
execute_process(COMMAND ${run} ${cli} list
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET TIMEOUT 60)
if(NOT result EQUAL 4 OR NOT errors MATCHES "No instrument found.")
  message(FATAL_ERROR "installed tidewell-cli list: status ${result}, ${errors}")
endif()

# The settings are read (status 4 for the missing instrument, not 2 for
# refused settings) only when the wizard's file is found. The firmware file
# is named, since the one the settings name is not installed (a file to send
# that is missing also ends with status 2).
if(EXISTS ${prefix}/lib/tidewell/Tidewell.ini)
  file(WRITE ${WORK_DIR}/firmware.bin "firmware")
  execute_process(COMMAND ${run} ${cli} update --all --yes --firm ${WORK_DIR}/firmware.bin
    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET TIMEOUT 60)
  if(NOT result EQUAL 4)
    message(FATAL_ERROR "installed tidewell-cli update without --settings: status ${result}, ${errors}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
