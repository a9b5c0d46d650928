# The Debian packages, made by CPack (scripts/package runs it):
#   tidewell_<version>_<arch>.deb        programs, shared libraries, desktop
#                                        files, man pages, udev rule
#   libromfeed-dev_<version>_<arch>.deb  headers, .so links, pkg-config files,
#                                        the CMake package
# Build for the prefix /usr (CMAKE_INSTALL_PREFIX) so that the libraries land
# in the multiarch folder and nothing carries a run path.
set(TIDEWELL_MAINTAINER "Tidewell developers <tidewell@kestrale.example>" CACHE STRING
  "Maintainer field of the Debian packages")

# Per package: the copyright file and the changelog, compressed as Debian wants
# (gzip -9n: no name, no time stamp, so the package is reproducible).
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(tidewell_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

foreach(pair "tidewell;runtime" "libromfeed-dev;dev")
  list(GET pair 0 package)
  list(GET pair 1 component)
  install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
  install(FILES debian/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewell)
set(CPACK_PACKAGE_VENDOR "Kestrale Instruments")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TIDEWELL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDEWELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tidewell)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
# Depends from the libraries the programs load (dpkg-shlibdeps); the three
# libraries of the package itself are found through the shlibs file it makes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# (CPack reads these two for every package; only tidewell has libraries.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "firmware update wizard for USB measuring instruments
Tidewell updates the boot program and the firmware of a measuring instrument
connected by USB (usbtmc). The wizard lists the instruments found, checks
that the chosen one is in update mode and that the files were made for its
model, writes them into the instrument's flash memory and verifies them by
reading them back.
.
The package also holds the download library libromfeed, the instrument link
libmeterio, the simulated instrument instrument-sim, and a udev rule that
lets the user at the seat open usbtmc devices.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libromfeed-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tidewell (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "firmware download library for USB measuring instruments - development files
libromfeed writes a file into a measuring instrument's flash memory or file
storage over an open libmeterio connection, verifies it by reading it back,
and reports each stage to a window of the caller.
.
This package holds the C headers (romfeed.h, meterio.h, platform/window.h),
the pkg-config files romfeed.pc and meterio.pc, and the CMake package
(find_package(Tidewell COMPONENTS romfeed meterio)).")

include(CPack)
