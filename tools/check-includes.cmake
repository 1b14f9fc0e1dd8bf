# Checks every #include of the tools' layers against the direction of the
# layers: each may include its own headers and those of the layers below it,
# and only ops takes the device text's headers from the library. Run with
# cmake -P at build time: -DTOOLS=<the tools folder> -DLAYERS=<a ;-list>.
# Fails with each include that reaches up or sideways.

cmake_minimum_required(VERSION 3.20)

# The layers each one may include, its own first.
set(below_common common)
set(below_ops ops common)
set(below_serve serve ops common)
set(below_cli cli serve collect ops common)
# The collector is a front end beside serve; it may take serve's HTTP server.
set(below_collect collect serve ops common)
# What no layer but cli includes: the command line's library; and none but
# serve and cli: the HTTP server's.
set(front_end_headers_common "CLI/" "httplib.h")
set(front_end_headers_ops "CLI/" "httplib.h")
set(front_end_headers_serve "CLI/")
# The library's own headers that ops compiles against (tq37_device_text).
set(device_text_headers link/link_target.h link/port_settings.h)

set(faults "")
foreach(layer IN LISTS LAYERS)
  if(NOT DEFINED below_${layer})
    list(APPEND faults "tools/${layer}: a layer the rule does not know (check-includes.cmake)")
    continue()
  endif()
  file(GLOB files ${TOOLS}/${layer}/*.h ${TOOLS}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown ${TOOLS}/.. ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[<\"]([^>\"]+)([>\"])" found "${line}")
      set(name ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_2 STREQUAL ">")
        foreach(prefix IN LISTS front_end_headers_${layer})
          string(FIND "${name}" "${prefix}" at)
          if(at EQUAL 0)
            list(APPEND faults "${shown}: <${name}> is a front end's library")
          endif()
        endforeach()
        continue()
      endif()
      if(name IN_LIST device_text_headers)
        if(NOT layer STREQUAL "ops")
          list(APPEND faults "${shown}: \"${name}\" is the library's; only ops takes it")
        endif()
        continue()
      endif()
      # A quoted include names a header of the layer or of one below, by its
      # name alone (no path that climbs out of the folders).
      get_filename_component(base ${name} NAME)
      set(allowed FALSE)
      foreach(other IN LISTS below_${layer})
        if(EXISTS ${TOOLS}/${other}/${base} AND name STREQUAL base)
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        set(owner "no layer below")
        foreach(other IN ITEMS cli serve ops common collect sim)
          if(EXISTS ${TOOLS}/${other}/${base})
            set(owner ${other})
          endif()
        endforeach()
        list(APPEND faults "${shown}: \"${name}\" (${owner}) is not below ${layer}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The tools' layers include downwards only (docs/architecture.md):\n  ${text}")
endif()
