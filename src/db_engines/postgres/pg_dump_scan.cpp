#include "db_engines/postgres/pg_dump_scan.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "db_engines/postgres/pg_load_order.h"
#include "db_engines/postgres/sql_executor.h"
#include "db_engines/script_guard.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr auto chomp = util::without_line_end;

std::string lower_word(std::string_view s) {
  std::string w;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) break;
    w += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return w;
}

// The type field of a table-of-contents comment ("-- Name: x; Type: T; Schema: s; Owner: o").
std::string toc_type(std::string_view line) {
  const auto schema = line.rfind("; Schema: ");
  if (schema == std::string_view::npos) return {};
  const auto type = line.rfind("; Type: ", schema);
  if (type == std::string_view::npos) return {};
  return std::string(line.substr(type + 8, schema - type - 8));
}

bool is_data_type(const std::string& t) {
  return t == "TABLE DATA" || t == "SEQUENCE SET" || t == "BLOBS" || t == "BLOB DATA" || t == "LARGE OBJECTS";
}

struct Entry {
  std::uint64_t begin = 0;
  std::string type;
  int statements = 0;       // statements other than session settings
  std::string first;        // the first of them, its first line
  std::string text;         // a CONSTRAINT's first statement, its lines joined, while short
  bool meta = false;        // holds a backslash line other than pg_dump's closing \unrestrict
  std::uint64_t unrestrict = 0;  // where pg_dump's closing "\unrestrict KEY" line begins inside it
  std::uint64_t copy_begin = 0, copy_end = 0;  // data lines of its COPY
  std::uint64_t after_copy = 0;                // where the line after its "\." begins
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;  // COPY data split at line starts
};

struct Setting {
  std::uint64_t offset;
  std::string line;
};

std::vector<std::string> settings_in(const std::vector<Setting>& all, std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (const auto& s : all)
    if (s.offset >= from && s.offset < to) out.push_back(s.line);
  return out;
}

std::vector<std::string> settings_before(const std::vector<Setting>& all, std::uint64_t offset) {
  return settings_in(all, 0, offset);
}

// What a statement of the schema or data section may be while the data is cut: a statement that
// runs code or otherwise changes the session (DO, a SELECT of a function, CALL, a temporary table, a
// table made from a query, any DML in the schema) could leave the session other than its setting
// lines say, and the pieces on the other connections would run under other settings than psql's.
bool schema_statement_keeps_session(std::string_view l, const std::string& word) {
  const std::string low = util::lower_ascii(std::string(l.substr(0, 256)));
  if (word == "create") {
    for (const char* temp : {"create temp", "create temporary", "create local temp", "create global temp"})
      if (starts_with(low, temp)) return false;
    const bool table = starts_with(low, "create table ") || starts_with(low, "create unlogged table ");
    return !(table && (low.find(" as select") != std::string::npos || low.ends_with(" as")));
  }
  return word == "alter" || word == "comment" || word == "grant" || word == "revoke" || word == "security" ||
         starts_with(l, "SELECT pg_catalog.lo_create(");
}

bool data_statement_keeps_session(std::string_view l, const std::string& word) {
  return word == "copy" || word == "insert" || starts_with(l, "SELECT pg_catalog.setval(") ||
         starts_with(l, "SELECT pg_catalog.lo_") || starts_with(l, "SELECT pg_catalog.lowrite(") ||
         starts_with(l, "ALTER LARGE OBJECT ");
}

// The length of one name part as pg_dump writes it at the start of `s` ("quoted" or plain lower
// case), or 0.
std::size_t name_part(std::string_view s) {
  std::size_t n = 0;
  if (!s.empty() && s.front() == '"') {
    for (n = 1;; n += 2) {
      n = s.find('"', n);
      if (n == std::string_view::npos) return 0;
      if (n + 1 >= s.size() || s[n + 1] != '"') break;
    }
    return n + 1;
  }
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= '0' && s[n] <= '9') || s[n] == '_')) ++n;
  return n;
}

// A name as pg_dump writes it at the start of `s` (parts, dotted), or empty. `s` is advanced past it.
std::string dumped_name(std::string_view& s) {
  std::string out;
  while (true) {
    const std::size_t n = name_part(s);
    if (n == 0) return {};
    out.append(s.substr(0, n));
    s.remove_prefix(n);
    if (s.empty() || s.front() != '.') return out;
    out += '.';
    s.remove_prefix(1);
  }
}

// One name part and no more (a column's, a constraint's), or empty. `s` is advanced past it.
std::string one_name(std::string_view& s) {
  const std::size_t n = name_part(s);
  if (n == 0 || (n < s.size() && s[n] == '.')) return {};
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// The table of "COPY t (...) FROM stdin;", of "ALTER TABLE [ONLY] t" and of
// "CREATE [UNIQUE] INDEX i ON [ONLY] t USING ...", or empty.
std::string statement_table(std::string_view l) {
  auto skip = [&l](std::string_view w) {
    if (!starts_with(l, w)) return false;
    l.remove_prefix(w.size());
    return true;
  };
  if (skip("COPY ")) {
  } else if (skip("ALTER TABLE ")) {
    skip("ONLY ");
  } else if (skip("CREATE INDEX ") || skip("CREATE UNIQUE INDEX ")) {
    if (dumped_name(l).empty() || !skip(" ON ")) return {};
    skip("ONLY ");
  } else {
    return {};
  }
  std::string t = dumped_name(l);
  return l.empty() || l.front() == ' ' ? t : std::string();
}

bool key_statement(const Entry& e) {
  if (e.statements != 1 || e.meta) return false;
  if (e.type == "INDEX") return starts_with(e.first, "CREATE INDEX ") || starts_with(e.first, "CREATE UNIQUE INDEX ");
  if (e.type != "CONSTRAINT" || !starts_with(e.first, "ALTER TABLE ")) return false;
  return e.first.find("FOREIGN KEY") == std::string::npos && e.first.find("REFERENCES") == std::string::npos;
}

}  // namespace

std::string pg_setting_name(std::string_view l) {
  auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  std::string name;
  if (starts_with(l, "SELECT pg_catalog.set_config('")) {
    l.remove_prefix(30);
    const auto q = l.find('\'');
    if (q == std::string_view::npos || l.substr(q, 2) == "''") return {};
    name = std::string(l.substr(0, q));
  } else {
    if (util::lower_ascii(std::string(l.substr(0, 4))) != "set ") return {};
    l.remove_prefix(4);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    std::size_t n = 0;
    while (n < l.size() && is_name(l[n])) ++n;
    if (n == l.size() || (l[n] != ' ' && l[n] != '=')) return {};
    name = util::lower_ascii(std::string(l.substr(0, n)));
    // The statement's own spellings of a few parameters.
    const std::string next = util::lower_ascii(std::string(l.substr(n, 6)));
    if (name == "time" && next.starts_with(" zone")) return "timezone";
    if (name == "xml" && next.starts_with(" optio")) return "xmloption";
    if (name == "names") return "client_encoding";
    if (name == "schema") return "search_path";
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_name)) return {};
  name = util::lower_ascii(name);
  return name == "session" || name == "local" ? std::string() : name;
}

std::optional<std::pair<std::string, std::string>> split_key_constraint(std::string_view s) {
  auto skip = [&s](std::string_view w) {
    if (!starts_with(s, w)) return false;
    s.remove_prefix(w.size());
    return true;
  };
  if (!skip("ALTER TABLE ONLY ")) return std::nullopt;
  const std::string table = dumped_name(s);
  if (table.empty() || !skip("\n    ADD CONSTRAINT ")) return std::nullopt;
  const std::string name = one_name(s);
  if (name.empty()) return std::nullopt;
  const char* kind = skip(" PRIMARY KEY (") ? "PRIMARY KEY" : skip(" UNIQUE (") ? "UNIQUE" : nullptr;
  if (!kind) return std::nullopt;
  std::string columns;
  for (;;) {
    const std::string c = one_name(s);
    if (c.empty()) return std::nullopt;
    columns += c;
    if (skip(", ")) {
      columns += ", ";
      continue;
    }
    if (s != ");") return std::nullopt;
    break;
  }
  return std::pair{"CREATE UNIQUE INDEX " + name + " ON " + table + " USING btree (" + columns + ");",
                   "ALTER TABLE ONLY " + table + " ADD CONSTRAINT " + name + " " + kind + " USING INDEX " + name +
                       ";"};
}

std::optional<std::pair<std::string, std::string>> split_foreign_key(std::string_view s) {
  auto skip = [&s](std::string_view w) {
    if (!starts_with(s, w)) return false;
    s.remove_prefix(w.size());
    return true;
  };
  auto columns = [&](std::string_view open) {
    if (!skip(open)) return false;
    for (;;) {
      if (one_name(s).empty()) return false;
      if (skip(")")) return true;
      if (!skip(", ")) return false;
    }
  };
  if (!skip("ALTER TABLE ONLY ")) return std::nullopt;
  std::string table = dumped_name(s);
  if (table.empty() || !skip("\n    ADD CONSTRAINT ") || one_name(s).empty() || !columns(" FOREIGN KEY ("))
    return std::nullopt;
  if (!skip(" REFERENCES ")) return std::nullopt;
  std::string references = dumped_name(s);
  if (references.empty() || !columns("(")) return std::nullopt;
  // Only the clauses the server itself writes of a foreign key, in its order: no other subcommand.
  skip(" MATCH FULL");
  auto action = [&](std::string_view on) {
    if (!skip(on)) return true;
    if (skip("CASCADE") || skip("RESTRICT")) return true;
    if (!skip("SET NULL") && !skip("SET DEFAULT")) return false;
    return !starts_with(s, " (") || columns(" (");
  };
  if (!action(" ON UPDATE ") || !action(" ON DELETE ")) return std::nullopt;
  if (skip(" DEFERRABLE")) skip(" INITIALLY DEFERRED");
  skip(" NOT VALID");
  if (s != ";") return std::nullopt;
  return std::pair{std::move(table), std::move(references)};
}

namespace {

//! Reads a script line by line, in order, and remembers where it may be cut. Each line is handled
//! with its own begin and end offsets, so no cut depends on when a running offset advances.
class DumpScan {
 public:
  DumpScan(std::uint64_t piece_bytes, PgDumpStream* stream = nullptr, std::uint64_t script_size = 0)
      : piece_bytes_(std::max<std::uint64_t>(piece_bytes, 1)),
        stream_(stream),
        script_size_(script_size),
        connections_(static_cast<std::uint64_t>(pg_import_connections())) {}

  //! Any block of the script, in order; lines may span blocks. A line of up to kWholeLine bytes is
  //! read whole; a longer one in parts, so no line is held whole.
  void feed(std::string_view block) {
    while (!block.empty()) {
      const auto nl = block.find('\n');
      const std::size_t n = nl == std::string_view::npos ? block.size() : nl + 1;
      const std::string_view part = block.substr(0, n);
      block.remove_prefix(n);
      if (long_line_) {
        long_part(part);
        long_line_ = nl == std::string_view::npos;
      } else if (carry_.empty() && nl != std::string_view::npos) {
        line(part);
      } else {
        carry_.append(part);
        if (nl != std::string_view::npos) {
          const std::string whole = std::move(carry_);
          carry_.clear();
          line(whole);
        } else if (carry_.size() > kWholeLine) {
          const std::string first = std::move(carry_);
          carry_.clear();
          long_line_ = true;
          long_start(first);
        }
      }
    }
  }

  //! The end of the script: throws ScriptRefused as the checks do; the layout when it may be cut.
  std::optional<PgDumpLayout> finish(std::uint64_t min_copy_bytes) {
    if (!carry_.empty()) {
      const std::string last = std::move(carry_);
      carry_.clear();
      line(last);
    }
    if (!pending_setting_.empty()) settings_.push_back({pending_setting_at_, pending_setting_});
    guard_.finish();
    executor_scan_.finish();
    if (streaming()) {
      if (in_copy_) {
        // The executor ends a COPY at the end of the script, as psql does.
        auto& e = entries_.back();
        if (size_ > piece_begin_) emit_piece(e, piece_begin_, size_);
        close_copy(e, size_);
        stop_stream(size_);
      } else {
        close_data_entry(size_);
        resume_ = size_;
        stream_open_ = false;
      }
    }
    if (!safe_ || in_copy_ || entries_.empty()) return std::nullopt;
    return layout(min_copy_bytes);
  }

  bool streamed() const { return streamed_; }
  bool stream_whole() const { return stream_whole_; }
  const std::string& why() const { return why_; }
  std::uint64_t resume() const { return resume_; }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& others() const { return others_; }
  std::vector<std::string> settings_at(std::uint64_t offset) const { return settings_before(settings_, offset); }
  std::vector<std::string> settings_between(std::uint64_t from, std::uint64_t to) const {
    return settings_in(settings_, from, to);
  }

 private:
  void line(std::string_view line) {
    const std::uint64_t at = size_, next = at + line.size();
    size_ = next;
    executor_scan_.line(line);
    const bool top = guard_.at_top_level();
    settle_setting(top);
    if (in_copy_) {
      guard_.feed(line);
      copy_line(chomp(line), at, next);
      return;
    }
    guard_.feed(line);
    if (top)
      top_line(chomp(line), at, next);
    else if (collecting_)
      collect(chomp(line));
    else if (inserting_)
      insert_.feed(line);
    if (collecting_ && guard_.at_top_level()) collecting_ = false;
    if (inserting_ && guard_.at_top_level()) insert_ended();
    if (streaming() && !safe_) stop_stream(at);
  }

  bool streaming() const { return stream_ && stream_open_; }

  // The first part of a line longer than kWholeLine. Such a line may be a COPY's data row; any
  // other is no statement of pg_dump's plain shape, and the script is not cut.
  void long_start(std::string_view part) {
    const std::uint64_t at = size_;
    size_ += part.size();
    executor_scan_.line(part);
    settle_setting(guard_.at_top_level());
    guard_.feed(part);
    if (in_copy_) {
      copy_line(part, at, size_);
      return;
    }
    unsafe("a line longer than 64 KiB outside COPY data");
    collecting_ = false;
    inserting_ = false;
    if (streaming()) stop_stream(at);
  }
  void long_part(std::string_view part) {
    size_ += part.size();
    executor_scan_.line(part);
    guard_.feed(part);
  }

  // A line of a CONSTRAINT's first statement after its first.
  void collect(std::string_view l) {
    auto& t = entries_.back().text;
    if (t.size() + l.size() > 4096) {
      t.clear();  // no key of pg_dump's plain shape is this long
      collecting_ = false;
      return;
    }
    t += '\n';
    t += l;
  }

  // A piece of COPY data handed out once its lines passed the checks.
  void emit_piece(const Entry& e, std::uint64_t b, std::uint64_t en) {
    if (streaming()) stream_->piece({e.first, statement_table(e.first), b, en, settings_before(settings_, e.copy_begin)});
  }
  void close_copy(Entry& e, std::uint64_t after) {
    e.after_copy = after;
    if (!streaming()) return;
    const std::string table = statement_table(e.first);
    if (!table.empty()) stream_->table_done(table);
  }
  // The entry that ends at `end`, if it is a data entry of the streamed section: what of it is not
  // COPY data runs after the data, in the script's order.
  void close_data_entry(std::uint64_t end) {
    if (!streaming() || entries_.empty() || !is_data_type(entries_.back().type)) return;
    const auto& e = entries_.back();
    if (e.after_copy == 0)
      others_.emplace_back(e.begin, end);
    else if (e.statements > 1)
      others_.emplace_back(e.after_copy, end);
  }
  // What cannot be cut runs from here in the script's order, after what was handed out: the
  // current entry from its start, or from after its COPY when that COPY was handed out.
  void stop_stream(std::uint64_t at) {
    const auto& e = entries_.back();
    resume_ = std::min(at, e.after_copy ? e.after_copy : e.begin);
    stream_open_ = false;
    stream_whole_ = false;
  }

  // A session setting counts only when its statement ended on its own line.
  void settle_setting(bool top) {
    if (pending_setting_.empty()) return;
    if (top)
      settings_.push_back({pending_setting_at_, pending_setting_});
    else
      unsafe("a setting line that does not end its statement");
    pending_setting_.clear();
  }

  // A data line of a COPY at `at`, or its closing "\.".
  void copy_line(std::string_view l, std::uint64_t at, std::uint64_t next) {
    auto& e = entries_.back();
    if (l == "\\.") {
      in_copy_ = false;
      e.copy_end = at;
      if (at > piece_begin_) {
        e.cuts.emplace_back(piece_begin_, at);
        emit_piece(e, piece_begin_, at);
      }
      close_copy(e, next);
    } else if (at - piece_begin_ >= piece_limit(at)) {
      e.cuts.emplace_back(piece_begin_, at);
      emit_piece(e, piece_begin_, at);
      piece_begin_ = at;
    }
  }

  // A line outside every statement, string and COPY.
  void top_line(std::string_view l, std::uint64_t at, std::uint64_t next) {
    if (l.empty()) return;
    if (l == "--") {
      dash_line_ = at;
      return;
    }
    const auto dash = dash_line_;
    dash_line_.reset();
    if (starts_with(l, "--")) {
      if (dash && (starts_with(l, "-- Name: ") || starts_with(l, "-- Data for Name: "))) open_entry(l, *dash);
      return;
    }
    if (l.front() == '\\') {
      backslash_line(l, at);
      return;
    }
    const std::string word = lower_word(l);
    if (word == "set" || starts_with(l, "SELECT pg_catalog.set_config(")) {
      setting(l, word, at);
      return;
    }
    statement(l, word, next);
  }

  // A table-of-contents comment whose "--" line began at `begin`: a new entry.
  void open_entry(std::string_view l, std::uint64_t begin) {
    if (txn_open_) unsafe("a transaction spans an entry's end");
    collecting_ = false;
    close_data_entry(begin);
    Entry e;
    e.begin = begin;
    e.type = toc_type(l);
    const bool data = is_data_type(e.type);
    if (data) data_started_ = true;
    if (!data && data_started_) past_data_ = true;
    entries_.push_back(std::move(e));
    if (!stream_) return;
    if (streaming() && !data) {
      // The data section ended: what follows waits for the whole script.
      stream_open_ = false;
      resume_ = begin;
    } else if (data && !streamed_ && !stream_closed_) {
      stream_closed_ = true;
      if (safe_) {
        streamed_ = stream_open_ = stream_whole_ = true;
        resume_ = begin;
        stream_->schema(begin, settings_before(settings_, begin));
      }
    } else if (data && !streaming() && streamed_) {
      stream_whole_ = false;  // data after the data section: the layout is not one block
    }
  }

  // "\restrict KEY" opens the script; the guard passes no other backslash line than \unrestrict.
  void backslash_line(std::string_view l, std::uint64_t at) {
    if (starts_with(l, "\\restrict ")) {
      restrict_line_ = std::string(l);
      return;
    }
    if (entries_.empty()) return;
    // pg_dump closes its script with \unrestrict inside its last entry: that entry stays a key
    // statement, cut where the line begins.
    auto& e = entries_.back();
    if (starts_with(l, "\\unrestrict ") && !e.unrestrict)
      e.unrestrict = at;
    else
      e.meta = true;
  }

  void setting(std::string_view l, const std::string& word, std::uint64_t at) {
    const std::string name = lower_word(l.substr(std::min<std::size_t>(4, l.size())));
    // Settings that change who runs the statements cannot be replayed per connection.
    if (word == "set" && (name == "role" || name == "session" || name == "local"))
      unsafe("a SET ROLE, SESSION or LOCAL changes who runs what follows");
    // A connection that ran a later piece is taken back to an earlier one's settings by name, and
    // back to how it signed in where the script had not set one yet: a custom parameter cannot be
    // made unset again, nor a setting whose name is not read plainly. After either, past the
    // schema, the data is not cut.
    if (data_started_) {
      const std::string set = pg_setting_name(l);
      if (set.empty() || set.find('.') != std::string::npos)
        unsafe("a custom or unplain setting after the data began");
    }
    pending_setting_ = std::string(l);
    pending_setting_at_ = at;
  }

  // The first line of a statement; a COPY's data begins at `next`.
  void statement(std::string_view l, const std::string& word, std::uint64_t next) {
    if (word == "reset") unsafe("a RESET");
    // A transaction may not span a cut: each piece runs in a session of its own.
    if (word == "begin" || word == "start") txn_open_ = true;
    if (word == "commit" || word == "end" || word == "rollback" || word == "abort") txn_open_ = false;
    if (entries_.empty()) {
      unsafe("a statement before the first entry");  // the header holds settings only
      return;
    }
    auto& e = entries_.back();
    if (!past_data_ && !(is_data_type(e.type) ? data_statement_keeps_session(l, word)
                                              : schema_statement_keeps_session(l, word)) &&
        word != "begin" && word != "start" && word != "commit" && word != "end")
      unsafe("a statement that may change the session: " + std::string(l.substr(0, 60)));
    if (++e.statements == 1) {
      e.first = std::string(l);
      if (e.type == "CONSTRAINT" || e.type == "FK CONSTRAINT") {
        e.text = e.first;
        collecting_ = true;
      }
    }
    if (word == "copy" && e.statements == 1 && e.type == "TABLE DATA" && l.size() > 12 &&
        l.substr(l.size() - 12) == " FROM stdin;") {
      in_copy_ = true;
      e.copy_begin = next;
      piece_begin_ = next;
      // Whether its rows may go in pieces is the server's to say, once the schema ran.
      if (streaming())
        if (std::string why = stream_->order(l, settings_before(settings_, next)); !why.empty())
          unsafe(std::move(why));
    }
    // An INSERT of the data runs after every COPY piece: only one of literals alone stores the same.
    if (word == "insert" && is_data_type(e.type) && !past_data_) {
      inserting_ = true;
      insert_ = PgInsertValues();
      insert_.feed(l);
    }
  }

  // The INSERT under way ended with the line just read.
  void insert_ended() {
    inserting_ = false;
    if (!insert_.plain())
      unsafe(
          "table " + insert_.table() +
          " loads in order: its INSERT holds more than literal values (a call, a cast, DEFAULT, a query or a "
          "clause)");
  }

  void unsafe(std::string why) {
    if (safe_) why_ = std::move(why);
    safe_ = false;
  }

  std::optional<PgDumpLayout> layout(std::uint64_t min_copy_bytes) const {
    std::size_t first_data = entries_.size(), last_data = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (is_data_type(entries_[i].type)) {
        first_data = std::min(first_data, i);
        last_data = i;
      }
    if (first_data == entries_.size()) return std::nullopt;

    PgDumpLayout out;
    out.copy_only = true;
    out.size = size_;
    out.schema_end = entries_[first_data].begin;
    out.session_settings = settings_before(settings_, entries_.front().begin);
    out.schema_settings = settings_before(settings_, out.schema_end);
    for (const auto& s : settings_) out.setting_lines.emplace_back(s.offset, s.line);
    out.restrict_line = restrict_line_;
    auto entry_end = [&](std::size_t i) { return i + 1 < entries_.size() ? entries_[i + 1].begin : out.size; };
    for (std::size_t i = first_data; i <= last_data; ++i) {
      const auto& e = entries_[i];
      if (!is_data_type(e.type)) return std::nullopt;  // the data section is not one block
      if (e.type == "TABLE DATA" && e.statements == 1 && e.copy_end > 0) {
        const std::string table = statement_table(e.first);
        if (table.empty()) out.copy_only = false;
        const auto settings = settings_before(settings_, e.copy_begin);
        for (const auto& [b, en] : e.cuts) {
          out.copies.push_back({e.first, table, b, en, settings});
          out.copy_bytes += en - b;
        }
      } else {
        if (e.type == "TABLE DATA") out.copy_only = false;
        out.other_data.emplace_back(e.begin, entry_end(i));
      }
    }
    if (out.copy_bytes < min_copy_bytes) return std::nullopt;
    // The largest table's pieces first, each table's in the script's order: the largest table is
    // in early, so its keys and statistics are built while the smaller ones still load and the
    // load does not end on one connection building a large key alone.
    std::map<std::string, std::uint64_t> table_bytes;
    for (const auto& c : out.copies) table_bytes[c.table] += c.end - c.begin;
    auto weight = [&](const CopyPiece& c) { return c.table.empty() ? c.end - c.begin : table_bytes[c.table]; };
    std::stable_sort(out.copies.begin(), out.copies.end(), [&](const CopyPiece& a, const CopyPiece& b) {
      const auto wa = weight(a), wb = weight(b);
      return wa != wb ? wa > wb : a.table != b.table ? a.table < b.table : a.begin < b.begin;
    });

    std::size_t i = last_data + 1;
    // A key may be built as soon as its table's data is in when no other data entry could still
    // write to that table.
    std::set<std::string> loaded;
    if (out.copy_only)
      for (const auto& c : out.copies) loaded.insert(c.table);
    out.rest_begin = out.size;
    bool closed = false;
    for (; i < entries_.size() && key_statement(entries_[i]); ++i) {
      const auto& e = entries_[i];
      const std::string table = statement_table(e.first);
      // An entry that holds the closing \unrestrict ends at that line, where the rest begins.
      out.parallel_keys.push_back({settings_before(settings_, e.begin), e.begin,
                                   e.unrestrict ? e.unrestrict : entry_end(i), loaded.count(table) ? table : "",
                                   table, starts_with(e.first, "ALTER TABLE "), {}, {}, false, {}, {}});
      // Only a table loaded here, whose data went in by COPY, has its key split.
      const auto kb = out.parallel_keys.back().begin, ke = out.parallel_keys.back().end;
      out.parallel_keys.back().own_settings = settings_in(settings_, kb, ke);
      out.parallel_keys.back().sets = !out.parallel_keys.back().own_settings.empty();
      if (loaded.count(table) && !e.unrestrict)
        if (auto split = split_key_constraint(e.text)) {
          out.parallel_keys.back().build = std::move(split->first);
          out.parallel_keys.back().attach = std::move(split->second);
        }
      if (e.unrestrict) {
        out.rest_begin = e.unrestrict;
        closed = true;
        break;
      }
    }
    if (!closed && i < entries_.size()) {
      out.rest_begin = entries_[i].begin;
      foreign_keys(out, i, entry_end);
    }
    // Alone on its table a key holds no other build up: split, it would cost a statement more.
    std::map<std::string, int> builds;
    for (const auto& k : out.parallel_keys) ++builds[k.table];
    for (auto& k : out.parallel_keys)
      if (builds[k.table] == 1) {
        k.build.clear();
        k.attach.clear();
      }
    out.rest_settings = settings_before(settings_, out.rest_begin);
    return out;
  }

  // The first run of foreign keys at or after entry `from`, each one statement of pg_dump's plainest
  // shape with no setting of its own; the run ends at any other entry.
  template <class EntryEnd>
  void foreign_keys(PgDumpLayout& out, std::size_t from, const EntryEnd& entry_end) const {
    // An entry that holds the closing \unrestrict ends at that line, and the run with it.
    auto end_of = [&](std::size_t i) { return entries_[i].unrestrict ? entries_[i].unrestrict : entry_end(i); };
    auto plain_key = [&](std::size_t i) -> std::optional<std::pair<std::string, std::string>> {
      const auto& e = entries_[i];
      if (e.type != "FK CONSTRAINT" || e.statements != 1 || e.meta || !settings_in(settings_, e.begin, end_of(i)).empty())
        return std::nullopt;
      return split_foreign_key(e.text);
    };
    std::size_t i = from;
    while (i < entries_.size() && entries_[i].type != "FK CONSTRAINT") ++i;
    for (; i < entries_.size(); ++i) {
      const auto key = plain_key(i);
      if (!key) break;
      PgDumpLayout::Statement k;
      k.settings = settings_before(settings_, entries_[i].begin);
      k.begin = entries_[i].begin;
      k.end = end_of(i);
      k.table = key->first;
      k.references = key->second;
      k.exclusive = true;
      out.foreign_keys.push_back(std::move(k));
      if (entries_[i].unrestrict) break;
    }
    if (out.foreign_keys.empty()) return;
    out.foreign_end = out.foreign_keys.back().end;
    out.foreign_end_settings = settings_before(settings_, out.foreign_end);
  }

  // Towards the end of a script being written the pieces shrink: the data that lands last then
  // spreads over every connection instead of loading on one or two after the rest is done.
  std::uint64_t piece_limit(std::uint64_t at) const {
    if (at >= script_size_) return piece_bytes_;
    const std::uint64_t share = (script_size_ - at) / connections_;
    return std::clamp<std::uint64_t>(share, std::min<std::uint64_t>(piece_bytes_, 1ull << 20), piece_bytes_);
  }

  const std::uint64_t piece_bytes_;
  PgDumpStream* const stream_;
  const std::uint64_t script_size_;
  const std::uint64_t connections_;
  bool streamed_ = false;      // the schema was handed out, and pieces after it
  bool stream_open_ = false;   // pieces are still handed out
  bool stream_closed_ = false; // the first data entry was seen: handing out starts there or never
  bool stream_whole_ = false;  // the whole data section was handed out and the layout holds
  std::uint64_t resume_ = 0;   // where what was not handed out begins
  std::vector<std::pair<std::uint64_t, std::uint64_t>> others_;
  ScriptGuard guard_;
  SqlScriptScanner executor_scan_;  // the executor's own reading refuses what it would refuse
  std::vector<Entry> entries_;
  std::vector<Setting> settings_;
  static constexpr std::size_t kWholeLine = 64 * 1024;
  std::string carry_;        // a line begun in an earlier block
  bool long_line_ = false;   // the parts of a long line are coming
  std::uint64_t size_ = 0;  // bytes handled so far
  bool safe_ = true;
  std::string why_;         // what first made the script not cut
  bool inserting_ = false;  // in an INSERT of the data
  PgInsertValues insert_;
  std::optional<std::uint64_t> dash_line_;  // a top-level "--" line just before
  std::string restrict_line_;
  bool in_copy_ = false;
  bool collecting_ = false;    // the lines of a CONSTRAINT's first statement are kept
  bool txn_open_ = false;
  bool data_started_ = false;  // a data entry was seen
  bool past_data_ = false;     // and an entry of another kind after it
  std::uint64_t piece_begin_ = 0;
  std::string pending_setting_;
  std::uint64_t pending_setting_at_ = 0;
};

}  // namespace

struct PgDumpScan::Impl {
  Impl(std::uint64_t piece_bytes, PgDumpStream* stream, std::uint64_t script_size)
      : scan(piece_bytes, stream, script_size) {}
  DumpScan scan;
};

PgDumpScan::PgDumpScan(std::uint64_t piece_bytes, PgDumpStream* stream, std::uint64_t script_size)
    : impl_(std::make_unique<Impl>(piece_bytes, stream, script_size)) {}
PgDumpScan::~PgDumpScan() = default;
void PgDumpScan::feed(std::string_view block) { impl_->scan.feed(block); }
std::optional<PgDumpLayout> PgDumpScan::finish(std::uint64_t min_copy_bytes) {
  return impl_->scan.finish(min_copy_bytes);
}
bool PgDumpScan::streamed() const { return impl_->scan.streamed(); }
bool PgDumpScan::stream_whole() const { return impl_->scan.stream_whole(); }
const std::string& PgDumpScan::why() const { return impl_->scan.why(); }
std::uint64_t PgDumpScan::resume() const { return impl_->scan.resume(); }
const std::vector<std::pair<std::uint64_t, std::uint64_t>>& PgDumpScan::others() const {
  return impl_->scan.others();
}
std::vector<std::string> PgDumpScan::settings_at(std::uint64_t offset) const {
  return impl_->scan.settings_at(offset);
}
std::vector<std::string> PgDumpScan::settings_between(std::uint64_t from, std::uint64_t to) const {
  return impl_->scan.settings_between(from, to);
}

std::optional<PgDumpLayout> plan_pg_dump_import(const fs::path& script, std::uint64_t piece_bytes,
                                                std::uint64_t min_copy_bytes) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  PgDumpScan scan(piece_bytes);
  std::vector<char> buf(4u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    scan.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
  auto layout = scan.finish(min_copy_bytes);
  if (!layout && !scan.why().empty())
    spdlog::info("PostgreSQL script {} loads in its order: {}", script.filename().string(), scan.why());
  return layout;
}

std::uint64_t pg_piece_bytes(std::uint64_t script_size) {
  // Four pieces a connection keep them all busy to the end; below 4 MB a piece costs more in
  // round trips than it balances, above 64 MB the last piece keeps one connection alone too long.
  const std::uint64_t share = script_size / (static_cast<std::uint64_t>(pg_import_connections()) * 4);
  return std::clamp<std::uint64_t>(share, 4ull << 20, 64ull << 20);
}

std::optional<PgDumpLayout> plan_pg_dump_import(const fs::path& script) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(script, ec);
  return plan_pg_dump_import(script, pg_piece_bytes(ec ? 0 : size), 16ull << 20);
}
}  // namespace brenmoor::db_engines
