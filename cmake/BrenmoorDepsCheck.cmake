# Writes each library's sources and declared link libraries for scripts/check-deps, and runs that
# check as a test: a library declares exactly the libraries its sources include.
get_property(_brenmoor_libs GLOBAL PROPERTY BRENMOOR_LIBS)
set(_brenmoor_deps_text "")
foreach(_lib IN LISTS _brenmoor_libs)
  get_target_property(_srcs ${_lib} SOURCES)
  get_target_property(_deps ${_lib} LINK_LIBRARIES)
  string(APPEND _brenmoor_deps_text "${_lib}\tsources\t${_srcs}\n${_lib}\tdeps\t${_deps}\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/library_deps.txt CONTENT "${_brenmoor_deps_text}" @ONLY)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_FOUND)
  add_test(NAME BuildChecks.LibraryDependenciesMatchIncludes
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-deps ${CMAKE_BINARY_DIR}/library_deps.txt
                   ${CMAKE_SOURCE_DIR})
  add_test(NAME BuildChecks.DependencyCheckFindsEachMismatch
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_deps_test.py
                   ${CMAKE_SOURCE_DIR}/scripts/check-deps)
  # Outside src/storage/ a repository is reached through its handle alone.
  add_test(NAME BuildChecks.StorageReachedOnlyThroughTheHandle
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-storage-names ${CMAKE_SOURCE_DIR})
  add_test(NAME BuildChecks.StorageNameCheckFindsEachUse
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_storage_names_test.py
                   ${CMAKE_SOURCE_DIR}/scripts/check-storage-names)
  set_tests_properties(BuildChecks.LibraryDependenciesMatchIncludes BuildChecks.DependencyCheckFindsEachMismatch
                       BuildChecks.StorageReachedOnlyThroughTheHandle BuildChecks.StorageNameCheckFindsEachUse
                       PROPERTIES LABELS unit:scripts)
endif()
