#pragma once
// The message or the code of what a call threw, for tests that compare refusals.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace brenmoor::testing {

//! The what() of the exception `f()` threw, or "(no error)" when it returned.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

//! The code of the filesystem_error `f()` threw, or none when it returned.
template <typename F>
std::error_code code_of(F&& f) {
  try {
    f();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.code();
  }
  return {};
}

}  // namespace brenmoor::testing
