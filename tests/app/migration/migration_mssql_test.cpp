// Migrations from SQL Server to SQL Server through the run, both servers scripted: the copy's
// statements and rows on the target, the monitor, audit row and report, the refusals that keep a
// source or an existing target whole, and the load beside the target that alone may replace it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <cmath>

#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/migration/migration_run.h"
#include "app/restore/mssql_server_model.h"
#include "app/restore/restore_support.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/mssql/mssql_copy_fake.h"
#include "db_engines/postgres/pg_load_login.h"
#include "metadata/servers.h"
#include "migration_fixture.h"
#include "support/test_env.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
namespace cf = brenmoor::testing::copy_fake;
namespace mig = app::migration;
namespace odbc = db_engines::odbc;

// Connections go to the scripted server their host names; an unknown host does not answer.
class Hosts : public odbc::DriverManager {
 public:
  std::map<std::string, std::shared_ptr<t::FakeServer>> by_host;
  std::vector<std::string> drivers() override { return {"ODBC Driver 18 for SQL Server"}; }
  std::unique_ptr<odbc::OdbcConnection> connect(const std::string& cs, int timeout) override {
    for (const auto& [host, server] : by_host)
      if (cs.find("SERVER={tcp:" + host + ",") != std::string::npos)
        return server->manager()->connect(cs, timeout);
    throw odbc::OdbcError("08001", "TCP Provider: No such host is known.", 11001);
  }
};

const std::string kList = "SELECT name\nFROM sys.databases";

// Answers the target's database list and the report's counts before the copy's own rules.
std::function<std::optional<t::FakeStatement>(const std::string&)> catalogue_of(
    std::vector<std::string> databases) {
  return [databases](const std::string& sql) -> std::optional<t::FakeStatement> {
    if (cf::starts(sql, kList)) {
      std::vector<odbc::Row> rows;
      for (const auto& d : databases) rows.push_back({cf::t(d)});
      return cf::answer(sql, rows);
    }
    if (cf::starts(sql, "SELECT COUNT(*)\nFROM INFORMATION_SCHEMA.TABLES"))
      return cf::answer(sql, {{cf::n(2)}});
    if (cf::starts(sql, "SELECT COALESCE(SUM(p.rows), 0)")) return cf::answer(sql, {{cf::n(3)}});
    return std::nullopt;
  };
}

cf::Source shop() {
  cf::Source s;
  s.tables = {{"Sales", "lines", {cf::col("no", "int", "NO")}, {{cf::n(1)}}},
              {"dbo",
               "items",
               {cf::col("id", "int", "NO", cf::null, cf::n(10), cf::n(0), 1),
                cf::col("name", "nvarchar", "YES", cf::n(40)),
                cf::col("photo", "varbinary", "YES", cf::n(-1)), cf::col("ver", "timestamp", "NO")},
               {{cf::n(1), cf::t("Zażółć gęślą jaźń"), cf::Value(odbc::Bytes{0x00, 0x80, 0xff})},
                {cf::n(2), cf::null, cf::null}}}};
  return s;
}

class MigrationMssql : public MigrationPanel {
 protected:
  void SetUp() override {
    MigrationPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_server(5, "SQL A", "mssql", {"sqla", 1433, "panel", "s3cret"});
    add_server(6, "SQL B", "mssql", {"sqlb", 1433, "panel", "s3cret"});
    add_server(7, "SQL A again", "mssql", {"SQLA", 1433, "panel", "s3cret"});
    add_server(8, "SQL A by address", "mssql", {"10.0.0.5", 1433, "panel", "s3cret"});
    hosts_->by_host = {{"sqla", source_}, {"10.0.0.5", source_}, {"sqlb", target_}};
    auto hosts = hosts_;
    db_engines::MssqlAdapter::set_default_runtime_for_tests({[hosts] { return hosts; }, {}, {}});
    app::jobs::task_status_set({{"cancel_requested", false}});
  }
  void TearDown() override {
    db_engines::MssqlAdapter::set_default_runtime_for_tests({});
    app::jobs::task_status_set({{"cancel_requested", false}});
    MigrationPanel::TearDown();
  }
  //! The statements every DROP or CREATE DATABASE the scripted servers saw.
  static std::vector<std::string> drops(const t::FakeServer& s) {
    std::vector<std::string> out;
    for (const auto& l : cf::work(s))
      if (l.find("DROP DATABASE") != std::string::npos || l.find("CREATE DATABASE") != std::string::npos)
        out.push_back(l);
    return out;
  }
  //! The one database `server` made was a marked scratch database, renamed `target` at the end.
  static void expect_loaded_beside(const t::FakeServer& server, const std::string& target) {
    const auto made = drops(server);
    ASSERT_EQ(made.size(), 1u);
    const std::string prefix = "execute IF DB_ID(N'brenmoor_scratch_";
    ASSERT_EQ(made[0].rfind(prefix, 0), 0u) << made[0];
    const std::string scratch = made[0].substr(prefix.size() - 17, 29);
    const auto work = cf::work(server);
    EXPECT_NE(std::find(work.begin(), work.end(),
                        "execute ALTER DATABASE [" + scratch + "] MODIFY NAME = [" + target + "]"),
              work.end())
        << scratch;
  }
  //! Connections to the target server go to `model` (which took every connection when it was made).
  void target_is(const t::SqlServerModel& model) {
    hosts_->by_host["sqlb"] = model.server();
    auto hosts = hosts_;
    db_engines::MssqlAdapter::set_default_runtime_for_tests({[hosts] { return hosts; }, {}, {}});
  }
  std::string last_report_metadata() {
    return scalar(
        "SELECT metadata::text FROM operation_reports WHERE operation_type = 'migration' ORDER BY id DESC "
        "LIMIT 1");
  }

  std::shared_ptr<t::FakeServer> source_ = std::make_shared<t::FakeServer>();
  std::shared_ptr<t::FakeServer> target_ = std::make_shared<t::FakeServer>();
  std::shared_ptr<Hosts> hosts_ = std::make_shared<Hosts>();
};

TEST_F(MigrationMssql, CopiesTablesAndRowsIntoTheTargetServer) {
  const cf::Source src = shop();
  cf::serve_source(*source_, src);
  cf::serve_target(*target_, std::nullopt, catalogue_of({"other"}));

  mig::run_migration(5, "shop", 6, "shop_copy", false, "ola");

  const json m = monitor();
  ASSERT_FALSE(m.value("error", true)) << m.dump();
  EXPECT_EQ(m.value("progress", 0), 100);
  EXPECT_FALSE(m.value("running", true));
  const std::string done = m.value("message", "");
  EXPECT_EQ(done.rfind("✅ Migration completed: shop → shop_copy (SQL B) in ", 0), 0u) << done;
  const auto log = m["log"];
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].get<std::string>(), "MS SQL direct copy: dbo.items OK");
  EXPECT_EQ(log.back().get<std::string>(), done);

  const auto arrays = target_->param_arrays();
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays[0].sql, "INSERT INTO [Sales].[lines] ([no]) VALUES (?)");
  EXPECT_EQ(arrays[1].sql,
            "INSERT INTO [dbo].[items] ([id], [name], [photo]) VALUES (?, ?, CAST(? AS varbinary(max)))");
  EXPECT_EQ(arrays[1].rows, src.tables[1].rows);
  // The rows went into a marked scratch database, which then took the new name.
  expect_loaded_beside(*target_, "shop_copy");
  EXPECT_TRUE(drops(*source_).empty());

  EXPECT_EQ(audits("migrate").back().rfind("migrate|true|Migration: shop (SQL A) → shop_copy (SQL B), ", 0),
            0u)
      << audits("migrate").back();
  EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                   "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
            "2/3");
  EXPECT_EQ(leftover_dumps(), 0);
}

TEST_F(MigrationMssql, RefusalsLeaveSourceAndTargetAlone) {
  struct Case {
    std::string what;
    int tgt_id;
    std::string tgt_db;
    bool replace;
    std::string message_start;
    std::string audit_start;
    bool target_reached;
  } cases[] = {
      {"existing target without replace", 6, "shop_copy", false,
       "❌ Database \"shop_copy\" already exists on target server. Check \"Replace existing database\" and "
       "run again.",
       "migrate|false|Migration cancelled: database shop_copy exists on SQL B, replace not confirmed.", true},
      {"existing target in other letters", 6, "Shop_Copy", false,
       "❌ Database \"Shop_Copy\" already exists on target server.",
       "migrate|false|Migration cancelled: database Shop_Copy exists on SQL B, replace not confirmed.", true},
      {"same server record, same name", 5, "shop", true, "🛡️ The target is the source database itself.",
       "migrate|false|Migration blocked: target shop on SQL A is the source database.", false},
      {"another record of the source server", 7, "SHOP", true,
       "🛡️ The target is the source database itself.",
       "migrate|false|Migration blocked: target SHOP on SQL A again is the source database.", false},
      {"the target server says it holds the source", 8, "shop", true,
       "🛡️ MS SQL direct copy: refused: the target database [shop] is the source database itself.",
       "migrate|false|Migration blocked by preflight [same_database]: ", false},
      {"protected target", 6, "msdb", true, "🛡️ ",
       "migrate|false|Migration blocked by preflight [protected_db]: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_ = std::make_shared<t::FakeServer>();
    target_ = std::make_shared<t::FakeServer>();
    hosts_->by_host = {{"sqla", source_}, {"10.0.0.5", source_}, {"sqlb", target_}};
    cf::serve_source(*source_, shop());
    // Reached under another name, the source server answers as a target would: it lists the
    // source database and names it when asked what it would drop.
    auto inner = source_->responder;
    source_->responder = [inner](const std::string& sql,
                                 const std::vector<odbc::Value>& p) -> std::optional<t::FakeStatement> {
      if (cf::starts(sql, kList)) return cf::answer(sql, {{cf::t("shop")}});
      if (sql.find("WHERE d.name = ?") != std::string::npos)
        return cf::answer(sql, {{cf::t("SQLA"), cf::n(7), cf::t("2024-03-01T10:00:00.000")}});
      return inner(sql, p);
    };
    cf::serve_target(*target_, std::nullopt, catalogue_of({"shop_copy"}));
    const auto before = audits("migrate");

    mig::run_migration(5, "shop", c.tgt_id, c.tgt_db, c.replace, "ola");

    const json m = monitor();
    EXPECT_EQ(m.value("message", "").rfind(c.message_start, 0), 0u) << m.value("message", "");
    EXPECT_TRUE(m.value("error", false));
    EXPECT_FALSE(m.value("running", true));
    const auto all = audits("migrate");
    ASSERT_EQ(all.size(), before.size() + 1);
    EXPECT_EQ(all.back().rfind(c.audit_start, 0), 0u) << all.back();
    EXPECT_TRUE(drops(*source_).empty());
    EXPECT_TRUE(drops(*target_).empty());
    EXPECT_TRUE(target_->param_arrays().empty());
    EXPECT_EQ(!target_->connects().empty(), c.target_reached);
  }
}

TEST_F(MigrationMssql, UnreachableOrBusyTargetFailsBeforeAnythingIsSent) {
  cf::serve_source(*source_, shop());
  cf::serve_target(*target_, std::nullopt, catalogue_of({}));
  auto tgt = metadata::get_server_credentials(6);
  ASSERT_TRUE(tgt);
  {
    app::restore::TargetLock busy(app::restore::target_lock_key("mssql", *tgt, "shop_copy"));
    mig::run_migration(5, "shop", 6, "shop_copy", true, "ola");
  }
  EXPECT_EQ(message(), "❌ Migration error: Another operation is writing database shop_copy on this server.");
  EXPECT_TRUE(target_->connects().empty());

  hosts_->by_host.erase("sqlb");
  mig::run_migration(5, "shop", 6, "shop_copy", true, "ola");
  const json m = monitor();
  EXPECT_EQ(m.value("message", "")
                .rfind("❌ Migration error: The target MS SQL server cannot be reached before the export: "
                       "MS SQL connection failed for server 'sqlb'",
                       0),
            0u)
      << m.value("message", "");
  EXPECT_TRUE(m.value("error", false));
  EXPECT_EQ(audits("migrate").back().rfind(
                "migrate|false|Migration error shop → shop_copy: The target MS SQL server", 0),
            0u);
  EXPECT_TRUE(source_->connects().empty());
  EXPECT_EQ(last_report_metadata(), "{}");
}

// Over a target server that keeps what each database holds: the copy loads a marked scratch
// database beside the target, and only a whole, counted copy takes its place. A failure or a stop
// before the swap leaves the target with exactly what it held and no scratch database behind; a stop
// once the swap began lets the run finish, and each run's status is what it did.
TEST_F(MigrationMssql, OnlyAWholeCopyTakesTheTargetsPlace) {
  cf::Source src;
  std::vector<odbc::Row> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({cf::n(i)});
  src.tables = {{"dbo", "a", {cf::col("id", "int")}, rows}};
  const t::SqlServerModel::Content old = {{"[dbo].[a]", {{cf::n(7)}}},
                                          {"[dbo].[kept]", {{cf::t("x")}, {cf::t("y")}}}};
  enum class When {
    never,
    source_unreadable,
    second_batch_fails,
    stop_at_second_batch,
    stop_once_counted,
    stop_at_swap
  };
  const std::string completed = "✅ Migration completed: shop → ";
  const std::string refused =
      "❌ Migration error: [23000] [Microsoft][ODBC Driver 18 for SQL Server][SQL Server]"
      "Cannot insert duplicate key in object 'dbo.a'.";
  struct Case {
    std::string what, target;
    When when;
    std::string status, message_start, message_part;
    bool replaced;  // the target holds the source's rows at the end
  } cases[] = {
      {"replace, the source cannot be read", "shop_copy", When::source_unreadable, "error",
       "❌ Migration error: [42000] [Microsoft][ODBC Driver 18 for SQL Server][SQL Server]The SELECT "
       "permission was denied.",
       "The existing database shop_copy was left unchanged.", false},
      {"replace, a batch fails midway", "shop_copy", When::second_batch_fails, "error", refused,
       "The existing database shop_copy was left unchanged.", false},
      {"replace, a stop between batches", "shop_copy", When::stop_at_second_batch, "cancelled",
       "⛔️ Stopped.", "", false},
      {"replace, a stop once the copy is counted", "shop_copy", When::stop_once_counted, "cancelled",
       "⛔️ Stopped.", "", false},
      {"replace, a stop once the swap began", "shop_copy", When::stop_at_swap, "ok",
       completed + "shop_copy (SQL B)", "", true},
      {"replace", "shop_copy", When::never, "ok", completed + "shop_copy (SQL B)", "", true},
      {"new name", "shop_new", When::never, "ok", completed + "shop_new (SQL B)", "", true},
      {"new name, a batch fails midway", "shop_new", When::second_batch_fails, "error", refused,
       "The unfinished copy was removed; database shop_new was not created.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_ = std::make_shared<t::FakeServer>();
    hosts_->by_host["sqla"] = source_;
    cf::Source served = src;
    if (c.when == When::source_unreadable) served.failing = {"SELECT TABLE_SCHEMA, TABLE_NAME"};
    cf::serve_source(*source_, served);
    t::SqlServerModel target({"other"});
    target.seed("shop_copy", old);
    target_is(target);
    const auto before = target.databases();
    const bool existed = before.count(c.target) > 0;
    int batches = 0;
    const When when = c.when;
    target.set_hook([&batches, when](const std::string& sql) -> std::optional<t::FakeStatement> {
      const bool batch = cf::starts(sql, "INSERT INTO [dbo].[a]") && ++batches == 2;
      if (batch && when == When::second_batch_fails) {
        t::FakeStatement st;
        st.fails(t::sql_error("23000", 2627, "Cannot insert duplicate key in object 'dbo.a'."));
        return st;
      }
      if ((batch && when == When::stop_at_second_batch) ||
          (when == When::stop_once_counted && cf::starts(sql, "SELECT COALESCE(SUM(p.rows), 0)")) ||
          (when == When::stop_at_swap && sql.find(" MODIFY NAME = ") != std::string::npos))
        app::jobs::task_status_set({{"cancel_requested", true}});
      return std::nullopt;
    });
    app::jobs::task_status_set({{"cancel_requested", false}});

    const auto outcome = mig::run_migration(5, "shop", 6, c.target, true, "ola");

    EXPECT_EQ(outcome.status, c.status);
    const json m = monitor();
    const std::string msg = m.value("message", "");
    EXPECT_EQ(msg.rfind(c.message_start, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
    EXPECT_EQ(outcome.message, msg);
    EXPECT_EQ(m.value("error", false), c.status != "ok");
    EXPECT_FALSE(m.value("cancel_requested", true));
    // The stop is seen before the third batch; the failure ends the copy at the second.
    if (c.when == When::second_batch_fails || c.when == When::stop_at_second_batch)
      EXPECT_EQ(target.count("INSERT INTO [dbo].[a]"), 2);
    // Nothing is made on the target before the source's catalogue is read whole.
    if (c.when == When::source_unreadable) EXPECT_EQ(target.find("IF DB_ID(N'brenmoor_scratch_"), -1);

    // No scratch or aside database stays; the target is there with its old content or the new one.
    auto want = before;
    if (c.replaced) want.insert(c.target);
    EXPECT_EQ(target.databases(), want);
    if (c.replaced)
      EXPECT_EQ(target.content(c.target), (t::SqlServerModel::Content{{"[dbo].[a]", rows}}));
    else if (existed)
      EXPECT_EQ(target.content(c.target), old);
    EXPECT_EQ(target.content("other"), t::SqlServerModel::Content{});
    EXPECT_EQ(target.mark_of(c.target), "");
    // The target is never dropped or made under its own name: it is renamed aside, then the scratch
    // renamed in, and the old content dropped last.
    EXPECT_EQ(target.find("IF DB_ID(N'" + c.target + "') IS NOT NULL DROP DATABASE"), -1);
    EXPECT_EQ(target.find("IF DB_ID(N'" + c.target + "') IS NULL CREATE DATABASE"), -1);
    const long aside = target.find("ALTER DATABASE [" + c.target + "] MODIFY NAME = [brenmoor_aside_");
    const long swap_in = target.find("ALTER DATABASE [brenmoor_scratch_");
    EXPECT_EQ(aside >= 0, c.replaced && existed);
    EXPECT_EQ(swap_in >= 0, c.replaced);
    if (c.replaced && existed) {
      EXPECT_LT(aside, swap_in);
      EXPECT_GT(target.find("IF DB_ID(N'brenmoor_aside_", swap_in), swap_in) << "the old content goes last";
    }
    if (c.status == "error") {
      EXPECT_EQ(m.value("progress", -1), 0);
      const std::string failure = c.message_start.substr(std::string("❌ Migration error: ").size());
      EXPECT_EQ(audits("migrate").back().rfind(
                    "migrate|false|Migration error shop → " + c.target + ": " + failure, 0),
                0u)
          << audits("migrate").back();
    }
    EXPECT_EQ(target.problems(), std::vector<std::string>{});
    EXPECT_TRUE(source_->problems().empty());
  }
  hosts_->by_host.erase("sqlb");
}

// Across engines into SQL Server through the whole run: the target is asked first (a name in other
// letters is the same database there), made anew, and every row arrives and is counted.
TEST_F(MigrationMssql, PostgresIntoSqlServerThroughTheRunCountsEveryRow) {
  t::ScratchPgDatabase source(pg_);
  source.exec(
      "CREATE TABLE orders (id int GENERATED ALWAYS AS IDENTITY, item text NOT NULL, price numeric(12,2));"
      "INSERT INTO orders (item, price) SELECT 'zażółć ' || g, g * 1.25 FROM generate_series(1, 2500) g;");
  auto rows_landed = [this](const std::string& table) {
    long long n = 0;
    for (const auto& a : target_->param_arrays())
      if (cf::starts(a.sql, "INSERT INTO " + table + " (")) n += static_cast<long long>(a.rows.size());
    return n;
  };
  auto list = catalogue_of({"Shop_X"});
  cf::serve_target(*target_, std::nullopt, [&](const std::string& sql) -> std::optional<t::FakeStatement> {
    if (auto a = list(sql)) return a;
    if (cf::starts(sql, "SELECT N'object'")) return cf::answer(sql, {});  // nothing on the target in the way
    if (cf::starts(sql, "SELECT COUNT(*) FROM [dbo].[orders]"))
      return cf::answer(sql, {{cf::n(rows_landed("[dbo].[orders]"))}});
    if (sql.find("sys.dm_exec_sessions") != std::string::npos) return cf::answer(sql, {});
    return std::nullopt;
  });

  // "shop_x" is the existing "Shop_X" on SQL Server: refused without replace, nothing dropped.
  mig::run_migration(1, source.name(), 6, "shop_x", false, "ola");
  const std::string refused = monitor().value("message", "");
  EXPECT_EQ(refused.rfind("❌ Database \"shop_x\" already exists on target server.", 0), 0u) << refused;
  EXPECT_TRUE(drops(*target_).empty());
  EXPECT_TRUE(target_->param_arrays().empty());

  mig::run_migration(1, source.name(), 6, "shop_new", false, "ola");
  const json m = monitor();
  ASSERT_FALSE(m.value("error", true)) << m.dump();
  EXPECT_EQ(m.value("progress", 0), 100);
  EXPECT_EQ(rows_landed("[dbo].[orders]"), 2500);
  // The copy went into a marked scratch database that took the name once every row was counted.
  expect_loaded_beside(*target_, "shop_new");
  EXPECT_EQ(m["log"].back().get<std::string>(), "Cross-engine row check: source=2,500, target=2,500");
  EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                   "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
            "1/2500");
}

// A copy from SQL Server into PostgreSQL loads a scratch database its own login owns: copied or
// failed, that login is gone at the end and the copy is owned by a role that stays.
TEST_F(MigrationMssql, IntoPostgresNoTemporaryLoginStays) {
  std::mutex made_mutex;
  std::set<std::string> made;
  db_engines::_observe_pg_load_logins([&](const std::string& name) {
    std::lock_guard lock(made_mutex);
    made.insert(name);
  });
  struct Unobserve {
    ~Unobserve() { db_engines::_observe_pg_load_logins(nullptr); }
  } unobserve;
  const std::string copied = t::unique_name("mig_ms"), failed = t::unique_name("mig_ms");
  DropPgAtEnd d1{pg_, copied}, d2{pg_, failed};
  // The source's catalogue as the copy between engines reads it: one table dbo.T (x int) of one row.
  const auto serve = [this](bool with_table) {
    source_->responder = [with_table](const std::string& sql,
                                      const std::vector<cf::Value>& params) -> std::optional<t::FakeStatement> {
      t::FakeStatement st;
      if (sql == "SELECT snapshot_isolation_state FROM sys.databases WHERE name = DB_NAME()")
        return st.rows({{cf::n(1)}});
      if (sql.rfind("SET TRANSACTION ISOLATION LEVEL ", 0) == 0) return st.no_rows();
      if (sql == db_engines::cross_engine::MSSQL_TABLES_SQL)
        return st.rows(with_table ? std::vector<odbc::Row>{{cf::t("dbo"), cf::t("T")}} : std::vector<odbc::Row>{});
      if (sql == db_engines::cross_engine::MSSQL_COLUMNS_SQL && !params.empty())
        return st.rows({{cf::t("x"), cf::t("int"), cf::null, cf::n(10), cf::n(0), cf::t("YES"), cf::n(0)}});
      if (sql == "SELECT COUNT_BIG(*) FROM [dbo].[T]") return st.rows({{cf::n(1)}});
      if (sql.ends_with(" FROM [dbo].[T]")) return st.rows({{cf::n(41)}});
      return std::nullopt;
    };
  };
  serve(true);
  mig::run_migration(5, "shop", 1, copied, false, "ola");
  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT x FROM public.\"T\"", copied), "41");
  // No tables: the copier refuses once the scratch database and its login were made.
  serve(false);
  mig::run_migration(5, "shop", 1, failed, false, "ola");
  EXPECT_TRUE(monitor().value("error", false)) << monitor().dump();
  std::lock_guard lock(made_mutex);
  EXPECT_GE(made.size(), 2u);
  for (const auto& name : made)
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'"), "0") << name;
  EXPECT_EQ(t::pg_scalar(pg_,
                         "SELECT count(*) FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE "
                         "d.datname = '" +
                             copied + "' AND r.rolname NOT LIKE 'brenmoor\\_load\\_%'"),
            "1");
  EXPECT_FALSE(pg_has_db(pg_, failed));
}

TEST(MigrationMssqlProgress, CopyProgressStaysBetween0And99) {
  struct Case {
    double percent;
    int progress;
  } cases[] = {{0, 0}, {33.9, 33}, {100, 99}, {-5, 0}, {NAN, 0}};
  for (const auto& c : cases) {
    app::jobs::task_status_set({{"progress", 10}});
    mig::detail::_copy_progress(c.percent, "");
    EXPECT_EQ(app::jobs::task_status_get("progress"), c.progress) << c.percent;
  }
  app::jobs::task_status_set({{"message", "before"}, {"log", json::array()}});
  mig::detail::_copy_progress(50, std::string(400, 'x'));
  EXPECT_EQ(app::jobs::task_status_get("message"), std::string(400, 'x'));
  EXPECT_EQ(app::jobs::task_status_get("log").back().get<std::string>().size(), 300u);
}

// What the copy counts is its scratch database, before the swap: the report gives the copy's tables
// and rows, never the replaced target's, and a scratch that holds fewer rows than were sent is
// refused with the target left as it was.
TEST_F(MigrationMssql, TheCopyIsCountedInItsScratchBeforeTheSwap) {
  cf::Source src;
  std::vector<odbc::Row> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({cf::n(i)});
  src.tables = {{"dbo", "a", {cf::col("id", "int")}, rows}};
  const t::SqlServerModel::Content old = {{"[dbo].[a]", {{cf::n(7)}}},
                                          {"[dbo].[kept]", {{cf::t("x")}, {cf::t("y")}}}};
  struct Case {
    std::string what;
    bool short_scratch;
    std::string status, report_counts;
  } cases[] = {
      {"whole copy", false, "ok", "1/2 500"},
      {"the scratch lacks a row", true, "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_ = std::make_shared<t::FakeServer>();
    hosts_->by_host["sqla"] = source_;
    cf::serve_source(*source_, src);
    t::SqlServerModel target({"other"});
    target.seed("shop_copy", old);
    target_is(target);
    const bool short_scratch = c.short_scratch;
    target.set_hook([short_scratch](const std::string& sql) -> std::optional<t::FakeStatement> {
      if (short_scratch && cf::starts(sql, "SELECT COUNT_BIG(*) FROM [dbo].[a]"))
        return t::FakeStatement{}.rows({{odbc::Value(2499LL)}});
      return std::nullopt;
    });
    app::jobs::task_status_set({{"cancel_requested", false}});

    const auto outcome = mig::run_migration(5, "shop", 6, "shop_copy", true, "ola");

    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    if (c.short_scratch) {
      EXPECT_NE(outcome.message.find("holds 2499 rows on the target after 2500 were copied"),
                std::string::npos)
          << outcome.message;
      EXPECT_EQ(target.content("shop_copy"), old);
      EXPECT_EQ(target.find("ALTER DATABASE [brenmoor_scratch_"), -1) << "swapped";
    } else {
      EXPECT_EQ(target.content("shop_copy"), (t::SqlServerModel::Content{{"[dbo].[a]", rows}}));
      EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                       "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
                c.report_counts);
    }
    EXPECT_EQ(target.databases(), (std::set<std::string>{"other", "shop_copy"}));
    EXPECT_EQ(target.problems(), std::vector<std::string>{});
  }
  hosts_->by_host.erase("sqlb");
}

// A stop asked for once the swap began lets the swap finish; when the swap then fails, the run
// reports and stores that failure, never "Stopped".
TEST_F(MigrationMssql, ASwapThatFailsWhileAStopIsPendingIsReportedAsItsError) {
  cf::Source src;
  src.tables = {{"dbo", "a", {cf::col("id", "int")}, {{cf::n(1)}, {cf::n(2)}}}};
  const t::SqlServerModel::Content old = {{"[dbo].[a]", {{cf::n(7)}}}};
  cf::serve_source(*source_, src);
  t::SqlServerModel target({"other"});
  target.seed("shop_copy", old);
  target_is(target);
  target.set_hook([](const std::string& sql) -> std::optional<t::FakeStatement> {
    if (sql.find(" MODIFY NAME = ") == std::string::npos) return std::nullopt;
    if (cf::starts(sql, "ALTER DATABASE [shop_copy]"))
      app::jobs::task_status_set({{"cancel_requested", true}});
    if (!cf::starts(sql, "ALTER DATABASE [brenmoor_scratch_")) return std::nullopt;
    t::FakeStatement st;
    st.fails(t::sql_error("42000", 5030,
                          "The database could not be exclusively locked to perform the operation."));
    return st;
  });
  app::jobs::task_status_set({{"cancel_requested", false}});
  const auto history_before = history();

  const auto outcome = mig::run_migration(5, "shop", 6, "shop_copy", true, "ola");

  EXPECT_EQ(outcome.status, "error") << outcome.message;
  const std::string msg = message();
  EXPECT_EQ(outcome.message, msg);
  EXPECT_EQ(msg.rfind("❌ Migration error: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("could not be exclusively locked"), std::string::npos) << msg;
  EXPECT_NE(msg.find("The existing database shop_copy was left unchanged."), std::string::npos) << msg;
  EXPECT_TRUE(monitor().value("error", false));
  const auto migrate = audits("migrate");
  ASSERT_FALSE(migrate.empty()) << "no migration audit";
  EXPECT_EQ(migrate.back().rfind("migrate|false|Migration error shop → shop_copy: ", 0), 0u) << migrate.back();
  EXPECT_NE(history().substr(history_before.size()).find(",ERROR,ola"), std::string::npos) << history();
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'migration'"), "1");
  EXPECT_EQ(target.content("shop_copy"), old);
  EXPECT_EQ(target.databases(), (std::set<std::string>{"other", "shop_copy"}));
  hosts_->by_host.erase("sqlb");
}

}  // namespace
}  // namespace brenmoor::launch_testing
