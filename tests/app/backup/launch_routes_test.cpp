// The launch routes over HTTP against the in-process panel, with the PostgreSQL and MariaDB test
// servers: every route's refusals, the job slot, and whole backups started from the routes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/auth/routes.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/restore/restore_run.h"
#include "app/restore/test_database.h"
#include "launch_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace brenmoor::launch_testing {
namespace {

namespace jobs = app::jobs;
namespace t = brenmoor::testing;

// Creates 300 rows with ids 1 to 300. The restore tests compare against that count, so a change
// here has to be made there too.
const char* kSeed =
    "CREATE TABLE items (id serial PRIMARY KEY, name text);"
    "INSERT INTO items (name) SELECT 'i' || g FROM generate_series(1, 300) g;";

// Lists regular files at any depth and leaves folders out. A folder that does not exist gives an
// empty list instead of an exception, so tests can use it to show that nothing was written.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// One request together with the refusal it must produce. The members are filled by position in the
// tables below, so their order matters.
struct Refusal {
  const char* name;
  std::string path;
  std::optional<std::string> user;
  httplib::Params form;
  Caller caller;
  int status;
  std::string expect;        // Location for 302, a part of the JSON error otherwise
  std::string audit_action;  // "" when the refusal writes no row of its own
  // Looked at only when `audit_action` is set; it has to occur somewhere in the newest row of that
  // action.
  std::string audit_part;
};

class LaunchRoutes : public LaunchPanel {
 protected:
  // Sends the request and compares the status, the answer, the audit row and the number of active
  // jobs. A redirect's Location must match as a whole, while a JSON error only has to contain the
  // expected text; an empty `expect` leaves the body of a non-redirect unchecked.
  void check(const Refusal& c) {
    SCOPED_TRACE(c.name);
    // Rows pile up over the cases of one test, so the count before the request is needed to show
    // that this very request added a row.
    const auto before = c.audit_action.empty() ? 0 : audits(c.audit_action).size();
    // Compared instead of zero, because a test may hold slots with placeholder jobs while its
    // cases run.
    const auto jobs_before = jobs::_active_jobs_count();
    auto a = post(c.path, c.user, c.form, c.caller);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 302) {
      EXPECT_EQ(a.location, c.expect);
    } else if (!c.expect.empty()) {
      const auto body = a.as_json();
      // A failed ASSERT leaves only this function; the loop in the calling test goes on with the
      // next case.
      ASSERT_TRUE(body.is_object() && body.contains("error")) << a.body;
      EXPECT_NE(body["error"].get<std::string>().find(c.expect), std::string::npos) << body["error"];
    }
    if (!c.audit_action.empty()) {
      auto rows = audits(c.audit_action);
      // Exactly one row: a refusal logged twice fails here just as one that was not logged.
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_NE(rows.back().find("|false|"), std::string::npos) << rows.back();
      EXPECT_NE(rows.back().find(c.audit_part), std::string::npos) << rows.back();
    }
    EXPECT_EQ(jobs::_active_jobs_count(), jobs_before) << "a refused request took a slot";
  }
};

// Sends wrong, incomplete or forbidden requests to each launch route and checks that they are
// turned down without starting a job. Most cases differ from an acceptable request in one respect,
// so the expected text shows which check answered.
TEST_F(LaunchRoutes, RefusalsOfEveryRoute) {
  // Server 2 has to exist: jan's requests for it must fail because of his rights, not because the
  // server is unknown.
  add_servers();
  const auto page = Caller::page, script = Caller::script;
  // `none` is an empty optional, which makes `post` send no cookie at all, as a visitor who is not
  // signed in would.
  const std::optional<std::string> none, ola = "ola", jan = "jan", ewa = "ewa";
  // Several refusals appear twice, once for a page and once for a script, since the first is
  // answered with a redirect and the second with a JSON error. Some inputs probe the parsing: " 2
  // " is audited as 2, so spaces around an id are trimmed, while "12a", "-1" and "+4" are refused
  // as ids. "2026-02-30" has the right shape but names no real day. "-c" would read as an option
  // if it reached a command line.
  const Refusal cases[] = {
      // /backup
      {"backup signed out", "/backup", none, {{"database", "shop"}}, page, 302, "/", "", ""},
      {"backup no right", "/backup", ewa, {{"database", "shop"}}, page, 302, "/dashboard?error=brak_uprawnien", "", ""},
      {"backup without database", "/backup", ola, {{"server_id", "1"}}, page, 400, "", "", ""},
      {"backup database not allowed",
       "/backup",
       jan,
       {{"database", "other"}, {"server_id", "1"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "backup",
       "Access denied to backup database: other, server: 1"},
      {"backup server not allowed",
       "/backup",
       jan,
       {{"database", "shop"}, {"server_id", " 2 "}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "backup",
       "Access denied to backup database: shop, server: 2"},
      {"backup bad name",
       "/backup",
       ola,
       {{"database", "../etc"}, {"server_id", "1"}},
       Caller::accept_json,
       400,
       "Invalid database name",
       "",
       ""},
      {"backup option-like name",
       "/backup",
       ola,
       {{"database", "-c"}, {"server_id", "1"}},
       page,
       302,
       "/dashboard",
       "",
       ""},
      // /backup_server
      {"server backup server not allowed (json)",
       "/backup_server",
       jan,
       {{"server_id", "2"}, {"databases", "shop"}},
       script,
       403,
       "You may not use the chosen server.",
       "backup_server",
       "Access denied to server: 2"},
      {"server backup server not allowed (page)",
       "/backup_server",
       jan,
       {{"server_id", "2"}, {"databases", "shop"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien_serwer",
       "backup_server",
       "Access denied to server: 2"},
      {"server backup no allowed database (json)",
       "/backup_server",
       jan,
       {{"server_id", "1"}, {"databases", "other, sales"}},
       script,
       400,
       "No database you may back up.",
       "",
       ""},
      {"server backup no allowed database (page)",
       "/backup_server",
       jan,
       {{"server_id", "1"}, {"databases", " "}},
       page,
       302,
       "/multi_ui?server_id=1",
       "",
       ""},
      // /restore
      {"restore without file", "/restore", ola, {{"database", "shop"}}, page, 400, "", "", ""},
      {"restore source not allowed",
       "/restore",
       jan,
       {{"database", "other"}, {"backup_file", "x.kvz"}, {"server_id", "1"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "restore",
       "Access denied to restore source database: other, server: 1"},
      {"restore target not allowed",
       "/restore",
       jan,
       {{"database", "shop"}, {"backup_file", "x.kvz"}, {"server_id", "1"}, {"target_db", "hr"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "restore",
       "Access denied to restore target database: hr, server: 1"},
      {"restore file climbs out",
       "/restore",
       ola,
       {{"database", "shop"}, {"backup_file", "../x.kvz"}, {"server_id", "1"}},
       script,
       400,
       "Backup file name not allowed",
       "",
       ""},
      {"restore bad target name",
       "/restore",
       ola,
       {{"database", "shop"}, {"backup_file", "x.kvz"}, {"server_id", "1"}, {"target_db", "a\\b"}},
       script,
       400,
       "Invalid database name",
       "",
       ""},
      // /restore_to_target
      {"to target without source",
       "/restore_to_target",
       ola,
       {{"backup_file", "x.kvz"}},
       script,
       302,
       "/multi_ui",
       "",
       ""},
      {"to target other server (script)",
       "/restore_to_target",
       ola,
       {{"source_db", "shop"},
        {"backup_file", "x.kvz"},
        {"source_server_id", "1"},
        {"target_server_id", "2"}},
       script,
       400,
       "Restore must use the same server",
       "",
       ""},
      {"to target other server (page)",
       "/restore_to_target",
       ola,
       {{"source_db", "shop"},
        {"backup_file", "x.kvz"},
        {"source_server_id", "1"},
        {"target_server_id", "2"}},
       page,
       302,
       "/multi_ui?error=restore_server",
       "",
       ""},
      {"to target not allowed",
       "/restore_to_target",
       jan,
       {{"source_db", "shop"}, {"backup_file", "x.kvz"}, {"source_server_id", "1"}, {"target_db_name", "hr"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "restore",
       "Access denied to restore target database: hr, server: 1"},
      {"to target bad name",
       "/restore_to_target",
       ola,
       {{"source_db", "shop"},
        {"backup_file", "x.kvz"},
        {"source_server_id", "1"},
        {"target_db_name", "x=y"}},
       script,
       400,
       "Invalid database name",
       "",
       ""},
      // /restore_all and /restore_selected
      {"date restore without date",
       "/restore_all",
       ola,
       {{"source_server_id", "1"}},
       script,
       302,
       "/multi_ui",
       "",
       ""},
      {"date restore loose date",
       "/restore_all",
       ola,
       {{"source_server_id", "1"}, {"restore_date", "2"}},
       script,
       400,
       "Invalid backup date",
       "",
       ""},
      {"date restore impossible date",
       "/restore_all",
       ola,
       {{"source_server_id", "1"}, {"restore_date", "2026-02-30"}},
       script,
       400,
       "Invalid backup date",
       "",
       ""},
      {"date restore other server",
       "/restore_all",
       ola,
       {{"source_server_id", "1"}, {"target_server_id", "2"}, {"restore_date", "2026-03-01"}},
       script,
       400,
       "Restore must use the same server",
       "",
       ""},
      {"date restore source not allowed",
       "/restore_all",
       jan,
       {{"server_id", "2"}, {"restore_date", "2026-03-01"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien_serwer",
       "restore_all",
       "Access denied to source server: 2"},
      {"date restore no allowed database",
       "/restore_all",
       jan,
       {{"source_server_id", "1"}, {"restore_date", "2026-03-01"}, {"databases", "hr,sales"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien_bazy",
       "restore_all",
       "Access denied – no databases allowed for restore"},
      {"selected empty list",
       "/restore_selected",
       ola,
       {{"source_server_id", "1"}, {"restore_date", "2026-03-01"}, {"databases", " , ,"}},
       page,
       302,
       "/multi_ui",
       "",
       ""},
      {"selected bad name",
       "/restore_selected",
       ola,
       {{"source_server_id", "1"}, {"restore_date", "2026-03-01"}, {"databases", "ok,../x"}},
       script,
       400,
       "Invalid database name",
       "",
       ""},
      // /dump_roles and /restore_roles
      {"dump roles signed out", "/dump_roles", none, {}, page, 401, "Not signed in.", "", ""},
      {"dump roles no right", "/dump_roles", ewa, {}, page, 403, "Access denied.", "", ""},
      {"dump roles bad server",
       "/dump_roles",
       ola,
       {{"server_id", "12a"}},
       page,
       400,
       "Invalid server_id.",
       "",
       ""},
      {"dump roles bad repository",
       "/dump_roles",
       ola,
       {{"repository_id", "-1"}},
       page,
       400,
       "Invalid repository_id.",
       "",
       ""},
      {"dump roles server not allowed",
       "/dump_roles",
       jan,
       {{"server_id", "2"}},
       page,
       403,
       "You may not use this server.",
       "roles_dump",
       "Access denied: server 2"},
      // Every role of the server is in the dump: two databases of it are not the whole server.
      {"dump roles some databases only",
       "/dump_roles",
       jan,
       {{"server_id", "1"}},
       page,
       403,
       "This needs the right over the whole server.",
       "roles_dump",
       "Access denied: the whole server 1"},
      {"restore roles signed out",
       "/restore_roles",
       none,
       {{"roles_file_path", "/x/roles_a.sql"}},
       page,
       401,
       "Not signed in.",
       "",
       ""},
      {"restore roles not admin",
       "/restore_roles",
       jan,
       {{"roles_file_path", "/x/roles_a.sql"}},
       page,
       403,
       "Access denied.",
       "roles_restore",
       "Access denied: administrator only"},
      {"restore roles no path",
       "/restore_roles",
       ola,
       {{"roles_file_path", "  "}},
       page,
       400,
       "The path of the roles dump is missing.",
       "",
       ""},
      {"restore roles bad target",
       "/restore_roles",
       ola,
       {{"roles_file_path", "/x/roles_a.sql"}, {"target_server_id", "+4"}},
       page,
       400,
       "Invalid target_server_id.",
       "",
       ""},
      {"restore roles outside roles folders",
       "/restore_roles",
       ola,
       {{"roles_file_path", "/etc/passwd"}},
       page,
       500,
       "Not a roles dump file",
       "roles_restore",
       "Error restoring roles to server None"},
      // /delete
      {"delete signed out",
       "/delete",
       none,
       {{"database", "shop"}, {"backup_file", "x.kvz"}},
       page,
       302,
       "/",
       "",
       ""},
      {"delete no right",
       "/delete",
       ewa,
       {{"database", "shop"}, {"backup_file", "x.kvz"}},
       page,
       302,
       "/dashboard?error=brak_uprawnien",
       "",
       ""},
  };
  for (const auto& c : cases) check(c);

  // The gate's own denials are audited too.
  EXPECT_FALSE(audits("backup").empty());
  // The list of role dumps is read with GET, so it cannot go through `check`, which posts. The
  // three requests cover a malformed id, a visitor who is not signed in and a user without the
  // right.
  auto a = get("/api/list_role_dumps?repository_id=abc", ola);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.as_json()["error"], "Invalid repository_id.");
  EXPECT_EQ(get("/api/list_role_dumps", std::nullopt).status, 401);
  EXPECT_EQ(get("/api/list_role_dumps", ewa).status, 403);
}

// The database "shop" is allowed to jan on server 1 only. If a route compared just the database
// name, or took server 1 for granted, these requests would pass; they are refused because the
// missing server stands for the active one.
TEST_F(LaunchRoutes, RequestWithoutServerIsCheckedAgainstTheDefaultServer) {
  add_servers();
  set_app({{"active_db_server_id", "2"}});  // jan may use server 1 only
  // The audit text differs between routes. /backup and /delete record the server as it was posted,
  // hence "None", while the whole-server, date, target and roles routes record the resolved server
  // 2.
  const Refusal cases[] = {
      {"backup",
       "/backup",
       "jan",
       {{"database", "shop"}},
       Caller::page,
       302,
       "/dashboard?error=brak_uprawnien",
       "backup",
       "Access denied to backup database: shop, server: None"},
      {"restore",
       "/restore",
       "jan",
       {{"database", "shop"}, {"backup_file", "shop.kvz"}},
       Caller::page,
       302,
       "/dashboard?error=brak_uprawnien",
       "restore",
       "Access denied to restore source database: shop"},
      {"to target",
       "/restore_to_target",
       "jan",
       {{"source_db", "shop"}, {"backup_file", "shop.kvz"}},
       Caller::page,
       302,
       "/dashboard?error=brak_uprawnien",
       "restore",
       "server: 2"},
      {"server backup",
       "/backup_server",
       "jan",
       {{"databases", "shop"}},
       Caller::script,
       403,
       "You may not use the chosen server.",
       "backup_server",
       "Access denied to server: 2"},
      {"date restore",
       "/restore_all",
       "jan",
       {{"restore_date", "2026-03-01"}},
       Caller::page,
       302,
       "/dashboard?error=brak_uprawnien_serwer",
       "restore_all",
       "Access denied to source server: 2"},
      {"dump roles",
       "/dump_roles",
       "jan",
       {},
       Caller::page,
       403,
       "You may not use this server.",
       "roles_dump",
       "Access denied: server 2"},
      {"delete",
       "/delete",
       "jan",
       {{"database", "shop"}, {"backup_file", "shop.kvz"}},
       Caller::page,
       302,
       "/dashboard",
       "delete",
       "Access denied to delete backup of database: shop, server: None"},
  };
  for (const auto& c : cases) check(c);
}

// A request that names no server acts on the stored active one; without it there is no server to
// act on: neither the panel's own metadata server nor another registered server is taken instead,
// for a limited user or the administrator.
class LaunchRoutesWithTestDb : public LaunchRoutes {
 protected:
  // Adds the restore area's routes to the panel, for the /create_test_db entry in the table below.
  void register_more_routes(app::core::RouteTable& routes) override { app::restore::register_routes(routes); }
};

// Tries eight routes as two users in three installations. With /restore_roles left out for jan
// that makes 15 requests for each installation, 45 in all.
TEST_F(LaunchRoutesWithTestDb, EveryRouteWithoutAServerAnswers400AndStartsNothing) {
  // `servers` holds the ids to register and `active` the stored setting, "" for none. In the last
  // installation the setting still says 1 although only server 2 is registered: a stale id must
  // count as no server, not lead to the one that is left.
  struct Installation {
    const char* name;
    std::vector<int> servers;  // registered besides none
    std::string active;
  } installations[] = {
      {"no server registered", {}, ""},
      {"another server registered, none active", {2}, ""},
      {"the active server deleted, another registered", {2}, "1"},
  };
  // Apart from the server, each form carries the fields its route asks for, so the absent server
  // is what remains to be refused.
  const std::pair<std::string, httplib::Params> routes[] = {
      {"/backup", {{"database", "shop"}}},
      {"/restore", {{"database", "shop"}, {"backup_file", "shop_2026-03-01_10-00-00.kvz"}}},
      {"/restore_to_target", {{"source_db", "shop"}, {"backup_file", "shop_2026-03-01_10-00-00.kvz"}}},
      {"/restore_all", {{"restore_date", "2026-03-01"}}},
      {"/backup_server", {{"databases", "shop"}}},
      {"/dump_roles", {}},
      {"/restore_roles", {{"roles_file_path", "/nonexistent/roles.sql"}}},
      {"/create_test_db", {{"database", "shop"}, {"backup_file", "shop_2026-03-01_10-00-00.kvz"}}},
  };
  for (const auto& inst : installations) {
    SCOPED_TRACE(inst.name);
    // Clears server 1 from SetUp in the first round and the servers of the previous installation
    // in the later ones.
    exec("DELETE FROM db_servers");
    for (int id : inst.servers) add_server(id, "Other PG", "postgres", pg_);
    set_app({{"active_db_server_id", inst.active}});
    for (const std::string user : {"jan", "ola"})
      for (const auto& [path, form] : routes) {
        if (path == "/restore_roles" && user == "jan") continue;  // the administrator's alone
        SCOPED_TRACE(path + " as " + user);
        // Asking for JSON makes the refusal arrive as status 400 with a readable text; a page
        // caller could be redirected instead.
        auto a = post(path, user, form, Caller::accept_json);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_NE(a.body.find("No server was chosen."), std::string::npos) << a.body;
        EXPECT_EQ(jobs::_active_jobs_count(), 0u);
      }
  }
  // The active count alone could miss a job that started and ended between two looks. Such a job
  // would be listed among the recent ones, so that list has to be empty too.
  EXPECT_TRUE(jobs::_recent_jobs_snapshot(40).empty());
  EXPECT_TRUE(files_under(repo()).empty());
}

// The only slot is held by a placeholder, so requests that are otherwise acceptable must be turned
// down for want of a slot. `check` also confirms that the active count stays at one.
TEST_F(LaunchRoutes, NoFreeSlotRefusesEveryJobRoute) {
  add_servers();
  // The limit has to be set before the slots are blocked, because `block_slots` goes on until a
  // slot is refused. The same 1 shows up in the expected text "Concurrent job limit reached (1)".
  set_slots(1);
  block_slots();
  // The administrator sends these requests, so no right can be the reason for a refusal. Page
  // callers find `error=job_limit` in the Location and the others get status 409. The
  // /restore_to_target case names no server and falls back to the active server 1.
  const Refusal cases[] = {
      {"backup page",
       "/backup",
       "ola",
       {{"database", "shop"}, {"server_id", "1"}},
       Caller::page,
       302,
       "/dashboard?error=job_limit",
       "backup",
       "Rejected backup shop: concurrent job limit"},
      {"backup json",
       "/backup",
       "ola",
       {{"database", "shop"}, {"server_id", "1"}},
       Caller::accept_json,
       409,
       "Concurrent job limit reached (1)",
       "backup",
       "Rejected backup shop"},
      {"server backup json",
       "/backup_server",
       "ola",
       {{"server_id", "1"}, {"databases", "shop"}},
       Caller::script,
       409,
       "Concurrent job limit reached (1)",
       "",
       ""},
      {"server backup page",
       "/backup_server",
       "ola",
       {{"server_id", "1"}, {"databases", "shop"}},
       Caller::page,
       302,
       "/multi_ui?server_id=1&error=job_limit",
       "",
       ""},
      {"restore page",
       "/restore",
       "ola",
       {{"database", "shop"}, {"backup_file", "x.kvz"}, {"server_id", "1"}},
       Caller::page,
       302,
       "/multi_ui?error=job_limit",
       "",
       ""},
      {"to target script",
       "/restore_to_target",
       "ola",
       {{"source_db", "shop"}, {"backup_file", "x.kvz"}},
       Caller::script,
       409,
       "Concurrent job limit reached",
       "",
       ""},
      {"date restore script",
       "/restore_all",
       "ola",
       {{"source_server_id", "1"}, {"restore_date", "2026-03-01"}},
       Caller::script,
       409,
       "Concurrent job limit reached",
       "",
       ""},
      {"selected page",
       "/restore_selected",
       "ola",
       {{"source_server_id", "1"}, {"restore_date", "2026-03-01"}, {"databases", "shop"}},
       Caller::page,
       302,
       "/multi_ui?error=job_limit",
       "",
       ""},
  };
  // The placeholder keeps its slot over all cases, so they do not depend on their order.
  for (const auto& c : cases) check(c);
  // The start of a refused restore writes no "Started" row.
  for (const auto& row : audits("restore")) EXPECT_EQ(row.find("Started restore"), std::string::npos) << row;
}

// With the server table empty and no active id, a whole-server backup has nothing to act on,
// whether the id is absent or unreadable.
TEST_F(LaunchRoutes, WholeServerBackupWithoutAnyServer) {
  exec("DELETE FROM db_servers");
  set_app({{"active_db_server_id", ""}});
  auto j = post("/backup_server", "ola", {{"databases", "shop"}}, Caller::script);
  EXPECT_EQ(j.status, 400);
  EXPECT_EQ(j.as_json()["error"], "No server was chosen.");
  // "abc" is not an id, and there is no active server to fall back on. The caller is a page by
  // default, so the refusal is a redirect rather than a 400.
  auto p = post("/backup_server", "ola", {{"server_id", "abc"}, {"databases", "shop"}});
  EXPECT_EQ(p.status, 302);
  EXPECT_EQ(p.location, "/dashboard");
  EXPECT_EQ(jobs::_active_jobs_count(), 0u);
}

// A repository the form names is the one a backup writes to, on the single and the whole-server
// road alike, never the active one in its place.
TEST_F(LaunchRoutes, APostedRepositoryIsTheOneABackupWritesTo) {
  // A real database is needed, since the test looks at where the archive lands and not only at the
  // answer.
  t::ScratchPgDatabase db(pg_);
  db.exec(kSeed);
  // This folder lies beside `repo()`, not inside it, so files in one are not counted for the
  // other. Repository 1 stays the active one throughout.
  const fs::path second = work_dir() / "second";
  fs::create_directories(second);
  exec("INSERT INTO repositories (id, name, path) VALUES (2, 'second', '" + second.string() + "')");
  struct Road {
    std::string path;
    httplib::Params form;
  } roads[] = {
      {"/backup", {{"database", db.name()}, {"server_id", "1"}, {"repository_id", "2"}}},
      {"/backup_server", {{"databases", db.name()}, {"server_id", "1"}, {"repository_id", "2"}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.path);
    // Both roads write below the same server folder. Without this the archive of the first round
    // would still be there and the second would count two.
    fs::remove_all(second / "server_1_Main_PG");
    auto a = post(road.path, "ola", road.form, Caller::script);
    // The two routes may answer a script differently, with JSON or with a redirect. Either means
    // the request was accepted; the files below show what came of it.
    ASSERT_TRUE(a.status == 200 || a.status == 302) << a.body;
    // The answer comes when the job has started, not when it has ended, so the files can be
    // counted only once the jobs are idle.
    ASSERT_TRUE(t::wait_for_idle_jobs(std::chrono::seconds(120)));
    // The folder is made of the server's id and name, with the space replaced: server 1 "Main PG"
    // becomes "server_1_Main_PG". Below it there is a folder for each database.
    EXPECT_EQ(files_under(second / "server_1_Main_PG" / db.name()).size(), 1u);
    EXPECT_TRUE(files_under(repo() / "server_1_Main_PG" / db.name()).empty()) << "written to the active repository";
  }
}

// Follows a single backup from the form to its traces: the redirect, the finished job, the stored
// record, the archive on disk and the audit row.
TEST_F(LaunchRoutes, BackupRunsUnderItsJobAndGoesBack) {
  t::ScratchPgDatabase db(pg_);
  db.exec(kSeed);
  auto a = post("/backup", "ola", {{"database", db.name()}, {"server_id", "1"}}, Caller::page,
                {{"Referer", same_host_referer("/multi_ui?server_id=1")}});
  ASSERT_EQ(a.status, 302) << a.body;
  // The whole Referer comes back, query included, so the user returns to the same view of the
  // page.
  EXPECT_EQ(a.location, same_host_referer("/multi_ui?server_id=1"));
  // A page answer carries no job id, so the job is looked up by its label. The lookup covers
  // finished jobs as well, in case the small backup is already done.
  const std::string id = job_with_label("backup:" + db.name());
  ASSERT_FALSE(id.empty());
  // `rfind` with position 0 can match only at the start, so this asks whether the id begins with
  // the given prefix.
  EXPECT_EQ(id.rfind("backup-" + db.name() + "-", 0), 0u) << id;
  auto done = wait_finished(id);
  ASSERT_TRUE(done) << "job did not finish";
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  // The registry says how the job ended; the stored record adds the counts and the details for
  // each database.
  auto stored = stored_job(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["done"], 1);
  EXPECT_EQ((*stored)["ok"], 1);
  EXPECT_EQ((*stored)["errors"], 0);
  ASSERT_TRUE((*stored)["details"].is_array() && (*stored)["details"].size() == 1) << stored->dump();
  // The file name is taken from the record and then looked for on disk, which ties the reported
  // result to a real archive.
  const auto detail = (*stored)["details"][0];
  EXPECT_EQ(detail["status"], "OK");
  EXPECT_TRUE(
      fs::is_regular_file(repo() / "server_1_Main_PG" / db.name() / detail["file"].get<std::string>()));
  auto rows = audits("backup");
  ASSERT_FALSE(rows.empty());
  // The row is searched for among all rows of the action instead of being expected last, since the
  // job may write rows of its own.
  EXPECT_NE(
      std::find(rows.begin(), rows.end(), "backup|true|Started backup: " + db.name() + ", server: Main PG"),
      rows.end());

  // Without a same-host Referer the answer goes to the dashboard.
  for (const std::string referer : {"", "http://evil.example/page", "ftp://127.0.0.1/x"}) {
    // The three rounds send no Referer, one from another host, and one with this host's address
    // but a scheme that is not HTTP. None of them may decide where the user is sent.
    httplib::Headers h;
    if (!referer.empty()) h.emplace("Referer", referer);
    auto b = post("/backup", "ola", {{"database", db.name()}, {"server_id", "1"}}, Caller::page, h);
    EXPECT_EQ(b.status, 302);
    EXPECT_EQ(b.location, "/dashboard") << referer;
    // Each accepted request starts a real backup, so the round waits up to about a minute for it
    // to end before the next one begins.
    for (int i = 0; i < 600 && jobs::_active_jobs_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs a whole-server backup with several databases and the roles, and checks that it counts as
// one job with one result per database.
TEST_F(LaunchRoutes, WholeServerBackupOfSeveralDatabasesWithRoles) {
  t::ScratchPgDatabase a(pg_), b(pg_), c(pg_);
  for (auto* d : {&a, &b, &c}) d->exec(kSeed);
  // The list has a blank item between the first two names. It must be dropped, not counted: the
  // totals below are 3, not 4.
  auto r = post("/backup_server", "ola",
                {{"server_id", "1"},
                 {"databases", a.name() + ", ," + b.name() + "," + c.name()},
                 {"include_roles_backup", "yes"},
                 {"send_email_report", "0"}},
                Caller::accept_json);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = r.as_json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["message"], "Backup operation started. Watch the monitor at the top of the page.");
  const std::string id = body["job_id"];
  // The id of a whole-server job starts with "server-" and the server's id, here 1, while its
  // label is the server's name.
  EXPECT_EQ(id.rfind("server-1-", 0), 0u);
  auto done = wait_finished(id, 300);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  EXPECT_EQ((*done)["label"], "Main PG");
  auto stored = stored_job(id);
  ASSERT_TRUE(stored);
  // `done` counts the databases worked through and `ok` those that succeeded. The roles dump is
  // not counted as a fourth item.
  EXPECT_EQ((*stored)["done"], 3);
  EXPECT_EQ((*stored)["total"], 3);
  EXPECT_EQ((*stored)["ok"], 3);
  EXPECT_EQ((*stored)["phase"], "done");
  for (auto* d : {&a, &b, &c}) {
    // The roles dump lies in a folder of its own, so each database folder holds just the one
    // archive.
    const auto archives = files_under(repo() / "server_1_Main_PG" / d->name());
    EXPECT_EQ(archives.size(), 1u) << d->name();
  }
  // The roles dump: under the repository's roles folder, private, sealed.
  std::vector<fs::path> dumps;
  for (const auto& f : files_under(repo() / "roles"))
    if (f.string().ends_with(".sql.kvz")) dumps.push_back(f);
  // The list was filtered by ".sql.kvz", which leaves out the ".hmac" file beside the dump; that
  // one is looked for separately below.
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].parent_path().filename(), "Main_PG");
  EXPECT_EQ(dumps[0].filename().string().rfind("roles_Main_PG_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. 0600 means that the owner may
  // read and write, and nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::exists(dumps[0].string() + ".hmac"));
  const auto log = jobs::task_status_get("log").dump();
  EXPECT_NE(log.find("Roles backup created: " + dumps[0].filename().string()), std::string::npos) << log;
  const auto mon = jobs::task_status_snapshot();
  EXPECT_EQ(mon["message"], "✅ Backup of 3 databases completed");
  EXPECT_EQ(mon["progress"], 100);
  // One report row stands for the whole run, not one for each database, and it is written although
  // no e-mail was asked for.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'backup'"), "1");
}

// The good database comes first and the nonexistent one second. One failure is enough to end the
// job as an error, but the archive that was made is still counted, so the record shows one success
// and one error.
TEST_F(LaunchRoutes, WholeServerBackupWithAFailingDatabaseEndsAsError) {
  t::ScratchPgDatabase a(pg_);
  a.exec(kSeed);
  auto r = post("/backup_server", "ola",
                {{"server_id", "1"}, {"databases", a.name() + ",no_such_db_x1"}, {"send_email_report", "0"}},
                Caller::script);
  ASSERT_EQ(r.status, 200) << r.body;
  // The deadline is longer than the default because the job works through several databases in
  // turn.
  auto done = wait_finished(r.as_json()["job_id"], 300);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "error");
  auto stored = stored_job(r.as_json()["job_id"]);
  EXPECT_EQ((*stored)["ok"], 1);
  EXPECT_EQ((*stored)["errors"], 1);
}

TEST_F(LaunchRoutes, MariaDbServerBackupSkipsRolesWithALogLine) {
  BRENMOOR_REQUIRE_MYSQL(my);
  // Registers server 3, the MariaDB server named in the request below, which SetUp alone does not
  // add.
  add_servers();
  t::ScratchMysqlDatabase a(my), b(my);
  // One empty table each is enough: the test is about the roles step, not about the data in the
  // archives.
  for (auto* d : {&a, &b}) d->exec("CREATE TABLE t (id INT PRIMARY KEY)");
  auto r = post("/backup_server", "ola",
                {{"server_id", "3"},
                 {"databases", a.name() + "," + b.name()},
                 {"include_roles_backup", "1"},
                 {"send_email_report", "0"}},
                Caller::script);
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = wait_finished(r.as_json()["job_id"], 300);
  ASSERT_TRUE(done);
  // Roles were asked for but cannot be dumped from MariaDB. That must leave a line in the log and
  // not turn a good backup into a failed one.
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  // Two archives, one for each database, counted over the whole folder of server 3.
  EXPECT_EQ(files_under(repo() / "server_3_Maria").size(), 2u);
  EXPECT_FALSE(fs::exists(repo() / "roles"));
  EXPECT_NE(
      jobs::task_status_get("log").dump().find("Roles backup is currently supported only for PostgreSQL"),
      std::string::npos);
}

// Cancels a whole-server backup by the id its answer returned and checks that it ends as
// cancelled, not as an error or a success.
TEST_F(LaunchRoutes, WholeServerBackupStopsOnItsOwnJobId) {
  t::ScratchPgDatabase a(pg_), b(pg_), c(pg_);
  for (auto* d : {&a, &b, &c}) d->exec(kSeed);
  auto r = post("/backup_server", "ola",
                {{"server_id", "1"},
                 {"databases", a.name() + "," + b.name() + "," + c.name()},
                 {"send_email_report", "0"}},
                Caller::script);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.as_json()["job_id"];
  // The request to stop follows the answer at once, but the worker is already running, so the test
  // cannot know how far it has got.
  jobs::_request_job_cancel({id});
  auto done = wait_finished(id, 300);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "cancelled");
  // Between none and two archives are acceptable, depending on when the worker noticed the
  // request; all three would mean that it was not stopped.
  EXPECT_LT(files_under(repo()).size(), 3u);
  // A completed run writes one report row; a cancelled one must write none.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'backup'"), "0");
}

// ---- restores ------------------------------------------------------------------------------------

TEST_F(LaunchRoutes, RestoreRoutesStartUnderAJobAndReleaseIt) {
  // What the four restore routes share: they answer with a job id, and the job comes to an end
  // even though there is no backup to restore.
  struct Case {
    const char* name;
    std::string path;
    httplib::Params form;
    bool one_file;  // a one-file restore of a missing backup can only fail
  };
  // Only the two one-file cases have a fixed outcome. A restore by date that finds nothing for the
  // day may end in another way, so for those the test asks only that the job is over.
  const Case cases[] = {
      {"restore",
       "/restore",
       {{"database", "shop"}, {"backup_file", "shop_2026-03-01_10-00-00.kvz"}, {"server_id", "1"}},
       true},
      {"to target",
       "/restore_to_target",
       {{"source_db", "shop"},
        {"backup_file", "shop_2026-03-01_10-00-00.kvz"},
        {"target_db_name", "shop_copy"}},
       true},
      {"date",
       "/restore_all",
       {{"source_server_id", "1"},
        {"restore_date", "2026-03-01"},
        {"databases", "shop"},
        {"send_email_report", "0"}},
       false},
      {"selected",
       "/restore_selected",
       {{"source_server_id", "1"},
        {"restore_date", "2026-03-01"},
        {"databases", "shop"},
        {"send_email_report", "0"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.path, "ola", c.form, Caller::accept_json);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto body = a.as_json();
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["message"], "Restore operation started. Watch the monitor at the top of the page.");
    const std::string id = body["job_id"];
    EXPECT_EQ(id.rfind("restore-", 0), 0u);
    // Waiting inside the loop means that each case starts after the job of the previous one has
    // given its slot back.
    auto done = wait_finished(id);
    ASSERT_TRUE(done);
    // No backup exists, so no one-file restore can succeed: that job never reads "ok".
    if (c.one_file) {
      EXPECT_EQ((*done)["status"], "error") << done->dump();
    }
    EXPECT_NE((*done)["status"], "running");
  }
  // A page caller is sent to the manual backup and restore page.
  auto p = post("/restore", "ola", cases[0].form);
  // This last job is not waited for here; TearDown waits for running jobs before the database goes
  // away.
  EXPECT_EQ(p.status, 302);
  EXPECT_EQ(p.location, "/multi_ui");
  // The job's own refusal is audited after the start, at a moment of its choosing: look for the start.
  const auto rows = audits("restore");
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "restore|true|Started restore: shop from file: shop_2026-03-01_10-00-00.kvz, server: Main PG"),
            rows.end());
}

// A round trip over HTTP: back up a database, restore the archive under a new name and count the
// rows there.
TEST_F(LaunchRoutes, RestoreToTargetRestoresABackupUnderItsJob) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kSeed);
  auto b = post("/backup_server", "ola",
                {{"server_id", "1"}, {"databases", src.name()}, {"send_email_report", "0"}}, Caller::script);
  ASSERT_EQ(b.status, 200) << b.body;
  // The archive can be looked for only after the job has ended. The answer to the POST says merely
  // that it was started.
  ASSERT_TRUE(wait_finished(b.as_json()["job_id"], 300));
  const auto archives = files_under(repo() / "server_1_Main_PG" / src.name());
  ASSERT_EQ(archives.size(), 1u);
  // A name that does not exist yet, so rows found under it can have come only from the restore,
  // and the source is left alone.
  const std::string target = src.name() + "_r";
  // Just the file name is sent, not a path. The route has to find the folder from the source
  // server, the source database and the repository.
  auto r = post("/restore_to_target", "ola",
                {{"source_db", src.name()},
                 {"backup_file", archives[0].filename().string()},
                 {"source_server_id", "1"},
                 {"target_db_name", target},
                 {"repository_id", "1"},
                 {"send_email_report", "0"}},
                Caller::script);
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = wait_finished(r.as_json()["job_id"], 300);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  // The same 300 rows that `kSeed` put into the source.
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM items", target), "300");
  // The restore created this database, so no scratch object owns it and it has to be dropped by
  // hand. FORCE ends connections that would otherwise make the drop fail.
  t::pg_exec(pg_, "DROP DATABASE IF EXISTS \"" + target + "\" WITH (FORCE)");
}

// Restores over the source database itself, picking the archive by its day instead of by its file
// name.
TEST_F(LaunchRoutes, RestoreOfADateRestoresTheSelectedDatabase) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kSeed);
  auto b = post("/backup_server", "ola",
                {{"server_id", "1"}, {"databases", src.name()}, {"send_email_report", "0"}}, Caller::script);
  ASSERT_EQ(b.status, 200) << b.body;
  ASSERT_TRUE(wait_finished(b.as_json()["job_id"], 300));
  // Leaves ids 1 to 10. The count of 300 at the end therefore shows that the rows came back, and
  // not that the table was never touched.
  src.exec("DELETE FROM items WHERE id > 10");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The day is taken in local time. In UTC it could differ from the local day for some hours
  // around midnight, and the restore would look for another date.
  localtime_r(&now, &tm);
  // A date like "2026-03-01" needs 10 characters and the closing zero, so 16 are enough.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  auto r = post("/restore_selected", "ola",
                {{"source_server_id", "1"},
                 {"restore_date", date},
                 {"databases", src.name()},
                 {"send_email_report", "0"}},
                Caller::script);
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = wait_finished(r.as_json()["job_id"], 300);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  EXPECT_EQ(src.scalar("SELECT count(*) FROM items"), "300");
}

// ---- deletion ------------------------------------------------------------------------------------

TEST_F(LaunchRoutes, DeleteRemovesOnlyAPlainlyNamedBackupAndAuditsIt) {
  // The folder a backup of "sales" on server 1 would lie in; the relative names below are to be
  // read from here.
  const fs::path folder = repo() / "server_1_Main_PG" / "sales";
  fs::create_directories(folder);
  const fs::path victim = folder / "sales_2026-03-07_14-05-09.kvz";
  // Lies beside the backup but has another extension, so it shows that the route deletes backups
  // and not just whatever file of the folder is named.
  const fs::path notes = folder / "notes.txt";
  const fs::path outside = repo() / "x.kvz";
  // Real files where each climbing name would land, so a missing name check deletes something.
  const fs::path in_server_folder = repo() / "server_1_Main_PG" / "x.kvz";
  // From the "sales" folder "../x.kvz" leads to the file in the server folder. With ".." as the
  // database, "x.kvz" would be the file in the repository when counted from the server folder, or
  // the one above it when counted from the repository itself.
  const fs::path above_repository = repo().parent_path() / "x.kvz";
  for (const auto& f : {victim, notes, outside, in_server_folder, above_repository}) util::atomic_write(f, "data");
  // A folder whose name looks like a backup, for the not-found cases further down.
  fs::create_directories(folder / "dir.kvz");

  struct Case {
    const char* name;
    httplib::Params form;
  };
  // Nine requests that must delete nothing: names that leave the folder, database names that are
  // path steps, a file of another kind, and repositories that cannot be found. The last two name
  // the real backup, so falling back to the active repository would delete it.
  const Case refused[] = {
      {"climbs with slash",
       {{"database", "sales"}, {"backup_file", "../x.kvz"}, {"server_id", "1"}, {"repository_id", "1"}}},
      {"climbs with backslash",
       {{"database", "sales"}, {"backup_file", "..\\x.kvz"}, {"server_id", "1"}, {"repository_id", "1"}}},
      {"absolute",
       {{"database", "sales"},
        {"backup_file", outside.string()},
        {"server_id", "1"},
        {"repository_id", "1"}}},
      {"share path", {{"database", "sales"}, {"backup_file", "\\\\host\\share\\x.kvz"}, {"server_id", "1"}}},
      {"database ..", {{"database", ".."}, {"backup_file", "x.kvz"}, {"repository_id", "1"}}},
      {"database .", {{"database", "."}, {"backup_file", "x.kvz"}, {"repository_id", "1"}}},
      {"not a backup kind",
       {{"database", "sales"}, {"backup_file", "notes.txt"}, {"server_id", "1"}, {"repository_id", "1"}}},
      // A repository that is gone, or an id that is none: never the default folder in its place.
      {"repository gone",
       {{"database", "sales"}, {"backup_file", victim.filename().string()}, {"server_id", "1"}, {"repository_id", "99"}}},
      {"repository id no number",
       {{"database", "sales"}, {"backup_file", victim.filename().string()}, {"server_id", "1"}, {"repository_id", "abc"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = post("/delete", "ola", c.form);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/dashboard");
    // A successful deletion also answers with a redirect, so the queued error notice is what marks
    // a refusal for the user.
    EXPECT_FALSE(a.flash().empty());
  }
  for (const auto& f : {victim, notes, outside, in_server_folder, above_repository}) EXPECT_TRUE(fs::exists(f)) << f;
  // The history records deletions that took place, so refused ones must leave no "Delete" line; a
  // history not yet written reads as "" and passes as well.
  EXPECT_EQ(history().find("Delete"), std::string::npos);

  // A folder named like a backup, and a missing file: not found, nothing written to the history.
  for (const char* name : {"dir.kvz", "gone.kvz"}) {
    // Both names are acceptable as such, so these requests get past the name check and fail
    // because there is no regular file behind them.
    auto a = post("/delete", "ola",
                  {{"database", "sales"}, {"backup_file", name}, {"server_id", "1"}, {"repository_id", "1"}});
    EXPECT_EQ(a.status, 302);
  }
  EXPECT_TRUE(fs::is_directory(folder / "dir.kvz"));
  EXPECT_EQ(history().find("Delete"), std::string::npos);

  // The one request that may succeed. The server id has spaces around it and must still be read as
  // 1, and the Referer of this host decides the way back.
  auto a = post("/delete", "ola",
                {{"database", "sales"},
                 {"backup_file", victim.filename().string()},
                 {"server_id", " 1 "},
                 {"repository_id", "1"}},
                Caller::page, {{"Referer", same_host_referer("/manage_backups")}});
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, same_host_referer("/manage_backups"));
  EXPECT_FALSE(fs::exists(victim));
  // The line is matched from the comma before "Delete" to the user's name, leaving out what
  // precedes it, such as a time that the test cannot know.
  EXPECT_NE(history().find(",Delete,sales," + victim.filename().string() + ",OK,ola"), std::string::npos)
      << history();
  auto rows = audits("delete");
  ASSERT_FALSE(rows.empty());
  // Only the beginning is compared, because the details may go on after the file name.
  EXPECT_EQ(rows.back().rfind("delete|true|Deleted backup: sales/" + victim.filename().string(), 0), 0u)
      << rows.back();
  std::size_t refusals = 0;
  // The comparison gives true or false, which adds 1 or 0 to the sum.
  for (const auto& r : rows) refusals += r.find("|false|") != std::string::npos;
  // Nine refused requests and the two that found no file make 11 rows marked false. The successful
  // deletion is marked true and does not count.
  EXPECT_EQ(refusals, std::size(refused) + 2);
}

// A limited user's backup names its server: with two servers registered and the other one active,
// the posted server is the one checked and the one backed up, and a server outside the allow list
// is refused, whichever is active.
TEST_F(LaunchRoutes, ABackupOfAPostedServerBacksUpThatServer) {
  add_servers();
  t::ScratchPgDatabase db(pg_);
  db.exec(kSeed);
  // The scratch database's name is known only at run time, so jan's rights are rewritten to allow
  // it, on server 1 alone.
  const std::string rights =
      R"({"can_backup_restore": true, "allowed_servers": [1], "allowed_databases": ["1:)" + db.name() +
      R"("]})";
  exec("UPDATE users SET permissions = '" + rights + "' WHERE username = 'jan'");
  // The rights were changed directly in the table, so remembered ones have to be dropped before
  // jan's next request.
  app::auth::clear_session_guard_cache();
  // The four rows combine the posted server with the active one. The outcome must follow the
  // posted id alone: posting 1 starts a backup whichever is active, and posting 2 is refused even
  // when 2 is active.
  struct Case {
    std::string posted, active;
    bool started;
    std::string folder;  // where the backup lands
  } cases[] = {
      {"1", "2", true, "server_1_Main_PG"},
      {"1", "1", true, "server_1_Main_PG"},
      {"2", "1", false, ""},
      {"2", "2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("posted " + c.posted + ", active " + c.active);
    set_app({{"active_db_server_id", c.active}});
    // Serves both outcomes: a refusal must add exactly one row, and a started backup is searched
    // for only among the rows added from here on.
    const auto before = audits("backup").size();
    auto a = post("/backup", "jan", {{"database", db.name()}, {"server_id", c.posted}});
    ASSERT_EQ(a.status, 302) << a.body;
    const std::string id = job_with_label("backup:" + db.name());
    if (!c.started) {
      EXPECT_EQ(a.location, "/dashboard?error=brak_uprawnien");
      // An empty id means that no job with this label exists, running or finished. This holds only
      // because the registry is reset after each successful round; otherwise an earlier job would
      // be found.
      EXPECT_EQ(id, "");
      ASSERT_EQ(audits("backup").size(), before + 1);
      EXPECT_EQ(audits("backup").back(),
                "backup|false|Access denied to backup database: " + db.name() + ", server: " + c.posted);
      continue;
    }
    ASSERT_FALSE(id.empty());
    auto done = wait_finished(id);
    ASSERT_TRUE(done) << "job did not finish";
    EXPECT_EQ((*done)["status"], "ok") << done->dump();
    auto stored = stored_job(id);
    ASSERT_TRUE(stored);
    // Servers 1 and 2 are the same PostgreSQL server, so a backup through the wrong one would
    // succeed as well. The stored id and the folder are what tell them apart.
    EXPECT_EQ((*stored)["server_id"], std::stoi(c.posted)) << stored->dump();
    ASSERT_TRUE((*stored)["details"].is_array() && (*stored)["details"].size() == 1) << stored->dump();
    const std::string file = (*stored)["details"][0]["file"];
    EXPECT_TRUE(fs::is_regular_file(repo() / c.folder / db.name() / file)) << file;
    EXPECT_FALSE(fs::exists(repo() / "server_2_Other_PG")) << "the other server was backed up";
    const auto rows = audits("backup");
    // The first two rounds write the same text, so a search from the beginning could be satisfied
    // by the row of the earlier round.
    EXPECT_NE(std::find(rows.begin() + static_cast<long>(before), rows.end(),
                        "backup|true|Started backup: " + db.name() + ", server: Main PG"),
              rows.end());
    // Removes this round's archives so that the next round's file check finds only what that round
    // wrote.
    fs::remove_all(repo() / c.folder);
    // Forgets the finished job, whose label is the same in every round; `job_with_label` could
    // otherwise return it again.
    jobs::reset_registry_for_tests();
  }
}

}  // namespace
}  // namespace brenmoor::launch_testing
