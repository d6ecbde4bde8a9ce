#pragma once
// Sets or clears environment variables for one test and puts the old values back.
#include <map>
#include <optional>
#include <string>

#include "base/env.h"

namespace brenmoor::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        base::env_set(k, *v);
      } else {
        base::env_unset(k);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  //! nullptr removes the variable.
  void set(const std::string& k, const char* v) { set(k, v ? std::optional<std::string>(v) : std::nullopt); }
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) saved_[k] = base::env_get(k);
    if (v) {
      base::env_set(k, *v);
    } else {
      base::env_unset(k);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brenmoor::testing
