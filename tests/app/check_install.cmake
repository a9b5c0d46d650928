# Installs the build into a fresh prefix and checks the layout: the tool
# folder with the program and its default settings, the libraries with their
# sonames in the library folder (found through a relative run path); the
# command link, the desktop entry, the icons and the udev rule. Run with
# -DBUILD_DIR=<build> -DWORK_DIR=<scratch folder> -DLIBDIR=<library folder,
# relative to the prefix>.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(tool ${prefix}/lib/tidewell)
set(lib ${prefix}/${LIBDIR})
foreach(path ${tool}/Tidewell ${tool}/Tidewell.ini ${prefix}/bin/instrument-sim
        ${prefix}/share/applications/com.kestrale.tidewell.desktop
        ${prefix}/share/icons/hicolor/scalable/apps/tidewell.svg
        ${prefix}/share/icons/hicolor/48x48/apps/tidewell.png
        ${prefix}/share/metainfo/com.kestrale.tidewell.metainfo.xml
        ${prefix}/lib/udev/rules.d/70-tidewell-usbtmc.rules
        ${prefix}/include/tidewell/romfeed.h ${prefix}/include/tidewell/meterio.h
        ${prefix}/include/tidewell/platform/window.h
        ${lib}/pkgconfig/romfeed.pc ${lib}/pkgconfig/meterio.pc
        ${lib}/cmake/Tidewell/TidewellConfig.cmake ${lib}/cmake/Tidewell/TidewellConfigVersion.cmake)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
# Each library: the file named by its full version, the soname link, the
# link for the linker.
foreach(name romfeed meterio tidewell-platform)
  file(GLOB real ${lib}/lib${name}.so.1.*)
  list(LENGTH real count)
  if(NOT count EQUAL 1 OR IS_SYMLINK ${real})
    message(FATAL_ERROR "lib${name}: versioned file ${real}")
  endif()
  foreach(link lib${name}.so.1 lib${name}.so)
    file(READ_SYMLINK ${lib}/${link} target)
    if(NOT EXISTS ${lib}/${target})
      message(FATAL_ERROR "${link} -> ${target} leads nowhere")
    endif()
  endforeach()
endforeach()
file(READ ${lib}/pkgconfig/romfeed.pc pc)
if(NOT pc MATCHES "prefix=${prefix}\n" OR NOT pc MATCHES "Requires: meterio")
  message(FATAL_ERROR "romfeed.pc: ${pc}")
endif()
if(NOT IS_SYMLINK ${prefix}/bin/Tidewell)
  message(FATAL_ERROR "bin/Tidewell is not a link to the tool folder")
endif()

file(READ ${prefix}/lib/udev/rules.d/70-tidewell-usbtmc.rules rule)
if(NOT rule MATCHES "SUBSYSTEM==\"usbmisc\", KERNEL==\"usbtmc\\*\", TAG\\+=\"uaccess\"")
  message(FATAL_ERROR "udev rule: ${rule}")
endif()
file(READ ${prefix}/share/applications/com.kestrale.tidewell.desktop entry)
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
# The command-line tool, where it is built, runs from bin/ with the
# installed libraries.
if(EXISTS ${BUILD_DIR}/cli/tidewell-cli)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/tidewell-cli --version
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT result EQUAL 0 OR NOT output MATCHES "^tidewell-cli [0-9.]+\n")
    message(FATAL_ERROR "installed tidewell-cli --version: status ${result}, ${output}${errors}")
  endif()
  if(NOT EXISTS ${prefix}/share/man/man1/tidewell-cli.1.gz)
    message(FATAL_ERROR "not installed: the man page of tidewell-cli")
  endif()
endif()

# --version and --help answer without a display or a Qt platform.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                        --unset=QT_QPA_PLATFORM ${prefix}/bin/Tidewell --version
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output MATCHES "^Tidewell Update Wizard Version [0-9.]+\nKestrale Instruments ")
  message(FATAL_ERROR "Tidewell --version: status ${result}, ${output}${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                        --unset=QT_QPA_PLATFORM ${prefix}/bin/Tidewell --help
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output MATCHES "^Usage: Tidewell \\[SETTINGS.ini\\]\n")
  message(FATAL_ERROR "Tidewell --help: status ${result}, ${output}${errors}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
