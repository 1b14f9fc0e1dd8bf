# What `cmake --install` (and `make install`) puts under the prefix:
#
#   include/tq37.h
#   lib/libtq37.so.1.0.0.1, libtq37.so.1, libtq37.so   (lib/<multiarch> under /usr)
#   lib/cmake/tq37/   tq37Config.cmake, its version file, the target tq37::tq37
#   lib/pkgconfig/tq37.pc
#   bin/tq37, bin/tq37-sim
#   share/doc/tq37/   README.md and docs/
#
# Three components, one for each Debian package: runtime (the shared
# library), development (header, .so link, CMake and pkg-config files) and
# tools (the programs, and everything installed without a component: the
# root CMakeLists.txt makes that the default).
# Both package files are relocatable: they find the prefix from where they lie.

include(CMakePackageConfigHelpers)
set(TQ37_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq37)

install(TARGETS tq37 EXPORT tq37Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tq37Targets NAMESPACE tq37:: DESTINATION ${TQ37_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tq37Config.cmake.in
  ${PROJECT_BINARY_DIR}/tq37Config.cmake INSTALL_DESTINATION ${TQ37_CMAKE_PACKAGE_DIR})
# 1.x accepts any request for 1.y with y <= x; 2.0 would change the SONAME too.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tq37ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tq37Config.cmake ${PROJECT_BINARY_DIR}/tq37ConfigVersion.cmake
        DESTINATION ${TQ37_CMAKE_PACKAGE_DIR} COMPONENT development)

# The .pc file names its prefix relative to its own folder (${pcfiledir}).
set(TQ37_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TQ37_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${TQ37_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TQ37_PC_TO_PREFIX "${TQ37_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tq37.pc.in ${PROJECT_BINARY_DIR}/tq37.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tq37.pc DESTINATION ${TQ37_PC_DIR} COMPONENT development)

# The programs. Installed outside the system's library folders they find
# libtq37.so beside them, in ../lib, whatever the prefix; under /usr they
# carry no search path (the system's is the one).
if(TQ37_TOOLS)
  if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH tq37_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(tq37-cli tq37-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${tq37_bin_to_lib}")
  endif()
  install(TARGETS tq37-cli tq37-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          COMPONENT tools)
endif()
