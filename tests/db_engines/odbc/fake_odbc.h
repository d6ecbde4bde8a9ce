#pragma once
// A scripted stand-in for an ODBC server: every statement the code sends must be the next one the
// test expects (text and parameters exactly); it answers with results or errors, also errors that
// come only with a later result. Connects, commits, rollbacks and closes are logged in order.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/odbc/odbc.h"

namespace brenmoor::testing {

namespace odbc = db_engines::odbc;

//! One result of a statement.
struct FakeResult {
  std::vector<odbc::Row> rows;
  bool has_rows = true;                    // false: a row count or DDL result (fetch gives 24000)
  std::optional<odbc::OdbcError> error;    // raised when the cursor moves onto this result
  std::vector<std::string> columns;        // the result's description
};

struct FakeStatement {
  std::string sql;
  std::optional<std::vector<odbc::Value>> params;  // checked when given
  std::optional<odbc::OdbcError> error;            // the execute itself fails
  std::vector<FakeResult> results;                 // the first is current after execute
  std::function<void()> effect;                    // what the server does when it runs the statement

  FakeStatement& then(std::function<void()> f) {
    effect = std::move(f);
    return *this;
  }

  FakeStatement& rows(std::vector<odbc::Row> r) {
    results.push_back({std::move(r), true, std::nullopt, {}});
    return *this;
  }
  //! Rows with their column names (the cursor's description).
  FakeStatement& table(std::vector<std::string> cols, std::vector<odbc::Row> r) {
    results.push_back({std::move(r), true, std::nullopt, std::move(cols)});
    return *this;
  }
  FakeStatement& no_rows() {
    results.push_back({{}, false, std::nullopt, {}});
    return *this;
  }
  FakeStatement& late_error(odbc::OdbcError e) {
    results.push_back({{}, false, std::move(e), {}});
    return *this;
  }
  FakeStatement& fails(odbc::OdbcError e) {
    error = std::move(e);
    return *this;
  }
};

//! An error as SQL Server's driver gives it: SQLSTATE, text and the "(native)" number.
odbc::OdbcError sql_error(const std::string& sqlstate, long native, const std::string& message);

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  //! Installed driver names; `drivers_fail` makes the listing fail.
  std::vector<std::string> drivers = {"ODBC Driver 18 for SQL Server"};
  bool drivers_fail = false;
  //! Called for each connect (connection string, login timeout); throw to fail the attempt.
  std::function<void(const std::string&, int)> on_connect;
  //! Commits counted from 1; the one numbered `failing_commit` fails with `commit_error`.
  int failing_commit = 0;
  std::optional<odbc::OdbcError> commit_error;

  FakeStatement& expect(std::string sql, std::optional<std::vector<odbc::Value>> params = std::nullopt);

  //! A server that answers by rule instead of by script: once the script is used up, every
  //! statement goes to the responder (called under no lock, from any connection's thread). It
  //! answers with the statement's results, or nothing for "unexpected".
  std::function<std::optional<FakeStatement>(const std::string& sql, const std::vector<odbc::Value>& params)>
      responder;

  //! One executemany call: the statement and its parameter array, as sent.
  struct ParamArray {
    std::string sql;
    std::vector<odbc::Row> rows;
  };
  //! Every executemany call in order (also logged as "executemany <sql> x<rows>").
  std::vector<ParamArray> param_arrays() const;

  //! The driver manager the adapter gets.
  std::shared_ptr<odbc::DriverManager> manager();

  //! Everything seen, in order: "connect <string> <timeout>", "autocommit on", "query timeout 60",
  //! "execute <sql>", "commit", "rollback", "close cursor", "close".
  std::vector<std::string> log() const;
  //! The connection strings of every connect attempt.
  std::vector<std::string> connects() const;
  //! Statements that were not the expected ones, and expected ones never sent.
  std::vector<std::string> problems() const;

  // Used by the fake connection and cursor.
  void note(std::string line);
  //! Logs a commit; throws the scripted commit error when its turn comes.
  void commit();
  FakeStatement take(const std::string& sql, const std::vector<odbc::Value>& params);
  void record_param_array(const std::string& sql, const std::vector<odbc::Row>& rows);

 private:
  mutable std::mutex mu_;
  std::vector<FakeStatement> script_;
  std::size_t next_ = 0;
  std::vector<std::string> log_;
  std::vector<std::string> connects_;
  std::vector<std::string> unexpected_;
  std::vector<ParamArray> arrays_;
  int commits_ = 0;
  friend class FakeManager;
};

//! A clock that moves only when told to (sleeps move it too).
struct FakeClock {
  double t = 1000.0;
  std::vector<double> sleeps;
};

}  // namespace brenmoor::testing
