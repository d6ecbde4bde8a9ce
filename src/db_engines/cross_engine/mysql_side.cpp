// MySQL connection, quoting, catalogue and counts of the cross-engine copies.
#include <algorithm>
#include <stdexcept>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

[[noreturn]] void throw_stmt(MYSQL_STMT* s) { throw std::runtime_error(mysql_stmt_error(s)); }

}  // namespace

MysqlConn _mysql_connect(const Credentials& creds, const std::optional<std::string>& database,
                         bool local_batches) {
  MysqlConnectOptions o;
  o.database = database;
  o.connect_timeout_sec = 30;
  // A copy waits on long counts and on a slow peer: an hour before the client gives up on a read.
  o.io_timeout_sec = 3600;
  o.lock_wait_limits = false;
  o.local_infile = local_batches;
  // Strict mode refuses values that do not fit instead of cutting them; zero stays zero in an
  // AUTO_INCREMENT column; a streamed read may wait on the reader for long.
  o.session_settings =
      "SESSION time_zone = '+00:00', "
      "SESSION sql_mode = 'STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION', "
      "SESSION net_write_timeout = 3600, SESSION net_read_timeout = 3600";
  MysqlConn m(open_mysql(creds, o).release());
  // With autocommit off, the statements of a batch stay open until mysql_commit in insert_batch; a
  // connection that closes earlier leaves none of them behind in InnoDB tables.
  if (mysql_autocommit(m.get(), 0) != 0) throw std::runtime_error(mysql_error(m.get()));
  return m;
}

// Holds the complete result in memory as text, so it suits catalogue queries and counts; table
// contents go through stream_mysql_rows. All parameters are bound as strings, and SQL NULL comes
// back as nullopt, apart from an empty string.
std::vector<std::vector<std::optional<std::string>>> mysql_rows(MYSQL* m, const std::string& sql,
                                                                const std::vector<std::string>& params) {
  MysqlStmt st(mysql_stmt_init(m));
  if (!st) throw std::runtime_error(mysql_error(m));
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) throw_stmt(st.get());
  std::vector<MYSQL_BIND> in(params.size());
  // Sized once before the loop, because each bind keeps a pointer to its length until the
  // statement has run; growing the vector would leave those pointers dangling.
  std::vector<unsigned long> in_len(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    in[i] = MYSQL_BIND{};
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in_len[i] = params[i].size();
    in[i].buffer_length = in_len[i];
    in[i].length = &in_len[i];
  }
  if (!in.empty() && mysql_stmt_bind_param(st.get(), in.data()) != 0) throw_stmt(st.get());
  if (mysql_stmt_execute(st.get()) != 0) throw_stmt(st.get());
  const unsigned n = mysql_stmt_field_count(st.get());
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (n == 0) return rows;
  if (mysql_stmt_store_result(st.get()) != 0) throw_stmt(st.get());
  // Zero-size buffers: every fetch reports truncation, and each value is then read at its length.
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> len(n);
  std::vector<my_bool> is_null(n);
  for (unsigned i = 0; i < n; ++i) {
    out[i] = MYSQL_BIND{};
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].length = &len[i];
    out[i].is_null = &is_null[i];
  }
  if (mysql_stmt_bind_result(st.get(), out.data()) != 0) throw_stmt(st.get());
  for (;;) {
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED is the normal answer for a non-empty value here,
    // and len then holds its full length.
    if (rc == 1) throw_stmt(st.get());
    auto& row = rows.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      if (is_null[i]) {
        row.emplace_back(std::nullopt);
        continue;
      }
      std::string v(len[i], '\0');
      // An empty value needs no second fetch: the string is already complete. For the others the
      // string has its final size before its buffer is handed out.
      if (len[i] > 0) {
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.data();
        b.buffer_length = v.size();
        if (mysql_stmt_fetch_column(st.get(), &b, i, 0) != 0) throw_stmt(st.get());
      }
      row.emplace_back(std::move(v));
    }
  }
  return rows;
}

std::string _mysql_q(std::string_view ident) {
  // Doubled, never dropped: a dropped backtick would name (and drop) another table.
  return util::enclose_doubling(ident, '`');
}

namespace {

// types goes into the SQL text as it stands, since a list cannot be one placeholder. It must be a
// literal from the code with its quotes, such as 'SEQUENCE'; the database name is bound as a
// parameter.
std::vector<std::string> mysql_tables_of_type(MYSQL* m, const std::string& database, const char* types) {
  const auto rows = mysql_rows(m,
                               std::string("SELECT TABLE_NAME FROM information_schema.TABLES "
                                           "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE IN (") +
                                   types + ") ORDER BY TABLE_NAME",
                               {database});
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[0].value_or(""));
  return out;
}

// NULL and empty text count as 0; any other text must start with a number, or std::stoll throws.
long long whole(const std::optional<std::string>& v) { return v && !v->empty() ? std::stoll(*v) : 0; }

//! One identifier at the front of `s`, in backquotes (doubled inside) or bare up to a dot; taken off `s`.
std::optional<std::string> take_identifier(std::string_view& s) {
  std::string out;
  if (!s.empty() && s.front() == '`') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '`') {
        out += s[i];
        continue;
      }
      // Two backquotes in a row stand for one inside the name, and the extra step skips the
      // second. A single one ends the name, and the rest of s is left for the caller.
      if (i + 1 < s.size() && s[i + 1] == '`') {
        out += '`';
        ++i;
        continue;
      }
      s.remove_prefix(i + 1);
      return out;
    }
    // The closing backquote never came, so this is no complete name.
    return std::nullopt;
  }
  const auto end = s.find('.');
  out = std::string(s.substr(0, end));
  // The dot itself stays in s: db.seq gives db and leaves .seq, which lets the caller tell a
  // qualified name from a single one.
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  // A blank, bracket or comma points to an expression or further arguments rather than a bare
  // name.
  if (out.empty() || out.find_first_of(" (),") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

// A system-versioned table is read as its current rows: SELECT sees no history.
std::vector<std::string> _list_mysql_tables(MYSQL* m, const std::string& database) {
  return mysql_tables_of_type(m, database, "'BASE TABLE', 'SYSTEM VERSIONED'");
}

std::vector<MysqlSequence> _list_mysql_sequences(MYSQL* m, const std::string& database) {
  std::vector<MysqlSequence> out;
  for (const auto& name : mysql_tables_of_type(m, database, "'SEQUENCE'")) {
    // A sequence in MariaDB can be read like a table with one row, and reading it this way does
    // not advance it. Its name cannot be a placeholder, so it is quoted into the text.
    const auto rows = mysql_rows(m,
                                 "SELECT next_not_cached_value, minimum_value, maximum_value, start_value, "
                                 "increment, cycle_option FROM " +
                                     _mysql_q(database) + "." + _mysql_q(name));
    if (rows.empty()) continue;
    const auto& r = rows[0];
    MysqlSequence q;
    q.name = name;
    // The first value the server has not yet reserved in its cache. Cached numbers that were never
    // used are skipped, but none that was handed out can come again.
    q.next = whole(r[0]);
    q.minimum = whole(r[1]);
    q.maximum = whole(r[2]);
    q.start = whole(r[3]);
    // 0 steps by the server's auto_increment_increment, 1 unless set otherwise.
    q.increment = whole(r[4]) == 0 ? 1 : whole(r[4]);
    q.cycle = whole(r[5]) != 0;
    out.push_back(std::move(q));
  }
  return out;
}

// Returns the sequence a column default draws from, with or without a database in front, and
// nullopt for every other kind of default. Only the plain form nextval(name) or nextval(db.name)
// is recognised.
std::optional<std::string> mysql_default_sequence(const std::optional<std::string>& column_default,
                                                  const std::string& database) {
  if (!column_default) return std::nullopt;
  std::string_view s = *column_default;
  constexpr std::string_view head = "nextval(";
  // The length is tested first, so substr and back() have something to look at. The head has 8
  // characters; nextval() with its 9 holds no name and is turned away.
  if (s.size() <= head.size() + 1 || util::lower_ascii(s.substr(0, head.size())) != head || s.back() != ')')
    return std::nullopt;
  // Keeps only what stands between the brackets, for instance db.seq out of nextval(db.seq).
  s = s.substr(head.size(), s.size() - head.size() - 1);
  auto first = take_identifier(s);
  if (!first) return std::nullopt;
  if (s.empty()) return first;
  if (s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  auto second = take_identifier(s);
  // Nothing may follow the second name, and the database must be the one being copied, in the same
  // letter case: sequences elsewhere are not in the list that _list_mysql_sequences builds.
  if (!second || !s.empty() || *first != database) return std::nullopt;
  return second;
}

std::optional<long long> mysql_auto_increment_next(MYSQL* m, const std::string& database, const std::string& table) {
  const auto rows = mysql_rows(m,
                               "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                               "AND TABLE_NAME = ?",
                               {database, table});
  // No row means no such table, and NULL a table without an AUTO_INCREMENT column; either way
  // there is no next value to carry over.
  if (rows.empty() || !rows[0][0] || rows[0][0]->empty()) return std::nullopt;
  return std::stoll(*rows[0][0]);
}

// The three types PostgreSQL allows for an identity column. The comparison is exact, so the type
// must come in upper case and without any addition.
bool pg_identity_type(std::string_view pg_type) {
  return pg_type == "SMALLINT" || pg_type == "INTEGER" || pg_type == "BIGINT";
}

std::vector<MysqlColumn> _mysql_table_columns(MYSQL* m, const std::string& database,
                                              const std::string& table) {
  const auto rows =
      mysql_rows(m,
                 "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
                 "NUMERIC_SCALE, IS_NULLABLE, EXTRA, COLUMN_TYPE, COLUMN_DEFAULT FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                 {database, table});
  std::vector<MysqlColumn> out;
  for (const auto& r : rows) {
    MysqlColumn c;
    read_catalog_column(r, c);
    // EXTRA may hold several words, so the mark is searched for and not compared. This field and
    // the two after it are taken by position, so the order of the SELECT list must not change
    // without them.
    c.is_identity = util::lower_ascii(r[6].value_or("")).find("auto_increment") != std::string::npos;
    c.column_type = r[7].value_or("");
    // Left optional, so that a missing default stays distinct from an empty string as default.
    c.column_default = r[8];
    out.push_back(std::move(c));
  }
  return out;
}

std::string _mysql_select_column(const MysqlColumn& c) {
  // The server's text of a FLOAT keeps 6 significant digits; the double it widens to is exact.
  if (util::lower_ascii(c.data_type) == "float") return "CAST(" + _mysql_q(c.name) + " AS DOUBLE)";
  return _mysql_q(c.name);
}

// The table name carries no database, so the count runs in the connection's default database. On
// the connection of open_mysql_source it sees the same snapshot as the rows.
long long _count_mysql_rows(MYSQL* m, const std::string& table) {
  const auto rows = mysql_rows(m, "SELECT COUNT(*) FROM " + _mysql_q(table));
  return rows.empty() || !rows[0][0] || rows[0][0]->empty() ? 0 : std::stoll(*rows[0][0]);
}

// MySQL refuses names that end in a blank or hold characters beyond the Basic Multilingual Plane;
// found here, before anything is written, rather than at the CREATE of a later table.
void refuse_unfit_mysql_names(const std::vector<std::pair<std::string, std::string>>& names,
                              std::string_view what) {
  refuse_name_collisions(names, true, MYSQL_MAX_IDENTIFIER_CHARS, false, what);
  for (const auto& [key, name] : names) {
    const bool trailing_blank = !name.empty() && name.back() == ' ';
    bool beyond_bmp = false;
    // Decoded to code points first, because the limit is about characters and not bytes: U+1F600
    // is past 0xFFFF, an accented letter is not.
    for (char32_t ch : util::decode_utf8(name)) beyond_bmp = beyond_bmp || ch > 0xFFFF;
    if (trailing_blank || beyond_bmp)
      throw std::runtime_error(ctext("The {kind} name „{name}” (source: {key}) is not allowed in MySQL (a trailing "
                                     "space or a character beyond the BMP); the migration wrote nothing.",
                                     {{"kind", ctext(what)}, {"name", name}, {"key", key}}));
  }
}

namespace {

struct ResDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

void stream_mysql_rows(MYSQL* m, const std::string& select_sql,
                       const std::function<void(MYSQL_ROW, const unsigned long*, unsigned)>& on_row,
                       const std::function<void()>& on_end) {
  if (mysql_real_query(m, select_sql.data(), select_sql.size()) != 0) throw std::runtime_error(mysql_error(m));
  // mysql_use_result fetches row by row, so memory does not grow with the table. In return the
  // connection can run no other query until the last row is read, which callbacks must respect.
  std::unique_ptr<MYSQL_RES, ResDeleter> res(mysql_use_result(m));
  if (!res) throw std::runtime_error(mysql_error(m));
  try {
    const unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) on_row(row, mysql_fetch_lengths(res.get()), n);
    // mysql_fetch_row returns null both at the end and on an error. Without this test a lost
    // connection would pass for a complete but shorter table.
    if (mysql_errno(m) != 0) throw std::runtime_error(mysql_error(m));
    // Called only after a full read without error, and still inside the try, so an exception from
    // it is handled like one from on_row.
    on_end();
  } catch (...) {
    // Freeing an unfinished result would first read all remaining rows, which can take very long
    // on a big table. Cancelling cuts the connection before res is released, so the error gets out
    // at once; the connection cannot be used afterwards.
    mariadb_cancel(m);
    throw;
  }
}

// names, nullable and types run parallel by index. types is taken by value because the row size
// fitting and the removal of AUTO_INCREMENT both change it.
MysqlCreateTable mysql_create_table(const std::string& table, const std::vector<std::string>& names,
                                    const std::vector<bool>& nullable, std::vector<std::string> types) {
  static const std::string suffix = " AUTO_INCREMENT";
  fit_mysql_row_size(types);
  MysqlCreateTable out;
  std::string defs;
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::string& type = types[k];
    const auto at = type.find(suffix);
    if (at != std::string::npos) {
      // MySQL allows one AUTO_INCREMENT column per table, and it must be a key. The first column
      // that is not nullable keeps the mark and becomes the primary key below; in the others it is
      // erased and the plain type stays.
      if (out.auto_column.empty() && !nullable[k])
        out.auto_column = names[k];
      else
        type.erase(at, suffix.size());
    }
    defs += std::string(k == 0 ? "" : ",\n") + "  " + _mysql_q(names[k]) + " " + type +
            (nullable[k] ? " NULL" : " NOT NULL");
  }
  const std::string key_clause =
      out.auto_column.empty() ? "" : ",\n  PRIMARY KEY (" + _mysql_q(out.auto_column) + ")";
  out.sql = "CREATE TABLE " + _mysql_q(table) + " (\n" + defs + key_clause + "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return out;
}

// Tables the copy replaces must not be referenced by foreign keys of the target: MySQL would refuse
// the drop half-way, and nothing of the source relies on them.
void refuse_mysql_foreign_references(MYSQL* tgt, const std::string& database,
                                     const std::vector<std::string>& tables) {
  const auto rows = mysql_rows(tgt,
                               "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME "
                               "FROM information_schema.KEY_COLUMN_USAGE "
                               "WHERE REFERENCED_TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL",
                               {database});
  std::string found;
  for (const auto& r : rows) {
    // Compared in lower case on both sides, since servers differ in whether they keep the case of
    // table names.
    const std::string referenced = util::lower_ascii(r[2].value_or(""));
    for (const auto& t : tables) {
      // Any key that points at a replaced table counts, whether it comes from another database,
      // another replaced table or the table itself.
      if (util::lower_ascii(t) != referenced) continue;
      found += (found.empty() ? "" : ", ") + r[1].value_or("") + " (" + r[0].value_or("") + " → " +
               r[2].value_or("") + ")";
      // One match per key is enough; two listed tables that differ only in case would otherwise
      // report it twice.
      break;
    }
  }
  if (!found.empty())
    throw std::runtime_error(
        ctext("The target database holds foreign keys the migration did not create that point at the replaced "
              "tables: {found}; the migration wrote nothing.",
              {{"found", found}}));
}

// Placeholders one MySQL statement may carry.
constexpr std::size_t MYSQL_MAX_PLACEHOLDERS = 65535;

MysqlInsertShape mysql_insert_shape(const std::string& table, const std::vector<std::string>& columns,
                                    std::vector<bool> binary) {
  MysqlInsertShape s;
  std::string cols;
  for (std::size_t k = 0; k < columns.size(); ++k) cols += (k == 0 ? "" : ", ") + _mysql_q(columns[k]);
  s.head = "INSERT INTO " + _mysql_q(table) + " (" + cols + ") VALUES ";
  s.row_placeholders = "(";
  for (std::size_t k = 0; k < columns.size(); ++k) s.row_placeholders += k == 0 ? "?" : ", ?";
  s.row_placeholders += ")";
  // Must have one entry per column: execute and insert_batch take the number of columns from its
  // size.
  s.binary = std::move(binary);
  // With 100 columns the placeholders allow 655 rows, and _CHUNK_SIZE may lower that further. The
  // inner maximum avoids a division by zero; the outer one guarantees at least one row, without
  // which insert_batch would make no progress.
  s.rows_per_stmt = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(_CHUNK_SIZE),
                               MYSQL_MAX_PLACEHOLDERS / std::max<std::size_t>(1, columns.size())));
  return s;
}

MysqlBatchInserter::MysqlBatchInserter(MYSQL* m) : m_(m) {
  // Half the server's limit becomes the budget, but at least 1 MiB: 64 MiB gives 32 MiB.
  // insert_batch adds up only the field lengths, so the rest is room for what else the packet
  // carries.
  const auto rows = mysql_rows(m_, "SELECT @@max_allowed_packet");
  if (!rows.empty() && rows[0][0])
    packet_budget_ = std::max<std::size_t>(1u << 20, std::stoull(*rows[0][0]) / 2);
}

MYSQL_STMT* MysqlBatchInserter::statement(const MysqlInsertShape& shape, std::size_t rows) {
  // Prepared statements are kept per shape and row count, so full statements are prepared once and
  // only a shorter remainder adds another. The key is the address of the shape, which must
  // therefore stay in place while this inserter is in use.
  auto& st = stmts_[{&shape, rows}];
  if (!st) {
    std::string sql = shape.head;
    sql.reserve(sql.size() + rows * (shape.row_placeholders.size() + 2));
    for (std::size_t r = 0; r < rows; ++r) (sql += r == 0 ? "" : ", ") += shape.row_placeholders;
    st.reset(mysql_stmt_init(m_));
    if (!st) throw std::runtime_error(mysql_error(m_));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
      const std::string err = mysql_stmt_error(st.get());
      // st is the slot in the map itself. Emptying it lets a later call prepare anew instead of
      // finding a failed handle; the error text is copied before that, because it belongs to the
      // statement.
      st.reset();
      throw std::runtime_error(err);
    }
  }
  return st.get();
}

void MysqlBatchInserter::execute(const MysqlInsertShape& shape, const FieldBatch& b, std::size_t first_row,
                                 std::size_t rows) {
  const std::size_t ncols = shape.binary.size();
  MYSQL_STMT* st = statement(shape, rows);
  binds_.assign(rows * ncols, MYSQL_BIND{});
  // Both arrays get their full size before the loop takes pointers into lens_. They are members so
  // that their memory serves the next statement too.
  lens_.assign(rows * ncols, 0);
  for (std::size_t i = 0; i < rows * ncols; ++i) {
    const FieldRef& f = b.fields[first_row * ncols + i];
    MYSQL_BIND& bind = binds_[i];
    if (f.null) {
      bind.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    // The remainder gives the column of field i. BLOB keeps binary data free of the character set
    // conversion that strings go through.
    bind.buffer_type = shape.binary[i % ncols] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    // The bind points straight into the batch without a copy, so b must stay unchanged until the
    // statement has run.
    bind.buffer = const_cast<char*>(b.data.data() + f.off);
    bind.buffer_length = f.len;
    lens_[i] = f.len;
    bind.length = &lens_[i];
  }
  if (mysql_stmt_bind_param(st, binds_.data()) != 0 || mysql_stmt_execute(st) != 0)
    throw std::runtime_error(mysql_stmt_error(st));
}

// Splits a batch into statements by row count and by size, then commits once for all of them.
void MysqlBatchInserter::insert_batch(const MysqlInsertShape& shape, const FieldBatch& b) {
  const std::size_t ncols = shape.binary.size();
  std::size_t row = 0;
  while (row < b.rows) {
    std::size_t n = 0, bytes = 0;
    while (row + n < b.rows && n < shape.rows_per_stmt) {
      std::size_t row_bytes = 0;
      for (std::size_t k = 0; k < ncols; ++k) row_bytes += b.fields[(row + n) * ncols + k].len;
      // A row over the budget still goes out, alone in its statement; without the test on n the
      // loop would send zero rows forever. With a budget of 32 MiB and rows of 20 MiB each, every
      // statement carries one row.
      if (n > 0 && bytes + row_bytes > packet_budget_) break;
      bytes += row_bytes;
      ++n;
    }
    execute(shape, b, row, n);
    row += n;
  }
  // The only commit of the batch: if one of its statements fails, the exception leaves before this
  // point and none of the earlier ones is made permanent.
  if (mysql_commit(m_) != 0) throw std::runtime_error(mysql_error(m_));
}

// The returned connection carries the open snapshot, so rows and counts must be read on it, and it
// must not commit before the copy is done.
MysqlSource open_mysql_source(const Credentials& creds, const std::string& database) {
  validate_mysql_db_name(database);
  MysqlSource s{_mysql_connect(creds, database), {}, {}};
  // Comes before the transaction, because WITH CONSISTENT SNAPSHOT takes effect only at REPEATABLE
  // READ.
  mysql_exec(s.conn.get(), "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  mysql_exec(s.conn.get(), "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
  s.tables = _list_mysql_tables(s.conn.get(), database);
  s.sequences = _list_mysql_sequences(s.conn.get(), database);
  // A database that holds nothing but sequences is still worth copying, so both lists must be
  // empty.
  if (s.tables.empty() && s.sequences.empty())
    throw std::runtime_error(ctext("The source MySQL database holds no user tables."));
  return s;
}

}  // namespace brenmoor::db_engines::cross_engine
