/*
 * Dumps one database with mysqldump and, where FLOAT columns need it, splices in rows read over a
 * direct client connection. dump_mysql_database drives the work: it lists the FLOAT columns, then
 * either runs mysqldump once or builds the file from a first run without triggers, INSERT
 * statements from write_table_rows, and a second run that holds the triggers and events. The parts
 * share one output path and must land in that order. Both mysqldump runs go through run_dump,
 * which turns a failed child into an exception.
 */
#include "db_engines/mysql_dump.h"

#include <mysql.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "db_engines/mysql.h"
#include "db_engines/mysql_connect.h"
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
// as a large table's first rows take.
Conn open_reader(const Credentials& c) {
  MysqlConnectOptions o;
  o.io_timeout_sec = 3600;
  // TIMESTAMP values are rendered in the session's time zone, so this has to match the +00:00 that
  // dump_mysql_database writes into the script ahead of the INSERT statements.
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
  // A null result means either a statement without a result set or a failed transfer. A non-zero
  // field count says columns were due, so that is the failure.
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
  std::string name, type;
  bool has_charset = false, exact_float = false;
};

// Bytes that only mean something as bytes: spatial values, bits and binary strings.
bool binary_type(const std::string& t) {
  // The names are in lower case, as stored_columns asks the server for them. These types have no
  // character set, so without this list their bytes would be labelled _latin1.
  static const std::set<std::string> kBinary{"binary",     "varbinary",  "tinyblob",        "blob",
                                             "mediumblob", "longblob",   "bit",             "geometry",
                                             "point",      "linestring", "polygon",         "multipoint",
                                             "multilinestring", "multipolygon", "geometrycollection"};
  return kBinary.count(t) > 0;
}

std::vector<Column> stored_columns(MYSQL* m, const std::string& db, const std::string& table) {
  std::vector<Column> out;
  // Generated columns are left out, since an INSERT cannot give them values. The two conditions
  // come back as the texts 1 and 0.
  for (auto& r : rows(m, "SELECT COLUMN_NAME, LOWER(DATA_TYPE), CHARACTER_SET_NAME IS NOT NULL, "
                         "DATA_TYPE = 'float' AND NUMERIC_SCALE IS NULL FROM information_schema.COLUMNS "
                         "WHERE TABLE_SCHEMA = " + literal(m, db) + " AND TABLE_NAME = " + literal(m, table) +
                         " AND COALESCE(GENERATION_EXPRESSION, '') = '' ORDER BY ORDINAL_POSITION")) {
    out.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or("0") == "1", r[3].value_or("0") == "1"});
  }
  return out;
}

std::string value_literal(const Column& c, const char* v, unsigned long len) {
  // A null pointer is SQL NULL; an empty value has a pointer and length 0, and becomes X''.
  if (!v) return "NULL";
  const std::string_view text(v, len);
  // Written bare, as a number: FLOAT 0.1 arrives as 0.10000000149011612, which rounds back to the
  // same FLOAT. Since nothing quotes it, a text with other characters, such as nan, ends the dump.
  if (c.exact_float) {
    // The server's own double text: digits, sign, point and exponent only.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
      throw std::runtime_error("unexpected FLOAT text in column " + c.name);
    return std::string(text);
  }
  static const char* kHex = "0123456789ABCDEF";
  // The bytes 41 C3 A9 of a text column become _utf8mb4 X'41C3A9'; the number 42 of an INT column
  // becomes _latin1 X'3432'. Hex needs no escaping, so the sql_mode at load time cannot change how
  // a value reads.
  std::string out = binary_type(c.type) ? "_binary X'" : c.has_charset ? "_utf8mb4 X'" : "_latin1 X'";
  out.reserve(out.size() + len * 2 + 1);
  for (unsigned char ch : text) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out + "'";
}

// The rows of one table, read in the reader's snapshot, as INSERT statements of about 1 MiB. A
// FLOAT is read as the double it widens to exactly (the server's FLOAT text has 6 digits); every
// other value as the server's text of it, in a hex literal with its character set.
void write_table_rows(MYSQL* m, const std::string& db, const std::string& table, std::ofstream& out,
                      const CancelFn& cancel) {
  const auto cols = stored_columns(m, db, table);
  if (cols.empty()) return;
  std::string select, names;
  for (const auto& c : cols) {
    select += (select.empty() ? "" : ", ") + (c.exact_float ? "(" + ident(c.name) + " + 0e0)" : ident(c.name));
    names += (names.empty() ? "" : ",") + ident(c.name);
  }
  exec(m, "SELECT " + select + " FROM " + ident(db) + "." + ident(table));
  // Rows stream from the server instead of being held in memory, so the connection can take no
  // other statement until they are all read or the result is freed. stored_columns has finished
  // its own query by now.
  Res res(mysql_use_result(m));
  if (!res) throw std::runtime_error(mysql_error(m));
  const std::string head = "INSERT INTO " + ident(table) + " (" + names + ") VALUES ";
  std::string stmt;
  std::size_t count = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    if (cancel && (++count % 1000) == 0 && cancel()) throw util::Stopped();
    const unsigned long* len = mysql_fetch_lengths(res.get());
    std::string tuple = "(";
    for (std::size_t i = 0; i < cols.size(); ++i)
      tuple += (i ? "," : "") + value_literal(cols[i], row[i], len[i]);
    tuple += ")";
    // With 1,048,000 bytes gathered, a tuple of 1,000 would pass the limit of 1,048,576, so the
    // statement is closed and the tuple opens a new one. A single larger row still goes out whole.
    if (!stmt.empty() && stmt.size() + tuple.size() > kStatementBytes) {
      out << stmt << ";\n";
      stmt.clear();
    }
    stmt += stmt.empty() ? head + tuple : "," + tuple;
  }
  // The loop above ends on a null row both after the last row and on a lost connection; without
  // this check a partial table would pass as complete.
  if (mysql_errno(m) != 0) throw std::runtime_error(mysql_error(m));
  if (!stmt.empty()) out << stmt << ";\n";
}

ChildResult run_dump(const ChildRequest& base, std::vector<std::string> argv, const std::string& out) {
  ChildRequest req = base;
  req.argv = std::move(argv);
  req.stdout_file = out;
  req.capture_stdout = false;
  ChildResult r = run_child(req);
  // A stop is tested first: a child ended by it may also leave an error code, which must not be
  // reported as mysqldump's own failure.
  if (r.cancelled || (r.exit_code != 0 && base.cancel && base.cancel())) throw util::Stopped();
  if (r.stalled) throw ChildStalled("mysqldump made no progress and was stopped");
  if (r.exit_code != 0) {
    const std::string err = util::trim(r.stderr_text);
    throw std::runtime_error(err.empty() ? "mysqldump exit code " + std::to_string(r.exit_code) : err);
  }
  return r;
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

std::vector<std::string> mysqldump_fidelity_options(const std::string& program) {
  std::vector<std::string> out{"--single-transaction", "--routines",  "--triggers",
                               "--events",             "--max-allowed-packet=1G"};
  if (mysql_tool_has_option(program, "--dump-history")) out.emplace_back("--dump-history");
  return out;
}

std::string float_column_list(const std::vector<FloatColumn>& cols) {
  std::string out;
  for (const auto& f : cols) out += (out.empty() ? "" : ", ") + f.table + "." + f.column;
  return out;
}

std::vector<FloatColumn> mysql_float_columns(const Credentials& c, const std::string& database) {
  auto m = open_reader(c);
  std::vector<FloatColumn> out;
  // dump_mysql_database relies on the order by table to list each table once. A FLOAT with a fixed
  // scale has a NUMERIC_SCALE and is passed over.
  for (auto& r : rows(m.get(),
                      "SELECT c.TABLE_NAME, c.COLUMN_NAME, t.TABLE_TYPE = 'SYSTEM VERSIONED' "
                      "FROM information_schema.COLUMNS c JOIN information_schema.TABLES t "
                      "ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME "
                      "WHERE c.TABLE_SCHEMA = " + literal(m.get(), database) +
                          " AND c.DATA_TYPE = 'float' AND c.NUMERIC_SCALE IS NULL "
                          "AND t.TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') "
                          "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION"))
    out.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or("0") == "1"});
  return out;
}

MysqlDumpResult dump_mysql_database(const Credentials& c, const std::string& database, const std::string& out_path,
                                    const ChildRequest& base, const std::vector<std::string>& extra) {
  validate_mysql_db_name(database);
  const std::string program = resolve_mysqldump();
  std::vector<std::string> head{program, "--no-defaults"};
  for (auto& a : mysql_client_connection_args(c)) head.push_back(std::move(a));
  auto opts = mysqldump_fidelity_options(program);
  opts.insert(opts.end(), extra.begin(), extra.end());

  // A versioned table's history is only in mysqldump's text; without that option it has none.
  const bool history = mysql_tool_has_option(program, "--dump-history");
  MysqlDumpResult result;
  std::vector<FloatColumn> floats;
  try {
    floats = mysql_float_columns(c, database);
  } catch (const std::exception& e) {
    // mysqldump gives its own answer about the server; a dump that works anyway says what it lacks.
    result.float_check_error = e.what();
  }
  std::vector<std::string> exact_tables;
  // A versioned table stays with mysqldump, its columns noted in kept_short, only when its history
  // is being dumped. For t1.a, t1.b and t2.c the comparison with the last entry gives t1 and t2.
  for (const auto& f : floats) {
    if (f.versioned && history)
      result.kept_short.push_back(f);
    else if (exact_tables.empty() || exact_tables.back() != f.table)
      exact_tables.push_back(f.table);
  }
  auto argv = head;
  argv.insert(argv.end(), opts.begin(), opts.end());
  // Also the path taken when the FLOAT columns could not be listed, as floats is then empty.
  if (exact_tables.empty()) {
    argv.push_back(database);
    run_dump(base, argv, out_path);
    return result;
  }
  // The tables, the other rows, routines and views; then the exact rows; then triggers and events,
  // so that no trigger fires on the rows written here and no event runs while they load.
  argv.insert(argv.end(), {"--skip-triggers", "--skip-events"});
  for (const auto& t : exact_tables) argv.push_back("--ignore-table-data=" + database + "." + t);
  argv.push_back(database);
  run_dump(base, argv, out_path);

  std::ofstream out(out_path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("Cannot append to dump file: " + out_path);
  // Each SET copies the old value into a user variable before changing it, for the restore below.
  // Tables come in name order, so a child may precede its parent, hence no foreign key checks;
  // NO_AUTO_VALUE_ON_ZERO keeps a 0 in an AUTO_INCREMENT column.
  out << "\n-- Rows of tables with FLOAT columns, with their exact values\n"
         "SET @brenmoor_fk = @@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS = 0;\n"
         "SET @brenmoor_mode = @@SQL_MODE, SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO';\n"
         "SET @brenmoor_tz = @@TIME_ZONE, TIME_ZONE = '+00:00';\n";
  {
    auto m = open_reader(c);
    // A consistent snapshot takes effect only at REPEATABLE READ, so the level is set first;
    // InnoDB tables are then all read as of one moment.
    exec(m.get(), "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    exec(m.get(), "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    for (const auto& t : exact_tables) write_table_rows(m.get(), database, t, out, base.cancel);
    exec(m.get(), "COMMIT");
  }
  out << "SET FOREIGN_KEY_CHECKS = @brenmoor_fk, SQL_MODE = @brenmoor_mode, TIME_ZONE = @brenmoor_tz;\n";

  auto tail = util::ScopedTempPath::file(std::filesystem::path(out_path).parent_path(), "brenmoor-dump-", ".sql");
  auto targv = head;
  targv.insert(targv.end(), opts.begin(), opts.end());
  // Placed after opts because the last of two opposing options wins: --skip-routines overrides the
  // earlier --routines, or the routines would be dumped a second time.
  targv.insert(targv.end(), {"--no-create-info", "--no-data", "--skip-routines", "--triggers", "--events", database});
  run_dump(base, targv, tail.path().string());
  append_file(tail.path(), out);
  out.flush();
  // A failed write leaves the stream in its failed state, so this one test after the flush covers
  // the writes above as well.
  if (!out) throw std::runtime_error("Cannot write dump file: " + out_path);
  return result;
}

}  // namespace brenmoor::db_engines
