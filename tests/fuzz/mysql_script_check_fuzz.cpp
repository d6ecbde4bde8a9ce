// One fuzz input is one MariaDB script. Read whole and read in pieces cut where the input says, the
// check must give the same reading or the same refusal; its blank ranges are ordered, apart and in
// the script; no value is rewritten: a qualifier it takes is the own database's name as a name (bare,
// in backticks or double quotes), its dot a dot. Nothing is written to a file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/mariadb/mysql_script_check.h"
#include "db_engines/script_guard.h"

using brenmoor::db_engines::MysqlScriptCheck;
using brenmoor::db_engines::MysqlScriptReading;
using brenmoor::db_engines::ScriptRefused;

namespace {

struct Outcome {
  bool refused = false;
  std::string why;
  MysqlScriptReading reading;
};

// `step` 0: whole; else pieces of 1 to `step` bytes, as a simple sequence gives them.
Outcome read(std::string_view text, unsigned step) {
  Outcome o;
  try {
    MysqlScriptCheck check;
    std::size_t at = 0, k = 0;
    while (at < text.size()) {
      const std::size_t n = step ? 1 + (k++ * 7919 + text.size()) % step : text.size();
      check.feed(text.substr(at, n));
      at += std::min(n, text.size() - at);
    }
    o.reading = check.finish();
  } catch (const ScriptRefused& e) {
    o.refused = true;
    o.why = e.what();
  }
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.refused || b.refused) return a.refused == b.refused && a.why == b.why;
  const auto& x = a.reading;
  const auto& y = b.reading;
  return x.own_database == y.own_database && x.blanks == y.blanks && x.writes_rows == y.writes_rows &&
         x.qualifiers == y.qualifiers && x.kept_calls == y.kept_calls;
}

// The name as the server reads it, or nullopt where it is no name (a string, or broken quotes).
std::optional<std::string> name_of(std::string_view t) {
  if (t.empty()) return std::nullopt;
  const char q = t.front();
  if (q != '`' && q != '"') return std::string(t);
  if (t.size() < 2 || t.back() != q) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    out += t[i];
    if (t[i] == q) ++i;  // a doubled quote
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = read(text, 0);
  for (unsigned step : {1u, 5u, 64u})
    if (!same(whole, read(text, step))) std::abort();
  if (whole.refused) {
    if (std::string_view(whole.why).rfind("SQL script refused (line ", 0) != 0) std::abort();
    return 0;
  }
  const auto& r = whole.reading;
  for (std::size_t i = 0; i < r.blanks.size(); ++i) {
    const auto [b, e] = r.blanks[i];
    if (b >= e || e > size || (i && r.blanks[i - 1].second >= b)) std::abort();
    if (text[b] == '\'') std::abort();  // a string is a value, never blanked
  }
  for (const auto* list : {&r.qualifiers, &r.kept_calls}) {
    if (list->size() % 2) std::abort();
    for (std::size_t i = 0; i + 1 < list->size(); i += 2) {
      const auto [nb, ne] = (*list)[i];
      const auto [db, de] = (*list)[i + 1];
      if (nb >= ne || ne > db || de != db + 1 || de > size || text[db] != '.') std::abort();
      const auto name = name_of(text.substr(nb, ne - nb));
      if (!name || !r.own_database || *name != *r.own_database) {
        // The header's name is the own one while the script names none itself.
        if (!name || r.own_database) std::abort();
      }
    }
  }
  return 0;
}
