# dravo_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per room; every test case becomes its own ctest entry.
include(GoogleTest)

function(dravo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "DRAVO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()
