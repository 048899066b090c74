include(GoogleTest)
find_package(GTest REQUIRED)

# qvt_add_test(<target> LINK <libs...>): one GoogleTest program made of every
# *_test.cpp in the calling folder, registered with CTest test by test.
function(qvt_add_test target)
  cmake_parse_arguments(ARG "" "" "LINK;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} qvt_test_support GTest::gtest GTest::gmock)
  qvt_set_warnings(${target})
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()
