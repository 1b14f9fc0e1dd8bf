# The build's check of the tools' layers (tools/check-includes.cmake): it
# passes the tools as they are, and refuses an ops that reaches up into a
# front end, for each way it could. Run with cmake -P: -DSOURCE=<the source
# folder> -DWORK=<a folder of its own>.

function(check tools layers expect_failure expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTOOLS=${tools} "-DLAYERS=${layers}"
            -P ${SOURCE}/tools/check-includes.cmake
    RESULT_VARIABLE result ERROR_VARIABLE said OUTPUT_QUIET)
  if(expect_failure AND result EQUAL 0)
    message(FATAL_ERROR "${tools}: an upward include passed the check")
  endif()
  if(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "${tools}: the check refused the tools:\n${said}")
  endif()
  foreach(text IN LISTS expected)
    string(FIND "${said}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the check does not say '${text}':\n${said}")
    endif()
  endforeach()
endfunction()

check(${SOURCE}/tools "common;ops;serve;cli" FALSE "")

# A small house: a header in each layer, and an ops that includes upwards.
set(house ${WORK}/tools)
file(REMOVE_RECURSE ${house})
foreach(layer IN ITEMS common ops serve cli)
  file(WRITE ${house}/${layer}/${layer}_part.h "#pragma once\n")
endforeach()
file(WRITE ${house}/ops/operations.cpp
     "#include \"ops_part.h\"\n#include \"common_part.h\"\n#include \"link/link_target.h\"\n")
check(${house} "common;ops;serve;cli" FALSE "")

file(WRITE ${house}/ops/wrong.cpp
     "#include <CLI/CLI.hpp>\n#include <httplib.h>\n#include \"cli_part.h\"\n"
     "#include \"serve_part.h\"\n#include \"../cli/cli_part.h\"\n#include \"link/link.h\"\n")
file(WRITE ${house}/serve/wrong.h "#include \"cli_part.h\"\n  #  include <CLI/CLI.hpp>\n")
file(WRITE ${house}/cli/uses_library.cpp "#include \"link/port_settings.h\"\n")
check(${house} "common;ops;serve;cli" TRUE
      "tools/ops/wrong.cpp: <CLI/CLI.hpp> is a front end's library;tools/ops/wrong.cpp: <httplib.h> is a front end's library;tools/ops/wrong.cpp: \"cli_part.h\" (cli) is not below ops;tools/ops/wrong.cpp: \"serve_part.h\" (serve) is not below ops;tools/ops/wrong.cpp: \"../cli/cli_part.h\" (cli) is not below ops;tools/ops/wrong.cpp: \"link/link.h\" (no layer below) is not below ops;tools/serve/wrong.h: \"cli_part.h\" (cli) is not below serve;tools/serve/wrong.h: <CLI/CLI.hpp> is a front end's library;tools/cli/uses_library.cpp: \"link/port_settings.h\" is the library's; only ops takes it")
file(REMOVE_RECURSE ${house})
