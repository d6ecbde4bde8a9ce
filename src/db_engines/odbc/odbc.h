#pragma once
// A small ODBC client over the unixODBC driver manager, bound late (dlopen) so the panel runs
// without it. Connections and cursors are interfaces: the SQL Server adapter and its neighbours talk
// to OdbcConnection only, tests give them a scripted fake.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenmoor::db_engines::odbc {

//! One diagnostic record of the driver manager or the driver.
struct DiagRecord {
  std::string sqlstate;
  long native_error = 0;
  std::string message;
};

//! A failed ODBC call. what() is every record as "[SQLSTATE] message (native)", joined by " ".
class OdbcError : public std::runtime_error {
 public:
  explicit OdbcError(std::vector<DiagRecord> records);
  OdbcError(std::string sqlstate, std::string message, long native_error = 0);
  //! The first record's state ("HY000" when the driver gave none).
  const std::string& sqlstate() const { return records_.front().sqlstate; }
  long native_error() const { return records_.front().native_error; }
  const std::vector<DiagRecord>& records() const { return records_; }

 private:
  std::vector<DiagRecord> records_;
};

//! The driver manager library could not be loaded (or lacks a function).
class OdbcUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A date-time with a fixed UTC offset (SQL Server datetimeoffset).
struct DateTimeOffset {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  int offset_minutes = 0;
  bool operator==(const DateTimeOffset&) const = default;
};

using Bytes = std::vector<unsigned char>;
//! A column or parameter value. Texts are UTF-8; numbers, dates and times the driver does not give
//! as integers or reals arrive as their text.
using Value = std::variant<std::monostate, long long, double, std::string, Bytes, DateTimeOffset>;
using Row = std::vector<Value>;
//! Turns a column's raw bytes into its value; what it throws fails the fetch.
using OutputConverter = std::function<Value(const Value& raw)>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }
//! The text of a value ("" for null; numbers in decimal, bytes as 0x hex).
std::string to_text(const Value& v);

//! SQL type code of SQL Server's datetimeoffset.
inline constexpr int SQL_SS_TIMESTAMPOFFSET_TYPE = -155;

struct ColumnInfo {
  std::string name;
  int sql_type = 0;
};

//! One statement handle. Not for use from two threads at once, except cancel().
class OdbcCursor {
 public:
  virtual ~OdbcCursor() = default;
  //! Runs one statement text with positional "?" parameters. Throws OdbcError.
  virtual void execute(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  //! Runs one statement once per parameter row, sent as parameter arrays. Throws OdbcError naming
  //! the first failed row.
  virtual void executemany(const std::string& sql, const std::vector<Row>& rows) = 0;
  //! The next row of the current result, or nothing at its end. Throws OdbcError ("24000") when
  //! the current result has no rows to read.
  virtual std::optional<Row> fetchone() = 0;
  virtual std::vector<Row> fetchall() = 0;
  //! Moves to the next result: false when there is none. Throws OdbcError when the server reports
  //! an error for a later statement of the batch.
  virtual bool nextset() = 0;
  //! Columns of the current result (empty when it has none).
  virtual std::vector<ColumnInfo> description() = 0;
  //! Rows the last statement changed, -1 when unknown.
  virtual long long rowcount() = 0;
  //! Asks the driver to abandon the running statement (any thread). Never throws.
  virtual void cancel() = 0;
  virtual void close() = 0;
};

//! One open connection, owned by whoever opened it.
class OdbcConnection {
 public:
  virtual ~OdbcConnection() = default;
  virtual std::unique_ptr<OdbcCursor> cursor() = 0;
  virtual void set_autocommit(bool on) = 0;
  //! Seconds each later statement may run (0: no limit).
  virtual void set_query_timeout(int seconds) = 0;
  //! Columns of this SQL type are read as raw bytes and handed to `converter`.
  virtual void add_output_converter(int sql_type, OutputConverter converter) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  //! Idempotent.
  virtual void close() = 0;
};

//! The installed drivers and the connect call.
class DriverManager {
 public:
  virtual ~DriverManager() = default;
  //! Installed driver names in the driver manager's order. Throws OdbcError.
  virtual std::vector<std::string> drivers() = 0;
  //! Opens a connection in manual-commit mode. Throws OdbcError.
  virtual std::unique_ptr<OdbcConnection> connect(const std::string& connection_string,
                                                  int login_timeout_seconds) = 0;
};

//! The process's unixODBC driver manager, loaded at the first call. Throws OdbcUnavailable when the
//! library cannot be loaded; later calls retry the load.
std::shared_ptr<DriverManager> unixodbc_driver_manager();
//! A driver manager over the named library (tests name a missing one). Throws OdbcUnavailable.
std::shared_ptr<DriverManager> load_driver_manager(const std::string& library);

//! The default library name.
inline constexpr const char* UNIXODBC_LIBRARY = "libodbc.so.2";

//! An attribute value for an ODBC connection string: always in braces, every "}" doubled, so no
//! value can end its attribute or add another.
std::string connection_string_value(std::string_view value);

//! Closes a cursor and its connection when the scope ends (errors of the closing are swallowed: the
//! scope's own outcome counts). close() may also be called earlier; it leaves both empty.
struct SessionCloser {
  std::unique_ptr<OdbcConnection>& conn;
  std::unique_ptr<OdbcCursor>& cur;
  void close() {
    try {
      if (cur) cur->close();
    } catch (...) {
    }
    cur.reset();
    try {
      if (conn) conn->close();
    } catch (...) {
    }
    conn.reset();
  }
  ~SessionCloser() { close(); }
};

}  // namespace brenmoor::db_engines::odbc
