# Makes the Windows kit, tq37-<VERSION>-windows.zip, from the two cross-build
# folders (make windows):
#
#   tq37-<VERSION>-windows/
#     README.txt          what is where, how to link
#     LICENSE.txt         the MIT License (and cpp-httplib's notice, with tq37.exe)
#     include/tq37.h
#     docs/windows.md, docs/python.md, docs/csharp.md
#     python/   tq37-<VERSION>-py3-none-win32.whl, ...-win_amd64.whl
#     csharp/   Tq37.dll, Tq37.xml, Tq37.<VERSION>.nupkg
#     x86/  TQ37.DLL TQ37.lib libtq37.dll.a [tq37.exe]
#     x64/  the same for 64-bit hosts
#
# tq37.exe goes in when the Windows build made it; the README says whether it
# did. Everything else must be there.
#
# The wheels and the .nupkg are those of OUTPUT_DIR, Tq37.dll and its
# documentation those of BINDINGS_DIR (the target bindings-packages).
#
#   cmake -DVERSION=1.0.0.1 -DSOURCE_DIR=... -DWIN32_DIR=... -DWIN64_DIR=...
#         -DBINDINGS_DIR=... -DOUTPUT_DIR=... -P windows-kit.cmake

foreach(variable VERSION SOURCE_DIR WIN32_DIR WIN64_DIR BINDINGS_DIR OUTPUT_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "windows-kit: ${variable} is not set (make windows, then make package)")
  endif()
endforeach()

set(name tq37-${VERSION}-windows)
set(stage ${OUTPUT_DIR}/windows-kit)
set(kit ${stage}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${kit}/include ${kit}/docs)
file(COPY ${SOURCE_DIR}/include/tq37.h DESTINATION ${kit}/include)
file(COPY ${SOURCE_DIR}/docs/windows.md ${SOURCE_DIR}/docs/python.md ${SOURCE_DIR}/docs/csharp.md
     DESTINATION ${kit}/docs)
file(MAKE_DIRECTORY ${kit}/python ${kit}/csharp)
foreach(file ${OUTPUT_DIR}/tq37-${VERSION}-py3-none-win32.whl
             ${OUTPUT_DIR}/tq37-${VERSION}-py3-none-win_amd64.whl)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "windows-kit: ${file} is missing (target bindings-packages)")
  endif()
  file(COPY ${file} DESTINATION ${kit}/python)
endforeach()
foreach(file ${BINDINGS_DIR}/Tq37.dll ${BINDINGS_DIR}/Tq37.xml ${OUTPUT_DIR}/Tq37.${VERSION}.nupkg)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "windows-kit: ${file} is missing (target bindings-packages)")
  endif()
  file(COPY ${file} DESTINATION ${kit}/csharp)
endforeach()

set(with_cli "")
foreach(pair x86:${WIN32_DIR} x64:${WIN64_DIR})
  string(REGEX MATCH "^([^:]+):(.*)$" _ ${pair})
  set(arch ${CMAKE_MATCH_1})
  set(build ${CMAKE_MATCH_2})
  file(MAKE_DIRECTORY ${kit}/${arch})
  foreach(file TQ37.DLL TQ37.lib libtq37.dll.a)
    if(NOT EXISTS ${build}/${file})
      message(FATAL_ERROR "windows-kit: ${build}/${file} is missing (make windows)")
    endif()
    file(COPY ${build}/${file} DESTINATION ${kit}/${arch})
  endforeach()
  file(GLOB_RECURSE cli LIST_DIRECTORIES false ${build}/tq37.exe ${build}/*/tq37.exe)
  list(FILTER cli EXCLUDE REGEX "/CMakeFiles/")
  if(cli)
    list(GET cli 0 cli)
    file(COPY ${cli} DESTINATION ${kit}/${arch})
    list(APPEND with_cli ${arch})
  endif()
endforeach()

if(with_cli)
  list(JOIN with_cli " and " folders)
  set(TQ37_KIT_CLI "tq37.exe in ${folders}/ is the command-line program (tq37 --help).")
else()
  set(TQ37_KIT_CLI "This kit holds no tq37.exe: the Windows build it was made from had none.")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-kit-README.txt.in ${kit}/README.txt @ONLY)

# The licence, with the notice of cpp-httplib, which tq37.exe is built with.
file(READ ${SOURCE_DIR}/LICENSE licence)
if(with_cli)
  string(APPEND licence "\ntq37.exe also contains cpp-httplib, Copyright (c) 2017 yhirose, under the\n"
                        "MIT License with the same permission notice as above.\n")
endif()
file(WRITE ${kit}/LICENSE.txt "${licence}")

file(REMOVE ${OUTPUT_DIR}/${name}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT_DIR}/${name}.zip --format=zip ${name}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "windows-kit: cannot write ${OUTPUT_DIR}/${name}.zip")
endif()
message(STATUS "windows-kit: ${OUTPUT_DIR}/${name}.zip")
