// Migrations from SQL Server to SQL Server through the run, both servers scripted: the copy's
// statements and rows on the target, the monitor, audit row and report, and the refusals that keep
// a source or an existing target whole.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/migration/migration_run.h"
#include "app/restore/restore_support.h"
#include "db_engines/mssql/mssql_copy_fake.h"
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
    db_engines::MssqlAdapter::set_default_runtime({[hosts] { return hosts; }, {}, {}});
    app::jobs::task_status_set({{"cancel_requested", false}});
  }
  void TearDown() override {
    db_engines::MssqlAdapter::set_default_runtime({});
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
  EXPECT_EQ(drops(*target_),
            (std::vector<std::string>{"execute IF DB_ID(N'shop_copy') IS NOT NULL DROP DATABASE [shop_copy]",
                                      "execute IF DB_ID(N'shop_copy') IS NULL CREATE DATABASE [shop_copy]"}));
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

TEST_F(MigrationMssql, AFailedCopyIsAFailureAndAStopIsAStop) {
  cf::Source src;
  std::vector<odbc::Row> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({cf::n(i)});
  src.tables = {{"dbo", "a", {cf::col("id", "int")}, rows}};
  struct Case {
    std::string what;
    bool stop;  // the second batch asks for a stop instead of failing
    std::string message_start;
  } cases[] = {
      {"a batch the target refuses", false,
       "❌ Migration error: [23000] [Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Cannot insert "
       "duplicate key"},
      {"a stop during the copy", true, "⛔️ Migration stopped. Target database may be incomplete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    source_ = std::make_shared<t::FakeServer>();
    target_ = std::make_shared<t::FakeServer>();
    hosts_->by_host = {{"sqla", source_}, {"sqlb", target_}};
    cf::serve_source(*source_, src);
    int batches = 0;
    const bool stop = c.stop;
    auto rules = catalogue_of({});
    cf::serve_target(
        *target_, std::nullopt, [&, stop, rules](const std::string& sql) -> std::optional<t::FakeStatement> {
          if (!cf::starts(sql, "INSERT INTO [dbo].[a]")) return rules(sql);
          if (++batches < 2) return std::nullopt;
          t::FakeStatement st;
          st.sql = sql;
          if (stop)
            app::jobs::task_status_set({{"cancel_requested", true}});
          else
            st.fails(t::sql_error("23000", 2627, "Cannot insert duplicate key in object 'dbo.a'."));
          return st;
        });

    mig::run_migration(5, "shop", 6, "shop_copy", false, "ola");

    const json m = monitor();
    EXPECT_EQ(m.value("message", "").rfind(c.message_start, 0), 0u) << m.value("message", "");
    EXPECT_TRUE(m.value("error", false));
    EXPECT_FALSE(m.value("cancel_requested", true));
    // The stop is seen before the third batch; the failure ends the copy at the second.
    EXPECT_EQ(target_->param_arrays().size(), 2u);
    // The partly filled target stays; nothing drops it after the failure.
    EXPECT_EQ(drops(*target_).size(), 2u);
    const auto w = cf::work(*target_);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w.back(), "rollback");
    EXPECT_EQ(w[w.size() - 2], c.stop ? "commit" : "execute INSERT INTO [dbo].[a] ([id]) VALUES (?)");
    if (!c.stop) {
      EXPECT_EQ(m.value("progress", -1), 0);
      EXPECT_EQ(last_report_metadata(), "{}");
    }
  }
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
  const auto made = drops(*target_);
  ASSERT_EQ(made.size(), 1u);
  const std::string prefix = "execute IF DB_ID(N'brenmoor_scratch_";
  ASSERT_EQ(made[0].rfind(prefix, 0), 0u) << made[0];
  const std::string scratch = made[0].substr(prefix.size() - 17, 29);
  const auto work = cf::work(*target_);
  EXPECT_NE(std::find(work.begin(), work.end(), "execute ALTER DATABASE [" + scratch + "] MODIFY NAME = [shop_new]"),
            work.end())
      << scratch;
  EXPECT_EQ(m["log"].back().get<std::string>(), "Cross-engine row check: source=2,500, target=2,500");
  EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                   "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
            "1/2500");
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

}  // namespace
}  // namespace brenmoor::launch_testing
