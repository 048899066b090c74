include(GoogleTest)
find_package(GTest REQUIRED)

# qvt_discover_tests(<target> LABELS <labels...> [HEAVY <patterns...>]
#                    [PROPERTIES <name> <value>...]): registers a GoogleTest
# program with CTest test by test. The tests named by HEAVY (GoogleTest filter
# patterns) move hundreds of MiB; they carry the label "heavy" as well, which
# scripts/test-all.sh runs after the rest, one at a time, under the sanitizers.
# gtest_discover_tests splits a list-valued property into separate words, so
# the labels are set by a script of ours that CTest reads after discovery.
function(qvt_discover_tests target)
  cmake_parse_arguments(ARG "" "" "LABELS;HEAVY;PROPERTIES" ${ARGN})
  set(rest_filter "")
  set(script "")
  if(ARG_HEAVY)
    list(JOIN ARG_HEAVY ":" heavy)
    set(rest_filter "-${heavy}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST TEST_FILTER "${heavy}" TEST_LIST ${target}_HEAVY_TESTS
      PROPERTIES ${ARG_PROPERTIES})
    string(APPEND script "if(${target}_HEAVY_TESTS)\n"
      "  set_tests_properties(\${${target}_HEAVY_TESTS} PROPERTIES LABELS [==[${ARG_LABELS};heavy]==])\n"
      "endif()\n")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST TEST_FILTER "${rest_filter}" TEST_LIST ${target}_TESTS
    PROPERTIES ${ARG_PROPERTIES})
  string(APPEND script "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==])\n"
    "endif()\n")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${labels_file}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# qvt_add_test(<target> LINK <libs...> [LABELS <labels...>] [HEAVY <patterns...>]):
# one GoogleTest program made of every *_test.cpp in the calling folder,
# registered with CTest test by test.
function(qvt_add_test target)
  cmake_parse_arguments(ARG "" "" "LINK;LABELS;HEAVY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} qvt_test_support GTest::gtest GTest::gmock)
  qvt_set_warnings(${target})
  qvt_discover_tests(${target} LABELS unit ${ARG_LABELS} HEAVY ${ARG_HEAVY} PROPERTIES TIMEOUT 300)
endfunction()
