# `make package`: the Debian packages, through CPack, from the components of
# install.cmake, and the Windows kit from the two cross-build folders.
#
#   libtq37-1     runtime      the shared library
#   libtq37-dev   development  header, .so link, CMake package, pkg-config file
#   tq37-tools    tools        tq37, tq37-sim and the documentation
#
# Configure the packaging build with -DCMAKE_INSTALL_PREFIX=/usr (the Makefile
# does), so that the library lands in the multiarch folder and the programs
# carry no search path.

set(TQ37_PACKAGE_MAINTAINER "tq37 maintainers <maintainers@tq37.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# Each package has its copyright file and changelog in its own doc folder.
# These are installed only when CPack asks for the component, not by a plain
# install.
set(tq37_debian_packages runtime:libtq37-1 development:libtq37-dev tools:tq37-tools)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -f -k ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  COMMENT "Debian changelog.gz"
  VERBATIM)
add_custom_target(tq37_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(entry IN LISTS tq37_debian_packages)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq37)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tq37")
set(CPACK_PACKAGE_CONTACT ${TQ37_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tq37)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the C and C++ runtimes from dpkg-shlibdeps; on libtq37-1
# (= version) from the component dependencies above. dpkg-shlibdeps finds
# libtq37.so.1 in this build folder. The synopsis of each package is the first
# line of its description.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Device-communication library for one serial line\n\
Each call opens a serial port, sends one request frame to one device (16-bit\n\
address), reads and checks one reply, closes the port and returns a small\n\
result code. This package holds the shared library libtq37.so.1.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Device-communication library for one serial line - development files\n\
The header tq37.h, the link libtq37.so, the CMake package (find_package(tq37),\n\
target tq37::tq37) and the pkg-config file tq37.pc.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Command line and virtual device for the tq37 library\n\
tq37 runs one device command per call (and scan and DES); tq37-sim serves\n\
virtual devices on a pseudo-terminal, for hosts and tests without hardware.")

include(CPack)

# ---- The Windows kit -----------------------------------------------------------
# tq37-<version>-windows.zip from TQ37_WIN32_DIR and TQ37_WIN64_DIR (make windows).
add_custom_target(windows-kit
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWIN32_DIR=${TQ37_WIN32_DIR} -DWIN64_DIR=${TQ37_WIN64_DIR}
          -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/packages
          -P ${CMAKE_CURRENT_LIST_DIR}/windows-kit.cmake
  COMMENT "Windows kit tq37-${PROJECT_VERSION}-windows.zip"
  VERBATIM)
