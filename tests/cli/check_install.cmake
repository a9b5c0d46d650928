# Installs the build into a fresh prefix and checks that tidewell-cli sits in
# the tool folder beside its libraries, is linked from bin/, and runs from
# there with nothing but its folder. Run with -DBUILD_DIR=<build>
# -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(tool ${prefix}/lib/tidewell)
foreach(path ${tool}/tidewell-cli ${tool}/libmeterio.so ${tool}/libromfeed.so ${tool}/libplatform.so)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${prefix}/bin/tidewell-cli)
  message(FATAL_ERROR "bin/tidewell-cli is not a link to the tool folder")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/sim)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH METERIO_TRANSPORTS=sim
                        METERIO_SIM_DIR=${WORK_DIR}/sim ${prefix}/bin/tidewell-cli list
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET TIMEOUT 60)
if(NOT result EQUAL 4 OR NOT errors MATCHES "No instrument found.")
  message(FATAL_ERROR "installed tidewell-cli list: status ${result}, ${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
