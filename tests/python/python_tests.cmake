# python_discover_tests: each unittest test in this directory's test_*.py files
# becomes one CTest test, found when ctest starts (by tests/python/list_tests.py,
# through python_tests_at_ctest.cmake), so a new test method or file needs no
# CMake edit and parallel ctest still runs the tests side by side.
#
#   python_discover_tests(PYTHON /usr/bin/python3 PREFIX e2e [WITH_MODULE]
#                         TIMEOUT 90 ENVIRONMENT "A=1;B=$<TARGET_FILE:x>")
#
# Names: PREFIX.METHOD, or PREFIX.MODULE.METHOD with WITH_MODULE ("test_" dropped).
# ENVIRONMENT may hold generator expressions.
set(PYTHON_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(python_discover_tests)
  cmake_parse_arguments(arg "WITH_MODULE" "PYTHON;PREFIX;TIMEOUT" "ENVIRONMENT" ${ARGN})
  set(module_flag "")
  if(arg_WITH_MODULE)
    set(module_flag "--module")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${arg_PREFIX}_python_tests.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "\
set(python [==[${arg_PYTHON}]==])
set(lister [==[${PYTHON_TESTS_DIR}/list_tests.py]==])
set(test_dir [==[${CMAKE_CURRENT_SOURCE_DIR}]==])
set(prefix [==[${arg_PREFIX}]==])
set(module_flag [==[${module_flag}]==])
set(timeout [==[${arg_TIMEOUT}]==])
set(environment [==[MINIBBS_CONFIG=;${arg_ENVIRONMENT}]==])
include([==[${PYTHON_TESTS_DIR}/python_tests_at_ctest.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
