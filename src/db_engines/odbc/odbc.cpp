/*
 * Loads the ODBC driver manager with dlopen and wraps its handles in the DriverManager, connection
 * and cursor interfaces. Control runs from load_driver_manager to UnixOdbc, whose connect makes a
 * RealConnection, which hands out RealCursor objects. A connection and its cursors share one
 * ConnState, whose mutex guards the handles and settings; closing the connection frees the
 * cursors' statements before the handle they hang from. Text is UTF-8 on this side and crosses as
 * UTF-16. After a failed call its diagnostics must be read before the next call on the same
 * handle, which discards them.
 */
#include "db_engines/odbc/odbc.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "util/text.h"

namespace brenmoor::db_engines::odbc {

static_assert(sizeof(SQLWCHAR) == 2, "unixODBC's SQLWCHAR is UTF-16");

namespace {

std::string render(const std::vector<DiagRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ' ';
    out += "[" + r.sqlstate + "] " + r.message + " (" + std::to_string(r.native_error) + ")";
  }
  return out;
}

std::u16string to_wide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (char32_t cp : util::decode_utf8(utf8)) {
    // Past U+FFFF a character takes two units: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits 0x3D give D83D and whose lower ten 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_wide(const SQLWCHAR* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = p[i];
    // The reverse of to_wide, with i + 1 < n keeping the look ahead inside the buffer: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600. Half a pair on its own becomes U+FFFD in the next
    // branch.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    util::append_utf8(out, cp);
  }
  return out;
}

// The pointer goes into the string's own buffer, so the string must outlive the call and not be
// resized meanwhile.
SQLWCHAR* wptr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The driver manager's entry points, resolved from the library at load.
struct Api {
  void* lib = nullptr;
  decltype(&SQLAllocHandle) AllocHandle = nullptr;
  decltype(&SQLFreeHandle) FreeHandle = nullptr;
  decltype(&SQLSetEnvAttr) SetEnvAttr = nullptr;
  decltype(&SQLSetConnectAttr) SetConnectAttr = nullptr;
  decltype(&SQLDriverConnectW) DriverConnectW = nullptr;
  decltype(&SQLDisconnect) Disconnect = nullptr;
  decltype(&SQLDriversW) DriversW = nullptr;
  decltype(&SQLGetDiagRecW) GetDiagRecW = nullptr;
  decltype(&SQLExecDirectW) ExecDirectW = nullptr;
  decltype(&SQLPrepareW) PrepareW = nullptr;
  decltype(&SQLExecute) Execute = nullptr;
  decltype(&SQLBindParameter) BindParameter = nullptr;
  decltype(&SQLSetStmtAttr) SetStmtAttr = nullptr;
  decltype(&SQLNumResultCols) NumResultCols = nullptr;
  decltype(&SQLDescribeColW) DescribeColW = nullptr;
  decltype(&SQLFetch) Fetch = nullptr;
  decltype(&SQLGetData) GetData = nullptr;
  decltype(&SQLMoreResults) MoreResults = nullptr;
  decltype(&SQLRowCount) RowCount = nullptr;
  decltype(&SQLCancel) Cancel = nullptr;
  decltype(&SQLEndTran) EndTran = nullptr;
  decltype(&SQLFreeStmt) FreeStmt = nullptr;

  ~Api() {
    if (lib) dlclose(lib);
  }
};

template <typename F>
void bind(Api& api, F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(api.lib, name));
  // Each entry point is required. When one is missing, the throw releases load_api's shared_ptr,
  // and the destructor of Api closes the library.
  if (!slot) throw OdbcUnavailable(std::string("ODBC driver manager lacks ") + name);
}

std::shared_ptr<Api> load_api(const std::string& library) {
  auto api = std::make_shared<Api>();
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of other libraries' lookups.
  api->lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!api->lib) {
    const char* e = dlerror();
    throw OdbcUnavailable("cannot load " + library + ": " + (e ? e : "unknown error"));
  }
  bind(*api, api->AllocHandle, "SQLAllocHandle");
  bind(*api, api->FreeHandle, "SQLFreeHandle");
  bind(*api, api->SetEnvAttr, "SQLSetEnvAttr");
  bind(*api, api->SetConnectAttr, "SQLSetConnectAttr");
  bind(*api, api->DriverConnectW, "SQLDriverConnectW");
  bind(*api, api->Disconnect, "SQLDisconnect");
  bind(*api, api->DriversW, "SQLDriversW");
  bind(*api, api->GetDiagRecW, "SQLGetDiagRecW");
  bind(*api, api->ExecDirectW, "SQLExecDirectW");
  bind(*api, api->PrepareW, "SQLPrepareW");
  bind(*api, api->Execute, "SQLExecute");
  bind(*api, api->BindParameter, "SQLBindParameter");
  bind(*api, api->SetStmtAttr, "SQLSetStmtAttr");
  bind(*api, api->NumResultCols, "SQLNumResultCols");
  bind(*api, api->DescribeColW, "SQLDescribeColW");
  bind(*api, api->Fetch, "SQLFetch");
  bind(*api, api->GetData, "SQLGetData");
  bind(*api, api->MoreResults, "SQLMoreResults");
  bind(*api, api->RowCount, "SQLRowCount");
  bind(*api, api->Cancel, "SQLCancel");
  bind(*api, api->EndTran, "SQLEndTran");
  bind(*api, api->FreeStmt, "SQLFreeStmt");
  return api;
}

std::vector<DiagRecord> diagnostics(const Api& api, SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1; i < 50; ++i) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLWCHAR msg[2048];
    SQLSMALLINT len = 0;
    const SQLRETURN rc = api.GetDiagRecW(type, handle, i, state, &native, msg,
                                         static_cast<SQLSMALLINT>(std::size(msg)), &len);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    // len is the full message length even when the buffer cut it: a reported 3000 means 2047 units
    // are present, the last slot being the terminator.
    const std::size_t n = std::min<std::size_t>(len < 0 ? 0 : len, std::size(msg) - 1);
    out.push_back({from_wide(state, 5), static_cast<long>(native), from_wide(msg, n)});
  }
  return out;
}

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

[[noreturn]] void fail(const Api& api, SQLSMALLINT type, SQLHANDLE handle, const char* function) {
  // Must be the first call on the handle after the failing one. Without a handle or any records,
  // the error still carries one HY000 record that names the function.
  auto records = handle ? diagnostics(api, type, handle) : std::vector<DiagRecord>{};
  if (records.empty()) records.push_back({"HY000", 0, std::string(function) + " failed"});
  throw OdbcError(std::move(records));
}

bool has_state(const Api& api, SQLSMALLINT type, SQLHANDLE handle, std::string_view state) {
  for (const auto& r : diagnostics(api, type, handle))
    if (r.sqlstate == state) return true;
  return false;
}

enum class Kind { integer, real, binary, text };

Kind kind_of_sql_type(SQLSMALLINT t) {
  switch (t) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return Kind::integer;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Kind::real;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::binary;
    // Decimals, dates and driver-specific types land here and are read as the driver's text of
    // them, so a decimal does not pass through a double.
    default:
      return Kind::text;
  }
}

std::string dto_text(const DateTimeOffset& d) {
  char buf[64];
  // The sign is printed apart from the hours, since -30 / 60 is 0 and would lose it: -90 minutes
  // gives -01:30 and -30 gives -00:30.
  const int off = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d %c%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second, d.microsecond, d.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return buf;
}

// What a connection and its cursors share: the handles, the statement limit and the converters.
struct ConnState {
  std::shared_ptr<Api> api;
  std::shared_ptr<void> env;  // keeps the environment handle alive
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::mutex mu;  // guards the fields below and the cursor list
  // Read at the start of each run, so a change reaches cursors that are already open; 0 means no
  // limit.
  int query_timeout = 0;
  std::map<int, OutputConverter> converters;
  // Not owning: a cursor adds itself when it is built and leaves in free_locked.
  std::set<class RealCursor*> cursors;
};

// One parameter column's buffers, kept alive until the statement is done with them.
struct ParamColumn {
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN column_size = 1;
  // Bytes per row slot: the value of row i starts at data[i * width], and ind[i] is its length in
  // bytes or SQL_NULL_DATA.
  SQLLEN width = 0;
  std::vector<unsigned char> data;
  std::vector<SQLLEN> ind;
};

// A bound column has one type for all its rows, so the whole batch is looked at: 1, 2.5 and NULL
// bind as real, 1 and "x" as text, and NULLs alone as text. Rows must be equally wide, which
// executemany checks, as r[col] is not bounds-checked.
Kind param_kind(const std::vector<Row>& rows, std::size_t col) {
  bool any_text = false, any_bin = false, any_real = false;
  for (const auto& r : rows) {
    const Value& v = r[col];
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<DateTimeOffset>(v)) any_text = true;
    if (std::holds_alternative<Bytes>(v)) any_bin = true;
    if (std::holds_alternative<double>(v)) any_real = true;
  }
  if (any_bin && !any_text) return Kind::binary;
  if (any_text || any_bin) return Kind::text;
  if (any_real) return Kind::real;
  bool any_int = false;
  for (const auto& r : rows) any_int = any_int || std::holds_alternative<long long>(r[col]);
  return any_int ? Kind::integer : Kind::text;
}

std::string param_text(const Value& v) {
  if (auto d = std::get_if<DateTimeOffset>(&v)) return dto_text(*d);
  return to_text(v);
}

ParamColumn build_column(const std::vector<Row>& rows, std::size_t col) {
  ParamColumn pc;
  const std::size_t n = rows.size();
  pc.ind.assign(n, 0);
  switch (param_kind(rows, col)) {
    case Kind::integer: {
      pc.c_type = SQL_C_SBIGINT;
      pc.sql_type = SQL_BIGINT;
      pc.column_size = 19;
      pc.width = sizeof(long long);
      pc.data.assign(n * sizeof(long long), 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto p = std::get_if<long long>(&rows[i][col]))
          std::memcpy(pc.data.data() + i * sizeof(long long), p, sizeof(long long));
        else
          pc.ind[i] = SQL_NULL_DATA;
      }
      break;
    }
    case Kind::real: {
      pc.c_type = SQL_C_DOUBLE;
      pc.sql_type = SQL_DOUBLE;
      pc.column_size = 15;
      pc.width = sizeof(double);
      pc.data.assign(n * sizeof(double), 0);
      for (std::size_t i = 0; i < n; ++i) {
        const Value& v = rows[i][col];
        double d = 0;
        if (auto p = std::get_if<double>(&v))
          d = *p;
        else if (auto q = std::get_if<long long>(&v))
          d = static_cast<double>(*q);
        else
          pc.ind[i] = SQL_NULL_DATA;
        std::memcpy(pc.data.data() + i * sizeof(double), &d, sizeof(double));
      }
      break;
    }
    case Kind::binary: {
      // Starts at 1 so that a column of empty values or NULLs still has a slot and a non-zero
      // size. An empty value has indicator 0, which differs from SQL_NULL_DATA.
      std::size_t longest = 1;
      for (const auto& r : rows)
        if (auto b = std::get_if<Bytes>(&r[col])) longest = std::max(longest, b->size());
      pc.c_type = SQL_C_BINARY;
      // The longest value picks the type for the batch's whole column. Values of 2 and 3 bytes
      // give 3-byte slots at offsets 0 and 3, with indicators 2 and 3.
      pc.sql_type = longest > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      pc.column_size = longest;
      pc.width = static_cast<SQLLEN>(longest);
      pc.data.assign(n * longest, 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto b = std::get_if<Bytes>(&rows[i][col])) {
          std::copy(b->begin(), b->end(), pc.data.begin() + static_cast<std::ptrdiff_t>(i * longest));
          pc.ind[i] = static_cast<SQLLEN>(b->size());
        } else {
          pc.ind[i] = SQL_NULL_DATA;
        }
      }
      break;
    }
    case Kind::text: {
      std::vector<std::u16string> texts(n);
      std::size_t longest = 1;
      for (std::size_t i = 0; i < n; ++i) {
        if (is_null(rows[i][col])) continue;
        texts[i] = to_wide(param_text(rows[i][col]));
        longest = std::max(longest, texts[i].size());
      }
      pc.c_type = SQL_C_WCHAR;
      pc.sql_type = longest > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      pc.column_size = longest;
      // One unit more than the longest text, for a terminator: "ab" and "c" give 6-byte slots,
      // with "c" at byte 6. column_size counts UTF-16 units, while width and the indicators count
      // bytes, here 4 and 2.
      pc.width = static_cast<SQLLEN>((longest + 1) * sizeof(SQLWCHAR));
      pc.data.assign(n * static_cast<std::size_t>(pc.width), 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (is_null(rows[i][col])) {
          pc.ind[i] = SQL_NULL_DATA;
          continue;
        }
        std::memcpy(pc.data.data() + i * static_cast<std::size_t>(pc.width), texts[i].data(),
                    texts[i].size() * sizeof(SQLWCHAR));
        pc.ind[i] = static_cast<SQLLEN>(texts[i].size() * sizeof(SQLWCHAR));
      }
      break;
    }
  }
  return pc;
}

// Owns one statement handle and the description of its current result. Its calls use the handle
// after handle() has let go of the lock, so cancel() from another thread can get in while a
// statement runs.
class RealCursor : public OdbcCursor {
 public:
  explicit RealCursor(std::shared_ptr<ConnState> st) : st_(std::move(st)) {
    // Held until the cursor is registered, so that a close of the connection cannot come between
    // the check and the insert and leave a statement it does not know of. A throw before the
    // insert leaves no entry behind.
    std::lock_guard lk(st_->mu);
    if (!st_->dbc) throw OdbcError("08003", "Connection is closed.");
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!ok(api().AllocHandle(SQL_HANDLE_STMT, st_->dbc, &h))) fail(api(), SQL_HANDLE_DBC, st_->dbc, "SQLAllocHandle");
    stmt_ = h;
    st_->cursors.insert(this);
  }
  ~RealCursor() override { close(); }

  void execute(const std::string& sql, const std::vector<Value>& params) override {
    std::vector<Row> rows;
    if (!params.empty()) rows.push_back(params);
    run(sql, rows);
  }

  void executemany(const std::string& sql, const std::vector<Row>& rows) override {
    if (rows.empty()) return;
    const std::size_t width = rows.front().size();
    for (const auto& r : rows)
      if (r.size() != width) throw std::invalid_argument("executemany: rows differ in their parameter count");
    constexpr std::size_t chunk = 1000;
    // 2500 rows go out as runs at 0, 1000 and 2000, the last with 500; passing the start lets an
    // error name the row in the caller's list. Chunks sent before a failing one have already run,
    // and the transaction decides whether they are kept.
    for (std::size_t at = 0; at < rows.size(); at += chunk) {
      std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                            rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + chunk)));
      run(sql, part, at);
      // Each parameter set may leave a result; a failure in any of them fails the call.
      while (nextset()) {
      }
    }
  }

  std::optional<Row> fetchone() override {
    SQLHSTMT h = handle();
    // No columns means that the last statement gave no result set, or that nextset has gone past
    // the last result.
    if (cols_.empty()) throw OdbcError("24000", "No results. Previous statement was not a query.");
    const SQLRETURN rc = api().Fetch(h);
    if (rc == SQL_NO_DATA) return std::nullopt;
    if (!ok(rc)) fail(api(), SQL_HANDLE_STMT, h, "SQLFetch");
    Row row;
    row.reserve(cols_.size());
    // In column order and once each: many drivers let SQLGetData read a row's columns only from
    // left to right.
    for (std::size_t i = 0; i < cols_.size(); ++i) row.push_back(column_value(h, i));
    return row;
  }

  std::vector<Row> fetchall() override {
    std::vector<Row> rows;
    while (auto r = fetchone()) rows.push_back(std::move(*r));
    return rows;
  }

  // Returns true also for a result without columns, such as that of a statement which only counted
  // rows, so look at description() before fetching from it.
  bool nextset() override {
    SQLHSTMT h = handle();
    const SQLRETURN rc = api().MoreResults(h);
    if (rc == SQL_NO_DATA) {
      cols_.clear();
      return false;
    }
    if (!ok(rc)) {
      cols_.clear();
      fail(api(), SQL_HANDLE_STMT, h, "SQLMoreResults");
    }
    describe(h);
    return true;
  }

  std::vector<ColumnInfo> description() override { return cols_; }

  long long rowcount() override {
    SQLLEN n = -1;
    if (!ok(api().RowCount(handle(), &n))) return -1;
    return n;
  }

  void cancel() override {
    // The lock keeps close() from freeing the statement during the call. SQLCancel is the call
    // ODBC allows from another thread while the statement is executing.
    std::lock_guard lk(st_->mu);
    if (stmt_) api().Cancel(stmt_);
  }

  void close() override {
    std::lock_guard lk(st_->mu);
    free_locked();
  }

  //! Called by the connection's close, under its lock.
  void free_locked() {
    // The caller holds st_->mu, which is not recursive, so nothing here may lock it. A second call
    // finds stmt_ null and changes nothing.
    if (stmt_) {
      api().FreeHandle(SQL_HANDLE_STMT, stmt_);
      stmt_ = SQL_NULL_HSTMT;
    }
    st_->cursors.erase(this);
  }

 private:
  const Api& api() const { return *st_->api; }

  SQLHSTMT handle() {
    std::lock_guard lk(st_->mu);
    if (!stmt_) throw OdbcError("HY010", "Cursor is closed.");
    return stmt_;
  }

  void run(const std::string& sql, const std::vector<Row>& rows, std::size_t first_row = 0) {
    SQLHSTMT h = handle();
    // SQL_CLOSE drops a result left unread, which would make the next execution fail with an
    // invalid cursor state; SQL_RESET_PARAMS drops bindings to the buffers of an earlier run,
    // which are gone by now.
    api().FreeStmt(h, SQL_CLOSE);
    api().FreeStmt(h, SQL_RESET_PARAMS);
    cols_.clear();
    int timeout;
    {
      std::lock_guard lk(st_->mu);
      timeout = st_->query_timeout;
    }
    // A driver without statement limits answers with a warning or an error; the statement still runs.
    api().SetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);

    // SQLBindParameter stores addresses that the driver reads during SQLExecDirect, so these
    // buffers have to live in this function until that call is over.
    std::vector<ParamColumn> columns;
    std::vector<SQLUSMALLINT> status;
    SQLULEN processed = 0;
    const std::size_t sets = rows.size();
    if (sets > 0) {
      const std::size_t width = rows.front().size();
      for (std::size_t c = 0; c < width; ++c) columns.push_back(build_column(rows, c));
      if (sets > 1) {
        status.assign(sets, 0);
        // Bound by column, the driver finds value i at data + i * width and its indicator at ind +
        // i, the layout build_column makes.
        api().SetStmtAttr(h, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
        if (!ok(api().SetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(sets)),
                                  0)))
          fail(api(), SQL_HANDLE_STMT, h, "SQLSetStmtAttr");
        api().SetStmtAttr(h, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
        api().SetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
      }
      for (std::size_t c = 0; c < columns.size(); ++c) {
        auto& pc = columns[c];
        const SQLRETURN rc = api().BindParameter(h, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, pc.c_type,
                                                 pc.sql_type, pc.column_size, 0, pc.data.data(), pc.width,
                                                 pc.ind.data());
        if (!ok(rc)) fail(api(), SQL_HANDLE_STMT, h, "SQLBindParameter");
      }
    }
    std::u16string text = to_wide(sql);
    const SQLRETURN rc = api().ExecDirectW(h, wptr(text), static_cast<SQLINTEGER>(text.size()));
    if (sets > 1) {
      // Back to single statements before anything can throw.
      std::vector<DiagRecord> records;
      // Read now, as the attribute calls below would clear them.
      if (!ok(rc) && rc != SQL_NO_DATA) records = diagnostics(api(), SQL_HANDLE_STMT, h);
      // Left at the old size, the next single execution would run that many times and read beyond
      // its one-row buffers.
      api().SetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      api().SetStmtAttr(h, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
      api().SetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
      std::size_t bad = sets;
      // Entries past processed were not reached. With first_row 1000 and bad 4 the message says
      // row 1005, counted from 1 over the caller's whole list.
      for (std::size_t i = 0; i < sets && i < processed; ++i)
        if (status[i] == SQL_PARAM_ERROR) {
          bad = i;
          break;
        }
      if (!ok(rc) && rc != SQL_NO_DATA) {
        if (records.empty()) records.push_back({"HY000", 0, "SQLExecDirect failed"});
        if (bad < sets) records.front().message += " (parameter row " + std::to_string(first_row + bad + 1) + ")";
        api().FreeStmt(h, SQL_RESET_PARAMS);
        throw OdbcError(std::move(records));
      }
      // A driver may answer with success and a warning though one parameter set failed; then the
      // status array is what shows it.
      if (bad < sets) {
        api().FreeStmt(h, SQL_RESET_PARAMS);
        throw OdbcError("HY000", "parameter row " + std::to_string(first_row + bad + 1) + " failed");
      }
    } else if (!ok(rc) && rc != SQL_NO_DATA) {
      fail(api(), SQL_HANDLE_STMT, h, "SQLExecDirect");
    }
    api().FreeStmt(h, SQL_RESET_PARAMS);
    // SQL_NO_DATA is the answer for an UPDATE or DELETE that matched no row: it is no error, and
    // cols_ stays empty.
    if (rc != SQL_NO_DATA) describe(h);
  }

  void describe(SQLHSTMT h) {
    cols_.clear();
    SQLSMALLINT n = 0;
    // The count is 0 for a statement that is not a query, which leaves cols_ empty, the mark that
    // fetchone tests.
    if (!ok(api().NumResultCols(h, &n))) fail(api(), SQL_HANDLE_STMT, h, "SQLNumResultCols");
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLWCHAR name[256];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!ok(api().DescribeColW(h, static_cast<SQLUSMALLINT>(i), name, static_cast<SQLSMALLINT>(std::size(name)), &len,
                                 &type, &size, &digits, &nullable)))
        fail(api(), SQL_HANDLE_STMT, h, "SQLDescribeCol");
      cols_.push_back({from_wide(name, std::min<std::size_t>(len < 0 ? 0 : len, std::size(name) - 1)), type});
    }
  }

  // Reads one column in pieces until the driver has given it all. Nothing for NULL.
  template <typename Unit>
  std::optional<std::vector<Unit>> read_chunks(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type) {
    std::vector<Unit> out;
    Unit buf[4096];
    // For text the driver ends each piece with a terminator, so a buffer of 4096 units carries
    // 4095; binary pieces have none.
    const std::size_t term = std::is_same_v<Unit, SQLWCHAR> ? 1 : 0;
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = api().GetData(h, col, c_type, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) fail(api(), SQL_HANDLE_STMT, h, "SQLGetData");
      if (ind == SQL_NULL_DATA) return std::nullopt;
      const std::size_t cap = std::size(buf) - term;
      // ind is the length still to come, not that of the piece. A text of 10000 units reports
      // 20000, 11810 and 3620 bytes in turn, giving pieces of 4095, 4095 and 1810 units.
      std::size_t units = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(Unit) > cap)
                              ? cap
                              : static_cast<std::size_t>(ind) / sizeof(Unit);
      out.insert(out.end(), buf, buf + units);
      if (rc == SQL_SUCCESS) break;
      if (!has_state(api(), SQL_HANDLE_STMT, h, "01004")) break;  // a warning, not a cut-off piece
    }
    return out;
  }

  Value column_value(SQLHSTMT h, std::size_t i) {
    const auto col = static_cast<SQLUSMALLINT>(i + 1);
    const int type = cols_[i].sql_type;
    OutputConverter conv;
    {
      // The converter is copied under the lock and called after it, so it may use the connection
      // without hanging on the mutex.
      std::lock_guard lk(st_->mu);
      if (auto it = st_->converters.find(type); it != st_->converters.end()) conv = it->second;
    }
    if (conv) {
      auto raw = read_chunks<unsigned char>(h, col, SQL_C_BINARY);
      return conv(raw ? Value(Bytes(raw->begin(), raw->end())) : Value());
    }
    switch (kind_of_sql_type(static_cast<SQLSMALLINT>(type))) {
      case Kind::integer: {
        long long v = 0;
        SQLLEN ind = 0;
        if (!ok(api().GetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind))) fail(api(), SQL_HANDLE_STMT, h, "SQLGetData");
        return ind == SQL_NULL_DATA ? Value() : Value(v);
      }
      case Kind::real: {
        double v = 0;
        SQLLEN ind = 0;
        if (!ok(api().GetData(h, col, SQL_C_DOUBLE, &v, sizeof v, &ind))) fail(api(), SQL_HANDLE_STMT, h, "SQLGetData");
        return ind == SQL_NULL_DATA ? Value() : Value(v);
      }
      case Kind::binary: {
        auto raw = read_chunks<unsigned char>(h, col, SQL_C_BINARY);
        return raw ? Value(Bytes(raw->begin(), raw->end())) : Value();
      }
      case Kind::text:
        break;
    }
    auto w = read_chunks<SQLWCHAR>(h, col, SQL_C_WCHAR);
    return w ? Value(from_wide(w->data(), w->size())) : Value();
  }

  std::shared_ptr<ConnState> st_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<ColumnInfo> cols_;
};

// Its cursors may outlive it: they hold the shared state, and after close() their calls that need
// the statement throw a closed error.
class RealConnection : public OdbcConnection {
 public:
  explicit RealConnection(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}
  ~RealConnection() override { close(); }

  std::unique_ptr<OdbcCursor> cursor() override { return std::make_unique<RealCursor>(st_); }

  void set_autocommit(bool on) override {
    const SQLHDBC dbc = handle();
    const auto v = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF));
    if (!ok(st_->api->SetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, v, 0)))
      fail(*st_->api, SQL_HANDLE_DBC, dbc, "SQLSetConnectAttr");
    // Set only after the driver agreed, since close() goes by it to decide on a rollback.
    autocommit_ = on;
  }

  void set_query_timeout(int seconds) override {
    std::lock_guard lk(st_->mu);
    st_->query_timeout = std::max(0, seconds);
  }

  void add_output_converter(int sql_type, OutputConverter converter) override {
    std::lock_guard lk(st_->mu);
    // One converter per SQL type, a later one replacing the earlier; cursors already open use it
    // from the next value they read.
    st_->converters[sql_type] = std::move(converter);
  }

  void commit() override { end_tran(SQL_COMMIT); }
  void rollback() override { end_tran(SQL_ROLLBACK); }

  void close() override {
    std::lock_guard lk(st_->mu);
    if (!st_->dbc) return;
    // Statements go before the connection. The loop runs over a copy because free_locked erases
    // from the set, which would invalidate the iterator.
    for (auto* c : std::set<RealCursor*>(st_->cursors)) c->free_locked();
    // Work not committed is not kept.
    if (!autocommit_) st_->api->EndTran(SQL_HANDLE_DBC, st_->dbc, SQL_ROLLBACK);
    // SQLDisconnect refuses while a transaction is open, hence the rollback first.
    st_->api->Disconnect(st_->dbc);
    st_->api->FreeHandle(SQL_HANDLE_DBC, st_->dbc);
    st_->dbc = SQL_NULL_HDBC;
  }

 private:
  SQLHDBC handle() {
    std::lock_guard lk(st_->mu);
    if (!st_->dbc) throw OdbcError("08003", "Connection is closed.");
    return st_->dbc;
  }

  void end_tran(SQLSMALLINT what) {
    const SQLHDBC dbc = handle();
    if (!ok(st_->api->EndTran(SQL_HANDLE_DBC, dbc, what))) fail(*st_->api, SQL_HANDLE_DBC, dbc, "SQLEndTran");
  }

  std::shared_ptr<ConnState> st_;
  bool autocommit_ = false;
};

class UnixOdbc : public DriverManager {
 public:
  explicit UnixOdbc(std::shared_ptr<Api> api) : api_(std::move(api)) {
    SQLHENV h = SQL_NULL_HENV;
    if (!ok(api_->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
      throw OdbcUnavailable("ODBC driver manager: no environment handle");
    // Has to come before the first connection handle is allocated, which the driver manager
    // refuses while no version is declared.
    api_->SetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // The deleter's own copy keeps the library loaded until the environment is freed, in whatever
    // order the last holders go.
    auto keep = api_;
    env_ = std::shared_ptr<void>(h, [keep](void* p) { keep->FreeHandle(SQL_HANDLE_ENV, p); });
  }

  std::vector<std::string> drivers() override {
    std::lock_guard lk(drivers_mu_);
    std::vector<std::string> out;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    for (;;) {
      SQLWCHAR desc[512], attrs[2048];
      SQLSMALLINT dlen = 0, alen = 0;
      const SQLRETURN rc = api_->DriversW(env_.get(), dir, desc, static_cast<SQLSMALLINT>(std::size(desc)), &dlen, attrs,
                                          static_cast<SQLSMALLINT>(std::size(attrs)), &alen);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) fail(*api_, SQL_HANDLE_ENV, env_.get(), "SQLDrivers");
      out.push_back(from_wide(desc, std::min<std::size_t>(dlen < 0 ? 0 : dlen, std::size(desc) - 1)));
      dir = SQL_FETCH_NEXT;
    }
    return out;
  }

  std::unique_ptr<OdbcConnection> connect(const std::string& connection_string, int login_timeout_seconds) override {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!ok(api_->AllocHandle(SQL_HANDLE_DBC, env_.get(), &dbc))) fail(*api_, SQL_HANDLE_ENV, env_.get(), "SQLAllocHandle");
    auto drop = [&] { api_->FreeHandle(SQL_HANDLE_DBC, dbc); };
    const auto limit = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max(0, login_timeout_seconds)));
    api_->SetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, limit, 0);
    // FreeTDS bounds only the TCP connect by the login limit; its reads during the login follow the
    // connection limit, so a silent server would hold the call for ever without it.
    api_->SetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, limit, 0);
    std::u16string in = to_wide(connection_string);
    SQLWCHAR out[1024];
    SQLSMALLINT out_len = 0;
    const SQLRETURN rc = api_->DriverConnectW(dbc, nullptr, wptr(in), static_cast<SQLSMALLINT>(in.size()), out,
                                              static_cast<SQLSMALLINT>(std::size(out)), &out_len, SQL_DRIVER_NOPROMPT);
    if (!ok(rc)) {
      // The records are read before drop(), as freeing the handle takes them along.
      auto records = diagnostics(*api_, SQL_HANDLE_DBC, dbc);
      drop();
      if (records.empty()) records.push_back({"08001", 0, "SQLDriverConnect failed"});
      throw OdbcError(std::move(records));
    }
    auto st = std::make_shared<ConnState>();
    st->api = api_;
    st->env = env_;
    st->dbc = dbc;
    auto conn = std::make_unique<RealConnection>(st);
    // Lifted after the login, or the limit would also cut off statements that run longer than it.
    api_->SetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
    // From here on statements open a transaction by themselves, and their work is rolled back at
    // close unless commit() is called.
    conn->set_autocommit(false);
    return conn;
  }

 private:
  std::shared_ptr<Api> api_;
  std::shared_ptr<void> env_;
  std::mutex drivers_mu_;  // SQLDrivers walks one cursor per environment
};

}  // namespace

OdbcError::OdbcError(std::vector<DiagRecord> records)
    : std::runtime_error(render(records)), records_(std::move(records)) {
  // The base class text was rendered before the records were moved, as bases are initialised
  // first. Whoever catches the error can count on at least one record.
  if (records_.empty()) records_.push_back({"HY000", 0, ""});
}

OdbcError::OdbcError(std::string sqlstate, std::string message, long native_error)
    : OdbcError(std::vector<DiagRecord>{{std::move(sqlstate), native_error, std::move(message)}}) {}

// NULL and an empty text both give an empty string, so a caller that must tell them apart tests
// is_null first, as build_column does.
std::string to_text(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(long long x) const { return std::to_string(x); }
    std::string operator()(double x) const {
      char buf[64];
      // 17 significant digits bring a finite double back exactly: 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", x);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      static const char* hex = "0123456789abcdef";
      std::string out = "0x";
      for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out;
    }
    std::string operator()(const DateTimeOffset& d) const { return dto_text(d); }
  };
  return std::visit(Visitor{}, v);
}

std::string connection_string_value(std::string_view value) {
  // Within braces a semicolon or an equals sign is plain text and only a closing brace needs
  // doubling: p}w;d becomes {p}}w;d}.
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::shared_ptr<DriverManager> load_driver_manager(const std::string& library) {
  return std::make_shared<UnixOdbc>(load_api(library));
}

std::shared_ptr<DriverManager> unixodbc_driver_manager() {
  static std::mutex mu;
  static std::shared_ptr<DriverManager> loaded;
  std::lock_guard lk(mu);
  // A load that throws leaves loaded null, so the next call tries again; once set, it is kept for
  // the life of the process.
  if (!loaded) loaded = load_driver_manager(UNIXODBC_LIBRARY);
  return loaded;
}

}  // namespace brenmoor::db_engines::odbc
