#pragma once
// The literal-only reader of config_local.py. The file is data: it is parsed, never run. Only
// `NAME = literal` (or the name of a value assigned earlier in the file) and lone constants pass.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::base {

//! One value as the file wrote it.
struct ConfigValue {
  enum class Kind { none, boolean, integer, real, text, bytes, tuple, list, dict, set };
  Kind kind = Kind::none;
  bool b = false;
  long long i = 0;  // integers beyond 64 bits are refused
  double d = 0;
  std::string s;                   // text (UTF-8) or bytes
  std::vector<ConfigValue> items;  // tuple, list, set; dict: key, value, key, ...
  bool operator==(const ConfigValue& o) const = default;

  //! Python's str() of a scalar (True, 5432, "text", bytes as UTF-8); nullopt for containers/None.
  std::optional<std::string> as_text() const;
  //! An integer, or a text of decimal digits (blanks around allowed); nullopt otherwise.
  std::optional<long long> as_integer() const;
};

//! A refusal of config_local.py; the message names the file and the line.
struct ConfigLocalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ConfigAssignment {
  std::string name;
  ConfigValue value;
  int line = 0;
};

//! Parses the whole text; every assignment in order. Throws ConfigLocalError (messages
//! "Unknown name 'X' in <path>: line N", "Unsupported config statement in <path>: line N", and
//! syntax / not-a-literal errors naming <path> and the line). Nothing is returned on an error.
std::vector<ConfigAssignment> parse_config_local(std::string_view text, const std::string& path);

}  // namespace brenmoor::base
