# cmake -DWEB_DIR=<folder> -DOUTPUT=<file.cpp> -P EmbedFiles.cmake
# Writes a C++ source that defines zuvo::gateway::webui::embedded_frontend(): every file below
# WEB_DIR as bytes, keyed by its path relative to WEB_DIR, with its modification time.
file(GLOB_RECURSE _files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT _files)
set(_arrays "")
set(_entries "")
set(_n 0)
foreach(_rel IN LISTS _files)
  if(IS_DIRECTORY ${WEB_DIR}/${_rel})
    continue()
  endif()
  file(READ ${WEB_DIR}/${_rel} _hex HEX)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _size "${_hexlen} / 2")
  if(_size EQUAL 0)
    set(_bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  endif()
  file(TIMESTAMP ${WEB_DIR}/${_rel} _mtime "%s" UTC)
  string(APPEND _arrays "const unsigned char kWebFile${_n}[] = {${_bytes}};\n")
  string(APPEND _entries
    "      {\"${_rel}\", {std::string_view(reinterpret_cast<const char*>(kWebFile${_n}), ${_size}), "
    "std::chrono::system_clock::time_point(std::chrono::seconds(${_mtime}))}},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
set(_text "// Generated from the web/ folder at build time. Do not edit.
#include \"gateway/webui/embedded_frontend.h\"

namespace zuvo::gateway::webui {

namespace {

${_arrays}
}  // namespace

const net::EmbeddedFileSet& embedded_frontend() {
  static const net::EmbeddedFileSet files = {
${_entries}  };
  return files;
}

}  // namespace zuvo::gateway::webui
")
# Rewrite only on change, so that an unchanged page does not rebuild the library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_text}")
