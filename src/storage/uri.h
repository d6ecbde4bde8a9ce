#pragma once
// Percent-encoding for the URLs the SMB and S3 drivers build.
#include <cctype>
#include <string>
#include <string_view>

namespace brenmoor::storage {

//! Letters, digits and the characters in `keep` stay; every other byte becomes %XX.
inline std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace brenmoor::storage
