# Compiler, warnings, ccache and linker set-up.

set(ZUVO_WARNINGS -Wall -Wextra -Wpedantic)
if(ZUVO_WERROR)
  list(APPEND ZUVO_WARNINGS -Werror)
endif()

# ccache configured here so that neither developers nor CI need environment variables; the base
# folder and -ffile-prefix-map make hits work across clones in different folders.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_zuvo_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_zuvo_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_zuvo_ccache})
endif()
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(NOT ZUVO_LINKER)
  find_program(_zuvo_mold mold)
  find_program(_zuvo_lld ld.lld)
  if(_zuvo_mold)
    set(ZUVO_LINKER mold)
  elseif(_zuvo_lld)
    set(ZUVO_LINKER lld)
  endif()
endif()
if(ZUVO_LINKER)
  add_link_options(-fuse-ld=${ZUVO_LINKER})
endif()

set(CMAKE_UNITY_BUILD ${ZUVO_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# UndefinedBehaviorSanitizer for everything but the Beast translation unit (see CMakeLists.txt),
# which takes many minutes and gigabytes to compile instrumented. GCC leaves out of "undefined" the
# conversion of an out-of-range floating-point number to an integer, so it is named too; any
# finding stops the program, so that it fails its test.
if(ZUVO_UBSAN)
  add_compile_options(-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=undefined,float-cast-overflow)
endif()
