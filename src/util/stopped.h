#pragma once
// The one error a stop raises, whichever stage sees it.
#include <stdexcept>
#include <string>

namespace brenmoor::util {

//! Raised by a stage that saw a stop (a user's or the process's). Callers test the type, never the
//! text; what() keeps the words the stage always gave ("CANCELLED" unless told), so stored and
//! shown texts stay as they were.
class Stopped : public std::runtime_error {
 public:
  explicit Stopped(const std::string& what = "CANCELLED") : std::runtime_error(what) {}
};

}  // namespace brenmoor::util
