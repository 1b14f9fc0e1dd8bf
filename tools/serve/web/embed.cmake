# Writes OUTPUT, a C++ file that holds each of the FILES (a ;-list of paths)
# as one web asset: its path under the server's root, its media type and its
# bytes. Run with cmake -P at build time, so that the page is part of the
# program and nothing is read from disk while it serves. TABLE and COUNT name
# the table and its length (kWebAssets and kWebAssetCount unless given).
if(NOT TABLE)
  set(TABLE kWebAssets)
  set(COUNT kWebAssetCount)
endif()
set(entries "")
set(arrays "")
set(index 0)
foreach(file IN LISTS FILES)
  if(file STREQUAL "")
    continue()
  endif()
  get_filename_component(name ${file} NAME)
  get_filename_component(extension ${file} LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed.cmake: no media type for ${file}")
  endif()
  if(name STREQUAL "index.html")
    set(name "")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Generated at build time from the files of tools/serve/web; do not edit.\n"
  "#include \"web_assets.h\"\n\n"
  "namespace tq37serve {\nnamespace {\n${arrays}}  // namespace\n\n"
  "extern const WebAsset ${TABLE}[];\nextern const unsigned ${COUNT};\n"
  "const WebAsset ${TABLE}[] = {\n${entries}};\n"
  "const unsigned ${COUNT} = ${index};\n\n}  // namespace tq37serve\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
