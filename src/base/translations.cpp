#include "base/translations.h"

#include <cctype>
#include <unordered_map>

namespace brenmoor::base {
namespace {

#include "translation_texts.inc"

using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

Table build_table() {
  Table t;
  auto& en = t["en"];
  auto& pl = t["pl"];
  for (const auto& f : kPolishFiles)
    for (std::size_t i = 0; i < f.count; ++i) {
      en.emplace(f.entries[i].key, f.entries[i].key);
      pl.emplace(f.entries[i].key, f.entries[i].text);
    }
  for (const auto& k : english_only_keys()) en.emplace(k, k);
  // English display texts that differ from their key win over the identity entry.
  for (const auto& f : kEnglishFiles)
    for (std::size_t i = 0; i < f.count; ++i) en[f.entries[i].key] = f.entries[i].text;
  return t;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

const Table& translations() {
  static const Table table = build_table();
  return table;
}

std::pair<const TextFile*, std::size_t> polish_text_files() {
  return {kPolishFiles, sizeof(kPolishFiles) / sizeof(kPolishFiles[0])};
}
std::pair<const TextFile*, std::size_t> english_text_files() {
  return {kEnglishFiles, sizeof(kEnglishFiles) / sizeof(kEnglishFiles[0])};
}

const std::vector<std::string>& english_only_keys() {
  static const std::vector<std::string> keys = {
      "Link expired or invalid. Request a new link.",
      "What to migrate:",
      "Open the guides directly in the panel using the menu on the left.",
  };
  return keys;
}

namespace {

// Hashed views into the table (which never changes): a page looks up hundreds of long keys, and
// the ordered map compares each of them against a dozen others.
using Index = std::unordered_map<std::string_view, std::string_view>;

Index index_of(const std::map<std::string, std::string, std::less<>>& texts) {
  Index out;
  out.reserve(texts.size());
  for (const auto& [k, v] : texts) out.emplace(k, v);
  return out;
}

const Index& index_for(std::string_view lang) {
  static const Index en = index_of(translations().at("en"));
  static const Index pl = index_of(translations().at("pl"));
  return lang == "pl" ? pl : en;
}

}  // namespace

std::string get_text(std::string_view lang, std::string_view key, const TextValues& values) {
  const auto& index = index_for(lang);
  std::string_view text = key;
  if (auto it = index.find(key); it != index.end()) text = it->second;
  if (values.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      if (j > i + 1 && j < text.size() && text[j] == '}' &&
          !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        auto v = values.find(text.substr(i + 1, j - i - 1));
        if (v == values.end()) return std::string(text);  // a field without a value: unfilled
        out += v->second;
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace brenmoor::base
