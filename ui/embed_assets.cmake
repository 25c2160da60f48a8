# Writes a C++ source that embeds files as static bytes (uncompressed), keyed by their path under ROOT
# with one leading "/". Run with -P: ROOT, MANIFEST (one file a line), OUT, FUNCTION.
file(STRINGS "${MANIFEST}" files)
set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  file(RELATIVE_PATH key "${ROOT}" "${path}")
  if(NOT key MATCHES "^[A-Za-z0-9._@/-]+$")
    message(FATAL_ERROR "asset name not allowed: ${key}")
  endif()
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  # A trailing zero keeps empty files valid arrays; it is not part of the asset.
  string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "        {\"/${key}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(body "    return {};\n")
else()
  set(body "    static const desktop_kit::EmbeddedFile files[] = {\n${entries}    };\n    return files;\n")
endif()

file(WRITE "${OUT}.tmp" "// Generated from the files under ${ROOT}; do not edit.
#include \"ui/assets.hpp\"

namespace ui {
namespace {
${arrays}}  // namespace

std::span<const desktop_kit::EmbeddedFile> ${FUNCTION}() {
${body}}

}  // namespace ui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
