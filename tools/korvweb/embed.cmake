# embed.cmake - writes OUTPUT, a C++ source holding the files FILES (names separated by commas,
# from directory DIR) as byte arrays and the table that webassets.h describes. Run with cmake -P.
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from tools/korvweb/www by embed.cmake.\n#include \"webassets.h\"\n\n#include <cstring>\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name ${FILES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char kAsset${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n"
  "const WebAsset* FindAsset(const std::string& name) {\n"
  "    for (const WebAsset& asset : kAssets)\n"
  "        if (name == asset.name) return &asset;\n"
  "    return nullptr;\n}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
