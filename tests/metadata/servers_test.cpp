/*
 * Checks how server records become credentials, names, engines, a default id and database
 * listings, using rows in a live metadata database. Every test inserts db_servers rows with
 * add_server, calls the readers and compares the answers. Listings run through whatever function
 * set_database_lister installed: fakes capture credentials, count calls or throw, while
 * real_lister connects to the engines themselves. The schema is migrated in SetUp, before a row
 * can go in, and a test installs its lister or clock before the reads it judges.
 */
#include <libpq-fe.h>
#include <mysql.h>

#include <atomic>

#include "metadata/servers.h"
#include "base/fernet.h"
#include "metadata_fixture.h"
#include "util/crypto.h"

namespace brenmoor::metadata::testing {
namespace {

// Real listings, as the engine adapters make them.
std::vector<std::string> list_pg(const ServerCredentials& c) {
  const std::string port = std::to_string(c.port);
  // The two arrays are paired by index and both end in nullptr, so an entry added to one needs its
  // partner at the same place in the other. Any database would do for the connection, since
  // pg_database is shared by the whole cluster.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* vals[] = {c.host.c_str(), port.c_str(), c.username.c_str(), c.password.c_str(), "postgres", "5",
                        nullptr};
  PGconn* conn = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // PQerrorMessage points into the connection object, so the text is copied before PQfinish
    // frees it.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error(msg);
  }
  PGresult* r = PQexec(conn,
                       "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN "
                       "('postgres', 'Brenmoor') ORDER BY datname");
  std::vector<std::string> out;
  // PQgetvalue returns memory owned by the result; push_back makes a string of it before PQclear.
  for (int i = 0; i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(conn);
  return out;
}

std::vector<std::string> list_mysql(const ServerCredentials& c) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, c.host.c_str(), c.username.c_str(), c.password.c_str(), nullptr, c.port, nullptr,
                          0)) {
    // The message belongs to the handle, so it is copied before mysql_close. A handle from
    // mysql_init has to be closed even when the connection was refused.
    std::string msg = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error(msg);
  }
  mysql_query(m, "SHOW DATABASES");
  MYSQL_RES* res = mysql_store_result(m);
  std::vector<std::string> out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::string n = row[0];
    // SHOW DATABASES has no filter for this, so the engine's own schemas are dropped here by
    // exact, case-sensitive name.
    if (n != "information_schema" && n != "mysql" && n != "performance_schema" && n != "sys" &&
        n != "Brenmoor")
      out.push_back(n);
  }
  mysql_free_result(res);
  mysql_close(m);
  // Sorting gives a repeatable order, as ORDER BY does in the PostgreSQL query.
  std::sort(out.begin(), out.end());
  return out;
}

// Matches the engine name exactly, so it relies on the name arriving already trimmed and in lower
// case, as ' MySQL ' becomes "mysql" in the first test. Other engines, "mssql" among them, throw.
std::vector<std::string> real_lister(const std::string& engine, const ServerCredentials& c) {
  if (engine == "postgres") return list_pg(c);
  if (engine == "mysql") return list_mysql(c);
  throw std::invalid_argument("Unsupported database engine: " + engine);
}

// Fixture for a metadata database with the full schema and no servers of the test's own yet; it
// adds helpers that write rows directly, including ones the normal code would not produce.
class MetadataServers : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here or migrate would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
  // Encrypts under a key that is thrown away at once, so the process key can never open the
  // result. It is returned as a hex bytea literal: a token starting with "gAAA" becomes
  // '\x67414141...'::bytea.
  std::string sealed_other_key(const std::string& plain) {
    base::Fernet other(base::Fernet::generate_key());
    return "'\\x" + util::hex_encode(other.encrypt(plain)) + "'::bytea";
  }
  // Both strings are pasted in as SQL, so callers supply their own quotes, NULLs and casts, with
  // values in the order of columns. The id is explicit because the tests look rows up by it.
  void add_server(int id, const std::string& columns, const std::string& values) {
    exec("INSERT INTO db_servers (id, " + columns + ") VALUES (" + std::to_string(id) + ", " + values + ")");
  }
};

TEST_F(MetadataServers, CredentialsAreShapedFromTheRow) {
  // The trailing blank shows that a password is handed over untrimmed. Host is kept as stored too,
  // while engine, instance and backup path are trimmed.
  const std::string pw = sealed_literal("p@ss ");
  add_server(1, "host, port, username, password, engine, instance, native_backup_path",
             "' h ', NULL, '', " + pw + ", NULL, NULL, NULL");
  add_server(2, "host, port, username, password, engine, instance",
             "'m', 0, 'root', " + pw + ", ' MySQL ', ' I1 '");
  add_server(3, "host, port, username, password, engine, native_backup_path",
             "'s', 0, 'sa', " + pw + ", 'mssql', ' D:\\bak '");
  add_server(4, "host, port, password", "'x', 5544, NULL");
  add_server(5, "host, port, password", "'x', 5544, " + sealed_other_key("p"));
  add_server(6, "host, port, username, password, engine", "'b', NULL, '', " + pw + ", '  '");
  // For a case with present false only the id counts; the loop leaves it before the remaining
  // fields are compared.
  struct Case {
    std::string id;
    bool present;
    std::string host, username, engine, instance, native;
    int port;
  };
  const Case cases[] = {
      // A blank login stays blank: the engine's connection opener signs in as its default user.
      {"1", true, " h ", "", "postgres", "", "", 5432},
      // A stored port of 0 or NULL means the engine's usual port.
      {" 2 ", true, "m", "root", "mysql", "I1", "", 3306},
      {"3", true, "s", "sa", "mssql", "", "D:\\bak", 1433},
      {"6", true, "b", "", "postgres", "", "", 5432},  // a blank engine is PostgreSQL
      {"4", false, "", "", "", "", "", 0},   // no password
      {"5", false, "", "", "", "", "", 0},   // sealed under another key
      {"99", false, "", "", "", "", "", 0},  // no row
      {"abc", false, "", "", "", "", "", 0},
  };
  // This lister offers "x" for every server, so the false for server 5 can only come from its
  // credentials and not from the listing.
  set_database_lister(
      [](const std::string&, const ServerCredentials&) { return std::vector<std::string>{"x"}; });
  EXPECT_FALSE(database_exists_on_server("5", "x"));  // password does not open: no record, so no
  EXPECT_TRUE(database_exists_on_server("1", "x"));
  for (const auto& c : cases) {
    // A fresh capture per case keeps the warning counts apart.
    LogCapture logs;
    auto creds = get_server_credentials(c.id);
    ASSERT_EQ(creds.has_value(), c.present) << c.id;
    if (!c.present) {
      // A missing row is an ordinary answer and stays silent. A missing password, a password under
      // another key and an id that is not a number each log exactly one warning.
      EXPECT_EQ(logs.count(spdlog::level::warn, "get_server_credentials("), c.id == "99" ? 0 : 1) << c.id;
      for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("p@ss"), std::string::npos);
      continue;
    }
    EXPECT_EQ(creds->host, c.host) << c.id;
    EXPECT_EQ(creds->port, c.port) << c.id;
    EXPECT_EQ(creds->username, c.username) << c.id;
    EXPECT_EQ(creds->password, "p@ss ") << c.id;
    EXPECT_EQ(creds->engine, c.engine) << c.id;
    EXPECT_EQ(creds->instance, c.instance) << c.id;
    EXPECT_EQ(creds->native_backup_path, c.native) << c.id;
  }
}

TEST_F(MetadataServers, SqlServerSecurityFlagsReachBothReaders) {
  const std::string pw = sealed_literal("pw");
  // Rows 1 and 2 set the flags to opposite values, so swapped columns would show. Row 3 stores
  // NULL and row 4 leaves the columns out; both must read as false.
  add_server(1, "host, username, password, engine, instance, trust_server_certificate, allow_unencrypted_driver",
             "'s1', 'panel', " + pw + ", 'mssql', ' SQLEXPRESS ', true, false");
  add_server(2, "host, username, password, engine, trust_server_certificate, allow_unencrypted_driver",
             "'s2', 'panel', " + pw + ", 'mssql', false, true");
  add_server(3, "host, username, password, engine, trust_server_certificate, allow_unencrypted_driver",
             "'s3', 'panel', " + pw + ", 'mssql', NULL, NULL");
  add_server(4, "host, username, password, engine", "'s4', 'panel', " + pw + ", 'mssql'");
  struct Case {
    int id;
    std::string instance;
    bool trust, plain;
  };
  const Case cases[] = {{1, "SQLEXPRESS", true, false}, {2, "", false, true}, {3, "", false, false}, {4, "", false, false}};
  std::vector<ServerCredentials> seen;
  set_database_lister([&seen](const std::string&, const ServerCredentials& c) {
    seen.push_back(c);
    return std::vector<std::string>{"Sales"};
  });
  for (const auto& c : cases) {
    // The id is passed here as an int, where the first test passes text.
    auto creds = get_server_credentials(c.id);
    ASSERT_TRUE(creds) << c.id;
    EXPECT_EQ(creds->instance, c.instance) << c.id;
    EXPECT_EQ(creds->trust_server_certificate, c.trust) << c.id;
    EXPECT_EQ(creds->allow_unencrypted_driver, c.plain) << c.id;
    // The database listing connects with the same instance and security settings.
    seen.clear();
    // The false argument goes past the listing cache, so the lister must run and record exactly
    // one set of credentials.
    ASSERT_TRUE(list_databases_on_server_checked(std::to_string(c.id), false)) << c.id;
    ASSERT_EQ(seen.size(), 1u) << c.id;
    EXPECT_EQ(seen[0].instance, c.instance) << c.id;
    EXPECT_EQ(seen[0].trust_server_certificate, c.trust) << c.id;
    EXPECT_EQ(seen[0].allow_unencrypted_driver, c.plain) << c.id;
  }
  // The lister holds a reference to seen, so it is removed before that vector goes out of scope.
  set_database_lister(nullptr);
}

TEST_F(MetadataServers, NamesEnginesAndTheDefaultServer) {
  add_server(7, "name, engine", "NULL, NULL");
  add_server(8, "name, engine", "'  Prod  ', 'MSSQL'");
  add_server(9, "name, engine", "'b', '  '");
  // A NULL name falls back to a label built from the id, while a stored name is trimmed. A missing
  // row gives no name at all, not the label.
  EXPECT_EQ(get_server_name("7"), "Serwer 7");
  EXPECT_EQ(get_server_name("8"), "Prod");
  EXPECT_EQ(get_server_name("99"), std::nullopt);
  EXPECT_EQ(get_server_name("abc"), std::nullopt);
  EXPECT_EQ(get_server_engine("7"), "postgres");
  EXPECT_EQ(get_server_engine("8"), "mssql");
  EXPECT_EQ(get_server_engine("9"), "postgres");
  EXPECT_EQ(get_server_engine("99"), std::nullopt);  // not "postgres"

  struct Case {
    const char* active;
    std::optional<int> expected;
  };
  // "8" is honoured although that server is mssql, so an explicit choice outranks the engine. "12"
  // has no row, "" stores no setting and "x1" is not a number; these fall back to 7, the lowest id
  // that counts as PostgreSQL.
  const Case cases[] = {{"8", 8}, {"12", 7}, {"", 7}, {"x1", 7}};
  for (const auto& c : cases) {
    // This DELETE does not pass through the settings store, so the cache is dropped by hand below;
    // otherwise the "" case could be answered from the "12" before it.
    exec("DELETE FROM settings");
    if (*c.active) set_setting("app", "active_db_server_id", c.active);
    _invalidate_setting_cache();
    EXPECT_EQ(get_default_server_id(), c.expected) << c.active;
  }
  exec("UPDATE db_servers SET engine = 'mysql' WHERE id <> 9");
  EXPECT_EQ(get_default_server_id(), 9);  // a blank engine is PostgreSQL here too
  exec("UPDATE db_servers SET engine = 'mysql'");
  EXPECT_EQ(get_default_server_id(), 7);  // no PostgreSQL server: the lowest id
  // A positive id is trimmed and returned even though no server 5 exists, so existence is not
  // checked here. A negative or absent id gives the default server.
  EXPECT_EQ(_request_server_id(std::string(" 5 ")), 5);
  EXPECT_EQ(_request_server_id(std::string("-3")), 7);
  EXPECT_EQ(_request_server_id(std::nullopt), 7);
  exec("DELETE FROM db_servers");
  EXPECT_EQ(get_default_server_id(), std::nullopt);
}

TEST_F(MetadataServers, ListsRealServersWithoutLeftoverTestDatabases) {
  BRENMOOR_REQUIRE_MYSQL(my);
  set_database_lister(real_lister);
  // A unique stem keeps the scratch databases clear of others on shared servers. The suffixes
  // probe the rule for leftovers: a name ending in _test is hidden in any letter case, while one
  // ending in _testing is not.
  const std::string base_name = ::brenmoor::testing::unique_name("lst");
  ::brenmoor::testing::ScratchPgDatabase keep(pg_, base_name);
  ::brenmoor::testing::ScratchPgDatabase drop(pg_, base_name + "_TEST");
  ::brenmoor::testing::ScratchMysqlDatabase mkeep(my, base_name + "_testing");
  ::brenmoor::testing::ScratchMysqlDatabase mdrop(my, base_name + "_test_test");
  // The NULL engine sends this row to list_pg; the second row names mysql and goes to list_mysql.
  add_server(1, "host, port, username, password, engine",
             "'" + pg_.host + "', " + std::to_string(pg_.port) + ", '" + pg_.user + "', " +
                 sealed_literal(pg_.password) + ", NULL");
  add_server(2, "host, port, username, password, engine",
             "'" + my.host + "', " + std::to_string(my.port) + ", '" + my.user + "', " +
                 sealed_literal(my.password) + ", 'mysql'");
  // Real servers may hold other databases, so membership is tested instead of the whole list.
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  auto pg_names = list_databases_on_server("1");
  EXPECT_TRUE(has(pg_names, base_name));
  EXPECT_FALSE(has(pg_names, base_name + "_TEST"));
  auto my_names = list_databases_on_server("2");
  EXPECT_TRUE(has(my_names, base_name + "_testing"));
  EXPECT_FALSE(has(my_names, base_name + "_test_test"));

  // The name asked for is trimmed before the comparison, and a blank one is answered with false.
  EXPECT_TRUE(database_exists_on_server("1", base_name + " "));
  EXPECT_FALSE(database_exists_on_server("1", "postgres"));  // the adapter leaves it out
  EXPECT_FALSE(database_exists_on_server("1", "   "));
  // The existence check asks the server itself, so the test-restore rule does not hide a database.
  EXPECT_TRUE(database_exists_on_server("1", base_name + "_TEST"));
}

TEST_F(MetadataServers, CacheFreshnessAndFailedVersusEmpty) {
  // The clock reads this variable by reference, so assigning to now moves time for the cache
  // without waiting.
  double now = 1000.0;
  set_clock_for_tests([&] { return now; });
  // An atomic count stays right even if listings run on several threads.
  std::atomic<int> calls{0};
  bool fail = false;
  set_database_lister([&](const std::string&, const ServerCredentials&) -> std::vector<std::string> {
    ++calls;
    if (fail) throw std::runtime_error("connection refused");
    // The listing keeps the lister's order and drops the blank name and the leftover "a_test",
    // which leaves b, a.
    return {"b", "", "a_test", "a"};
  });
  add_server(1, "host, password", "'h', " + sealed_literal("p"));
  add_server(2, "host, password", "'h', " + sealed_literal("p"));

  EXPECT_EQ(list_databases_on_server("1"), (std::vector<std::string>{"b", "a"}));
  struct Step {
    double at;
    int calls;
  };
  // The first call filled the cache at 1000. At 1020 the entry is exactly 20 seconds old and still
  // serves; at 1020.001 it is too old, so the lister runs again and the age restarts; at 1030 the
  // new entry is 9.999 seconds old and serves.
  for (const auto& s : {Step{1020.0, 1}, Step{1020.001, 2}, Step{1030.0, 2}}) {
    now = s.at;
    auto names = list_databases_on_server("1");
    names.push_back("changed by caller");  // must not reach the cache
    EXPECT_EQ(calls.load(), s.calls) << s.at;
  }
  EXPECT_EQ(list_databases_on_server("1"), (std::vector<std::string>{"b", "a"}));
  // Passing false asks the server although the entry is still fresh, which makes the third call.
  list_databases_on_server("1", false);
  EXPECT_EQ(calls.load(), 3);

  fail = true;
  LogCapture logs;
  // Server 2 has not been listed yet, so no cached answer can hide the failure. The checked form
  // reports it as nullopt, while the plain form flattens it to an empty list.
  EXPECT_EQ(list_databases_on_server_checked("2"), std::nullopt);
  EXPECT_EQ(list_databases_on_server("2"), std::vector<std::string>{});
  EXPECT_EQ(calls.load(), 5);  // failures are not cached
  EXPECT_EQ(logs.count(spdlog::level::warn, "list_databases_on_server(2): connection refused"), 2);
  EXPECT_EQ(list_databases_on_server_checked("99"), std::vector<std::string>{});  // no such server: empty
  EXPECT_EQ(list_databases_on_server_checked("abc"), std::vector<std::string>{});
  EXPECT_TRUE(database_exists_on_server("2", "a"));  // cannot check: counted as present

  // The nullopt id is skipped, leaving two entries. Server 1 still answers from its fresh cache
  // entry although the lister now throws, and its names come back as a sorted set. Server 2 has
  // nothing cached, so its failure stays distinct from an empty set.
  auto batch = _batch_list_databases_on_servers({std::string("1"), std::nullopt, std::string("2")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch["1"], (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(batch["2"], std::nullopt);
}

}  // namespace
}  // namespace brenmoor::metadata::testing
