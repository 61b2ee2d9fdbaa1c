# Run by CTest, not by CMake: registers one test per GoogleTest suite of a
# test binary, as the binary itself lists them when CTest starts, so that a
# long binary's suites run beside each other and a new suite or case needs
# no change to the build. The file that includes this one (written by
# mirabend_test in tests/CMakeLists.txt) sets:
#   suites_name        the binary's test name; a suite S runs as "<name>.S"
#   suites_binary      the test binary
#   suites_prefix      the command it runs under (tests/support/netns), or empty
#   suites_exclude     cases that run as tests of their own, ":"-separated
#   suites_properties  the properties of every suite's test, one value each
#   suites_locks       the resource locks of every suite's test
if(NOT EXISTS "${suites_binary}")
  # Not built: the test fails as an unbuilt binary does.
  add_test("${suites_name}" "${suites_binary}")
  return()
endif()
execute_process(COMMAND "${suites_binary}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  # The listing fails again when run, and then shows why.
  add_test("${suites_name}" "${suites_binary}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, then perhaps "  # TypeParam = ...";
  # its cases follow, indented.
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(filter "${suite}.*")
    if(suites_exclude)
      string(APPEND filter "-${suites_exclude}")
    endif()
    string(REPLACE "/" "_" name "${suites_name}.${suite}")
    add_test("${name}" ${suites_prefix} "${suites_binary}" "--gtest_filter=${filter}")
    if(suites_properties)
      set_tests_properties("${name}" PROPERTIES ${suites_properties})
    endif()
    if(suites_locks)
      set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${suites_locks}")
    endif()
  endif()
endforeach()
