// The whole-server backup over HTTP against a private PostgreSQL cluster whose databases include
// names the engine's rules refuse: every other database is backed up, each odd one named with why.
#include <gtest/gtest.h>

#include <memory>

#include "app/jobs/task_status.h"
#include "db_engines/factory.h"
#include "launch_fixture.h"
#include "metadata/servers.h"
#include "support/test_env.h"

namespace brenmoor::launch_testing {
namespace {

namespace jobs = app::jobs;
namespace t = brenmoor::testing;

const char* kSeed =
    "CREATE TABLE items (id serial PRIMARY KEY, name text); INSERT INTO items (name) VALUES ('i');";

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

class ServerBackup : public LaunchPanel {};

// A database whose name the engine's rules refuse is refused by its own backup, named with why in the
// run's last words; every other database of the server is backed up, for the administrator's "all",
// a limited user's "all" and a named list alike.
TEST_F(ServerBackup, BacksUpEveryDatabaseItMayAndNamesEachOddOne) {
  const auto& b = second_cluster();
  ASSERT_TRUE(b.params) << b.error;
  add_server(5, "Odd PG", "postgres", *b.params);
  // The panel lists a server's databases through its adapters, as it does once it has started.
  metadata::set_database_lister([](const std::string& engine, const metadata::ServerCredentials& creds) {
    return db_engines::get_adapter(engine, creds)->list_databases();
  });
  struct ListerBack {
    ~ListerBack() { metadata::set_database_lister(nullptr); }
  } lister_back;
  struct Odd {
    std::string name, why;
  };
  const Odd odd[] = {{"x ", "empty or surrounded by blanks"},
                     {"-evil", "leading \"-\""},
                     {"a=b", "connection string"},
                     {"a..b", "\"..\""},
                     {"a\\b", "path separator"}};
  const std::vector<std::string> plain = {t::unique_name("srv_ok"), t::unique_name("srv_ok")};
  std::vector<std::unique_ptr<t::PgDropper>> drops;
  for (const auto& o : odd) {
    drops.push_back(std::unique_ptr<t::PgDropper>(new t::PgDropper{*b.params, o.name}));
    std::string quoted;
    for (char ch : o.name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    t::pg_exec(*b.params, "CREATE DATABASE \"" + quoted + "\"");
  }
  for (const auto& name : plain) {
    drops.push_back(std::unique_ptr<t::PgDropper>(new t::PgDropper{*b.params, name}));
    t::pg_exec(*b.params, "CREATE DATABASE " + name);
    t::pg_exec(*b.params, kSeed, name);
  }
  exec(R"(INSERT INTO users (username, password_hash, role, permissions) VALUES ('kai', 'x', 'user',
       '{"can_backup_restore": true, "allowed_servers": [5], "allowed_databases": ["5:)" +
       plain[0] + R"(", "5:-evil", "5:a=b"]}'))");
  struct Road {
    const char* what;
    std::string user, databases;
    std::vector<std::string> backed_up;
    std::vector<const Odd*> named;
  };
  const Road roads[] = {
      {"the administrator's all", "ola", "all", plain, {&odd[0], &odd[1], &odd[2], &odd[3], &odd[4]}},
      {"a limited user's all", "kai", "ALL", {plain[0]}, {&odd[1], &odd[2]}},
      {"a named list", "ola", plain[1] + ",a..b, -evil", {plain[1]}, {&odd[3], &odd[1]}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    fs::remove_all(repo());
    fs::create_directories(repo());
    auto r =
        post("/backup_server", road.user,
             {{"server_id", "5"}, {"databases", road.databases}, {"send_email_report", "0"}}, Caller::script);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.as_json()["job_id"];
    auto done = wait_finished(id, 300);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "error") << done->dump();
    for (const auto& name : road.backed_up)
      EXPECT_EQ(files_under(repo() / "server_5_Odd_PG" / name).size(), 1u) << name;
    const auto stored = stored_job(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["errors"], road.named.size());
    const std::string last = (*stored)["message"];
    EXPECT_EQ(last.rfind("❌ Backup of ", 0), 0u) << last;
    for (const Odd* o : road.named)
      EXPECT_NE(last.find("Invalid database name: " + o->name + " (" + o->why + ")"), std::string::npos)
          << o->name << " in " << last;
    for (const auto& name : road.backed_up) EXPECT_EQ(last.find(name), std::string::npos) << last;
    EXPECT_EQ(jobs::task_status_snapshot()["message"], last);
  }
  // Nothing was made outside the repository's folders of the backed-up databases.
  EXPECT_FALSE(fs::exists(repo() / "server_5_Odd_PG" / "-evil"));
  EXPECT_FALSE(fs::exists(repo() / "server_5_Odd_PG" / "a..b"));
}

}  // namespace
}  // namespace brenmoor::launch_testing
