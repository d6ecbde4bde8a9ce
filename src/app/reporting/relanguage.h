#pragma once
// A text a job wrote in its monitor's language, said again in another (a report's): each sentence
// that is one of the panel's own texts, its filled fields kept, comes back in the other language;
// anything else (a server's own words, a name) stays as written.
#include <string>
#include <string_view>

namespace brenmoor::app::reporting {

//! `text` (written in `from`) in `to`, sentence by sentence where a sentence is a known text with
//! its fields filled. The text as it is when the languages are the same. Never throws.
std::string in_language(std::string_view text, std::string_view from, std::string_view to);

}  // namespace brenmoor::app::reporting
