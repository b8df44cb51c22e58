# Run by ctest as it starts (a TEST_INCLUDE_FILES script written by
# python_tests.cmake, which sets the variables used here): lists the tests
# and adds each one. When the listing fails, one failing test PREFIX.listing
# shows why instead of the tests silently going missing.
execute_process(COMMAND ${python} ${lister} ${test_dir} ${prefix} ${module_flag}
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE why)
if(NOT status EQUAL 0)
  add_test(${prefix}.listing ${python} ${lister} ${test_dir} ${prefix} ${module_flag})
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 id)
  add_test(${name} ${python} -m unittest ${id})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${test_dir} TIMEOUT ${timeout}
                       ENVIRONMENT "${environment}")
  # A test that loads the CPU on purpose runs alone, so it slows no other
  # test, and so do the floods, whose witness's echo is timed while they run.
  if(name MATCHES "under_contention|^reliability\\.floods\\.")
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
