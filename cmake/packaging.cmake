# `make package`: the Debian packages, through CPack, from the components of
# install.cmake, and the Windows kit from the two cross-build folders.
#
#   libtq37-1     runtime      the shared library
#   libtq37-dev   development  header, .so link, CMake package, pkg-config file
#   tq37-tools    tools        tq37, tq37-sim and the documentation
#   python3-tq37  python       the Python package under /usr/lib/python3/dist-packages
#
# and the bindings' packages (target bindings-packages, which the kit needs):
# the Python wheels for Linux x86-64, 32- and 64-bit Windows, each with the
# library inside, and Tq37.dll (C#, built with mcs) with its .nupkg.
#
# Configure the packaging build with -DCMAKE_INSTALL_PREFIX=/usr (the Makefile
# does), so that the library lands in the multiarch folder and the programs
# carry no search path.

set(TQ37_PACKAGE_MAINTAINER "tq37 maintainers <maintainers@tq37.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# What is packaged is hardened as Debian builds its own: the checked variants
# of the C library's string and buffer functions where the size is known
# (_FORTIFY_SOURCE, which needs optimisation), and every symbol bound at load
# with the relocations read-only afterwards (-z now, -z relro). The
# sanitizer builds keep their own checks instead.
if(NOT TQ37_SANITIZE AND NOT TQ37_TSAN)
  foreach(target tq37 tq37-cli tq37-sim)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE
        "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
      target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
    endif()
  endforeach()
endif()

# Each package has its copyright file and changelog in its own doc folder.
# These are installed only when CPack asks for the component, not by a plain
# install.
set(tq37_debian_packages runtime:libtq37-1 development:libtq37-dev tools:tq37-tools
                         python:python3-tq37)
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
set(CPACK_COMPONENTS_ALL runtime development tools python)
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
# The loader's cache is brought up to date by dpkg's ldconfig trigger, once
# for all the packages of a run. CPack also writes a postinst and a postrm
# that call ldconfig for a package with a library in /usr/lib; they are taken
# out of libtq37-1 once it is built (debian/without-ldconfig-scripts.cmake).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/without-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Device-communication library for one serial line\n\
Each call opens a serial port, sends one request frame to one device (16-bit\n\
address), reads and checks one reply, closes the port and returns a small\n\
result code. This package holds the shared library libtq37.so.1.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Device-communication library for one serial line - development files\n\
The header tq37.h, the link libtq37.so, the CMake package (find_package(tq37),\n\
target tq37::tq37) and the pkg-config file tq37.pc.")
# tq37-tools makes the system user of tq37-collect.service (adduser), and
# its sample configuration is a conffile.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                             ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Command line and virtual device for the tq37 library\n\
tq37 runs one device command per call (and scan and DES); tq37-sim serves\n\
virtual devices on a pseudo-terminal, for hosts and tests without hardware;\n\
tq37 collect harvests a fleet's records into a database, and runs as the\n\
service tq37-collect (not enabled by default).")

# python3-tq37, as Debian's Python policy has it: the module in the folder
# every Debian python3 searches, byte-compiled at install and cleaned at
# removal (py3compile, py3clean, as dh_python3 writes them), no copy of the
# library: it depends on libtq37-1 and loads libtq37.so.1 from there. It is
# the same for every architecture, and depends on libtq37-1 of this version
# or later rather than on exactly this build, as an "all" package must.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9), libtq37-1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/python/postinst
                                              ${CMAKE_CURRENT_LIST_DIR}/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Device-communication library for one serial line - Python 3 binding\n\
The package tq37 (ctypes, no compiled part): tq37.Device(path, address) with\n\
one property or method per device command, time-outs per device, and\n\
exceptions that name the device, the failed step and the system's reason.")

include(CPack)

set(tq37_python_site lib/python3/dist-packages)
set(tq37_python_files __init__.py _device.py _errors.py _library.py _values.py py.typed)
list(TRANSFORM tq37_python_files PREPEND ${PROJECT_SOURCE_DIR}/bindings/python/tq37/)
install(FILES ${tq37_python_files} DESTINATION ${tq37_python_site}/tq37
        COMPONENT python EXCLUDE_FROM_ALL)
set(tq37_python_info ${PROJECT_BINARY_DIR}/python/tq37-${PROJECT_VERSION}.dist-info)
execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bindings/package.py dist-info
                        --version ${PROJECT_VERSION} --out ${PROJECT_BINARY_DIR}/python
                OUTPUT_QUIET RESULT_VARIABLE tq37_failed)
if(tq37_failed)
  message(FATAL_ERROR "tq37: bindings/package.py dist-info failed (is /usr/bin/python3 there?)")
endif()
install(DIRECTORY ${tq37_python_info} DESTINATION ${tq37_python_site}
        COMPONENT python EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-tq37
        COMPONENT python EXCLUDE_FROM_ALL)

# ---- The bindings' packages --------------------------------------------------
# The wheels and the .nupkg are zips that bindings/package.py writes directly
# (offline; python3-wheel writes a wheel's RECORD). Each carries a stripped
# copy of the library it is for.
find_program(TQ37_MCS mcs)
set(tq37_bindings_work ${PROJECT_BINARY_DIR}/bindings-packages)
set(tq37_packages ${PROJECT_BINARY_DIR}/packages)
set(tq37_package_script /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bindings/package.py)
file(GLOB tq37_csharp_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/csharp/*.cs)
set(tq37_licence ${tq37_bindings_work}/LICENSE.txt)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${tq37_licence} COPYONLY)
if(NOT TQ37_MCS)
  set(TQ37_MCS mcs-not-found)  # the target then fails, naming it
endif()
add_custom_target(bindings-packages
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tq37_bindings_work}/linux-x64 ${tq37_packages}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tq37> ${tq37_bindings_work}/linux-x64/libtq37.so.1
  COMMAND ${CMAKE_STRIP} --strip-unneeded ${tq37_bindings_work}/linux-x64/libtq37.so.1
  COMMAND ${tq37_package_script} wheel --version ${PROJECT_VERSION} --platform linux_x86_64
          --library ${tq37_bindings_work}/linux-x64/libtq37.so.1 --out ${tq37_packages}
  COMMAND ${tq37_package_script} wheel --version ${PROJECT_VERSION} --platform win32
          --library ${TQ37_WIN32_DIR}/TQ37.DLL --out ${tq37_packages}
  COMMAND ${tq37_package_script} wheel --version ${PROJECT_VERSION} --platform win_amd64
          --library ${TQ37_WIN64_DIR}/TQ37.DLL --out ${tq37_packages}
  # Tq37.dll for .NET Framework 4.5 and later and Mono (mcs has no .NET
  # Standard reference assemblies), with its XML documentation.
  COMMAND ${TQ37_MCS} -langversion:7.2 -warnaserror+ -nologo -optimize+ -deterministic
          -target:library -doc:${tq37_bindings_work}/Tq37.xml -out:${tq37_bindings_work}/Tq37.dll
          ${tq37_csharp_sources}
  COMMAND ${tq37_package_script} nupkg --version ${PROJECT_VERSION}
          --assembly ${tq37_bindings_work}/Tq37.dll --docs ${tq37_bindings_work}/Tq37.xml
          --linux-x64 ${tq37_bindings_work}/linux-x64/libtq37.so.1
          --win-x86 ${TQ37_WIN32_DIR}/TQ37.DLL --win-x64 ${TQ37_WIN64_DIR}/TQ37.DLL
          --licence ${tq37_licence} --out ${tq37_packages}
  DEPENDS ${tq37_csharp_sources}
  COMMENT "Python wheels and the C# .nupkg"
  VERBATIM)
add_dependencies(bindings-packages tq37)

# ---- The Windows kit -----------------------------------------------------------
# tq37-<version>-windows.zip from TQ37_WIN32_DIR and TQ37_WIN64_DIR (make windows).
add_custom_target(windows-kit
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWIN32_DIR=${TQ37_WIN32_DIR} -DWIN64_DIR=${TQ37_WIN64_DIR}
          -DBINDINGS_DIR=${tq37_bindings_work} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/packages
          -P ${CMAKE_CURRENT_LIST_DIR}/windows-kit.cmake
  COMMENT "Windows kit tq37-${PROJECT_VERSION}-windows.zip"
  VERBATIM)
add_dependencies(windows-kit bindings-packages)
