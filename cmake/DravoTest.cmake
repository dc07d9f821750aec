# dravo_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest binary per room; every test case becomes its own ctest entry.
# LABELS e2e marks long scenarios, which the sanitizer run leaves out.
include(GoogleTest)

function(dravo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "DRAVO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
