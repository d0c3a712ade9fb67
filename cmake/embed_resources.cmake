# Turns every file of RESOURCES_DIR into a byte array of OUTPUT, a C++ source that fills the
# platform layer's table of embedded resources (src/platform/resources.h). A file "name.ext"
# becomes the resource "VRN_EXT_NAME" in upper case ("vrnWebSockets.js": VRN_JS_VRNWEBSOCKETS).
# Run as: cmake -DRESOURCES_DIR=<dir> -DOUTPUT=<file> -P embed_resources.cmake
file(GLOB files LIST_DIRECTORIES false ${RESOURCES_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(path ${files})
  get_filename_component(file ${path} NAME)
  if(file MATCHES "^\\.")
    continue()
  endif()
  get_filename_component(stem ${path} NAME_WE)
  get_filename_component(ext ${path} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  string(TOUPPER "VRN_${ext}_${stem}" name)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${file}\nconst unsigned char kResource${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", kResource${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from resources/ by cmake/embed_resources.cmake; do not edit.
#include \"platform/resources.h\"

namespace vrn {
namespace {
${arrays}
const TEmbeddedResource kResources[] = {
${entries}    {nullptr, nullptr, 0},
};
}  // namespace

const TEmbeddedResource* EmbeddedResources() { return kResources; }

}  // namespace vrn
")
# Only a changed text is written, so an unchanged set of files rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
