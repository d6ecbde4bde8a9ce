#include "db_engines/mariadb/mysql_dump.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/translations.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/safe_clients.h"
#include "util/files.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

namespace {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, MysqlClose>;
struct ResFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Res = std::unique_ptr<MYSQL_RES, ResFree>;

constexpr std::size_t kStatementBytes = 1 << 20;
constexpr const char* kSandboxLine = "/*M!999999\\- enable the sandbox mode */";

// Times in UTC, as mysqldump writes them; rows up to the protocol's limit; a read may wait as long
// as a large table's first rows take, and for a table's lock as mysqldump would (a backup's stall
// limit bounds it where one is set).
Conn open_reader(const Credentials& c) {
  MysqlConnectOptions o;
  o.io_timeout_sec = 3600;
  o.lock_wait_limits = false;
  o.session_settings = "SESSION time_zone = '+00:00'";
  o.max_packet_bytes = 1UL << 30;
  return Conn(open_mysql(c, o).release());
}

void exec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
}

std::string literal(MYSQL* m, const std::string& v) {
  std::string out(v.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(m, out.data(), v.data(), v.size()));
  return "'" + out + "'";
}

std::vector<std::vector<std::optional<std::string>>> rows(MYSQL* m, const std::string& sql) {
  exec(m, sql);
  Res res(mysql_store_result(m));
  std::vector<std::vector<std::optional<std::string>>> out;
  if (!res) {
    if (mysql_field_count(m) != 0) throw std::runtime_error(mysql_error(m));
    return out;
  }
  const unsigned n = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* len = mysql_fetch_lengths(res.get());
    auto& r = out.emplace_back();
    for (unsigned i = 0; i < n; ++i)
      r.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i])) : std::nullopt);
  }
  return out;
}

std::string ident(const std::string& name) { return util::enclose_doubling(name, '`'); }


struct Column {
  std::string name, select;
  enum class Kind { number, exact_float, binary, text, plain } kind = Kind::plain;
  std::string charset;  // a text column's, its bytes read as they are stored
};

// Character sets in which every stored byte string reads back as the same bytes through an
// introducer and the escaped text: single-byte ones and UTF-8 (whose stored bytes the server
// checked). Others get their bytes in hex.
bool escaped_text_charset(const std::string& cs) {
  static const std::set<std::string> kMultiByte{"big5",    "cp932", "eucjpms", "euckr", "gb2312",
                                                "gbk",     "sjis",  "ucs2",    "ujis",  "utf16",
                                                "utf16le", "utf32", "gb18030"};
  return kMultiByte.count(cs) == 0;
}

// Bytes that only mean something as bytes: spatial values, bits and binary strings.
bool binary_type(const std::string& t) {
  static const std::set<std::string> kBinary{"binary",     "varbinary",  "tinyblob",        "blob",
                                             "mediumblob", "longblob",   "bit",             "geometry",
                                             "point",      "linestring", "polygon",         "multipoint",
                                             "multilinestring", "multipolygon", "geometrycollection"};
  return kBinary.count(t) > 0;
}

bool number_type(const std::string& t) {
  static const std::set<std::string> kNumber{"tinyint", "smallint", "mediumint", "int",   "bigint",
                                             "decimal", "double",   "float",     "year"};
  return kNumber.count(t) > 0;
}

struct Table {
  std::string name;
  bool versioned = false;
};

// Base tables whose rows belong to the database; a MERGE or FEDERATED table's rows are another's.
std::vector<Table> row_tables(MYSQL* m, const std::string& db) {
  std::vector<Table> out;
  for (auto& r : rows(m, "SELECT TABLE_NAME, TABLE_TYPE = 'SYSTEM VERSIONED' FROM information_schema.TABLES "
                         "WHERE TABLE_SCHEMA = " + literal(m, db) +
                         " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') AND UPPER(COALESCE(ENGINE, '')) "
                         "NOT IN ('MRG_MYISAM', 'MRG_ISAM', 'FEDERATED') ORDER BY TABLE_NAME"))
    out.push_back({r[0].value_or(""), r[1].value_or("0") == "1"});
  return out;
}

// The stored columns of a table; with `history`, its period columns too (implicit ones by the
// names MariaDB gives them), which a load may then set.
std::vector<Column> stored_columns(MYSQL* m, const std::string& db, const Table& table, bool history) {
  std::vector<Column> out;
  bool periods = false;
  for (auto& r : rows(m,
                      "SELECT COLUMN_NAME, LOWER(DATA_TYPE), COALESCE(CHARACTER_SET_NAME, ''), "
                      "DATA_TYPE = 'float' AND NUMERIC_SCALE IS NULL, COALESCE(GENERATION_EXPRESSION, '') "
                      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                          literal(m, db) + " AND TABLE_NAME = " + literal(m, table.name) +
                          " ORDER BY ORDINAL_POSITION")) {
    const std::string generated = r[4].value_or("");
    const bool period = generated == "ROW START" || generated == "ROW END";
    if (!generated.empty() && !(period && history)) continue;
    periods = periods || period;
    Column c;
    c.name = r[0].value_or("");
    const std::string type = r[1].value_or("");
    c.select = ident(c.name);
    if (r[3].value_or("0") == "1") {
      c.kind = Column::Kind::exact_float;
      c.select = "(" + c.select + " + 0e0)";
    } else if (number_type(type)) {
      c.kind = Column::Kind::number;
    } else if (binary_type(type)) {
      c.kind = Column::Kind::binary;
    } else if (type == "enum") {
      // By its index: the invalid-value marker (0) is no member, and '' may be one.
      c.kind = Column::Kind::number;
      c.select = "(" + c.select + " + 0)";
    } else if (const std::string cs = r[2].value_or(""); !cs.empty()) {
      // Its bytes as stored, said in its own character set: bytes that set holds no character
      // for come back as they were, never as '?'.
      if (cs.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw std::runtime_error("unexpected character set " + cs + " of column " + c.name);
      c.kind = Column::Kind::text;
      c.charset = cs;
      c.select = "CAST(" + c.select + " AS BINARY)";
    } else {
      c.kind = Column::Kind::plain;
    }
    out.push_back(std::move(c));
  }
  if (history && table.versioned && !periods && !out.empty())
    for (const char* name : {"row_start", "row_end"}) out.push_back({name, name, Column::Kind::plain, {}});
  return out;
}

void append_hex(std::string& out, std::string_view v) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char ch : v) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
}

// A FLOAT read as the double it is: the shortest text that the server, reading it as a double and
// storing it as a FLOAT, gives back as the same FLOAT (at most 9 digits, where the double's 17
// are noise to a compressor); the double's own text where no shorter one does.
void append_float(std::string& out, std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  const float f = static_cast<float>(d);
  char buf[32];
  if (ec == std::errc() && end == text.data() + text.size() && static_cast<double>(f) == d) {
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    double back = 0;
    if (r.ec == std::errc() && std::from_chars(buf, r.ptr, back).ec == std::errc() &&
        static_cast<float>(back) == f) {
      out.append(buf, r.ptr);
      return;
    }
  }
  out += text;
}

// The escapes the client reads back to the same bytes: each value stays on its line.
void append_escaped(std::string& out, std::string_view v) {
  for (char ch : v) {
    switch (ch) {
      case '\0': out += "\\0"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      default: out += ch;
    }
  }
}

// `client_utf8mb4`: the script's client character set where the rows stand is utf8mb4, so a
// utf8mb4 column's text (bytes the server checked) needs no introducer of its own.
void append_value(std::string& out, const Column& c, const char* v, unsigned long len, bool client_utf8mb4) {
  if (!v) {
    out += "NULL";
    return;
  }
  const std::string_view text(v, len);
  switch (c.kind) {
    case Column::Kind::number:
    case Column::Kind::exact_float:
      // The server's own number text: digits, sign, point and exponent only.
      if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        throw std::runtime_error("unexpected number text in column " + c.name);
      if (c.kind == Column::Kind::exact_float) return append_float(out, text);
      out += text;
      return;
    case Column::Kind::binary:
      // Escaped, as mysqldump writes it: the bytes compress as themselves, where hex would
      // double them.
      out += "_binary'";
      append_escaped(out, text);
      out += '\'';
      return;
    case Column::Kind::text:
      if (client_utf8mb4 && c.charset == "utf8mb4") {
        out += '\'';
        append_escaped(out, text);
        out += '\'';
        return;
      }
      // Said in the column's set, whatever the script's client character set is by then.
      out += '_';
      out += c.charset;
      if (!escaped_text_charset(c.charset)) {
        out += " X'";
        append_hex(out, text);
        out += '\'';
        return;
      }
      out += '\'';
      append_escaped(out, text);
      out += '\'';
      return;
    case Column::Kind::plain:
      out += '\'';
      append_escaped(out, text);
      out += '\'';
      return;
  }
}

// One table's rows as mysqldump writes a table's data block, so that a load takes it for one:
// multi-row INSERTs of about 1 MiB. Returns the size of its largest one-row statement.
std::size_t write_table_block(MYSQL* m, const std::string& db, const Table& table,
                              const std::vector<Column>& cols, bool history, bool client_utf8mb4,
                              std::ofstream& out, const CancelFn& cancel) {
  if (cols.empty()) return 0;
  std::string select, names;
  for (const auto& c : cols) {
    select += (select.empty() ? "" : ", ") + c.select;
    names += (names.empty() ? "" : ",") + (c.select == c.name ? c.name : ident(c.name));
  }
  const bool with_history = history && table.versioned;
  exec(m, "SELECT " + select + " FROM " + ident(db) + "." + ident(table.name) +
              (with_history ? " FOR SYSTEM_TIME ALL" : ""));
  Res res(mysql_use_result(m));
  if (!res) throw std::runtime_error(mysql_error(m));
  const std::string t = ident(table.name);
  std::string buf = "--\n-- Dumping data for table " + t + "\n--\n\n";
  if (with_history)
    buf += "/*M!101100 SET @old_system_versioning_insert_history=@@session.system_versioning_insert_history, "
           "@@session.system_versioning_insert_history=1 */;\n";
  buf += "LOCK TABLES " + t + " WRITE;\n/*!40000 ALTER TABLE " + t + " DISABLE KEYS */;\n";
  const std::string head = "INSERT INTO " + t + " (" + names + ") VALUES ";
  std::string tuple;
  std::size_t statement = 0, largest = 0, count = 0;  // bytes of the open statement, 0: none
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    if (cancel && (++count % 1000) == 0 && cancel()) throw util::Stopped();
    const unsigned long* len = mysql_fetch_lengths(res.get());
    tuple.clear();
    tuple += '(';
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) tuple += ',';
      append_value(tuple, cols[i], row[i], len[i], client_utf8mb4);
    }
    tuple += ')';
    largest = std::max(largest, head.size() + tuple.size() + 1);
    if (statement > 0 && statement + tuple.size() + 1 > kStatementBytes) {
      buf += ";\n";
      statement = 0;
    }
    if (statement == 0) {
      buf += head;
      statement = head.size();
    } else {
      buf += ',';
      ++statement;
    }
    buf += tuple;
    statement += tuple.size();
    if (buf.size() >= (4u << 20)) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  if (mysql_errno(m) != 0) throw std::runtime_error(mysql_error(m));
  if (statement > 0) buf += ";\n";
  buf += "/*!40000 ALTER TABLE " + t + " ENABLE KEYS */;\nUNLOCK TABLES;\n";
  if (with_history) buf += "/*M!101100 SET system_versioning_insert_history=@old_system_versioning_insert_history */;\n";
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (!out) throw std::runtime_error("Cannot write dump file");
  return largest;
}

// Whether the client character set mysqldump's structures leave in force at `place` is utf8mb4: its
// header's SET NAMES, the last one before `place` (each table's own character_set_client is put
// back after its CREATE).
bool client_utf8mb4_at(const std::filesystem::path& structures, std::uint64_t place) {
  std::ifstream in(structures, std::ios::binary);
  std::string head(static_cast<std::size_t>(place), '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
  // Only mysqldump's own line counts, never a text inside a statement that happens to read so.
  std::string_view last;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line(head.data() + at, end - at);
    for (const std::string_view form : {"/*!40101 SET NAMES ", "SET NAMES "})
      if (line.starts_with(form)) last = line.substr(form.size());
    at = end + 1;
  }
  return last.starts_with("utf8mb4 */;") || last.starts_with("utf8mb4;");
}

// What the structures mysqldump writes depend on: every table and column as the server has them now
// (information_schema is no part of a snapshot).
std::string structure_state(MYSQL* m, const std::string& db) {
  const std::string where = " WHERE TABLE_SCHEMA = " + literal(m, db);
  auto read = rows(m,
                   "SELECT 'T', TABLE_NAME, TABLE_TYPE, COALESCE(ENGINE, ''), COALESCE(CREATE_OPTIONS, '') "
                   "FROM information_schema.TABLES" +
                       where);
  for (auto& r : rows(m,
                      "SELECT 'C', TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
                      "COLUMN_DEFAULT, EXTRA, GENERATION_EXPRESSION, CHARACTER_SET_NAME, COLLATION_NAME "
                      "FROM information_schema.COLUMNS" +
                          where))
    read.push_back(std::move(r));
  return structure_state_of(read);
}

ChildResult run_dump(const ChildRequest& base, std::vector<std::string> argv, const std::string& out) {
  ChildRequest req = base;
  req.argv = std::move(argv);
  req.stdout_file = out;
  req.capture_stdout = false;
  ChildResult r = run_child(req);
  if (r.cancelled || (r.exit_code != 0 && base.cancel && base.cancel())) throw util::Stopped();
  if (r.stalled) throw ChildStalled("mysqldump made no progress and was stopped");
  if (r.exit_code != 0) {
    const std::string err = util::trim(r.stderr_text);
    throw std::runtime_error(err.empty() ? "mysqldump exit code " + std::to_string(r.exit_code) : err);
  }
  return r;
}

void copy_range(const std::filesystem::path& from, std::uint64_t begin, std::uint64_t end, std::ofstream& out) {
  std::ifstream in(from, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(begin));
  std::vector<char> buf(1u << 20);
  for (std::uint64_t left = end - begin; left > 0 && in;) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left)));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    out.write(buf.data(), static_cast<std::streamsize>(got));
    left -= got;
  }
  if (in.bad()) throw std::runtime_error("Cannot read dump file: " + from.string());
}

void append_file(const std::filesystem::path& from, std::ofstream& out) {
  std::ifstream in(from, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // One sandbox marker, at the start of the whole script.
    if (first && util::trim(line) == kSandboxLine) {
      first = false;
      continue;
    }
    first = false;
    out << line << '\n';
  }
}

}  // namespace

std::string structure_state_of(const std::vector<std::vector<std::optional<std::string>>>& catalogue_rows) {
  // Compared in byte order: the catalogue's collation ties names that differ only in case (`v` and
  // `V`), and the server may list tied names in another order from one read to the next.
  std::vector<std::string> lines;
  lines.reserve(catalogue_rows.size());
  for (const auto& r : catalogue_rows) {
    std::string line;
    for (const auto& v : r) {
      // Each value with its length, so that no two different rows make the same line.
      const std::string text = v ? "=" + *v : std::string("-");
      line += std::to_string(text.size()) + ':' + text;
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += std::to_string(l.size()) + ':' + l;
  return out;
}

std::vector<std::string> mysqldump_fidelity_options(const std::string& program) {
  std::vector<std::string> out{"--single-transaction", "--routines",  "--triggers",
                               "--events",             "--max-allowed-packet=1G"};
  if (mysql_tool_has_option(program, "--dump-history")) out.emplace_back("--dump-history");
  return out;
}

std::optional<std::string> row_size_warning(const MysqlDumpResult& r, std::string_view lang) {
  if (!r.row_above_packet()) return std::nullopt;
  return base::get_text(lang, ROW_ABOVE_PACKET,
                        {{"size", std::to_string(r.largest_row)}, {"limit", std::to_string(r.server_packet)}});
}

MysqlDumpResult dump_mysql_database(const Credentials& c, const std::string& database, const std::string& out_path,
                                    const ChildRequest& base, const std::vector<std::string>& extra) {
  validate_mysql_db_name(database);
  const std::string program = resolve_mysqldump();
  std::vector<std::string> head{program, "--no-defaults"};
  for (auto& a : mysql_client_connection_args(c)) head.push_back(std::move(a));
  auto opts = mysqldump_fidelity_options(program);
  opts.insert(opts.end(), extra.begin(), extra.end());
  const auto dir = std::filesystem::path(out_path).parent_path();

  // mysqldump writes what the database is: tables, views and routines; then triggers and events,
  // after the rows, so that no trigger fires on them and no event runs while they load. Every row
  // is the panel's, read in one snapshot: mysqldump's own transaction would be another moment.
  // The structures are written at another moment than the rows are read: both hold the same
  // tables only when nothing changed them from before the one to after the other began. A server
  // the reader cannot reach is mysqldump's to report first, as it names why.
  Conn m;
  std::string before;
  std::exception_ptr unreachable;
  try {
    m = open_reader(c);
    before = structure_state(m.get(), database);
  } catch (const std::runtime_error&) {
    unreachable = std::current_exception();
  }
  auto structures = util::ScopedTempPath::file(dir, "brenmoor-dump-", ".sql");
  auto argv = head;
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.insert(argv.end(), {"--no-data", "--skip-triggers", "--skip-events", database});
  run_dump(base, argv, structures.path().string());
  if (unreachable) std::rethrow_exception(unreachable);

  MysqlDumpResult result;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write dump file: " + out_path);
  try {
    // A lock held on a table would hold the rows' reader without a bound: as long as a dump may
    // make no progress, as mysqldump is watched.
    if (base.stall_limit) {
      const auto seconds = std::max<long long>(1, (base.stall_limit->count() + 999) / 1000);
      exec(m.get(), "SET SESSION lock_wait_timeout = " + std::to_string(seconds));
    }
    // History goes back with its own periods where the server lets a load set them.
    const std::string probe = "SELECT @@system_versioning_insert_history";
    const bool history = mysql_real_query(m.get(), probe.data(), probe.size()) == 0;
    if (history) Res(mysql_store_result(m.get()));
    result.server_packet = std::stoull(rows(m.get(), "SELECT @@max_allowed_packet").at(0).at(0).value_or("0"));
    exec(m.get(), "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    exec(m.get(), "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    const auto tables = row_tables(m.get(), database);
    // Every table's columns now: a change after this fails the snapshot's reads or leaves the
    // columns read as the structures say.
    std::vector<std::vector<Column>> columns;
    for (const auto& t : tables) columns.push_back(stored_columns(m.get(), database, t, history));
    if (structure_state(m.get(), database) != before)
      throw std::runtime_error(STRUCTURE_CHANGED_DURING_BACKUP);
    const auto size = std::filesystem::file_size(structures.path());
    const auto place = tables.empty() ? std::optional<std::uint64_t>(size) : mysqldump_data_place(structures.path());
    if (!place) throw std::runtime_error("mysqldump wrote a script of an unexpected shape for " + database);
    copy_range(structures.path(), 0, *place, out);
    const bool utf8mb4 = client_utf8mb4_at(structures.path(), *place);
    for (std::size_t k = 0; k < tables.size(); ++k)
      result.largest_row =
          std::max(result.largest_row,
                   static_cast<std::uint64_t>(write_table_block(m.get(), database, tables[k], columns[k], history,
                                                                utf8mb4, out, base.cancel)));
    exec(m.get(), "COMMIT");
    copy_range(structures.path(), *place, size, out);
  } catch (const std::runtime_error&) {
    if (base.stall_limit && mysql_errno(m.get()) == 1205)  // ER_LOCK_WAIT_TIMEOUT
      throw ChildStalled("the rows' reader waited on a lock and was stopped");
    throw;
  }

  auto tail = util::ScopedTempPath::file(dir, "brenmoor-dump-", ".sql");
  auto targv = head;
  targv.insert(targv.end(), opts.begin(), opts.end());
  targv.insert(targv.end(), {"--no-create-info", "--no-data", "--skip-routines", "--triggers", "--events", database});
  run_dump(base, targv, tail.path().string());
  append_file(tail.path(), out);
  out.flush();
  if (!out) throw std::runtime_error("Cannot write dump file: " + out_path);
  return result;
}

}  // namespace brenmoor::db_engines
