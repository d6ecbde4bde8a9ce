/*
 * Works out, from the text of a dump alone, which values of a row the server would fill in itself.
 * A CREATE TABLE is cut into definitions and each definition into tokens, from which a MysqlColumn
 * records what an omitted, NULL or 0 value turns into. An INSERT's head gives the columns its rows
 * name, and a MysqlValueKind, fed one value's characters in order, then judges that value against
 * such a column. Statement text in an unexpected form yields nothing, and a value of unclear kind
 * in a watched column counts as not given. No state is shared between calls.
 */
#include "db_engines/mariadb/mysql_load_order.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace brenmoor::db_engines {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
// The dot counts as part of a word, so `1.5` stays one token for number(), and `db.f` stays one
// name, which is on no list of known functions.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

// A backquoted name at the start of `s` (its quotes doubled inside), `s` advanced past it.
std::optional<std::string> backquoted(std::string_view& s) {
  if (s.empty() || s.front() != '`') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '`') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '`') {
      out += '`';
      ++i;
    } else {
      // `s` moves only when the closing quote is found; on failure it is untouched, so
      // mysql_insert_head can try the same text as an unquoted name.
      s.remove_prefix(i + 1);
      return out;
    }
  }
  return std::nullopt;
}

// A column definition's text after its name as tokens: words in lower case, "'" for each string,
// "`" for each quoted name, other characters one each; nothing when a quote is left open.
std::optional<std::vector<std::string>> tokens_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return std::nullopt;
        // A backslash escapes the next character in strings but is an ordinary character inside
        // backquotes.
        if (c != '`' && s[j] == '\\') {
          ++j;
        } else if (s[j] == c) {
          // A doubled quote is content: 'it''s' gives one string token, not two.
          if (j + 1 < s.size() && s[j + 1] == c)
            ++j;
          else
            break;
        }
      }
      // Only a marker is kept, so a string or a name that happens to read "default" or "null" is
      // never taken for the keyword.
      out.emplace_back(1, c == '`' ? '`' : '\'');
      i = j + 1;
    } else if (word_char(c)) {
      std::string w;
      while (i < s.size() && word_char(s[i])) w += lower(s[i++]);
      out.push_back(std::move(w));
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

// A leading digit or dot is required, so a word such as "e" is no number. Signs are tokens of
// their own and are handled by the caller.
bool number(const std::string& t) {
  return !t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.') &&
         std::all_of(t.begin(), t.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e';
         });
}

// Functions that read no table and hand out nothing another table's rows take.
bool reads_nothing(const std::string& f) {
  static const std::array<const char*, 16> kLocal = {
      "current_timestamp", "now",     "localtime",    "localtimestamp", "curdate",
      "current_date",      "curtime", "current_time", "utc_timestamp",  "utc_date",
      "utc_time",          "sysdate", "uuid",         "rand",           "unix_timestamp",
      "sys_guid"};
  return std::find(kLocal.begin(), kLocal.end(), f) != kLocal.end();
}

// Builds the column from its tokens by keyword. Left with empty fill texts, a column is unwatched,
// and gives() then accepts every value for it.
MysqlColumn column_of(std::string name, const std::vector<std::string>& t) {
  MysqlColumn c;
  c.name = std::move(name);
  auto has = [&t](std::string_view w) { return std::find(t.begin(), t.end(), w) != t.end(); };
  // A generated column is computed from its own row.
  if (has("generated") ||
      (has("as") && std::adjacent_find(t.begin(), t.end(), [](const auto& a, const auto& b) {
                      return a == "as" && b == "(";
                    }) != t.end()))
    return c;
  c.invisible = has("invisible");
  if (has("auto_increment")) {
    // Omitted, NULL and 0 all draw the next number here, so the clauses below have nothing to add.
    c.left_filled = c.null_filled = "AUTO_INCREMENT";
    c.zero_fills = true;
    return c;
  }
  const auto d = std::find(t.begin(), t.end(), "default");
  if (d != t.end() && d + 1 != t.end()) {
    const std::string& v = d[1];
    // A constant default is the same whichever session inserts the row, so it is not recorded.
    // Besides plain literals this covers signed numbers (`-`, then `1`) and prefixed strings,
    // where b'0' arrives as `b` followed by the string marker.
    const bool literal = v == "'" || v == "null" || number(v) || v == "-" || v == "+" ||
                         (d + 2 != t.end() && d[2] == "'" && (v == "b" || v == "x" || v.front() == '_'));
    if (!literal) {
      c.left_filled = "DEFAULT " + v + (d + 2 != t.end() && d[2] == "(" ? "(...)" : "");
      // What the default calls: only functions that read nothing keep it to its own row.
      for (auto it = d + 1; it != t.end(); ++it) {
        const bool call = it + 1 != t.end() && it[1] == "(";
        // A default written without parentheses, as in DEFAULT current_timestamp, is checked by
        // name here; an unlisted name counts as reaching out.
        if (it == d + 1 && !call && v != "(") c.reaches_out = !reads_nothing(v);
        if (call && std::isalpha(static_cast<unsigned char>(it->front())) && !reads_nothing(*it))
          c.reaches_out = true;
        // NEXT VALUE FOR and a subquery read other objects without looking like a function call.
        if (*it == "next" || *it == "select") c.reaches_out = true;
        if (*it == "on" || *it == "comment" || *it == "check" || *it == "invisible")
          break;  // its next clause
      }
    }
  }
  if (!t.empty() && t[0] == "timestamp") {
    // A TIMESTAMP takes the time of the insert for NULL unless it takes NULL itself.
    bool nullable = false;
    // NULL counts unless NOT stands right before it: `timestamp NOT NULL` is not nullable, while
    // `timestamp NULL` and `timestamp DEFAULT NULL` are.
    for (std::size_t k = 0; k < t.size(); ++k)
      if (t[k] == "null" && (k == 0 || t[k - 1] != "not")) nullable = true;
    if (!nullable) {
      c.null_filled = "a TIMESTAMP that takes no NULL";
      if (d == t.end()) c.left_filled = "the time of the insert";
    }
  }
  return c;
}

}  // namespace

// Makes one pass to cut the definitions and a second to read them. A definition that cannot be
// read discards the whole table, so a caller never gets a partial column list.
std::optional<std::vector<MysqlColumn>> mysql_table_columns(std::string_view s) {
  constexpr std::string_view kHead = "CREATE TABLE ";
  if (s.size() < kHead.size()) return std::nullopt;
  for (std::size_t i = 0; i < kHead.size(); ++i)
    if (lower(s[i]) != lower(kHead[i])) return std::nullopt;
  s.remove_prefix(kHead.size());
  if (!backquoted(s)) return std::nullopt;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (s.empty() || s.front() != '(') return std::nullopt;
  // The definitions, cut at the commas between them.
  std::vector<std::string_view> items;
  // The opening parenthesis raises the depth to 1, and only commas at that depth cut. In (`a`
  // decimal(10,2), `b` int) the comma in 10,2 is at depth 2 and stays within its definition; the
  // parenthesis that brings the depth back to 0 ends the list.
  int depth = 0;
  std::size_t from = 1;
  char quote = 0;
  bool closed = false;
  for (std::size_t i = 0; i < s.size() && !closed; ++i) {
    const char c = s[i];
    if (quote) {
      // Skips the escaped or doubled character, so a comma or parenthesis within a COMMENT text
      // neither cuts nor closes.
      if (c == '\\' && quote != '`')
        ++i;
      else if (c == quote && i + 1 < s.size() && s[i + 1] == quote)
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' || (c == ',' && depth == 1)) {
      if (c == ')' && --depth > 0) continue;
      items.push_back(s.substr(from, i - from));
      from = i + 1;
      closed = c == ')';
    }
  }
  if (!closed) return std::nullopt;
  std::vector<MysqlColumn> out;
  for (std::string_view item : items) {
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    if (item.empty() || item.front() != '`') continue;  // a key, a constraint, a period
    auto name = backquoted(item);
    if (!name) return std::nullopt;
    const auto t = tokens_of(item);
    if (!t) return std::nullopt;
    out.push_back(column_of(std::move(*name), *t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Consumes the text from the left. Each pass of the loop must find a name, so an empty list "()"
// yields nothing.
std::optional<MysqlInsertHead> mysql_insert_head(std::string_view s) {
  MysqlInsertHead out;
  if (s.substr(0, 2) == " (") {
    out.list = true;
    s.remove_prefix(2);
    for (;;) {
      auto name = backquoted(s);
      if (!name && !s.empty() && (std::isalpha(static_cast<unsigned char>(s.front())) || s.front() == '_')) {
        std::size_t n = 0;
        while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_' || s[n] == '$'))
          ++n;
        name = std::string(s.substr(0, n));
        s.remove_prefix(n);
      }
      if (!name) return std::nullopt;
      out.columns.push_back(std::move(*name));
      if (s.substr(0, 2) == ", ") {
        s.remove_prefix(2);
      } else if (s.substr(0, 1) == ",") {
        s.remove_prefix(1);
      } else if (s.substr(0, 1) == ")") {
        s.remove_prefix(1);
        break;
      } else {
        return std::nullopt;
      }
    }
  }
  // The longer keyword is tried first: " VALUE" also matches the start of " VALUES" and would
  // leave an "S" that the last check refuses.
  if (s.substr(0, 7) == " VALUES") {
    s.remove_prefix(7);
  } else if (s.substr(0, 6) == " VALUE") {
    s.remove_prefix(6);
  } else {
    return std::nullopt;  // INSERT ... SELECT, ... SET, a row on the next line
  }
  // Refuses a longer word that merely begins with the keyword; the end of the text is accepted.
  if (!s.empty() && s.front() != ' ' && s.front() != '(') return std::nullopt;
  return out;
}

// Moves the kind on by one character, with no way back from `other`. The object has no reset, so
// each value needs a fresh one.
void MysqlValueKind::code(char c) {
  const bool digit = std::isdigit(static_cast<unsigned char>(c));
  switch (kind_) {
    case Kind::none:
      if (c == '\'' || c == '"')
        kind_ = Kind::string;
      else if (digit)
        kind_ = c == '0' ? Kind::zero : Kind::number;
      else if (c == '-' || c == '+' || c == '.')
        kind_ = Kind::zero;  // a number whose digits follow
      else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
        kind_ = Kind::word, word_ = lower(c);
      else if (!std::isspace(static_cast<unsigned char>(c)))
        kind_ = Kind::other;
      break;
    case Kind::zero:
    case Kind::number:
      // A value stays zero until a nonzero digit: "-0.00" ends as zero, "0.50" becomes a number at
      // the 5, and "10" remains a number at its 0.
      if (digit && c != '0')
        kind_ = Kind::number;
      else if (!digit && c != '.' && !std::isspace(static_cast<unsigned char>(c)))
        kind_ = Kind::other;  // 0x.., an exponent, an expression
      break;
    case Kind::word:
      // A seventeenth character makes the word `other`, which bounds the buffer; "null" and
      // "default" fit well within it.
      if ((std::isalnum(static_cast<unsigned char>(c)) || c == '_') && word_.size() < 16)
        word_ += lower(c);
      else if (!std::isspace(static_cast<unsigned char>(c)))
        kind_ = Kind::other;
      break;
    case Kind::string:
      // The kind was set by the opening quote; any further nonblank character passed in, a closing
      // quote included, makes it `other`.
      if (!std::isspace(static_cast<unsigned char>(c))) kind_ = Kind::other;
      break;
    case Kind::other:
      break;
  }
}

bool MysqlValueKind::gives(const MysqlColumn& column, bool no_auto_zero) const {
  if (!column.watched()) return true;
  switch (kind_) {
    case Kind::number:
      return true;
    case Kind::zero:
      return !column.zero_fills || no_auto_zero;
    case Kind::string:
      return !column.zero_fills;  // a string into a counter may read as 0
    case Kind::word:
      // NULL is stored as given unless the column replaces it. Every other bare word, DEFAULT
      // included, counts as not given.
      return word_ == "null" ? column.null_filled.empty() : false;
    default:
      // An empty value or an expression cannot be judged from its text, so it is taken as one the
      // server may fill.
      return false;
  }
}

}  // namespace brenmoor::db_engines
