#pragma once
// The message of what a call threw, for tests that compare refusals by their text.
#include <exception>
#include <string>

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

}  // namespace brenmoor::testing
