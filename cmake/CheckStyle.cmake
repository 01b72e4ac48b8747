# Checks the code under <SOURCE_DIR>/src for the patterns docs/development.md rules out, so that new
# code cannot copy them. Run by ctest:
#   cmake -DSOURCE_DIR=<root> -P cmake/CheckStyle.cmake
# Each rule names what to use instead. Text after "//" on a line is not checked (comments may name
# what they replace).

cmake_policy(SET CMP0057 NEW)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<source root>")
endif()

# Files a rule leaves alone, each with why ("_<rule>_allowed").
# write_file_atomic although they are not a store's state file: each writes a file the person asked
# for or edits by hand, once per request, or one deliberately of another shape (said beside it).
set(_atomic_write_allowed
  agent/jobs/experience_review.cpp # the experience log (Markdown, appended), rewritten whole when a delete takes entries out
  config/config.cpp               # the settings file, saved when the person changes a setting
  core/identity/identity.cpp      # identity.yaml, written at set-up and when the person edits it
  documents/package_writer.cpp    # office documents the person asked for
  documents/table_writers.cpp
  gateway/webui/routes_backup.cpp # the files of a backup the person restores
  sandbox/sandbox_ephemeral.cpp   # the pages of an ephemeral site
  sandbox/sandbox_registry.cpp    # each project's _sandbox.json, in its own folder; the scan reports a bad one
  tools/write_file.cpp            # the write_file tool's own job
  updater/data_backup.cpp         # the settings file of a backup the person restores
  updater/updater.cpp             # the staged program file of an update
)
set(_replace_file_allowed
  security/audit_log.cpp          # the audit log's periodic full rewrite; between them events append in place
  llm/stats_tracker.cpp           # save_to: one copy of the table to a file the caller names
)
set(_status_return_allowed
  base/error.h                    # ok() itself
)
# A plain cut in the areas that hold the owner's words and stored texts, each file for texts that
# hold neither: the model's own words (it is only ever shown secrets by their names), or a text
# already named whole before its cut.
set(_plain_cut_allowed
  agent/group/group_report.cpp          # the members' answers; the topic is cut named
  agent/jobs/autonomous_learning.cpp    # the model's answers
  agent/jobs/experience_review.cpp      # texts hidden whole before they are cut
  agent/jobs/heartbeat.cpp              # the model's alert
  agent/jobs/task_titles.cpp            # texts hidden whole before they are cut; the model's title
  agent/media/media_describer.cpp       # the model's description of a picture
  agent/pipeline/loop_detection.cpp     # call signatures compared in memory, never kept or sent
  core/tasks/task_coordinator.cpp       # a run's answer, its error hidden before
  core/tasks/task_patrol.cpp            # titles and requests as the task records keep them (named)
  memory/compression/distiller.cpp      # the model's reply; the transcript is cut named
  memory/consolidation/consolidation.cpp  # the episodes' summaries, the model's words
  memory/vectorstore/embedding.cpp      # the embedding's input, named whole before (with_secrets_named)
  memory/vectorstore/vector_store.cpp   # an episode's summary; a message is cut named
)

# rule name; files it applies to (header, source, any); whether base/ is exempt; pattern; the fix
set(_rule_names runtime unexpected failf_code defaults format_header atomic_write replace_file status_return plain_cut)
set(_runtime_files any)
set(_runtime_base_exempt FALSE)
set(_runtime_regex "fmt::runtime")
set(_runtime_fix "pass a constexpr text to fmt::format so its placeholders are checked at compile time")
set(_unexpected_files any)
set(_unexpected_base_exempt TRUE)
set(_unexpected_regex "std::unexpected(<[^>]*>)?[ \t]*\\(")
set(_unexpected_fix "return fail(e), wrap(step, e) or failf(code, ...) (base/error.h)")
set(_failf_code_files any)
set(_failf_code_base_exempt FALSE)
set(_failf_code_regex "failf[ \t]*\\([ \t]*\"")
set(_failf_code_fix "name the error's code first: failf(Errc::kCorrupt, \"...\", ...)")
set(_defaults_files header)
set(_defaults_base_exempt FALSE)
set(_defaults_regex "&[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(real_clock|default_logger|discard_logger|real_env|real_file_system)[ \t]*\\(\\)")
set(_defaults_fix "take the clock and logger (or the Env) from the caller; the real ones are made in the composition root")
set(_format_header_files header)
set(_format_header_base_exempt FALSE)
set(_format_header_regex "#[ \t]*include[ \t]*<fmt/format\\.h>")
set(_format_header_fix "include <fmt/core.h> in headers; <fmt/format.h> only in the .cpp files that need it")
set(_atomic_write_files any)
set(_atomic_write_base_exempt TRUE)
set(_atomic_write_regex "write_file_atomic[ \t]*\\(")
set(_atomic_write_fix "a store writes its state file through StateFileWriter (base/state_file_writer.h)")
set(_replace_file_files any)
set(_replace_file_base_exempt TRUE)
set(_replace_file_regex "replace_file[ \t]*\\(")
set(_replace_file_fix "a store writes through StateFileWriter (one state file) or RecordFiles (a file per record)")
# `return {};` in a function returning Status: the lines are those of such functions (see
# _status_function_lines below), the pattern is looked for in them.
set(_status_return_files any)
set(_status_return_base_exempt FALSE)
set(_status_return_regex "return[ \t]*{[ \t]*}[ \t]*(;|@S@)")
set(_status_return_fix "a Status succeeds with return ok();")
# Only in the areas named (every area when unset).
set(_plain_cut_areas agent core memory)
set(_plain_cut_files any)
set(_plain_cut_base_exempt TRUE)
set(_plain_cut_regex "(^|[^A-Za-z0-9_])(truncate_bytes|cut_bytes|truncate_runes|cut_runes)[ \t]*\\(")
set(_plain_cut_fix "cut a text that may hold the owner's words or a stored text with truncate_named, cut_named or truncate_named_runes (base/named_cut.h), so no piece of a secret passes the cut")

# The lines of `file` that lie in the body of a function (or lambda) returning Status, into `out`.
# Reads the shape the code is formatted in: a definition "Status name(" or a lambda "-> Status {"
# opens a body that ends at the first "}" as far indented as the line that opened it; a signature
# that ends in ";" is a declaration. Only files holding the pattern are read line by line.
function(_status_function_lines file out)
  set(_found)
  file(STRINGS ${file} _hit REGEX "${_status_return_regex}")
  if(NOT _hit)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(READ ${file} _text)
  # One list element per line: the code's own ";", "\\" and brackets must not split or join elements.
  string(REPLACE "\\" "@B@" _text "${_text}")
  string(REPLACE ";" "@S@" _text "${_text}")
  string(REPLACE "[" "@L@" _text "${_text}")
  string(REPLACE "]" "@R@" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_state none)
  set(_indent "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "//.*$" "" _code "${_line}")
    string(REGEX REPLACE "[ \t]+$" "" _code "${_code}")
    if(_state STREQUAL "body")
      if(_code MATCHES "^${_indent}}")
        set(_state none)
      else()
        list(APPEND _found "${_code}")
      endif()
      continue()
    endif()
    set(_opens FALSE)
    if(_state STREQUAL "signature")
      set(_opens TRUE)
    elseif(_code MATCHES "^( *)((static|inline|virtual|constexpr|friend)[ ]+)*(zuvo::)?Status[ ]+[A-Za-z_][A-Za-z0-9_:]*[ ]*\\(")
      set(_indent "${CMAKE_MATCH_1}")
      set(_opens TRUE)
    elseif(_code MATCHES "^( *).*->[ ]*(zuvo::)?Status[ ]*{$")
      set(_indent "${CMAKE_MATCH_1}")
      set(_opens TRUE)
    endif()
    if(NOT _opens)
      continue()
    endif()
    if(_code MATCHES "{")
      list(APPEND _found "${_code}")
      if(_code MATCHES "}$")
        set(_state none)  # a body on one line
      else()
        set(_state body)
      endif()
    elseif(_code MATCHES "@S@$")
      set(_state none)  # a declaration
    else()
      set(_state signature)
    endif()
  endforeach()
  set(${out} "${_found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(_bad 0)
foreach(_file IN LISTS _files)
  string(REGEX MATCH "^[^/]+" _area "${_file}")
  set(_kind source)
  if(_file MATCHES "\\.h$")
    set(_kind header)
  endif()
  foreach(_rule IN LISTS _rule_names)
    if(NOT _${_rule}_files STREQUAL "any" AND NOT _${_rule}_files STREQUAL _kind)
      continue()
    endif()
    if(_${_rule}_base_exempt AND _area STREQUAL "base")
      continue()
    endif()
    if(DEFINED _${_rule}_areas AND NOT _area IN_LIST _${_rule}_areas)
      continue()
    endif()
    if(_file IN_LIST _${_rule}_allowed)
      continue()
    endif()
    if(_rule STREQUAL "status_return")
      _status_function_lines(${SOURCE_DIR}/src/${_file} _lines)
    else()
      file(STRINGS ${SOURCE_DIR}/src/${_file} _lines REGEX "${_${_rule}_regex}")
    endif()
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "//.*$" "" _code "${_line}")
      if(_code MATCHES "${_${_rule}_regex}")
        string(STRIP "${_code}" _code)
        string(REPLACE "@S@" ";" _code "${_code}")
        string(REPLACE "@L@" "[" _code "${_code}")
        string(REPLACE "@R@" "]" _code "${_code}")
        string(REPLACE "@B@" "\\" _code "${_code}")
        message(SEND_ERROR "${_file}: ${_rule}: ${_code}\n  ${_${_rule}_fix}")
        math(EXPR _bad "${_bad} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_bad GREATER 0)
  message(FATAL_ERROR "${_bad} line(s) against the style rules")
endif()
list(LENGTH _files _count)
message(STATUS "style: ${_count} files follow the style rules")
