// Writing into SQL Server: the PostgreSQL type map, value preparation, table plans, the target
// checks and the parallel batch writers shared by the PostgreSQL and MySQL sources.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/pipeline.h"
#include "db_engines/cross_engine/type_maps.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

using util::one_of;

const std::string IDENTITY_SUFFIX = MSSQL_IDENTITY_SUFFIX;

[[noreturn]] void refuse(const std::string& where, const std::string& why, std::string_view value) {
  refuse_value_text(where, why, value, "SQL Server has no such value.");
}

// YYYY-MM-DD with a four-digit year from 0001 and a real month and day: what DATE and DATETIME2
// hold. PostgreSQL writes years past 9999 with more digits and years before 1 with " BC".
bool mssql_date(std::string_view v) {
  // The length test comes first so that the fixed positions exist. 10000-01-01 fails because its
  // fifth character is 0 and not a dash; PostgreSQL's infinity and -infinity, with 8 and 9
  // characters, fail on length.
  if (v.size() < 10 || v[4] != '-' || v[7] != '-') return false;
  if (v.find(" BC") != std::string_view::npos) return false;
  // MySQL can hold dates such as 0000-00-00 or 2024-05-00, which pass the dash test and are caught
  // by these parts.
  if (v.substr(0, 4) == "0000" || v.substr(5, 2) == "00" || v.substr(8, 2) == "00") return false;
  return std::all_of(v.begin(), v.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

bool non_finite(std::string_view v) { return v == "NaN" || v == "Infinity" || v == "-Infinity"; }

}  // namespace

// An empty name and public in any letter case give dbo; other names come back trimmed. A name of
// blanks alone comes out empty, and refuse_mssql_name_collisions refuses an empty schema.
std::string _mssql_target_schema(std::string_view pg_schema) {
  const std::string s = util::trim(pg_schema.empty() ? std::string_view("public") : pg_schema);
  return util::lower_ascii(s) == "public" || pg_schema.empty() ? "dbo" : s;
}

// Settles both ends of one column together: the expression and form in which PostgreSQL delivers
// it, and the kind by which _normalize_pg_value converts it. A type that no branch names keeps the
// defaults, so the order of the branches matters only where two of them could match.
PgToMssqlColumn pg_value_kind_for_mssql(const PgColumn& col, const std::string& table_key) {
  const std::string dt = util::lower_ascii(col.data_type);
  const std::string udt = util::lower_ascii(col.udt_name);
  const std::string q = pg_q(col.name);
  PgToMssqlColumn out;
  out.read = {q, PgOut::text};
  out.write.where = ctext("Table {table}, column {column}", {{"table", table_key}, {"column", col.name}});
  MsIn& kind = out.write.kind;
  // PostgreSQL names array types with a leading underscore, such as _int4, so either catalogue
  // field marks an array. The test stands first so that the array as a whole is read as JSON text:
  // {1,2} arrives as [1, 2].
  if (dt == "array" || (!udt.empty() && udt[0] == '_')) {
    out.read.select_expr = "to_jsonb(" + q + ")::text";
  } else if (dt == "user-defined" || udt == "interval") {
    // Text form, as the type map makes the column text.
  } else if (one_of(dt, {"integer", "int", "int4", "bigint", "int8", "smallint", "int2"})) {
    kind = MsIn::integer;
  } else if (dt == "boolean") {
    kind = MsIn::boolean;
  } else if (one_of(dt, {"double precision", "float8", "real", "float4"})) {
    kind = MsIn::real;
  } else if (one_of(dt, {"numeric", "decimal"})) {
    kind = MsIn::decimal;
  } else if (dt == "money") {
    // money's text follows the server's locale; its number does not.
    out.read.select_expr = q + "::numeric";
    kind = MsIn::decimal;
  } else if (dt == "bytea") {
    // Both kinds change together here: MsIn::bytes stores what it receives byte for byte, so the
    // hex text PostgreSQL prints for bytea would end up in the column as characters.
    out.read.kind = PgOut::bytea;
    kind = MsIn::bytes;
  } else if (dt == "date") {
    kind = MsIn::date;
  } else if (one_of(dt, {"timestamp without time zone", "timestamp"})) {
    kind = MsIn::timestamp;
  } else if (dt == "timestamp with time zone") {
    // Kept apart from the plain timestamp because this text ends in a zone offset, which
    // _normalize_pg_value may have to complete.
    kind = MsIn::timestamptz;
  } else if (dt == "time without time zone") {
    kind = MsIn::time;
  }
  return out;
}

MssqlValueWrite mysql_value_kind_for_mssql(const MysqlColumn& col, const std::string& table_key) {
  const std::string dt = util::lower_ascii(col.data_type);
  const std::string ct = util::lower_ascii(col.column_type);
  MssqlValueWrite w;
  w.where = ctext("Table {table}, column {column}", {{"table", table_key}, {"column", col.name}});
  // The sign is visible only in the full column type, such as bigint(20) unsigned; data_type says
  // just bigint.
  const bool is_unsigned = ct.find("unsigned") != std::string::npos;
  // MsIn::integer parses into a long long, which ends at 9223372036854775807. An unsigned bigint
  // reaches 18446744073709551615, so it falls through to the next branch and travels as decimal
  // text. An unsigned int, at most 4294967295, fits.
  if (one_of(dt, {"tinyint", "smallint", "mediumint", "int", "integer"}) || (dt == "bigint" && !is_unsigned)) {
    w.kind = MsIn::integer;
  } else if (one_of(dt, {"decimal", "numeric", "bigint"})) {
    w.kind = MsIn::decimal;
  } else if (one_of(dt, {"double", "float", "real"})) {
    w.kind = MsIn::real;
  } else if (dt == "bit") {
    // The type map is asked so that the value matches the column that gets created: a BIT column
    // takes 0 or 1, a wider bit field goes over as bytes.
    w.kind = _mysql_column_to_mssql_type(col.data_type, col.max_len, col.precision, col.scale, false,
                                         col.column_type) == "BIT"
                 ? MsIn::boolean
                 : MsIn::bytes;
  } else if (dt == "date") {
    w.kind = MsIn::date;
  } else if (one_of(dt, {"datetime", "timestamp"})) {
    w.kind = MsIn::timestamp;
  } else if (dt == "time") {
    w.kind = MsIn::time;
  } else if (_mysql_column_to_mssql_type(col.data_type, col.max_len, col.precision, col.scale, false,
                                         col.column_type)
                 .rfind("VARBINARY", 0) == 0) {
    // Catches the types not named above that the map turns into binary. Only the start of the type
    // is compared, so VARBINARY(16) and VARBINARY(MAX) both count.
    w.kind = MsIn::bytes;
  }
  return w;
}

// Turns the source's form of one value into the value bound to the ODBC parameter. MySQL columns
// come through here as well, with the kinds chosen by mysql_value_kind_for_mssql, because
// MssqlSink::write sends every field this way. A value that does not fit is refused with its table
// and column, never cut or rounded to fit.
odbc::Value _normalize_pg_value(const char* v, std::size_t len, const MssqlValueWrite& col) {
  // Only a null pointer means NULL. A valid pointer with length 0 is an empty value and, for text
  // and bytes, stays one.
  if (!v) return std::monostate{};
  const std::string_view t(v, len);
  switch (col.kind) {
    case MsIn::text:
      return std::string(t);
    case MsIn::integer: {
      long long n = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The parse has to consume the whole text: 12abc would otherwise be stored as 12. An empty
      // field and 9223372036854775808 both come back with an error code.
      if (ec != std::errc() || end != t.data() + t.size()) refuse(col.where, ctext("an integer out of range"), t);
      return n;
    }
    case MsIn::real: {
      if (non_finite(t)) refuse(col.where, ctext("an infinite value or NaN"), t);
      double d = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // std::from_chars also reads spellings such as inf and nan, beyond the three tested above,
      // so the result itself is checked as well.
      if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d))
        refuse(col.where, ctext("a floating-point number out of range"), t);
      return d;
    }
    case MsIn::decimal:
      if (non_finite(t)) refuse(col.where, ctext("an infinite value or NaN"), t);
      // Stays text, because a double keeps only about 17 significant digits and a DECIMAL may have
      // 38.
      return std::string(t);
    case MsIn::boolean: {
      // PostgreSQL writes t/f; a MySQL bit(1) arrives as one byte 0 or 1.
      if (t == "t" || t == "f") return static_cast<long long>(t == "t");
      // Here the bytes themselves count: one zero byte or an empty value gives 0, a byte of 1
      // gives 1. Only raw bits belong here, since the digit character 0 is not a zero byte and
      // would give 1.
      return static_cast<long long>(std::any_of(t.begin(), t.end(), [](char c) { return c != 0; }));
    }
    case MsIn::bytes:
      return odbc::Bytes(t.begin(), t.end());
    case MsIn::date:
      // A timestamp at midnight binds to DATE with every driver, the legacy one included.
      if (!mssql_date(t) || t.size() != 10) refuse(col.where, ctext("a date outside 0001–9999"), t);
      return std::string(t) + " 00:00:00";
    case MsIn::timestamp:
      if (!mssql_date(t)) refuse(col.where, ctext("a date outside 0001–9999"), t);
      return std::string(t);
    case MsIn::timestamptz: {
      if (!mssql_date(t)) refuse(col.where, ctext("a date outside 0001–9999"), t);
      // "...+00" (the session runs in UTC) needs its minutes for DATETIMEOFFSET.
      std::string out(t);
      const auto sign = out.find_last_of("+-");
      // A position past 10 leaves out the dashes of the date, at 4 and 7. In 2024-05-01
      // 12:00:00+00 the plus stands at 19 with no colon after it, so the text ends in +00:00; an
      // offset of +05:30 already has its colon and stays as it is.
      if (sign != std::string::npos && sign > 10 && out.find(':', sign) == std::string::npos) out += ":00";
      return out;
    }
    case MsIn::time: {
      const auto colon = t.find(':');
      int hours = -1;
      if (colon != std::string_view::npos) std::from_chars(t.data(), t.data() + colon, hours);
      // MySQL's TIME is a duration up to 838:59:59 and PostgreSQL accepts 24:00:00; both are past
      // what TIME holds in SQL Server. The start value of -1 also refuses a text without a colon
      // or without a leading number.
      if (hours < 0 || hours > 23) refuse(col.where, ctext("a time outside 00:00–23:59:59"), t);
      return std::string(t);
    }
  }
  return std::string(t);
}

namespace {

// SQL Server compares names without their trailing blanks.
std::string compared_name(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace

// Expects key, ident and writes to be set in the plan: ident goes into both statements, and
// writes[k] decides how column k is bound. No connection is involved, so a refusal here comes
// before any table is touched.
void plan_mssql_table(MssqlTablePlan& plan, const std::vector<MssqlColumnDef>& cols) {
  plan.cols = cols;
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& c : cols) names.emplace_back(plan.key + "." + c.name, compared_name(c.name));
  refuse_name_collisions(names, true, MSSQL_MAX_IDENTIFIER_CHARS, false, "kind:column");
  std::string defs, insert_cols, placeholders;
  bool identity_taken = false;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const auto& c = cols[k];
    std::string type = c.type_sql;
    // The number starts after the eight characters of DECIMAL( and std::stoll stops at the comma:
    // DECIMAL(65,30) gives 65 and is refused, DECIMAL(38,10) passes.
    if (type.rfind("DECIMAL(", 0) == 0 && std::stoll(type.substr(8)) > MSSQL_MAX_DECIMAL_PRECISION)
      throw std::runtime_error(ctext("Table {table}, column {column}: {type} has more than the 38 digits SQL Server "
                                     "accepts; the migration wrote nothing.",
                                     {{"table", plan.key}, {"column", c.name}, {"type", type}}));
    bool identity = false;
    // The mark is cut out of the type wherever it stands, even if the column then does not
    // qualify; the clause is added back in a single place below.
    for (auto at = type.find(IDENTITY_SUFFIX); at != std::string::npos; at = type.find(IDENTITY_SUFFIX)) {
      type.erase(at, IDENTITY_SUFFIX.size());
      identity = true;
    }
    // SQL Server allows one identity column per table and no nullable one. The first column that
    // qualifies gets it; later ones become plain columns and still receive their source values.
    identity = identity && !identity_taken && !c.nullable;
    identity_taken = identity_taken || identity;
    const std::string sep = k == 0 ? "" : ", ";
    defs += std::string(k == 0 ? "" : ",\n") + "    " + MssqlAdapter::_q_ident(c.name) + " " + type +
            (identity ? " IDENTITY(1,1)" : "") + (c.nullable ? " NULL" : " NOT NULL");
    insert_cols += sep + MssqlAdapter::_q_ident(c.name);
    // A batch whose bytes are all NULL binds them as text, which SQL Server converts to binary only
    // when told to.
    const bool bytes = k < plan.writes.size() && plan.writes[k].kind == MsIn::bytes;
    placeholders += sep + (bytes ? "CAST(? AS VARBINARY(MAX))" : "?");
  }
  // MssqlSink::write relies on this flag: SQL Server refuses explicit values for an identity
  // column unless IDENTITY_INSERT is on.
  plan.has_identity = identity_taken;
  plan.create_sql = "CREATE TABLE " + plan.ident + " (\n" + defs + "\n)";
  plan.insert_sql = "INSERT INTO " + plan.ident + " (" + insert_cols + ") VALUES (" + placeholders + ")";
}

void refuse_mssql_name_collisions(const std::vector<MssqlTablePlan>& plans) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& p : plans) {
    // Plans without columns are passed over here and in refuse_mssql_target_conflicts alike.
    if (p.cols.empty()) continue;
    if (compared_name(p.schema).empty())
      throw std::runtime_error(ctext("The source schema {schema} has no name SQL Server accepts; the migration wrote nothing.",
                                     {{"schema", p.key}}));
    // Each part on its own for the length; the pair for the collision.
    refuse_name_collisions({{p.key, p.schema}}, true, MSSQL_MAX_IDENTIFIER_CHARS, false, "kind:schema");
    refuse_name_collisions({{p.key, p.table}}, true, MSSQL_MAX_IDENTIFIER_CHARS, false, "kind:table");
    // Tables from the PostgreSQL schemas public and dbo both land in dbo, so public.t and dbo.t
    // meet here under one name. Trailing blanks are dropped from both parts first.
    names.emplace_back(p.key, compared_name(p.schema) + "." + compared_name(p.table));
  }
  refuse_name_collisions(names, true, std::string::npos, false, "kind:table");
}

void refuse_mssql_target_conflicts(const MssqlAdapter& adapter, const std::string& database,
                                   const std::vector<MssqlTablePlan>& plans) {
  std::unique_ptr<odbc::OdbcConnection> conn = adapter._connect(database);
  std::unique_ptr<odbc::OdbcCursor> cur;
  // The closer refers to both pointers, so it covers the cursor assigned on the next line and
  // closes the session when a query below throws.
  odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  std::string found;
  for (const auto& p : plans) {
    if (p.cols.empty()) continue;
    const odbc::Value name = p.ident;
    // One round trip per table asks for three kinds of obstacle: an object of that name that is no
    // user table, foreign keys of other tables that point at it, and views that depend on it. A
    // key from the table to itself is left out, as it disappears with the table. If the name is
    // unknown, OBJECT_ID is NULL, no comparison holds and no row comes back.
    cur->execute(
        "SELECT N'object', N'' WHERE OBJECT_ID(?) IS NOT NULL AND OBJECT_ID(?, N'U') IS NULL "
        "UNION ALL SELECT N'foreign key', OBJECT_SCHEMA_NAME(fk.parent_object_id) + N'.' + "
        "OBJECT_NAME(fk.parent_object_id) + N' (' + fk.name + N')' FROM sys.foreign_keys fk "
        "WHERE fk.referenced_object_id = OBJECT_ID(?, N'U') AND fk.parent_object_id <> fk.referenced_object_id "
        "UNION ALL SELECT N'view', OBJECT_SCHEMA_NAME(v.object_id) + N'.' + v.name "
        "FROM sys.sql_expression_dependencies d JOIN sys.views v ON v.object_id = d.referencing_id "
        "WHERE d.referenced_id = OBJECT_ID(?, N'U')",
        {name, name, name, name});
    // The first field says what was found and the second which one. The object row has an empty
    // second field and therefore gets its own wording.
    for (const auto& r : cur->fetchall()) {
      const std::string what = r.size() > 0 ? odbc::to_text(r[0]) : "";
      const std::string who = r.size() > 1 ? odbc::to_text(r[1]) : "";
      found += (found.empty() ? "" : ", ") + p.ident + ": " +
               (what == "object" ? ctext("exists and is not a table") : what + " " + who);
    }
  }
  // Thrown only after all plans were looked at, so one message lists everything that stands in the
  // way.
  if (!found.empty())
    throw std::runtime_error(
        ctext("The target database holds objects the migration did not create that block replacing the tables "
              "({found}); the migration does not remove them and wrote nothing.",
              {{"found", found}}));
}

bool mssql_batch_full(std::size_t rows, std::size_t bytes, std::size_t longest) {
  // Texts travel as UTF-16 with a terminator: up to twice their bytes, for every row of the array.
  constexpr std::size_t max_array_bytes = 64u << 20;
  // The third limit is about the widest value, because each row of a parameter array takes the
  // same space. One text of 400,000 bytes costs 800,002 bytes in every row, so the batch is full
  // at 84 rows, even if the other values are tiny and the byte total is low.
  return rows >= static_cast<std::size_t>(_CHUNK_SIZE) || bytes >= MAX_BATCH_BYTES ||
         rows * (2 * longest + 2) >= max_array_bytes;
}

MssqlSink::MssqlSink(const MssqlAdapter& adapter, const std::string& database)
    : adapter_(&adapter), database_(database), conn_(adapter._connect(database)) {
  try {
    conn_->set_query_timeout(MSSQL_TARGET_QUERY_TIMEOUT);
  } catch (...) {
    // The adapter's own limit stays.
  }
  cur_ = conn_->cursor();
}

// The moved-from sink is destroyed too, with conn_ and cur_ empty, so closing has to cope with
// empty pointers.
MssqlSink::MssqlSink(MssqlSink&&) noexcept = default;

MssqlSink::~MssqlSink() {
  // Closed without a commit: what a failed batch sent is undone.
  odbc::SessionCloser{conn_, cur_}.close();
}

void MssqlSink::create_table(const MssqlTablePlan& p) {
  if (util::lower_ascii(p.schema) != "dbo") {
    // Quoted twice for two levels: as an identifier for CREATE SCHEMA, then as text, because that
    // statement is itself a string literal inside EXEC. EXEC is needed since CREATE SCHEMA must be
    // the first statement of its batch and cannot follow an IF directly.
    std::string quoted = MssqlAdapter::_sql_escape(MssqlAdapter::_q_ident(p.schema));
    cur_->execute("IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'" + MssqlAdapter::_sql_escape(p.schema) +
                  "') EXEC('CREATE SCHEMA " + quoted + "')");
    conn_->commit();
  }
  // The name inside OBJECT_ID is bracket-quoted too: a dot in a table name must not read as a schema.
  cur_->execute("IF OBJECT_ID(N'" + MssqlAdapter::_sql_escape(p.ident) + "', N'U') IS NOT NULL DROP TABLE " +
                p.ident);
  cur_->execute(p.create_sql);
  // Drop and create are committed together, so a failing CREATE leaves the old table in place. The
  // commit must come before any batch is pushed: the writers use other connections and would wait
  // on the lock of the uncommitted table.
  conn_->commit();
}

void MssqlSink::write(const MssqlTablePlan& p, FieldBatch& batch) {
  const std::size_t ncols = p.writes.size();
  // rows_ is kept between batches to reuse its memory. Old values may remain after the resize, but
  // the loop overwrites every cell.
  rows_.resize(batch.rows);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    auto& row = rows_[r];
    row.resize(ncols);
    for (std::size_t k = 0; k < ncols; ++k) {
      // Fields lie row by row in one flat array: with 3 columns, row 2, column 1 is field 7.
      const FieldRef& f = batch.fields[r * ncols + k];
      row[k] = _normalize_pg_value(f.null ? nullptr : batch.data.data() + f.off, f.len, p.writes[k]);
    }
  }
  if (p.has_identity) cur_->execute("SET IDENTITY_INSERT " + p.ident + " ON");
  cur_->executemany(p.insert_sql, rows_);
  // A session may have IDENTITY_INSERT on for one table at a time, and the same sink may get a
  // batch of another table next.
  if (p.has_identity) cur_->execute("SET IDENTITY_INSERT " + p.ident + " OFF");
  conn_->commit();
}

long long MssqlSink::count_target(const MssqlTablePlan& p) {
  return _count_mssql_rows(*adapter_, database_, p.schema, p.table);
}

// Runs the target check before anything else, as a conflict must stop the copy while no table has
// been dropped. Then it takes the tables from the plans, creates each on its own sink and lets the
// reader feed the writers.
RowCounts copy_into_mssql(const MssqlAdapter& adapter, const std::string& database, const std::string& label,
                          const std::vector<MssqlTablePlan>& plans, const MssqlTableReader& read,
                          const CrossProgressFn& progress, const CancelFn& cancel) {
  refuse_mssql_target_conflicts(adapter, database, plans);
  CopyRun run(label, plans.size(), progress, cancel);
  MssqlSink own(adapter, database);  // tables are created on this one
  Pipeline<MssqlTablePlan, FieldBatch> pipe(run);
  // Every writer builds its own sink and so its own connection; each batch is a transaction of its
  // own, and no order among the batches of a table is kept.
  pipe.start_writers([&] { return MssqlSink(adapter, database); });
  return run_tables(run, pipe, plans, [&](const MssqlTablePlan& p) {
    // Has to finish before the first push, since a writer may insert a batch as soon as it is
    // queued.
    own.create_table(p);
    auto table = pipe.begin_table(p);
    // The reader hands over its batches through the callback and returns the row count of the
    // source, which goes to end_table together with the sink that can count the target.
    const long long src_count = read(p, [&](FieldBatch&& b) { pipe.push(table, std::move(b)); });
    pipe.end_table(own, *table, src_count);
  });
}

}  // namespace brenmoor::db_engines::cross_engine
