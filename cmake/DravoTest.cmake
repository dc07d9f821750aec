# dravo_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest binary per room; every test case becomes its own ctest entry.
# LABELS e2e marks long scenarios, which the sanitizer run leaves out.
include(GoogleTest)

# The sanitizer stage runs the unit tests alone: its tree need not build the
# end-to-end tests, the benchmarks, nor the programs only those run.
option(DRAVO_UNIT_TESTS_ONLY "leave out the end-to-end tests, the benchmarks and the programs only they run" OFF)

# dravo_e2e_only_programs(<targets...>): programs that only end-to-end tests,
# benchmarks and operators start; a unit-tests-only tree builds them by name only.
function(dravo_e2e_only_programs)
  if(DRAVO_UNIT_TESTS_ONLY)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# dravo_discover_e2e_tests(<name> <gtest_discover_tests arguments...>)
# The end-to-end tests of <name>, which a unit-tests-only tree has none of.
function(dravo_discover_e2e_tests name)
  dravo_e2e_only_programs(${name})
  if(NOT DRAVO_UNIT_TESTS_ONLY)
    gtest_discover_tests(${name} ${ARGN})
  endif()
endfunction()

function(dravo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "DRAVO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if("e2e" IN_LIST T_LABELS)
    dravo_discover_e2e_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
endfunction()

# dravo_link_tsan_libraries(): in the ThreadSanitizer tree, links what the
# race stage is told of the uninstrumented libraries (server/base/tests/tsan_*)
# into every program of the project, the test programs and the programs they
# start alike.
function(dravo_link_tsan_libraries)
  if(NOT DRAVO_TSAN)
    return()
  endif()
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE dravo_tsan_libraries)
      endif()
    endforeach()
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
endfunction()
