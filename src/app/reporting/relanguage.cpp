#include "app/reporting/relanguage.h"

#include <cctype>
#include <optional>
#include <vector>

#include "base/translations.h"

namespace brenmoor::app::reporting {

namespace {

// A template as literal pieces and the field names between them: literals[i], field[i], ...,
// literals.back().
struct Pattern {
  std::vector<std::string> literals;
  std::vector<std::string> fields;
};

Pattern split(std::string_view t) {
  Pattern p;
  std::string lit;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      const auto close = t.find('}', i);
      const auto name = close == std::string_view::npos ? std::string_view() : t.substr(i + 1, close - i - 1);
      bool word = !name.empty();
      for (char c : name) word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (word) {
        p.literals.push_back(std::move(lit));
        lit.clear();
        p.fields.emplace_back(name);
        i = close;
        continue;
      }
    }
    lit.push_back(t[i]);
  }
  p.literals.push_back(std::move(lit));
  return p;
}

// Fills `values` when `s` from `at` reads as the pattern from its field `k` on. A field is never
// empty; the shortest reading that lets the rest match wins.
bool match_from(const Pattern& p, std::size_t k, std::string_view s, std::size_t at,
                base::TextValues& values) {
  const std::string& next = p.literals[k + 1];
  if (k + 1 == p.fields.size()) {
    if (!s.ends_with(next) || s.size() - next.size() <= at) return false;
    values[p.fields[k]] = std::string(s.substr(at, s.size() - next.size() - at));
    return true;
  }
  for (std::size_t end = at + 1; end + next.size() <= s.size(); ++end)
    if (s.substr(end, next.size()) == next) {
      values[p.fields[k]] = std::string(s.substr(at, end - at));
      if (match_from(p, k + 1, s, end + next.size(), values)) return true;
    }
  return false;
}

std::size_t literal_length(const Pattern& p) {
  std::size_t n = 0;
  for (const auto& l : p.literals) n += l.size();
  return n;
}

// Fields joined by a few letters ("{done} of {total}") say nothing of a sentence around them: such a
// text is recognised only where each field is one word ("3 of 5"), never in "The owner x of y …".
bool loose(const Pattern& p) {
  if (!p.literals.front().empty() || !p.literals.back().empty()) return false;
  std::size_t letters = 0;
  for (const auto& l : p.literals)
    for (const char c : l) letters += std::isalpha(static_cast<unsigned char>(c)) != 0;
  return letters < 8;
}

bool single_words(const base::TextValues& values) {
  for (const auto& [name, value] : values)
    if (value.find(' ') != std::string::npos) return false;
  return true;
}

bool is_message_field(std::string_view name) {
  return name == "details" || name == "error" || name == "err" || name == "reason";
}

std::string translate(std::string_view text, std::string_view from, std::string_view to, int depth);

std::optional<std::string> one_text(std::string_view sentence, std::string_view from, std::string_view to,
                                    int depth) {
  const auto& all = base::translations();
  const auto pl = all.find("pl");
  if (pl == all.end()) return std::nullopt;
  // The reading with the most fixed words wins: "{details}" alone says nothing of a sentence.
  std::optional<std::string> best_key;
  base::TextValues best_values;
  std::size_t best_length = 0;
  for (const auto& [key, polish] : pl->second) {
    const std::string tmpl = from == "pl" ? polish : base::get_text(from, key);
    const Pattern p = split(tmpl);
    const std::size_t length = literal_length(p);
    if (length == 0 || length <= best_length || !sentence.starts_with(p.literals.front())) continue;
    base::TextValues values;
    if (p.fields.empty() ? sentence == tmpl : match_from(p, 0, sentence, p.literals.front().size(), values)) {
      if (loose(p) && !single_words(values)) continue;
      best_key = key;
      best_values = std::move(values);
      best_length = length;
    }
  }
  if (!best_key) return std::nullopt;
  // A field that carries a message of its own (an error's details) is said again too.
  if (depth < 3)
    for (auto& [name, value] : best_values)
      if (is_message_field(name)) value = translate(value, from, to, depth + 1);
  return base::get_text(to, *best_key, best_values);
}

// One sentence, also when its text is the panel's own without the full stop that ends it here.
std::optional<std::string> sentence_text(std::string_view sentence, std::string_view from, std::string_view to,
                                         int depth) {
  if (auto said = one_text(sentence, from, to, depth)) return said;
  if (sentence.size() > 1 && sentence.ends_with('.'))
    if (auto said = one_text(sentence.substr(0, sentence.size() - 1), from, to, depth)) return *said + ".";
  return std::nullopt;
}

// Whole, else sentence by sentence (a full stop and a blank end one).
std::string translate(std::string_view text, std::string_view from, std::string_view to, int depth) {
  if (auto whole = sentence_text(text, from, to, depth)) return *whole;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(". ", at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const auto sentence = text.substr(at, end - at);
    out += end == text.size() && at == 0 ? std::string(sentence)
                                         : sentence_text(sentence, from, to, depth).value_or(std::string(sentence));
    at = end;
    while (at < text.size() && text[at] == ' ') out.push_back(text[at++]);
  }
  return out;
}

}  // namespace

std::string in_language(std::string_view text, std::string_view from, std::string_view to) {
  if (from == to || text.empty()) return std::string(text);
  try {
    return translate(text, from, to, 0);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

}  // namespace brenmoor::app::reporting
