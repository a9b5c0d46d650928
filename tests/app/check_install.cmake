# Installs the build into a fresh prefix and checks the tool folder: the
# program, its libraries and its default settings side by side, found through
# a relative run path; the command link, the desktop entry, the icon and the
# udev rule. Run with -DBUILD_DIR=<build> -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(tool ${prefix}/lib/tidewell)
foreach(path ${tool}/Tidewell ${tool}/libmeterio.so ${tool}/libromfeed.so ${tool}/libplatform.so
        ${tool}/Tidewell.ini ${prefix}/share/applications/tidewell.desktop
        ${prefix}/share/icons/hicolor/scalable/apps/tidewell.svg
        ${prefix}/lib/udev/rules.d/70-tidewell-usbtmc.rules)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${prefix}/bin/Tidewell)
  message(FATAL_ERROR "bin/Tidewell is not a link to the tool folder")
endif()

file(READ ${prefix}/lib/udev/rules.d/70-tidewell-usbtmc.rules rule)
if(NOT rule MATCHES "SUBSYSTEM==\"usbmisc\", KERNEL==\"usbtmc\\*\", TAG\\+=\"uaccess\"")
  message(FATAL_ERROR "udev rule: ${rule}")
endif()
file(READ ${prefix}/share/applications/tidewell.desktop entry)
if(NOT entry MATCHES "\nExec=${prefix}/bin/Tidewell\n" OR NOT entry MATCHES "\nIcon=tidewell\n")
  message(FATAL_ERROR "desktop entry: ${entry}")
endif()
file(READ ${tool}/Tidewell.ini settings)
if(NOT settings MATCHES "^\\[Version\\]\nMaker=KESTRALE\n")
  message(FATAL_ERROR "default settings: ${settings}")
endif()

# The installed program starts from the link with nothing but its folder:
# a missing settings file is its first message.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen
                        TIDEWELL_UNATTENDED=1 METERIO_TRANSPORTS=sim METERIO_SIM_DIR=${WORK_DIR}/sim
                        ${prefix}/bin/Tidewell missing.ini
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET TIMEOUT 60)
if(NOT result EQUAL 2 OR NOT errors MATCHES "Tidewell: There is no initialization file.")
  message(FATAL_ERROR "installed program: status ${result}, ${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
