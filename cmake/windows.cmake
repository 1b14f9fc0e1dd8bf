# The Windows build: TQ37.DLL with its version resource and export list, the
# two import libraries that hosts link against, a compile check of tq37.h, and
# the Windows test programs that the native build runs under Wine.
#
# Included by the root CMakeLists.txt when cross-building with one of the
# toolchain files in this folder. Everything lands at the top of the build
# folder: TQ37.DLL, libtq37.dll.a, TQ37.lib and the test programs beside the
# DLL, where LoadLibraryA finds it.

enable_language(RC)

set(TQ37_DEF_SOURCE ${PROJECT_SOURCE_DIR}/src/module/tq37.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TQ37_WINDOWS_BITS 32)
  set(TQ37_LLVM_MACHINE i386)
  set(TQ37_DEF_FILE ${TQ37_DEF_SOURCE})
  # The .def names carry their @N; the export table gets the plain names.
  set(TQ37_DEF_LINK_OPTIONS -Wl,--kill-at)
else()
  set(TQ37_WINDOWS_BITS 64)
  set(TQ37_LLVM_MACHINE i386:x86-64)
  # x86-64 has one calling convention and no decoration: the same list
  # without the @N.
  file(READ ${TQ37_DEF_SOURCE} tq37_def_text)
  string(REGEX REPLACE "@[0-9]+" "" tq37_def_text "${tq37_def_text}")
  set(TQ37_DEF_FILE ${CMAKE_BINARY_DIR}/tq37.def)
  file(GENERATE OUTPUT ${TQ37_DEF_FILE} CONTENT "${tq37_def_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TQ37_DEF_SOURCE})
  set(TQ37_DEF_LINK_OPTIONS)
endif()

# The version resource is compiled on its own: the library's compile options
# are for the C++ compiler, not for windres.
add_library(tq37_version OBJECT ${PROJECT_SOURCE_DIR}/src/module/version.rc)
target_compile_definitions(tq37_version PRIVATE
  TQ37_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} TQ37_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TQ37_VERSION_PATCH=${PROJECT_VERSION_PATCH} TQ37_VERSION_TWEAK=${PROJECT_VERSION_TWEAK})

add_library(tq37 SHARED
  ${TQ37_COMMON_SOURCES} ${TQ37_WIN32_SOURCES}
  $<TARGET_OBJECTS:tq37_cipher> $<TARGET_OBJECTS:tq37_version>
  ${TQ37_DEF_FILE})
tq37_library_target(tq37)
set_target_properties(tq37 PROPERTIES
  OUTPUT_NAME TQ37
  PREFIX ""
  SUFFIX ".DLL"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  # The linker's own import library: on 32-bit it names the plain symbols,
  # which a caller of the __stdcall declarations does not reference. The
  # import libraries that hosts get are made below from the .def instead.
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker
  LINK_DEPENDS ${TQ37_DEF_FILE})
# The C and C++ runtimes linked in: the DLL imports only KERNEL32.dll and
# msvcrt.dll, so a host needs no MinGW runtime DLLs beside it.
target_link_options(tq37 PRIVATE -static -static-libgcc -static-libstdc++ ${TQ37_DEF_LINK_OPTIONS})

# Import libraries from the same .def: the decorated symbols that a caller of
# tq37.h references (_KX_CheckSelf@8 on 32-bit), bound to the plain export
# names of TQ37.DLL (-k).
set(TQ37_MINGW_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/libtq37.dll.a)
set(TQ37_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/TQ37.lib)
set(tq37_import_libraries ${TQ37_MINGW_IMPORT_LIBRARY})
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "tq37: no dlltool for ${CMAKE_CXX_COMPILER}")
endif()
add_custom_command(OUTPUT ${TQ37_MINGW_IMPORT_LIBRARY}
  COMMAND ${CMAKE_DLLTOOL} -k -d ${TQ37_DEF_FILE} -D TQ37.DLL -l ${TQ37_MINGW_IMPORT_LIBRARY}
  DEPENDS ${TQ37_DEF_FILE}
  COMMENT "MinGW import library libtq37.dll.a"
  VERBATIM)
find_program(TQ37_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(TQ37_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${TQ37_MSVC_IMPORT_LIBRARY}
    COMMAND ${TQ37_LLVM_DLLTOOL} -m ${TQ37_LLVM_MACHINE} -k -d ${TQ37_DEF_FILE}
            -l ${TQ37_MSVC_IMPORT_LIBRARY}
    DEPENDS ${TQ37_DEF_FILE}
    COMMENT "MSVC-style import library TQ37.lib"
    VERBATIM)
  list(APPEND tq37_import_libraries ${TQ37_MSVC_IMPORT_LIBRARY})
elseif("$ENV{CI}" STREQUAL "true")
  message(FATAL_ERROR "tq37: llvm-dlltool not found; TQ37.lib cannot be made")
else()
  message(WARNING "tq37: llvm-dlltool not found (Debian package llvm); TQ37.lib is not made")
endif()
add_custom_target(tq37_import_libraries ALL DEPENDS ${tq37_import_libraries})

# tq37.exe: the command line, linked through libtq37.dll.a like any host.
if(TQ37_TOOLS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${CMAKE_BINARY_DIR}/tools)
endif()

# ---- Checks and test programs ------------------------------------------------

if(NOT TQ37_TESTS)
  return()
endif()

set(tq37_windows_tests ${PROJECT_SOURCE_DIR}/tests/windows)

# tq37.h as a host sees it, strictly, in C and in C++.
add_library(tq37_header_check OBJECT ${tq37_windows_tests}/header_check.c
                                     ${tq37_windows_tests}/header_check.cpp)
target_include_directories(tq37_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tq37_header_check PRIVATE ${TQ37_WARNINGS} -pedantic-errors
                       $<$<COMPILE_LANGUAGE:C>:-std=c99>)

# The test program proper: loads TQ37.DLL at run time and calls every export.
add_executable(tq37_wine_test ${tq37_windows_tests}/wine_test.cpp)
target_include_directories(tq37_wine_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tq37_wine_test PRIVATE ${TQ37_WARNINGS})
target_link_options(tq37_wine_test PRIVATE -static)
target_link_libraries(tq37_wine_test PRIVATE version)
add_dependencies(tq37_wine_test tq37)

# The DLL from several threads at once.
add_executable(tq37_wine_threads_test ${tq37_windows_tests}/wine_threads_test.cpp)
target_include_directories(tq37_wine_threads_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tq37_wine_threads_test PRIVATE ${TQ37_WARNINGS})
target_link_options(tq37_wine_threads_test PRIVATE -static)
add_dependencies(tq37_wine_threads_test tq37)

# The DLL against ser2net (the serial device servers of tests/remote).
add_executable(tq37_wine_remote_test ${tq37_windows_tests}/wine_remote_test.cpp)
target_include_directories(tq37_wine_remote_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tq37_wine_remote_test PRIVATE ${TQ37_WARNINGS})
target_link_options(tq37_wine_remote_test PRIVATE -static)
add_dependencies(tq37_wine_remote_test tq37)

# A host linked against libtq37.dll.a, without any runtime: what the loader
# resolves through the import library is all it tests.
if(TQ37_WINDOWS_BITS EQUAL 32)
  set(tq37_import_entry _ImportTestEntry)
else()
  set(tq37_import_entry ImportTestEntry)
endif()
add_executable(tq37_import_test ${tq37_windows_tests}/import_test.c)
target_include_directories(tq37_import_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tq37_import_test PRIVATE ${TQ37_WARNINGS} -fno-stack-protector)
target_link_options(tq37_import_test PRIVATE -nostdlib -nostartfiles
                    -Wl,--entry=${tq37_import_entry})
target_link_libraries(tq37_import_test PRIVATE ${TQ37_MINGW_IMPORT_LIBRARY})
add_dependencies(tq37_import_test tq37 tq37_import_libraries)

set_target_properties(tq37_wine_test tq37_wine_threads_test tq37_wine_remote_test tq37_import_test
                      PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
