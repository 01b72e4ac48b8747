# Checks every #include "..." under <SOURCE_DIR>/src against the area order, and that no area
# includes another area's internal/ headers. Run by ctest:
#   cmake -DSOURCE_DIR=<root> -P cmake/CheckLayering.cmake
# An area may include its own headers and those of areas with a lower rank. Areas of one rank do
# not include each other: a caller that needs a sibling's service declares the small interface it
# needs. A new area gets one entry here (and in docs/development.md).
set(_ranks
  base=0
  net=1 platform=1
  config=2
  llm=3 core=3
  memory=4 sandbox=4 security=4 workspace=4 reach=4 documents=4
  updater=5 portable=5
  skills=5 genome=5 market=5
  evolution=6 eq=6
  tools=7
  agent=8
  gateway=9
  app=10
  cli=11)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<source root>")
endif()
foreach(_entry IN LISTS _ranks)
  string(REPLACE "=" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _rank)
  set(_rank_${_name} ${_rank})
endforeach()

file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(_bad 0)
foreach(_file IN LISTS _files)
  string(REGEX MATCH "^[^/]+" _area "${_file}")
  if(NOT DEFINED _rank_${_area})
    message(SEND_ERROR "${_file}: area '${_area}' has no place in the area order (cmake/CheckLayering.cmake)")
    math(EXPR _bad "${_bad} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    if(NOT _inc MATCHES "/")
      continue()  # beside the including file
    endif()
    string(REGEX MATCH "^[^/]+" _to "${_inc}")
    if(NOT DEFINED _rank_${_to})
      if(EXISTS ${SOURCE_DIR}/src/${_to})
        message(SEND_ERROR "${_file} includes ${_inc}: area '${_to}' has no place in the area order")
        math(EXPR _bad "${_bad} + 1")
      endif()
      continue()
    endif()
    if(NOT _to STREQUAL _area)
      if(_inc MATCHES "(^|/)internal/")
        message(SEND_ERROR "${_file} includes ${_inc}: internal headers of ${_to} are private to it")
        math(EXPR _bad "${_bad} + 1")
      elseif(NOT _rank_${_to} LESS _rank_${_area})
        message(SEND_ERROR "${_file} includes ${_inc}: ${_area} may not depend on ${_to}")
        math(EXPR _bad "${_bad} + 1")
      endif()
    endif()
  endforeach()
endforeach()
if(_bad GREATER 0)
  message(FATAL_ERROR "${_bad} include(s) against the area order")
endif()
list(LENGTH _files _count)
message(STATUS "layering: ${_count} files follow the area order")
