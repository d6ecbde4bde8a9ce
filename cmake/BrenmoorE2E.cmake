# Browser tests: node scripts under tests/e2e/ that drive headless chromium through playwright-core
# (see tests/e2e/harness.mjs).
#
# brenmoor_e2e_test(<name> SCRIPT <tests/e2e/...mjs> [TIMEOUT <seconds>])
#   Registers a ctest test labelled e2e running `node <script>` with BRENMOOR_SOURCE_DIR,
#   BRENMOOR_BINARY (the built brenmoor) and BRENMOOR_SCREENSHOT_DIR (<build>/e2e-screenshots).
#   SCRIPT is relative to the source tree. Exit code 77 (no chromium) counts as skipped.
include_guard(GLOBAL)

find_program(BRENMOOR_NODE NAMES node nodejs)

function(brenmoor_e2e_test name)
  cmake_parse_arguments(A "" "SCRIPT;TIMEOUT" "" ${ARGN})
  if(NOT A_SCRIPT)
    message(FATAL_ERROR "brenmoor_e2e_test(${name}): SCRIPT is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(IS_ABSOLUTE "${A_SCRIPT}")
    set(_script "${A_SCRIPT}")
  else()
    set(_script "${CMAKE_SOURCE_DIR}/${A_SCRIPT}")
  endif()
  if(NOT EXISTS "${_script}")
    message(FATAL_ERROR "brenmoor_e2e_test(${name}): ${_script} does not exist")
  endif()
  if(NOT BRENMOOR_NODE)
    message(WARNING "node not found: browser test ${name} is not registered")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${BRENMOOR_NODE} ${_script} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS e2e
    TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "BRENMOOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};BRENMOOR_BINARY=$<TARGET_FILE:brenmoor>;BRENMOOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/e2e-screenshots")
endfunction()
