#pragma once
// The archive key every seed is sealed with and every fuzz input is opened with.
#include <string>

namespace brenmoor::fuzz {

inline std::string archive_key() { return std::string(32, '\x42'); }

}  // namespace brenmoor::fuzz
