#pragma once
// Test servers and scratch databases. scripts/test starts the servers and exports their
// BRENMOOR_TEST_* variables; with BRENMOOR_REQUIRE_SERVERS=1 a missing server fails the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenmoor::testing {

struct ServerParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

std::optional<ServerParams> pg_server();
std::optional<ServerParams> mysql_server();
bool servers_required();
//! The source tree (templates/, static/, scripts/).
std::filesystem::path source_dir();
//! The built brenmoor program.
std::filesystem::path brenmoor_binary();
//! A unique, valid database name: "<prefix>_<pid>_<counter>_<random>".
std::string unique_name(const std::string& prefix = "t");

//! A PostgreSQL database created for one test and dropped (with its sessions) afterwards.
class ScratchPgDatabase {
 public:
  explicit ScratchPgDatabase(const ServerParams& server, std::string name = {});
  ~ScratchPgDatabase();
  ScratchPgDatabase(const ScratchPgDatabase&) = delete;
  ScratchPgDatabase& operator=(const ScratchPgDatabase&) = delete;
  const std::string& name() const { return name_; }
  //! A libpq keyword/value connection string for this database.
  std::string conninfo() const;
  //! Runs SQL in this database; throws std::runtime_error with the server's message on failure.
  void exec(const std::string& sql) const;
  //! The first column of the first row, or "" when there is none.
  std::string scalar(const std::string& sql) const;

 private:
  ServerParams server_;
  std::string name_;
};

//! A MariaDB/MySQL database created for one test and dropped afterwards.
class ScratchMysqlDatabase {
 public:
  explicit ScratchMysqlDatabase(const ServerParams& server, std::string name = {});
  ~ScratchMysqlDatabase();
  ScratchMysqlDatabase(const ScratchMysqlDatabase&) = delete;
  ScratchMysqlDatabase& operator=(const ScratchMysqlDatabase&) = delete;
  const std::string& name() const { return name_; }
  void exec(const std::string& sql) const;
  std::string scalar(const std::string& sql) const;

 private:
  ServerParams server_;
  std::string name_;
};

//! Points the panel's own PostgreSQL settings (KELTO_PGPASSWORD, KELTO_SERVER) at the test server
//! when one is given; returns true so that a suite can run it once as a static initialiser.
bool panel_uses_test_pg();

//! Drops, when it goes, a database the test named but did not create through a scratch helper
//! (sessions ended first; errors ignored, the database may never have been made).
struct PgDropper {
  ServerParams s;
  std::string name;
  ~PgDropper();
};
//! The same for roles a test created on the PostgreSQL server.
struct PgRoleDropper {
  ServerParams s;
  std::vector<std::string> roles;
  ~PgRoleDropper();
};
//! The same on a MariaDB/MySQL server.
struct MyDropper {
  ServerParams s;
  std::string name;
  ~MyDropper();
};

//! Runs SQL on the server's "postgres" database (or `db`); throws on failure.
void pg_exec(const ServerParams& server, const std::string& sql, const std::string& db = "postgres");
std::string pg_scalar(const ServerParams& server, const std::string& sql, const std::string& db = "postgres");
//! `pg_dump -s` of `db` (owners and privileges included), without pg_dump's random \restrict key.
std::string pg_schema_of(const ServerParams& server, const std::string& db);
void mysql_exec(const ServerParams& server, const std::string& sql, const std::string& db = {});
std::string mysql_scalar(const ServerParams& server, const std::string& sql, const std::string& db = {});
//! The server's packet limit raised for rows over 16 MiB, to the one value the test servers start with
//! and every suite raises it to: left raised, and never set to another value, since it is one setting
//! of the whole server and other programs' tests compare it or send rows that need it.
void raise_mysql_packet_limit(const ServerParams& server);

//! Commits one row into each of `db`.`a` (id INT) and `db`.`b` (id INT, f FLOAT) per transaction,
//! on its own connection, until it goes: at every commit both tables hold the same ids. Creates
//! the tables. A failure of the writer fails the test when it is stopped.
class PairWriter {
 public:
  PairWriter(const ServerParams& server, const std::string& db);
  ~PairWriter();
  PairWriter(const PairWriter&) = delete;
  PairWriter& operator=(const PairWriter&) = delete;
  //! Waits (up to a minute) until `n` more transactions than now have been committed.
  bool await_more(long n);
  long committed();
  //! Stops and joins the writer; the number of transactions it committed.
  long stop();

 private:
  void loop(ServerParams server, std::string db);
  std::mutex m_;
  std::condition_variable cv_;
  long committed_ = 0;
  bool stop_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace brenmoor::testing

// Gives `var` the server's parameters, or skips (fails when servers are required).
#define BRENMOOR_REQUIRE_PG(var)                                                   \
  auto var##_opt = ::brenmoor::testing::pg_server();                               \
  if (!var##_opt) {                                                                \
    if (::brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing"; \
    GTEST_SKIP() << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)";             \
  }                                                                                \
  const ::brenmoor::testing::ServerParams& var = *var##_opt

#define BRENMOOR_REQUIRE_MYSQL(var)                                                \
  auto var##_opt = ::brenmoor::testing::mysql_server();                            \
  if (!var##_opt) {                                                                \
    if (::brenmoor::testing::servers_required()) FAIL() << "MariaDB test server missing"; \
    GTEST_SKIP() << "no MariaDB test server (BRENMOOR_TEST_MYSQL_*)";             \
  }                                                                                \
  const ::brenmoor::testing::ServerParams& var = *var##_opt
