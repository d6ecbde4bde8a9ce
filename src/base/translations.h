#pragma once
// The English/Polish text table and its lookup. Keys are the English texts (a few descriptive keys
// have an English display text of their own). Areas add their texts as src/base/texts/<area>.inc,
// lines of the form {"English key", "Polish text"},  - every .inc there is compiled in. An English
// display text that differs from its key goes into a texts/<area>.def file in the same form.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::base {

inline constexpr const char* DEFAULT_LANGUAGE = "en";

//! Named values for the {name} fields of a text.
using TextValues = std::map<std::string, std::string, std::less<>>;

//! The text of `key` in `lang` ("en" or "pl"; anything else means "en"). A key missing from that
//! language gives the key itself. With values, every {name} field is filled; when a field has no
//! value the text comes back unfilled. Braces that do not form a {name} field stay as written.
//! Never throws (beyond allocation); safe from any thread.
std::string get_text(std::string_view lang, std::string_view key, const TextValues& values = {});

//! The whole table: language -> key -> text. Built once, never changed.
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>& translations();

//! One source file of the table, for the data checks in the tests.
struct TextEntry {
  const char* key;
  const char* text;
};
struct TextFile {
  const char* name;  // e.g. "base.inc"
  const TextEntry* entries;
  std::size_t count;
};
//! The Polish files (*.inc) and the English display-text files (*.def) compiled in.
std::pair<const TextFile*, std::size_t> polish_text_files();
std::pair<const TextFile*, std::size_t> english_text_files();

//! English keys that deliberately have no Polish entry (the lookup shows their English wording).
const std::vector<std::string>& english_only_keys();

}  // namespace brenmoor::base
