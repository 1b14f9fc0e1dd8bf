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
                                ${CMAKE_CURRENT_LIST_DIR}/serve_http.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/serve_framing.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/serve_device.cpp ${tq37_web_source})
target_include_directories(tq37-cli PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The single header of cpp-httplib, of the same version as Debian's package,
# fetched from Debian's source package by scripts/install-deps, built in
# without TLS or compression: serve speaks plain HTTP on the loopback address,
# and the other subcommands load no TLS, zlib or brotli library at start.
# Poll instead of select: no limit on descriptor numbers.
set(TQ37_HTTPLIB_DIR "${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib" CACHE PATH
    "Folder of the single-header cpp-httplib")
if(NOT EXISTS ${TQ37_HTTPLIB_DIR}/httplib.h)
  message(FATAL_ERROR "tq37 serve: ${TQ37_HTTPLIB_DIR}/httplib.h is missing:"
                      " run scripts/install-deps httplib")
endif()
target_include_directories(tq37-cli SYSTEM PRIVATE ${TQ37_HTTPLIB_DIR})
target_compile_definitions(tq37-cli PRIVATE CPPHTTPLIB_USE_POLL)
# GCC 12 warns about std::regex's own std::function members (a false
# positive of its, in libstdc++) once cpp-httplib's routing is inlined here.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/serve.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serve_http.cpp PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
if(WIN32)
  # It needs the MinGW toolchain with POSIX threads.
  target_link_libraries(tq37-cli PRIVATE ws2_32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(tq37-cli PRIVATE Threads::Threads)
endif()
