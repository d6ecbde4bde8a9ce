#pragma once
// A SQL Server for the backup, restore and test-restore runs: the scripted ODBC fake answering by
// rule. It lists its databases, creates and drops them, serves two tables to the export (one with a
// rowversion column, one of large texts in several chunks), keeps database extended properties
// (the panel's mark on a test-restore database) and counts the tables for the inventory. As the
// target of a direct copy it keeps each database's content: the tables the copy creates and the rows
// its parameter arrays bring, counted exactly and moved, dropped and listed with their database.
// Every other statement (session settings, the import's batches) succeeds; a test's own `hook`
// answers first.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db_engines/mssql/mssql.h"
#include "db_engines/odbc/fake_odbc.h"

namespace brenmoor::testing {

class SqlServerModel {
 public:
  using Hook = std::function<std::optional<FakeStatement>(const std::string& sql)>;

  static constexpr int kOrders = 120;  // one chunk of INSERTs
  static constexpr int kNotes = 150;   // one row per INSERT, chunks of 100 and 50

  explicit SqlServerModel(std::set<std::string> databases) : databases_(std::move(databases)) {
    server_->responder = [this](const std::string& sql, const std::vector<odbc::Value>& params) {
      return answer(sql, params);
    };
    // The runs use one session at a time: the last connect names the database statements run in.
    server_->on_connect = [this](const std::string& connection, int) {
      const auto a = connection.find("DATABASE={");
      const auto b = connection.find('}', a);
      std::lock_guard g(mu_);
      current_ = a == std::string::npos || b == std::string::npos ? "" : connection.substr(a + 10, b - a - 10);
    };
    db_engines::MssqlAdapter::Runtime rt;
    auto s = server_;
    rt.driver_manager = [s] { return s->manager(); };
    db_engines::MssqlAdapter::set_default_runtime_for_tests(rt);
  }
  ~SqlServerModel() { db_engines::MssqlAdapter::set_default_runtime_for_tests({}); }
  SqlServerModel(const SqlServerModel&) = delete;
  SqlServerModel& operator=(const SqlServerModel&) = delete;

  //! The scripted server itself, for a test that routes connections to several servers.
  std::shared_ptr<FakeServer> server() const { return server_; }
  //! Table name as bracketed in statements ("[dbo].[t]") → its rows.
  using Content = std::map<std::string, std::vector<odbc::Row>>;
  //! Gives database `db` (made when missing) this content.
  void seed(const std::string& db, Content content) {
    std::lock_guard g(mu_);
    databases_.insert(db);
    contents_[db] = std::move(content);
  }
  //! What database `db` holds (empty when it holds nothing the model keeps).
  Content content(const std::string& db) const {
    std::lock_guard g(mu_);
    auto it = contents_.find(db);
    return it == contents_.end() ? Content{} : it->second;
  }
  std::set<std::string> databases() const {
    std::lock_guard g(mu_);
    return databases_;
  }

  void set_hook(Hook h) {
    std::lock_guard g(mu_);
    hook_ = std::move(h);
  }
  bool has_database(const std::string& name) const {
    std::lock_guard g(mu_);
    return databases_.count(name) > 0;
  }
  //! Gives database `db` the "brenmoor" extended property `value`, as a run that marked it would.
  void mark(const std::string& db, std::string value) {
    std::lock_guard g(mu_);
    marks_[db] = std::move(value);
  }
  //! The value of the database's "brenmoor" extended property ("" when it has none).
  std::string mark_of(const std::string& name) const {
    std::lock_guard g(mu_);
    auto it = marks_.find(name);
    return it == marks_.end() ? "" : it->second;
  }
  //! The statements executed, in order (connects left out).
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& l : server_->log())
      if (l.rfind("execute ", 0) == 0) out.push_back(l.substr(8));
    return out;
  }
  //! Position of the first statement starting with `prefix` at or after `from`; -1 when none.
  long find(const std::string& prefix, long from = 0) const {
    const auto s = statements();
    for (long i = std::max(0L, from); i < static_cast<long>(s.size()); ++i)
      if (s[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0) return i;
    return -1;
  }
  long count(const std::string& prefix) const {
    const auto s = statements();
    return std::count_if(s.begin(), s.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> problems() const { return server_->problems(); }

 private:
  static bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
  static FakeStatement rows(std::vector<odbc::Row> r) {
    FakeStatement st;
    st.rows(std::move(r));
    return st;
  }
  //! The name inside the first N'...' of a statement.
  static std::string quoted_name(const std::string& sql) {
    const auto a = sql.find("N'");
    const auto b = sql.find('\'', a + 2);
    return a == std::string::npos || b == std::string::npos ? "" : sql.substr(a + 2, b - a - 2);
  }

  //! The table a copy statement names after `keyword`, up to the " (" of its column list.
  static std::string table_after(const std::string& sql, const std::string& keyword) {
    const auto a = sql.find(keyword);
    if (a == std::string::npos) return "";
    const auto from = a + keyword.size();
    const auto b = sql.find(" (", from);
    return b == std::string::npos ? "" : sql.substr(from, b - from);
  }

  //! The direct copy's own statements on the content of the current database; nullopt for others.
  std::optional<FakeStatement> copy_answer(const std::string& sql) {
    using odbc::Value;
    if (starts(sql, "IF OBJECT_ID(N'") && sql.find("\nBEGIN\n    CREATE TABLE ") != std::string::npos) {
      std::lock_guard g(mu_);
      contents_[current_][table_after(sql, "CREATE TABLE ")];
      return FakeStatement{};
    }
    if (starts(sql, "INSERT INTO ")) {
      // A parameter array reaches the responder as one call with its first row: the rows are the
      // array the server recorded last.
      const auto arrays = server_->param_arrays();
      std::lock_guard g(mu_);
      if (arrays.size() > arrays_seen_ && arrays.back().sql == sql) {
        auto& rows = contents_[current_][table_after(sql, "INSERT INTO ")];
        rows.insert(rows.end(), arrays.back().rows.begin(), arrays.back().rows.end());
      }
      arrays_seen_ = arrays.size();
      return FakeStatement{};
    }
    if (starts(sql, "SELECT COUNT_BIG(*) FROM ")) {
      std::lock_guard g(mu_);
      const auto& rows = contents_[current_][sql.substr(std::string("SELECT COUNT_BIG(*) FROM ").size())];
      return FakeStatement{}.rows({{Value(static_cast<long long>(rows.size()))}});
    }
    // The copy asks the target which database of which server a name is: none of the source's.
    if (sql.find("FROM sys.databases d WHERE d.name = ?") != std::string::npos)
      return FakeStatement{}.rows({});
    std::lock_guard g(mu_);
    auto it = contents_.find(current_);
    if (it == contents_.end()) return std::nullopt;
    if (starts(sql, "SELECT COUNT(*)\nFROM INFORMATION_SCHEMA.TABLES"))
      return FakeStatement{}.rows({{Value(static_cast<long long>(it->second.size()))}});
    if (starts(sql, "SELECT COALESCE(SUM(p.rows), 0)")) {
      long long n = 0;
      for (const auto& [table, rows] : it->second) n += static_cast<long long>(rows.size());
      return FakeStatement{}.rows({{Value(n)}});
    }
    return std::nullopt;
  }

  std::optional<FakeStatement> answer(const std::string& sql, const std::vector<odbc::Value>& params) {
    Hook hook;
    {
      std::lock_guard g(mu_);
      hook = hook_;
    }
    if (hook)
      if (auto a = hook(sql)) return a;
    if (auto a = copy_answer(sql)) return a;
    using odbc::Value;
    if (starts(sql, "SELECT name\nFROM sys.databases")) {
      std::vector<odbc::Row> r;
      std::lock_guard g(mu_);
      for (const auto& d : databases_) r.push_back({Value(d)});
      return rows(r);
    }
    if (starts(sql, "SELECT state_desc FROM sys.databases")) return rows({{Value(std::string("ONLINE"))}});
    if (starts(sql, "IF DB_ID(N'") && sql.find("CREATE DATABASE") != std::string::npos) {
      std::lock_guard g(mu_);
      databases_.insert(quoted_name(sql));
    } else if (starts(sql, "IF DB_ID(N'") && sql.find("DROP DATABASE") != std::string::npos) {
      std::lock_guard g(mu_);
      databases_.erase(quoted_name(sql));
      marks_.erase(quoted_name(sql));
      contents_.erase(quoted_name(sql));
    }
    if (starts(sql, "ALTER DATABASE [") && sql.find("] MODIFY NAME = [") != std::string::npos) {
      const auto mid = sql.find("] MODIFY NAME = [");
      const std::string from = sql.substr(16, mid - 16);
      const std::string to = sql.substr(mid + 17, sql.size() - mid - 18);
      std::lock_guard g(mu_);
      if (!databases_.count(from) || databases_.count(to)) {
        FakeStatement st;
        st.fails(sql_error("42000", 5030, "The database could not be renamed: " + from));
        return st;
      }
      databases_.erase(from);
      databases_.insert(to);
      if (auto it = marks_.find(from); it != marks_.end()) {
        marks_[to] = it->second;
        marks_.erase(from);
      }
      if (auto it = contents_.find(from); it != contents_.end()) {
        contents_[to] = std::move(it->second);
        contents_.erase(it);
      }
    }
    if (starts(sql, "EXEC sys.sp_dropextendedproperty")) {
      std::lock_guard g(mu_);
      marks_.erase(current_);
    }
    if ((starts(sql, "EXEC sys.sp_addextendedproperty") ||
         starts(sql, "EXEC sys.sp_updateextendedproperty")) &&
        params.size() == 2 && odbc::to_text(params[0]) == "brenmoor") {
      std::lock_guard g(mu_);
      marks_[current_] = odbc::to_text(params[1]);
    }
    if (starts(sql, "SELECT CAST(value AS nvarchar(200)) FROM sys.extended_properties")) {
      std::lock_guard g(mu_);
      auto it = marks_.find(current_);
      if (it == marks_.end()) return rows({});
      return rows({{Value(it->second)}});
    }
    if (starts(sql, "SELECT TABLE_SCHEMA, TABLE_NAME"))
      return rows({{Value(std::string("dbo")), Value(std::string("notes"))},
                   {Value(std::string("dbo")), Value(std::string("orders"))}});
    if (starts(sql, "SELECT\nc.COLUMN_NAME")) {
      const std::string table = params.size() > 1 ? odbc::to_text(params[1]) : "";
      auto col = [](const char* name, const char* type, const char* nullable, Value len, Value ident) {
        return odbc::Row{Value(std::string(name)), Value(std::string(type)), Value(std::string(nullable)), len,
                         Value(), Value(), ident};
      };
      if (table == "orders")
        return rows({col("id", "int", "NO", Value(), Value(1LL)), col("qty", "int", "YES", Value(), Value(0LL)),
                     col("rv", "timestamp", "NO", Value(), Value(0LL))});
      return rows({col("body", "nvarchar", "YES", Value(-1LL), Value(0LL))});
    }
    if (sql == "SELECT [id], [qty] FROM [dbo].[orders]") {
      std::vector<odbc::Row> r;
      for (long long i = 1; i <= kOrders; ++i) r.push_back({Value(i), Value(i * 3)});
      return rows(r);
    }
    if (sql == "SELECT [body] FROM [dbo].[notes]") {
      std::vector<odbc::Row> r;
      for (int i = 1; i <= kNotes; ++i) r.push_back({Value("note " + std::to_string(i))});
      return rows(r);
    }
    if (starts(sql, "SELECT COUNT(*)\nFROM INFORMATION_SCHEMA.TABLES")) return rows({{Value(2LL)}});
    if (starts(sql, "SELECT COALESCE(SUM(p.rows), 0)")) return rows({{Value(static_cast<long long>(kOrders + kNotes))}});
    return FakeStatement{};
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  mutable std::mutex mu_;
  std::set<std::string> databases_;
  std::map<std::string, std::string> marks_;
  std::map<std::string, Content> contents_;
  std::size_t arrays_seen_ = 0;  // parameter arrays already taken into a content
  std::string current_;          // database of the last session opened
  Hook hook_;
};

}  // namespace brenmoor::testing
