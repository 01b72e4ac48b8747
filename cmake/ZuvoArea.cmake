# zuvo_area(<name> DEPS <targets...>)
# Builds src/<name>/**.cpp into the static library zuvo_<name>. Files are globbed so that a new
# component needs no edit here; CONFIGURE_DEPENDS re-globs on every build.
function(zuvo_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  # Everything the program links, in dependency order; app/main.cpp links this.
  if(NOT TARGET zuvo_app_deps)
    add_library(zuvo_app_deps INTERFACE)
  endif()
  target_link_libraries(zuvo_app_deps INTERFACE zuvo_${name})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT _srcs)
    # An area not started yet: an empty interface library keeps the dependency graph whole.
    add_library(zuvo_${name} INTERFACE)
    target_link_libraries(zuvo_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(zuvo_${name} STATIC ${_srcs})
  target_include_directories(zuvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(zuvo_${name} PRIVATE ${ZUVO_WARNINGS})
  target_link_libraries(zuvo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# zuvo_area_test(<area> [PROPERTIES <ctest properties...>])
# Builds tests/<area>/**.cpp (sub-folders mirror the area's) into test_<area> and registers every
# case with ctest, with the given extra properties (a fixture the area's tests need, say).
function(zuvo_area_test area)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${area} ${_srcs})
  target_compile_options(test_${area} PRIVATE ${ZUVO_WARNINGS})
  target_link_libraries(test_${area} PRIVATE zuvo_${area} zuvo_test_support GTest::gmock GTest::gtest_main)
  # NO_PRETTY_VALUES: a named parameter case keeps its name; otherwise the printed bytes of the
  # parameter (addresses included) would become part of the test's name. The time limit only
  # catches a case that hangs: the heaviest cases take well over a minute on a loaded machine.
  gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 ${ARG_PROPERTIES})
endfunction()
