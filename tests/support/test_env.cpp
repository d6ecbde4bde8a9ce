/*
 * Connects tests to the PostgreSQL and MariaDB servers named in environment variables and gives
 * them databases that are dropped when their scope ends. SQL mostly goes through pg_run or
 * mysql_run, which open a connection for one call, throw the server's error as std::runtime_error
 * and return a single cell as text; the droppers and scratch databases rest on these two.
 * PairWriter instead keeps one connection on its own thread and shares its count, error and stop
 * flag with callers under a mutex.
 */
#include "support/test_env.h"

#include "base/env.h"
#include "base/metadata_connection.h"
#include "util/text.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace brenmoor::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Host and port decide whether a server is configured; a missing user or password is just left
// empty. A port that is not a number makes std::stoi throw.
std::optional<ServerParams> from_env(const std::string& prefix) {
  ServerParams p;
  p.host = env((prefix + "_HOST").c_str());
  std::string port = env((prefix + "_PORT").c_str());
  if (p.host.empty() || port.empty()) return std::nullopt;
  p.port = std::stoi(port);
  p.user = env((prefix + "_USER").c_str());
  p.password = env((prefix + "_PASSWORD").c_str());
  return p;
}

// Quotes a value for a libpq connection string, where a backslash escapes both the quote and
// itself: it's becomes 'it\'s'. This is not SQL quoting.
std::string pg_quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string pg_conninfo(const ServerParams& s, const std::string& db) {
  return "host=" + pg_quote(s.host) + " port=" + std::to_string(s.port) + " user=" + pg_quote(s.user) +
         " password=" + pg_quote(s.password) + " dbname=" + pg_quote(db) + " connect_timeout=10";
}

// PQexec takes several statements in one string and returns the result of the last one, so "SET
// ...; SELECT ..." yields the SELECT's value. Without explicit transaction commands they run as
// one transaction, and an error undoes them all. No row and a NULL cell both give "".
std::string pg_run(const ServerParams& s, const std::string& sql, const std::string& db) {
  PGconn* c = PQconnectdb(pg_conninfo(s, db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("pg connect: " + msg);
  }
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error("pg: " + msg);
  }
  std::string out;
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  // A write past the panel's own connections: the servers and repositories it kept are read afresh.
  base::note_catalogue_change();
  return out;
}

// Several statements may come in one string, but unlike pg_run this returns the first cell of the
// first result set, not of the last. Statements without a result set do not count as the first.
std::string mysql_run(const ServerParams& s, const std::string& sql, const std::string& db) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), db.empty() ? nullptr : db.c_str(),
                          static_cast<unsigned>(s.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
    std::string msg = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("mysql connect: " + msg);
  }
  std::string out;
  bool first = true;
  if (mysql_query(m, sql.c_str()) != 0) {
    std::string msg = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("mysql: " + msg);
  }
  // Each result has to be fetched: an error in a later statement shows up only when
  // mysql_next_result reaches it, so stopping after the first would hide it.
  do {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) {
      MYSQL_ROW row = mysql_fetch_row(res);
      if (first && row && mysql_num_fields(res) > 0 && row[0]) out = row[0];
      first = false;
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      std::string msg = mysql_error(m);
      mysql_close(m);
      throw std::runtime_error("mysql: " + msg);
    }
  } while (mysql_next_result(m) == 0);
  // The loop ends both when no result is left and when a later statement failed; only the error
  // number tells the two apart.
  if (mysql_errno(m) != 0) {
    std::string msg = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("mysql: " + msg);
  }
  mysql_close(m);
  return out;
}

}  // namespace

std::optional<ServerParams> pg_server() { return from_env("BRENMOOR_TEST_PG"); }
std::optional<ServerParams> mysql_server() { return from_env("BRENMOOR_TEST_MYSQL"); }
bool servers_required() { return env("BRENMOOR_REQUIRE_SERVERS") == "1"; }

std::filesystem::path source_dir() {
  std::string d = env("BRENMOOR_SOURCE_DIR");
  return d.empty() ? std::filesystem::path(BRENMOOR_SOURCE_DIR_DEFAULT) : std::filesystem::path(d);
}

std::filesystem::path brenmoor_binary() {
  std::string b = env("BRENMOOR_BINARY");
  return b.empty() ? std::filesystem::path(BRENMOOR_BINARY_DEFAULT) : std::filesystem::path(b);
}

// The counter keeps names apart within a process and the process id between running ones; the
// random part makes a clash with a leftover of an earlier process that had the same id unlikely.
// For example, prefix bt may give bt_4242_0_98765.
std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 100000);
}

void pg_exec(const ServerParams& s, const std::string& sql, const std::string& db) { pg_run(s, sql, db); }
std::string pg_scalar(const ServerParams& s, const std::string& sql, const std::string& db) {
  return pg_run(s, sql, db);
}
std::string pg_schema_of(const ServerParams& s, const std::string& db) {
  // Quotes for the shell, where a single quote has to close the string, be escaped and open it
  // again: a'b becomes 'a'\''b'.
  const auto quoted = [](const std::string& v) {
    std::string out = "'";
    for (char ch : v) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  const std::string cmd = "PGPASSWORD=" + quoted(s.password) + " pg_dump -s -h " + s.host + " -p " +
                          std::to_string(s.port) + " -U " + s.user + " -d " + quoted(db) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line))
    if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) kept += line + "\n";
  return kept;
}

void mysql_exec(const ServerParams& s, const std::string& sql, const std::string& db) { mysql_run(s, sql, db); }
std::string mysql_scalar(const ServerParams& s, const std::string& sql, const std::string& db) {
  return mysql_run(s, sql, db);
}

// The global value applies to connections opened afterwards; those already open keep their own
// limit.
void raise_mysql_packet_limit(const ServerParams& s) { mysql_exec(s, "SET GLOBAL max_allowed_packet = 1073741824"); }

// The tables are made before the thread starts, so its first INSERT finds them.
PairWriter::PairWriter(const ServerParams& server, const std::string& db) {
  mysql_exec(server, "CREATE TABLE a (id INT PRIMARY KEY); CREATE TABLE b (id INT PRIMARY KEY, f FLOAT)", db);
  thread_ = std::thread(&PairWriter::loop, this, server, db);
}

PairWriter::~PairWriter() { stop(); }

// Each round commits the same id to both tables in one transaction, so a consistent snapshot holds
// equal ids in a and b. The mutex is not held during the statements, so callers can read the count
// while the server works.
void PairWriter::loop(ServerParams server, std::string db) {
  MYSQL* m = mysql_init(nullptr);
  std::string error;
  if (!mysql_real_connect(m, server.host.c_str(), server.user.c_str(), server.password.c_str(), db.c_str(),
                          static_cast<unsigned>(server.port), nullptr, 0))
    error = mysql_error(m);
  for (long id = 1; error.empty(); ++id) {
    {
      std::lock_guard lk(m_);
      if (stop_) break;
    }
    const std::string n = std::to_string(id);
    for (const std::string& sql : {std::string("START TRANSACTION"), "INSERT INTO a VALUES (" + n + ")",
                                   "INSERT INTO b VALUES (" + n + ", " + n + " + 0.1234567)", std::string("COMMIT")})
      if (mysql_query(m, sql.c_str()) != 0) {
        // This break leaves only the inner loop; the error text then keeps the round from being
        // counted and ends the outer loop.
        error = sql + ": " + mysql_error(m);
        break;
      }
    std::lock_guard lk(m_);
    if (error.empty()) ++committed_;
    cv_.notify_all();
  }
  mysql_close(m);
  std::lock_guard lk(m_);
  error_ = error;
  // Set on failure too, so that await_more wakes at once instead of waiting out its minute.
  stop_ = true;
  cv_.notify_all();
}

// The goal counts from the moment of the call: with 7 committed, await_more(3) waits for 10. A
// writer that ended also wakes the wait, hence the second comparison; false means a timeout or an
// early end.
bool PairWriter::await_more(long n) {
  std::unique_lock lk(m_);
  const long goal = committed_ + n;
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return committed_ >= goal || stop_; }) && committed_ >= goal;
}

long PairWriter::committed() {
  std::lock_guard lk(m_);
  return committed_;
}

long PairWriter::stop() {
  {
    // The lock is released before the join, because the loop needs it to see the flag and to
    // finish; holding it would deadlock. A second call, such as the destructor's, finds nothing to
    // join.
    std::lock_guard lk(m_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(m_);
  EXPECT_EQ(error_, "") << "the writer failed";
  return committed_;
}

bool panel_uses_test_pg() {
  if (auto pw = base::env_get("BRENMOOR_TEST_PG_PASSWORD")) {
    base::env_set("KELTO_PGPASSWORD", *pw);
    base::env_set("KELTO_SERVER", base::env_get("BRENMOOR_TEST_PG_HOST").value_or("127.0.0.1"));
  }
  return true;
}

// Connects to "postgres" because a database cannot be dropped from a connection to itself; FORCE
// ends sessions still open in it. Errors are swallowed, since an exception leaving a destructor
// would end the test program.
PgDropper::~PgDropper() {
  try {
    pg_run(s, "DROP DATABASE IF EXISTS " + util::enclose_doubling(name, '"') + " WITH (FORCE)", "postgres");
  } catch (...) {
  }
}

// Each role has its own try, so one that cannot be dropped does not keep the others. A role that
// still owns a database cannot go: ShadowDatabase declares its PgDropper after this dropper, so
// the database is destroyed first.
PgRoleDropper::~PgRoleDropper() {
  for (const auto& r : roles) try {
      pg_run(s, "DROP ROLE IF EXISTS " + util::enclose_doubling(r, '"'), "postgres");
    } catch (...) {
    }
}

MyDropper::~MyDropper() {
  try {
    mysql_run(s, "DROP DATABASE IF EXISTS " + util::enclose_doubling(name, '`'), {});
  } catch (...) {
  }
}

ScratchPgDatabase::ScratchPgDatabase(const ServerParams& server, std::string name)
    : server_(server), name_(name.empty() ? unique_name("bt") : std::move(name)) {
  // When this fails, for example because the name is taken, the constructor throws and the
  // destructor does not run, so the database already there stays. The name must not contain a
  // double quote, as it is not doubled here.
  pg_run(server_, "CREATE DATABASE \"" + name_ + "\"", "postgres");
}

ScratchPgDatabase::~ScratchPgDatabase() {
  try {
    pg_run(server_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", "postgres");
  } catch (...) {
  }
}

std::string ScratchPgDatabase::conninfo() const { return pg_conninfo(server_, name_); }
// Each call has a connection of its own: a SET or an open transaction does not last into the next
// call.
void ScratchPgDatabase::exec(const std::string& sql) const { pg_run(server_, sql, name_); }
std::string ScratchPgDatabase::scalar(const std::string& sql) const { return pg_run(server_, sql, name_); }

ScratchMysqlDatabase::ScratchMysqlDatabase(const ServerParams& server, std::string name)
    : server_(server), name_(name.empty() ? unique_name("bt") : std::move(name)) {
  // No default database is given, as the one to be used does not exist yet.
  mysql_run(server_, "CREATE DATABASE `" + name_ + "`", {});
}

ScratchMysqlDatabase::~ScratchMysqlDatabase() {
  try {
    mysql_run(server_, "DROP DATABASE IF EXISTS `" + name_ + "`", {});
  } catch (...) {
  }
}

void ScratchMysqlDatabase::exec(const std::string& sql) const { mysql_run(server_, sql, name_); }
std::string ScratchMysqlDatabase::scalar(const std::string& sql) const { return mysql_run(server_, sql, name_); }

}  // namespace brenmoor::testing
