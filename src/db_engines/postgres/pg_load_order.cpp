/*
 * Decides whether the rows of a dump's COPY depend on being loaded in order, and whether an INSERT
 * carries only literal values. PgLoadOrder::read takes one snapshot of the server's catalog: per
 * table, the columns the server fills with volatile values and what runs on an insert.
 * PgLoadOrder::condition then reads the COPY's head, finds its table in that snapshot, through the
 * dump's own search_path when the name is unqualified, and returns the reason for keeping the
 * order, or an empty text. PgInsertValues works apart from this, as a state machine fed line by
 * line. Text that is not read plainly gets the cautious answer.
 */
#include "db_engines/postgres/pg_load_order.h"

#include <algorithm>
#include <stdexcept>

#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/pg_libpq.h"

namespace brenmoor::db_engines {

namespace {

// Bytes from 0x80 up count as name characters, as in the server's own identifiers, so a UTF-8 name
// stays in one piece.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Folds ASCII only, so the bytes of a multi-byte character pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// One name part at the start of `s` as the server reads it ("quoted" kept, plain folded to lower
// case); `s` is advanced past it. Empty when there is none.
std::string name_part(std::string_view& s) {
  // Three examples: My_T gives my_t, "My T" gives My T, and "a""b" gives a"b. The result does not
  // tell whether the name was quoted.
  std::string out;
  if (!s.empty() && s.front() == '"') {
    std::size_t i = 1;
    for (;; ++i) {
      // An unterminated quote gives an empty part and leaves `s` where it was.
      if (i >= s.size()) return {};
      if (s[i] != '"') {
        out += s[i];
      } else if (i + 1 < s.size() && s[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        break;
      }
    }
    s.remove_prefix(i + 1);
    return out.empty() ? std::string() : out;
  }
  // A plain name cannot start with a digit or a dollar sign, though both may follow inside it.
  if (s.empty() || (s.front() >= '0' && s.front() <= '9') || s.front() == '$') return {};
  std::size_t n = 0;
  while (n < s.size() && name_char(s[n])) out += lower(s[n++]);
  s.remove_prefix(n);
  return out;
}

// Moves `s` only on a match, so callers can chain alternatives with || and each one is tried at
// the same place. The comparison is case-sensitive.
bool skip(std::string_view& s, std::string_view w) {
  if (s.substr(0, w.size()) != w) return false;
  s.remove_prefix(w.size());
  return true;
}

// Joins the parts without quoting them: for messages, not for SQL.
std::string shown(const std::vector<std::string>& name) {
  std::string out;
  for (const auto& p : name) out += (out.empty() ? "" : ".") + p;
  return out;
}

}  // namespace

// Accepts only the plain form. COPY public."My T" (id, "A") FROM stdin; gives the name {public, My
// T} and the columns {id, A}. Options after stdin, other spacing or a three-part name make it
// false, and `out` may then be partly filled.
bool pg_read_copy_head(std::string_view s, PgCopyHead& out) {
  out = {};
  if (!skip(s, "COPY ") && !skip(s, "copy ")) return false;
  for (;;) {
    std::string part = name_part(s);
    if (part.empty()) return false;
    out.name.push_back(std::move(part));
    if (!skip(s, ".")) break;
  }
  if (out.name.size() > 2) return false;
  if (skip(s, " (")) {
    // Tells a COPY with a column list from one without: without a list the data brings the columns
    // itself, so condition has no left-out column to look for.
    out.listed = true;
    for (;;) {
      std::string c = name_part(s);
      if (c.empty()) return false;
      out.columns.push_back(std::move(c));
      if (skip(s, ", ") || skip(s, ",")) continue;
      if (!skip(s, ")")) return false;
      break;
    }
  }
  return s == " FROM stdin;" || s == " from stdin;" || s == " FROM STDIN;";
}

// The result is a snapshot: condition answers from it without asking the server again, so a
// trigger, rule or default made later is not seen.
PgLoadOrder PgLoadOrder::read(PGconn* session) {
  // Asked on a session whose path is pg_catalog's alone. An identity, a default that calls a
  // volatile function (a sequence's nextval, random(), clock_timestamp(), the database's own), and a
  // domain's such default where the column has none of its own; what runs on an insert into the
  // table or, partitioned, into any of its partitions. The calls of an expression are the function
  // and operator ids its stored tree names.
#define VOLATILE(tree)                                               \
  "EXISTS (SELECT FROM regexp_matches(" tree                         \
  "::text, ':(?:op)?funcid (\\d+)', 'g') m JOIN pg_proc p ON p.oid " \
  "= m[1]::oid WHERE p.provolatile = 'v')"
  // Four texts a row: schema, table, filled columns, and the first thing that runs on an insert
  // (triggers before rules, then by name). 0x1e parts the filled columns and 0x1f parts a column
  // from its expression, since an expression may hold commas. Generated columns are left out. In
  // tgtype the bit 4 means INSERT, as ev_type '3' does for a rule; disabled ones do not count. The
  // union with c.oid is needed because pg_partition_tree returns no row for a table outside any
  // partitioning. Views are listed too, so that a name can resolve to one.
  static const char* kFacts =
      "SELECT n.nspname, c.relname, "
      "coalesce((SELECT string_agg(a.attname || E'\\x1f' || CASE WHEN a.attidentity <> '' THEN 'identity' "
      "WHEN d.adbin IS NOT NULL THEN pg_get_expr(d.adbin, d.adrelid) ELSE 'the default of domain ' || "
      "ty.typname::text || ', ' || pg_get_expr(ty.typdefaultbin, 0) END, E'\\x1e' ORDER BY a.attnum) FROM "
      "pg_attribute a LEFT JOIN pg_attrdef d ON "
      "d.adrelid = a.attrelid AND d.adnum = a.attnum JOIN pg_type ty ON ty.oid = a.atttypid WHERE a.attrelid = "
      "c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' AND (a.attidentity <> '' OR "
      "(d.adbin IS NOT NULL AND " VOLATILE("d.adbin") ") OR (d.adbin IS NULL AND ty.typtype = 'd' AND "
      VOLATILE("ty.typdefaultbin") "))), ''), "
      "coalesce((SELECT x FROM (SELECT 1 AS k, CASE WHEN g.tgisinternal AND f.contype = 'f' THEN "
      "'foreign key ' || f.conname || ' reads the rows of table ' || f.confrelid::regclass::text ELSE "
      "'trigger ' || g.tgname || ' runs on its rows' END AS x FROM pg_trigger g LEFT JOIN pg_constraint f ON "
      "f.oid = g.tgconstraint WHERE g.tgrelid IN (SELECT c.oid UNION SELECT relid FROM pg_partition_tree(c.oid)) "
      "AND (g.tgtype::integer & 4) <> 0 AND g.tgenabled <> 'D' UNION ALL SELECT 2, 'rule ' || w.rulename || "
      "' runs on its rows' FROM pg_rewrite w WHERE w.ev_class IN (SELECT c.oid UNION SELECT relid FROM "
      "pg_partition_tree(c.oid)) AND w.ev_type = '3' AND w.ev_enabled <> 'D') s ORDER BY k, x LIMIT 1), '') "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'f', 'v') "
      "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~~ 'pg\\_toast%' AND "
      "c.relpersistence <> 't'";
#undef VOLATILE
  PgLoadOrder out;
  const auto cells = pq::columns_of(session, kFacts, 4);
  // Steps by whole rows of four cells; the order here must match the query's select list.
  for (std::size_t i = 0; i + 3 < cells.size(); i += 4) {
    const std::string* row = &cells[i];
    Table t;
    t.runs = row[3];
    const std::string& filled = row[2];
    for (std::size_t at = 0; at < filled.size();) {
      // The last item has no separator after it, so its end is the text's end, and `at` then steps
      // past it and ends the loop. An empty text gives no item.
      const std::size_t end = std::min(filled.find('\x1e', at), filled.size());
      const std::string item = filled.substr(at, end - at);
      const std::size_t sep = item.find('\x1f');
      if (sep != std::string::npos) t.filled.emplace_back(item.substr(0, sep), item.substr(sep + 1));
      at = end + 1;
    }
    out.tables.emplace(std::pair{row[0], row[1]}, std::move(t));
  }
  return out;
}

// The last search_path setting wins. The result has three cases: nullopt when a setting is not
// read plainly, an empty list when the path is set to nothing, and the schemas in order otherwise.
// Condition treats the first two differently: an empty list finds no table for an unqualified
// name, while nullopt makes it look in every schema.
std::optional<std::vector<std::string>> pg_search_path_of(const std::vector<std::string>& settings) {
  std::optional<std::string> value;  // the last one, its list as the server reads a path
  for (const auto& line : settings) {
    if (pg_setting_name(line) != "search_path") continue;
    std::string_view l = line;
    if (skip(l, "SELECT pg_catalog.set_config('search_path', '")) {
      // The argument of set_config is the whole list as one string, so only its doubled quotes are
      // undone here and commas inside it still part schemas.
      std::string v;
      for (std::size_t i = 0;; ++i) {
        if (i >= l.size()) return std::nullopt;
        if (l[i] != '\'') {
          v += l[i];
        } else if (i + 1 < l.size() && l[i + 1] == '\'') {
          v += '\'';
          ++i;
        } else {
          if (l.substr(i + 1) != ", false);") return std::nullopt;
          break;
        }
      }
      value = std::move(v);
      continue;
    }
    std::string low;
    for (char c : l.substr(0, 20)) low += lower(c);
    // Other spellings, such as SET LOCAL search_path, are not read. The lengths removed below are
    // those of the two prefixes: 15 and 10.
    if (!low.starts_with("set search_path") && !low.starts_with("set schema")) return std::nullopt;
    l.remove_prefix(low.starts_with("set schema") ? 10 : 15);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (!skip(l, "=") && !skip(l, "TO") && !skip(l, "to") && !low.starts_with("set schema"))
      return std::nullopt;
    if (l.empty() || l.back() != ';') return std::nullopt;
    l.remove_suffix(1);
    // Rewrites the list so that one reader below serves both forms: 'My S', public becomes "My S",
    // public.
    std::string v;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\'') {
        // A string names one schema as written.
        std::size_t j = i + 1;
        std::string part;
        for (; j < l.size() && !(l[j] == '\'' && (j + 1 >= l.size() || l[j + 1] != '\'')); ++j) {
          part += l[j];
          if (l[j] == '\'') ++j;
        }
        // A double quote inside the string would end the quoted name built below too early, so the
        // setting counts as unread.
        if (j >= l.size() || part.find('"') != std::string::npos) return std::nullopt;
        v += '"' + part + '"';
        i = j;
      } else {
        v += l[i];
      }
    }
    value = std::move(v);
  }
  // No setting at all means public here, which is not the same as a path set to an empty value.
  if (!value) return std::vector<std::string>{"public"};
  std::vector<std::string> out;
  std::string_view v = *value;
  for (;;) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.empty()) break;
    std::string part = name_part(v);
    if (part.empty()) {
      if (!skip(v, "\"$user\"")) return std::nullopt;
    } else if (part != "default") {
      out.push_back(std::move(part));
    } else {
      // DEFAULT stands for a path the dump's text does not show.
      return std::nullopt;
    }
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.empty()) break;
    if (!skip(v, ",")) return std::nullopt;
  }
  return out;
}

// An empty result means nothing was found that ties the rows to their order; otherwise the text
// names the table and the reason. The checks go from this COPY's own table to the others, so the
// reason closest to it is the one reported.
std::string PgLoadOrder::condition(std::string_view copy, const std::vector<std::string>& settings) const {
  PgCopyHead head;
  if (!pg_read_copy_head(copy, head)) return "a COPY loads in order: its statement is not read plainly";
  const std::string name = shown(head.name);
  const Table* table = nullptr;
  if (head.name.size() == 2) {
    const auto it = tables.find({head.name[0], head.name[1]});
    if (it != tables.end()) table = &it->second;
  } else if (const auto path = pg_search_path_of(settings)) {
    // Unqualified: the first schema of the session's path that holds it.
    for (const auto& schema : *path)
      if (const auto it = tables.find({schema, head.name[0]}); it != tables.end()) {
        table = &it->second;
        break;
      }
  } else {
    // A path not read plainly: the one table of that name, wherever it finds it.
    for (const auto& [key, t] : tables)
      if (key.second == head.name[0]) {
        // With two candidates the facts of either could be the wrong ones, so neither is used.
        if (table) return "table " + name + " loads in order: more than one schema has a table of that name";
        table = &t;
      }
  }
  if (!table) return "table " + name + " loads in order: the server shows no such table";
  if (!table->runs.empty()) return "table " + name + " loads in order: " + table->runs;
  // A filled column matters only when the COPY leaves it out. With an identity column id, COPY
  // public.t (a) FROM stdin; takes its ids in the order rows arrive, so another order would give
  // rows other ids; COPY public.t (id, a) brings them along.
  for (const auto& [column, by] : table->filled)
    if (head.listed && std::find(head.columns.begin(), head.columns.end(), column) == head.columns.end())
      return "table " + name + " loads in order: column " + column + " is filled by the server (" + by + ")";
  // What runs with another table's rows may read or write this one's, or hand out what these take,
  // and the data's INSERTs run after every piece: nothing is cut while anything runs so.
  for (const auto& [key, t] : tables)
    if (!t.runs.empty())
      return "table " + name + " loads in order: on table " + key.first + "." + key.second + ", " + t.runs;
  return {};
}

// ---- an INSERT's values ------------------------------------------------------------------------

void PgInsertValues::word(const std::string& w) {
  // Takes one finished unquoted word and judges it by the place reached in the statement. Keywords
  // compare folded, while the table's name is kept as written.
  std::string low;
  for (char c : w) low += lower(c);
  auto number = [&] {
    if (low.empty() || !((low[0] >= '0' && low[0] <= '9') || low[0] == '.')) return false;
    // Looks at the characters only: 12, 1.5 and 1e5 pass, 0x1f and 1_000 do not.
    return std::all_of(low.begin(), low.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e'; });
  };
  switch (at_) {
    case At::insert:
      plain_ = low == "insert";
      at_ = At::into;
      break;
    case At::into:
      plain_ = low == "into";
      at_ = At::name;
      break;
    case At::name:
      table_ += w;
      break;
    case At::after_name:
      if (low == "values")
        at_ = At::values;
      else if (low == "overriding")
        at_ = At::overriding;
      else
        plain_ = false;
      break;
    case At::overriding:
      // Counts the words after OVERRIDING, so only SYSTEM VALUE or USER VALUE, in that order,
      // leads back to the place before VALUES.
      if (++overriding_ == 1 && (low == "system" || low == "user")) break;
      if (overriding_ == 2 && low == "value") {
        at_ = At::after_name;
        break;
      }
      plain_ = false;
      break;
    case At::columns:
      break;
    case At::tuple:
      if (low == "null" || low == "true" || low == "false" || number())
        item_ = true;
      else
        plain_ = false;  // DEFAULT, a function, a keyword of an expression
      break;
    // A word where none belongs, such as RETURNING or ON after a row, or anything after the
    // closing semicolon.
    default:
      plain_ = false;
  }
}

// State carries over between calls, so a string or a row may span lines; lines must come whole and
// in order. Once `plain_` is false it stays so and the rest is ignored. For INSERT INTO t (a)
// VALUES (1, 'x'); the places are insert, into, name, after_name, columns, after_name, values,
// tuple, after_tuple, done.
void PgInsertValues::feed(std::string_view line) {
  for (std::size_t i = 0; i < line.size() && plain_; ++i) {
    const char c = line[i];
    if (quote_ == '\'') {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        // Without E the session's standard_conforming_strings decides what it means.
        if (escapes_)
          escaped_ = true;
        else
          plain_ = false;
      } else if (c == '\'') {
        if (i + 1 < line.size() && line[i + 1] == '\'')
          ++i;
        else
          quote_ = 0;
      }
      continue;
    }
    if (quote_ == '"') {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"')
          ++i;
        else
          quote_ = 0;
      }
      if (at_ == At::name) table_ += c;
      continue;
    }
    // A dot joins a word already begun, so 1.5 stays one value; in the table's name it parts
    // schema and table instead.
    if (name_char(c) || (c == '.' && at_ != At::name && !word_.empty())) {
      word_ += c;
      continue;
    }
    if (c == '.' && at_ == At::name) {
      if (!word_.empty()) word(std::exchange(word_, {}));
      table_ += c;
      continue;
    }
    if (c == '\'') {
      // A string is a value; E'...' reads its backslashes itself; B'...' and X'...' are bit strings.
      std::string prefix;
      for (char p : word_) prefix += lower(p);
      // The prefix belongs to the string, so it is cleared before it could reach word(), which
      // would refuse it as a keyword.
      word_.clear();
      if (at_ != At::tuple || !(prefix.empty() || prefix == "e" || prefix == "b" || prefix == "x")) {
        plain_ = false;
        break;
      }
      escapes_ = prefix == "e";
      quote_ = '\'';
      item_ = true;
      continue;
    }
    // The word before a separator is handled first, because it may change the place the separator
    // is judged by: in VALUES( the parenthesis opens a row only once VALUES has been taken.
    if (!word_.empty()) word(std::exchange(word_, {}));
    if (!plain_) break;
    if (c == '"') {
      if (at_ != At::name && at_ != At::columns) plain_ = false;
      if (at_ == At::name) table_ += c;
      quote_ = '"';
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Spaces before the name do not end it: `table_` is still empty then.
      if (at_ == At::name && !table_.empty()) at_ = At::after_name;
      continue;
    }
    // Ends a name with no space after it, as in t(a).
    if (at_ == At::name && !table_.empty()) at_ = At::after_name;
    switch (c) {
      case '(':
        if (at_ == At::after_name && depth_ == 0)
          at_ = At::columns;
        else if (at_ == At::values && depth_ == 0)
          at_ = At::tuple, item_ = false;
        else
          plain_ = false;  // a subquery, a call, a row within a row
        ++depth_;
        break;
      case ')':
        // `item_` says whether a value was read since the parenthesis or the last comma, so () and
        // (1,) are refused.
        if (depth_ != 1 || (at_ == At::tuple && !item_)) plain_ = false;
        --depth_;
        at_ = at_ == At::columns ? At::after_name : At::after_tuple;
        break;
      case ',':
        // A comma after a row asks for another row; within a row it asks for another value.
        if (at_ == At::after_tuple)
          at_ = At::values;
        else if (at_ == At::tuple && item_)
          item_ = false;
        else if (at_ != At::columns)
          plain_ = false;
        break;
      case '-':
      // A sign is no value by itself, so (-) still fails at its parenthesis. 1e-5 arrives as the
      // word 1e, a sign and the word 5, and passes.
      case '+':
        // A sign of a value; "--" opens a comment, whose text the server never reads.
        if (at_ != At::tuple || (c == '-' && i + 1 < line.size() && line[i + 1] == '-')) plain_ = false;
        break;
      case ';':
        if (at_ == At::after_tuple)
          at_ = At::done;
        else
          plain_ = false;
        break;
      default:
        plain_ = false;  // a cast, an operator, a parameter, a second statement, a comment
    }
  }
  // A line's end ends a word.
  if (plain_ && quote_ == 0 && !word_.empty()) word(std::exchange(word_, {}));
  if (plain_ && quote_ == 0 && at_ == At::name && !table_.empty()) at_ = At::after_name;
}

}  // namespace brenmoor::db_engines
