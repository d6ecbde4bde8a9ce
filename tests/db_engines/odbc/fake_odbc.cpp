/*
 * Stands in for an ODBC driver manager so that database code can run against a scripted server.
 * The manager, its connections and their cursors share one FakeServer, which holds the script, the
 * log and the mutex guarding them. A cursor's execute goes through take, which hands out scripted
 * statements in order and turns to the responder once the script is used up. Mismatches are both
 * thrown and stored, so a test should read problems() at the end, when it also lists statements
 * that were never sent.
 */
#include "db_engines/odbc/fake_odbc.h"

#include <map>

namespace brenmoor::testing {

namespace {

std::string describe(const std::vector<odbc::Value>& params) {
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + odbc::to_text(params[i]);
  return out + ")";
}

class FakeCursor : public odbc::OdbcCursor {
 public:
  explicit FakeCursor(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}

  // The old result is dropped first, so after a failed execute a fetch raises 24000 instead of
  // returning stale rows. The effect runs only for a statement without an error, and after take
  // has released the server's lock, so it may call the server itself.
  void execute(const std::string& sql, const std::vector<odbc::Value>& params) override {
    current_.reset();
    FakeStatement st = server_->take(sql, params);
    if (st.error) throw *st.error;
    if (st.effect) st.effect();
    current_ = std::move(st);
    at_ = 0;
    row_ = 0;
  }
  void executemany(const std::string& sql, const std::vector<odbc::Row>& rows) override {
    server_->record_param_array(sql, rows);
    // A rule-answering server takes the array as one call, as a driver with parameter arrays does.
    if (server_->responder) {
      // Only the first row reaches the responder; the full array is available from param_arrays().
      // Without a responder, each row uses up its own script entry.
      execute(sql, rows.empty() ? std::vector<odbc::Value>{} : rows.front());
      return;
    }
    for (const auto& r : rows) execute(sql, r);
  }
  std::optional<odbc::Row> fetchone() override {
    if (!current_ || at_ >= current_->results.size() || !current_->results[at_].has_rows)
      throw odbc::OdbcError("24000", "No results. Previous statement was not a query.");
    auto& rows = current_->results[at_].rows;
    if (row_ >= rows.size()) return std::nullopt;
    return rows[row_++];
  }
  std::vector<odbc::Row> fetchall() override {
    std::vector<odbc::Row> out;
    while (auto r = fetchone()) out.push_back(*r);
    return out;
  }
  bool nextset() override {
    if (!current_ || at_ + 1 >= current_->results.size()) {
      // Stepping past the last result makes later fetches raise instead of rereading it. With two
      // results, the first call moves to index 1 and returns true, the second sets 2 and returns
      // false.
      if (current_) at_ = current_->results.size();
      return false;
    }
    ++at_;
    row_ = 0;
    // The position has already moved, so after catching this error the caller can call nextset
    // again to reach the following result.
    if (current_->results[at_].error) throw *current_->results[at_].error;
    return true;
  }
  std::vector<odbc::ColumnInfo> description() override {
    std::vector<odbc::ColumnInfo> out;
    if (current_ && at_ < current_->results.size())
      for (const auto& c : current_->results[at_].columns) out.push_back({c, 0});
    return out;
  }
  long long rowcount() override { return -1; }
  void cancel() override { server_->note("cancel"); }
  void close() override {
    // Repeated closes log one line. A cursor that is merely destroyed logs nothing, unlike a
    // connection, whose destructor calls close.
    if (closed_) return;
    closed_ = true;
    server_->note("close cursor");
  }

 private:
  std::shared_ptr<FakeServer> server_;
  std::optional<FakeStatement> current_;
  std::size_t at_ = 0, row_ = 0;
  bool closed_ = false;
};

class FakeConnection : public odbc::OdbcConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  ~FakeConnection() override { close(); }
  std::unique_ptr<odbc::OdbcCursor> cursor() override { return std::make_unique<FakeCursor>(server_); }
  void set_autocommit(bool on) override { server_->note(on ? "autocommit on" : "autocommit off"); }
  void set_query_timeout(int seconds) override { server_->note("query timeout " + std::to_string(seconds)); }
  // The converter itself is discarded, so rows come back exactly as scripted.
  void add_output_converter(int sql_type, odbc::OutputConverter) override {
    server_->note("converter " + std::to_string(sql_type));
  }
  void commit() override { server_->commit(); }
  void rollback() override { server_->note("rollback"); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    server_->note("close");
  }

 private:
  std::shared_ptr<FakeServer> server_;
  bool closed_ = false;
};

}  // namespace

class FakeManager : public odbc::DriverManager {
 public:
  explicit FakeManager(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  std::vector<std::string> drivers() override {
    if (server_->drivers_fail) throw odbc::OdbcError("HY000", "driver list unreadable");
    return server_->drivers;
  }
  std::unique_ptr<odbc::OdbcConnection> connect(const std::string& cs, int timeout) override {
    {
      // The inner block releases the lock before on_connect runs, so the hook can use the server.
      // The attempt is already recorded if the hook throws to simulate a failed connection.
      std::lock_guard lk(server_->mu_);
      server_->connects_.push_back(cs);
      server_->log_.push_back("connect " + cs + " " + std::to_string(timeout));
    }
    if (server_->on_connect) server_->on_connect(cs, timeout);
    return std::make_unique<FakeConnection>(server_);
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

odbc::OdbcError sql_error(const std::string& sqlstate, long native, const std::string& message) {
  return odbc::OdbcError(sqlstate, "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]" + message, native);
}

// Leaving params out accepts any parameters. Results, errors and effects are filled in through the
// returned reference, and must be set before the statement is executed, because take hands out a
// copy.
FakeStatement& FakeServer::expect(std::string sql, std::optional<std::vector<odbc::Value>> params) {
  std::lock_guard lk(mu_);
  script_.push_back(FakeStatement{std::move(sql), std::move(params), std::nullopt, {}, {}});
  return script_.back();
}

// shared_from_this requires the server to be owned by a shared_ptr already; otherwise it throws
// std::bad_weak_ptr.
std::shared_ptr<odbc::DriverManager> FakeServer::manager() { return std::make_shared<FakeManager>(shared_from_this()); }

std::vector<std::string> FakeServer::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<std::string> FakeServer::connects() const {
  std::lock_guard lk(mu_);
  return connects_;
}

std::vector<std::string> FakeServer::problems() const {
  std::lock_guard lk(mu_);
  auto out = unexpected_;
  for (std::size_t i = next_; i < script_.size(); ++i) out.push_back("never sent: " + script_[i].sql);
  return out;
}

void FakeServer::note(std::string line) {
  std::lock_guard lk(mu_);
  log_.push_back(std::move(line));
}

void FakeServer::commit() {
  std::optional<odbc::OdbcError> fail;
  {
    std::lock_guard lk(mu_);
    log_.push_back("commit");
    // Commits count from 1 across all connections, so failing_commit = 2 fails the second one
    // only. The error is copied under the lock and thrown after its release.
    if (++commits_ == failing_commit) fail = commit_error;
  }
  if (fail) throw *fail;
}

void FakeServer::record_param_array(const std::string& sql, const std::vector<odbc::Row>& rows) {
  std::lock_guard lk(mu_);
  log_.push_back("executemany " + sql + " x" + std::to_string(rows.size()));
  arrays_.push_back({sql, rows});
}

std::vector<FakeServer::ParamArray> FakeServer::param_arrays() const {
  std::lock_guard lk(mu_);
  return arrays_;
}

FakeStatement FakeServer::take(const std::string& sql, const std::vector<odbc::Value>& params) {
  std::unique_lock lk(mu_);
  log_.push_back("execute " + sql);
  if (next_ >= script_.size() && responder) {
    // The responder runs unlocked so that it can call back into the server; the lock is retaken
    // before unexpected_ is touched.
    lk.unlock();
    auto answer = responder(sql, params);
    lk.lock();
    if (!answer) {
      unexpected_.push_back("unexpected: " + sql);
      throw odbc::OdbcError("FAKE0", "unexpected statement: " + sql);
    }
    // A statement scripted without results is given one rowless result, so it behaves as a
    // non-query.
    if (answer->results.empty()) answer->results.push_back({{}, false, std::nullopt, {}});
    return *answer;
  }
  if (next_ >= script_.size()) {
    unexpected_.push_back("unexpected: " + sql);
    throw odbc::OdbcError("FAKE0", "unexpected statement: " + sql);
  }
  const FakeStatement& want = script_[next_];
  // A mismatch does not advance next_, so the same entry is expected again, and problems() also
  // reports it as never sent unless a later statement matches.
  if (want.sql != sql || (want.params && *want.params != params)) {
    unexpected_.push_back("expected: " + want.sql + " " + (want.params ? describe(*want.params) : "") +
                          "\n     got: " + sql + " " + describe(params));
    throw odbc::OdbcError("FAKE0", "unexpected statement: " + sql);
  }
  FakeStatement st = script_[next_++];
  if (st.results.empty()) st.results.push_back({{}, false, std::nullopt, {}});
  return st;
}

}  // namespace brenmoor::testing
