# tq37 serve: the page, built into the program, and the HTTP server
# (cpp-httplib). Included from this folder's CMakeLists.txt.
file(GLOB tq37_web_files CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/web/*.html ${CMAKE_CURRENT_LIST_DIR}/web/*.css
  ${CMAKE_CURRENT_LIST_DIR}/web/*.js ${CMAKE_CURRENT_LIST_DIR}/web/*.svg)
set(tq37_web_source ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
add_custom_command(OUTPUT ${tq37_web_source}
  COMMAND ${CMAKE_COMMAND} "-DFILES=${tq37_web_files}" -DOUTPUT=${tq37_web_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/web/embed.cmake
  DEPENDS ${tq37_web_files} ${CMAKE_CURRENT_LIST_DIR}/web/embed.cmake
  COMMENT "The page of tq37 serve, embedded"
  VERBATIM)
target_sources(tq37-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/serve.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/serve_device.cpp ${tq37_web_source})
target_include_directories(tq37-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR})

if(WIN32)
  # The single header of the same version as Debian's package, fetched by
  # scripts/install-deps; it needs the MinGW toolchain with POSIX threads.
  set(TQ37_HTTPLIB_DIR "${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib" CACHE PATH
      "Folder of the single-header cpp-httplib for the Windows build")
  if(NOT EXISTS ${TQ37_HTTPLIB_DIR}/httplib.h)
    message(FATAL_ERROR "tq37 serve: ${TQ37_HTTPLIB_DIR}/httplib.h is missing:"
                        " run scripts/install-deps windows")
  endif()
  target_include_directories(tq37-cli SYSTEM PRIVATE ${TQ37_HTTPLIB_DIR})
  target_link_libraries(tq37-cli PRIVATE ws2_32)
else()
  # Debian's libcpp-httplib-dev: the header and a shared library.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TQ37_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(tq37-cli PRIVATE PkgConfig::TQ37_HTTPLIB)
endif()
