# brenmoor_library(<name> [FOLDERS ...] [DEPS ...] [PCH ...])
#   One static library from every .cpp of the calling folder and of the FOLDERS beneath it.
function(brenmoor_library name)
  cmake_parse_arguments(A "" "" "DEPS;PCH;FOLDERS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_f IN LISTS A_FOLDERS)
    file(GLOB _more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_f}/*.cpp)
    list(APPEND _srcs ${_more})
  endforeach()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY BRENMOOR_LIBS ${name})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
endfunction()

# brenmoor_test(<name> LABEL unit|integration|e2e SOURCES ... DEPS ... [MEMORY_LIMIT_MB n])
#   MEMORY_LIMIT_MB bounds the suite's address space (not under the sanitizers), so a runaway
#   allocation is a failed test rather than the OOM killer's work.
#   The ctest label is <kind>:<area>, the area being the test's folder under tests/ (app/restore,
#   storage, ...), so `ctest -L unit` and `ctest -L app/restore` both select by regular expression.
#   Besides one ctest test per gtest case, <name>_whole_shuffled (label "whole") runs the binary whole
#   in one process, in the order of BRENMOOR_TEST_SHUFFLE_SEED: a test that leans on another's
#   leftovers, or leaves state behind, fails there rather than in a user's run.
set(BRENMOOR_TEST_SHUFFLE_SEED 1 CACHE STRING "Seed of the shuffled order of the whole-binary test runs")
function(brenmoor_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;MEMORY_LIMIT_MB;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  file(RELATIVE_PATH _area ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${A_SOURCES})
  if(A_MEMORY_LIMIT_MB)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/memory_bound.cpp)
    target_compile_definitions(${name} PRIVATE BRENMOOR_TEST_MEMORY_LIMIT_MB=${A_MEMORY_LIMIT_MB})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} brenmoor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(_props LABELS ${A_LABEL}:${_area})
  if(A_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${_props} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  add_test(NAME ${name}_whole_shuffled
           COMMAND ${name} --gtest_shuffle --gtest_random_seed=${BRENMOOR_TEST_SHUFFLE_SEED})
  math(EXPR _whole_timeout "${A_TIMEOUT} * 3")
  # Labelled "whole": scripts/test runs these after the single cases, since a case run beside its own
  # copy in the whole binary would share the names and files it makes with itself.
  # Started first within their run (a high cost): the longest must not be its tail.
  set_tests_properties(${name}_whole_shuffled PROPERTIES LABELS "${A_LABEL}:${_area};whole"
                       TIMEOUT ${_whole_timeout} COST 1000)
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name}_whole_shuffled PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
endfunction()
