// Roles dumps against the PostgreSQL test server and a second PostgreSQL cluster started for this
// binary: dump, listing, the path gate, the seal, and the replay into the other cluster over HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "app/auth/routes.h"
#include "app/backup/roles.h"
#include "app/core/staging.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"
#include "util/files.h"
#include "launch_fixture.h"
#include "support/test_env.h"

namespace brenmoor::launch_testing {
namespace {

namespace backup = app::backup;
namespace t = brenmoor::testing;

// Local calendar day as YYYY-MM-DD, which takes 10 characters and a terminator of the 16 in the
// buffer. The tests use it to predict the dated folder under roles/, so a dump and its comparison
// are expected to fall on the same local day.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char d[16];
  std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
  return d;
}

// Keeps only the nine permission bits, so the result compares directly with 0600. A failed stat
// gives -1, which no real mode equals, so a missing file fails the check as well.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Makes missing parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of its statement, so the bytes are on file before a caller seals or copies them.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Turns a refusal into its text. When nothing is thrown the result is empty, so a caller that
// looks for part of a message fails instead of passing by accident.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// PostgreSQL roles belong to a whole cluster, not to a database, so a leftover would be seen by
// later tests. Each test therefore works with a role of its own unique name and drops it on both
// clusters afterwards.
class Roles : public LaunchPanel {
 protected:
  void SetUp() override {
    LaunchPanel::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code would go on to use a server that may not be there; role_ also stays empty,
    // which TearDown relies on.
    if (IsSkipped() || HasFatalFailure()) return;
    role_ = t::unique_name("launch_role");
    t::pg_exec(pg_, "CREATE ROLE " + role_ + " LOGIN PASSWORD 'Role-pass-1' CONNECTION LIMIT 7");
  }
  void TearDown() override {
    if (!role_.empty()) {
      t::pg_exec(pg_, "DROP ROLE IF EXISTS " + role_);
      // The second cluster may have failed to start, and then there are no connection settings to
      // drop the role with.
      if (const auto& b = second_cluster(); b.params) t::pg_exec(*b.params, "DROP ROLE IF EXISTS " + role_);
    }
    // The factory is set through a free function and so outlives the fixture object. Resetting it
    // here keeps one test's fake from serving the next test.
    backup::set_mssql_roles_factory_for_tests(nullptr);
    LaunchPanel::TearDown();
  }
  // Registers the second cluster as server 4, the target_server_id the replay requests use.
  // Returns null when that cluster did not start, so callers assert on the result first and print
  // second_cluster().error.
  const t::ServerParams* cluster_b() {
    const auto& b = second_cluster();
    if (!b.params) return nullptr;
    add_server(4, "Second PG", "postgres", *b.params);
    return &*b.params;
  }
  std::string role_;
};

// The steps build on one another: the dumped path is what the listing must show and what the
// replay reads, the opened copy later becomes the plain script, and the last replay needs the role
// to exist already. Moving a step changes what the later ones prove.
TEST_F(Roles, DumpListAndReplayIntoASecondCluster) {
  const auto* b = cluster_b();
  ASSERT_TRUE(b) << second_cluster().error;
  // The role must be absent on the target beforehand; otherwise finding it after the replay would
  // prove nothing.
  ASSERT_EQ(t::pg_scalar(*b, "SELECT count(*) FROM pg_roles WHERE rolname = '" + role_ + "'"), "0");

  // The blanks around the repository id are deliberate: the route has to accept " 1 " as
  // repository 1.
  auto d = post("/dump_roles", "ola", {{"server_id", "1"}, {"repository_id", " 1 "}});
  ASSERT_EQ(d.status, 200) << d.body;
  const auto dumped = d.as_json();
  EXPECT_EQ(dumped["success"], true);
  EXPECT_EQ(dumped["message"], "✅ Roles dump saved.");
  EXPECT_EQ(dumped["server"], "Main PG");
  EXPECT_EQ(dumped["warnings"], json::array());
  const fs::path path = dumped["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), repo() / "roles" / today() / "Main_PG");
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("roles_Main_PG_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.sql\\.kvz")));
  // The SCRAM verifiers are sealed like a backup: nothing of the script is readable in the repository.
  const std::string stored = util::read_file(path);
  EXPECT_EQ(stored.find("CREATE ROLE"), std::string::npos);
  EXPECT_EQ(stored.find("SCRAM-SHA-256"), std::string::npos);
  const auto opened = util::ScopedTempPath::file({}, "roles_opened_", ".sql");
  // Opening the archive with the panel's backup key and finding the role in it shows that the two
  // searches above came up empty because of sealing, not because the dump lacked the role.
  archive::extract_archive(path.string(), opened.path().string(), metadata::_backup_encryption_key());
  EXPECT_NE(util::read_file(opened.path()).find("CREATE ROLE " + role_), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(path.string() + ".hmac"), 0600);
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  auto rows = audits("roles_dump");
  // back() on an empty vector is undefined, so the row's existence is asserted before its text is
  // compared.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "roles_dump|true|Roles dump from server: Main PG, path: " + path.string());

  auto l = get("/api/list_role_dumps?repository_id=1", "ola");
  ASSERT_EQ(l.status, 200) << l.body;
  const auto listed = l.as_json();
  EXPECT_EQ(listed["success"], true);
  ASSERT_EQ(listed["dumps"].size(), 1u) << l.body;
  const auto entry = listed["dumps"][0];
  EXPECT_EQ(entry["path"], path.string());
  EXPECT_EQ(entry["filename"], path.filename().string());
  EXPECT_EQ(entry["server_name"], "Main_PG");
  EXPECT_EQ(entry["size"], static_cast<long long>(fs::file_size(path)));
  EXPECT_TRUE(std::regex_match(entry["date"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  // The backup folder is the active repository's; an id of no repository lists it too.
  EXPECT_EQ(get("/api/list_role_dumps?repository_id=42", "ola").as_json()["dumps"], listed["dumps"]);

  auto r = post("/restore_roles", "ola", {{"roles_file_path", path.string()}, {"target_server_id", "4"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto replayed = r.as_json();
  EXPECT_EQ(replayed["success"], true);
  // The role the panel signs in with on the target is left as it is there.
  const auto warnings = replayed["warnings"];
  // This has to be an ASSERT: indexing a const JSON array past its end is undefined, and the next
  // line reads element 0.
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_NE(warnings[0].get<std::string>().find("Skipped the role postgres"), std::string::npos) << warnings;
  EXPECT_EQ(replayed["message"], "✅ Roles restored to the server: Second PG (1 warnings)");
  EXPECT_EQ(t::pg_scalar(*b, "SELECT 1"), "1");  // still the target's own password
  // SetUp created the role with LOGIN and CONNECTION LIMIT 7. The boolean cast to text gives
  // "true" and the limit follows after a blank, hence "true 7".
  EXPECT_EQ(
      t::pg_scalar(*b, "SELECT rolcanlogin::text || ' ' || rolconnlimit FROM pg_roles WHERE rolname = '" +
                           role_ + "'"),
      "true 7");
  // The password hash came along: the role signs in on the second cluster.
  EXPECT_EQ(t::pg_scalar(*b, "SELECT rolpassword FROM pg_authid WHERE rolname = '" + role_ + "'"),
            t::pg_scalar(pg_, "SELECT rolpassword FROM pg_authid WHERE rolname = '" + role_ + "'"));
  rows = audits("roles_restore");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "roles_restore|true|Roles restored to server: Second PG, file: " + path.string());

  // A plain script an earlier version wrote (and signed) still replays.
  const fs::path plain = path.parent_path() / "roles_Main_PG_2026-01-01_00-00-00.sql";
  fs::copy_file(opened.path(), plain);
  // The seal is written once the copy is complete, because it has to fit the file's final bytes
  // and name.
  backup::write_roles_seal(plain.string());
  // The first replay already created the role. Dropping it makes the count of 1 below the work of
  // the plain script.
  t::pg_exec(*b, "DROP ROLE IF EXISTS " + role_);
  auto old = post("/restore_roles", "ola", {{"roles_file_path", plain.string()}, {"target_server_id", "4"}});
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(t::pg_scalar(*b, "SELECT count(*) FROM pg_roles WHERE rolname = '" + role_ + "'"), "1");

  // A second replay: the statements the target refuses are reported, the replay still succeeds.
  auto again = post("/restore_roles", "ola", {{"roles_file_path", path.string()}, {"target_server_id", "4"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // dump() escapes quotes inside JSON strings, so the server's role "x" already exists appears as
  // role \"x\" already exists. That is why the search text carries backslashes of its own.
  EXPECT_NE(again.as_json()["warnings"].dump().find("role \\\"" + role_ + "\\\" already exists"),
            std::string::npos)
      << again.body;
}

// Four files break the seal in four ways: a valid seal under another name, content added after
// sealing, no seal at all, and a seal file with made-up content. They lie in the folder of a real
// dump, so the path gate is not what refuses them.
TEST_F(Roles, RefusesHandMadeAlteredAndMovedDumps) {
  const auto* b = cluster_b();
  ASSERT_TRUE(b) << second_cluster().error;
  add_servers();
  auto info = backup::dump_roles(1, 1);
  ASSERT_TRUE(info);
  const fs::path good = info->path;
  const fs::path dir = good.parent_path();
  const std::string evil = t::unique_name("evil");

  const fs::path altered = dir / "roles_altered_2026-01-01_00-00-00.sql";
  // Bytes and seal are both exact copies of a good dump and only the name differs, so a refusal
  // shows that the seal covers the file name too.
  fs::copy_file(good, altered);
  fs::copy_file(good.string() + ".hmac", altered.string() + ".hmac");  // a seal of another file name
  const fs::path appended = dir / "roles_appended_2026-01-01_00-00-00.sql";
  fs::copy_file(good, appended);
  backup::write_roles_seal(appended.string());
  // The order matters: appended before the seal was written, this statement would be covered by it
  // and the file would count as genuine.
  std::ofstream(appended, std::ios::app) << "\nCREATE ROLE " << evil << ";\n";
  const fs::path hand = dir / "roles_hand_2026-01-01_00-00-00.sql";
  write(hand, "CREATE ROLE " + evil + ";\n");
  const fs::path junk_seal = dir / "roles_junk_2026-01-01_00-00-00.sql";
  write(junk_seal, "CREATE ROLE " + evil + ";\n");
  write(junk_seal.string() + ".hmac", std::string(64, 'a') + "\n");

  for (const auto& p : {altered, appended, hand, junk_seal}) {
    SCOPED_TRACE(p.filename().string());
    auto r = post("/restore_roles", "ola", {{"roles_file_path", p.string()}, {"target_server_id", "4"}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.as_json()["error"].get<std::string>().find("was not written by the panel"),
              std::string::npos)
        << r.body;
  }
  // Checked on the target itself, since an error answer alone would not show that no statement had
  // run before the refusal.
  EXPECT_EQ(t::pg_scalar(*b, "SELECT count(*) FROM pg_roles WHERE rolname = '" + evil + "'"), "0");

  // A good dump into an engine without a roles replay.
  ASSERT_TRUE(has_mysql_);
  // The dump used here is the properly sealed one, so the refusal can only come from the target's
  // engine.
  auto m = post("/restore_roles", "ola", {{"roles_file_path", good.string()}, {"target_server_id", "3"}});
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.as_json()["error"],
            "Roles restore failed: Roles restore supports only PostgreSQL and MS SQL (engine: mysql)");
  // And no roles dump of a MariaDB server.
  auto dm = post("/dump_roles", "ola", {{"server_id", "3"}});
  EXPECT_EQ(dm.status, 500);
  EXPECT_EQ(dm.as_json()["error"], "The roles dump could not be made (the file is empty).");
  EXPECT_EQ(audits("roles_dump").back(), "roles_dump|false|Error: roles dump file is empty");
  // A server that no longer exists.
  auto gone = post("/restore_roles", "ola", {{"roles_file_path", good.string()}, {"target_server_id", "99"}});
  EXPECT_EQ(gone.as_json()["error"], "Roles restore failed: The settings of server id=99 cannot be loaded");
}

// A sealed dump is still outside SQL: a client command in it is refused before the target sees a
// statement, and nothing runs on the panel host.
TEST_F(Roles, ClientCommandInASealedDumpIsRefusedAndRunsNothing) {
  const auto* b = cluster_b();
  ASSERT_TRUE(b) << second_cluster().error;
  add_servers();
  auto info = backup::dump_roles(1, 1);
  ASSERT_TRUE(info);
  const fs::path dir = fs::path(info->path).parent_path();
  const std::string evil = t::unique_name("evil");
  const fs::path mark = work_dir() / "MARK";
  const fs::path shell = dir / "roles_shell_2026-01-01_00-00-00.sql";
  write(shell, "CREATE ROLE " + evil + ";\n\\! touch " + mark.string() + "\n");
  // With a valid seal the file passes the origin check, so the refusal has to come from reading
  // the script itself.
  backup::write_roles_seal(shell.string());
  auto r = post("/restore_roles", "ola", {{"roles_file_path", shell.string()}, {"target_server_id", "4"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.as_json()["error"].get<std::string>().find("line 2): client command"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the panel host";
  EXPECT_EQ(t::pg_scalar(*b, "SELECT count(*) FROM pg_roles WHERE rolname = '" + evil + "'"), "0");
}

TEST_F(Roles, PathGateAcceptsOnlyDumpsInsideRolesFolders) {
  // The backup folder is the active repository 1's; repository 2 lies elsewhere.
  exec("INSERT INTO repositories (id, name, path) VALUES (2, 'second', '" + (work_dir() / "repo2").string() +
       "')");
  const fs::path roots[] = {repo() / "roles", work_dir() / "repo2" / "roles"};
  const fs::path inside = roots[1] / "2026-01-01" / "Main_PG" / "roles_Main_PG_2026-01-01_10-00-00.sql";
  const fs::path in_default = roots[0] / "roles_default_2026-01-01_10-00-00.sql";
  // The folder roles2 begins with the same characters as the allowed folder roles, so a plain
  // string prefix comparison would let this file through.
  const fs::path sibling = work_dir() / "repo2" / "roles2" / "roles_a.sql";
  const fs::path elsewhere = work_dir() / "repo2" / "roles_out.sql";
  for (const auto& f : {inside, in_default, sibling, elsewhere}) write(f, "-- roles\n");
  write(roots[1] / "roles_upper.SQL", "x");
  write(roots[1] / "roles_x.sql.bak", "x");
  write(roots[1] / "xroles_a.sql", "x");
  // A folder with a perfectly good dump name: the gate must answer that the file does not exist,
  // because only a file counts.
  fs::create_directories(roots[1] / "roles_dir.sql");
  // The two links test that the gate judges the resolved target. The first has a good name inside
  // the root but leads outside it; the second stays inside but leads to a file ending in .sql.bak.
  fs::create_symlink(elsewhere, roots[1] / "roles_link.sql");
  fs::create_symlink(roots[1] / "roles_x.sql.bak", roots[1] / "roles_badtarget.sql");

  struct Case {
    std::string request;
    std::string expect;  // the canonical path, or a part of the refusal
  };
  // The expected texts also fix the order of the checks. roles/../roles_missing.sql lies outside
  // the root yet is reported as missing, with its path normalised, so existence is tested before
  // the folder; roles/../roles_out.sql exists and is refused for its place.
  const Case cases[] = {
      {inside.string(), inside.string()},
      {"  " + in_default.string() + " ", in_default.string()},
      {(roots[1] / "2026-01-01" / "." / "Main_PG" / "" / "roles_Main_PG_2026-01-01_10-00-00.sql").string(),
       inside.string()},
      {"", "The path of the roles dump is missing."},
      {"   ", "The path of the roles dump is missing."},
      {(roots[1] / ".." / "roles_out.sql").string(), "outside the allowed roles/ folders"},
      {(roots[1] / ".." / "roles_missing.sql").string(),
       "The roles dump file does not exist: " + (work_dir() / "repo2" / "roles_missing.sql").string()},
      {sibling.string(), "outside the allowed roles/ folders"},
      {(roots[1] / "roles_upper.SQL").string(), "Not a roles dump file"},
      {(roots[1] / "roles_x.sql.bak").string(), "Not a roles dump file"},
      {(roots[1] / "xroles_a.sql").string(), "Not a roles dump file"},
      {(roots[1] / "roles_dir.sql").string(), "does not exist"},
      {(roots[1] / "roles_link.sql").string(), "outside the allowed roles/ folders"},
      {(roots[1] / "roles_badtarget.sql").string(), "Not a roles dump file"},
      {"roles_relative.sql", "does not exist"},
  };
  // got holds either the returned path or the refusal's text, so accepted and refused requests
  // share a single check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got;
    try {
      got = backup::_resolve_roles_dump_path(c.request);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
  }
  // A root that is itself a link accepts the files of its target.
  const fs::path real = work_dir() / "elsewhere" / "real-roles";
  write(real / "roles_linked_2026-01-01_00-00-00.sql", "x");
  exec("INSERT INTO repositories (id, name, path) VALUES (3, 'linked', '" +
       (real.parent_path() / "linkrepo").string() + "')");
  fs::create_directories(real.parent_path() / "linkrepo");
  fs::create_directory_symlink(real, real.parent_path() / "linkrepo" / "roles");
  EXPECT_EQ(
      backup::_resolve_roles_dump_path(
          (real.parent_path() / "linkrepo" / "roles" / "roles_linked_2026-01-01_00-00-00.sql").string()),
      (real / "roles_linked_2026-01-01_00-00-00.sql").string());

  // The catalogue unreachable: only the backup folder's roles folder counts.
  take_server_down();
  // Repository 2 is known only from its row in the catalogue, so its file, accepted earlier, is
  // now refused. This part stays last because the steps before it insert rows.
  EXPECT_EQ(backup::_resolve_roles_dump_path(in_default.string()), in_default.string());
  EXPECT_NE(error_of([&] { backup::_resolve_roles_dump_path(inside.string()); }).find("outside the allowed"),
            std::string::npos);
}

TEST_F(Roles, ServerFoldersAreOneSafeLevel) {
  struct Case {
    std::string name, label;
  };
  // Leading dots and unsuitable characters each become one underscore, while inner dots stay. So
  // "../../etc" gives two for the leading dots, one for the slash, then ".." and one more for the
  // second slash: "___.._etc". The replacement goes by character, not byte: "Łódź:1" gives
  // "__d__1".
  const Case cases[] = {
      {"Prod DB 1", "Prod_DB_1"}, {"A/B C", "A_B_C"},     {"..", "__"},
      {"../../etc", "___.._etc"}, {".hidden", "_hidden"}, {"a\\b", "a_b"},
      {"Łódź:1", "__d__1"},       {"", "default"},        {"x.y-z_1", "x.y-z_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::sanitize_roles_label(c.name), c.label) << c.name;

  const std::string long_name(60, 'n');
  add_server(5, long_name, "postgres", pg_);
  // The label used in file names is cut to 50 characters, so the 60-letter name loses its last
  // ten.
  EXPECT_EQ(backup::roles_file_label(5), std::string(50, 'n'));
  add_server(6, "../../x y", "postgres", pg_);
  auto info = backup::dump_roles(6, 1);
  ASSERT_TRUE(info);
  const fs::path p = info->path;
  EXPECT_EQ(p.parent_path(), repo() / "roles" / today() / "___.._x_y");
  // rfind with position 0 is a starts-with test. The prefix is "roles_", the label "___.._x_y" and
  // a joining underscore, which makes four underscores in a row after "roles".
  EXPECT_EQ(p.filename().string().rfind("roles____.._x_y_", 0), 0u);
  // A share or bucket repository has no local roles folder.
  exec(
      "INSERT INTO repositories (id, name, path, storage_type) VALUES (7, 'bucket', 's3://bucket/prefix', "
      "'s3')");
  EXPECT_NE(error_of([] { backup::dump_roles(1, 7); }).find("local repository folder"), std::string::npos);
  // Without a server there is nothing to dump or replay onto: never the panel's own metadata server.
  EXPECT_EQ(error_of([] { backup::dump_roles(nullptr, 1); }), "No server was chosen.");
  // The path is that of a genuine dump, so the missing target is the only reason left to refuse.
  EXPECT_EQ(error_of([&] { backup::restore_roles(info->path, std::nullopt); }), "No server was chosen.");
}

// A dump is written in place, so its root must be an absolute folder of this machine: the handle
// refuses a bucket, a share and a relative folder with their texts, on the route and on the call a
// plan makes alike; nothing is written.
TEST_F(Roles, DumpRefusesRootsThatAreNoLocalFolder) {
  exec(
      "INSERT INTO repositories (id, name, path, storage_type) VALUES "
      "(7, 'bucket', 's3://bucket/prefix', 's3'), (8, 'share', '\\\\nas\\roles', 'filesystem'), "
      "(9, 'relative', 'rel/dir', NULL)");
  struct Case {
    int id;
    std::string text;
  };
  const Case cases[] = {
      {7, "A roles dump needs a local repository folder (S3 repository: s3://bucket/prefix)"},
      {8, "A roles dump needs a local repository folder: \\\\nas\\roles"},
      {9, "A roles dump needs a local repository folder: rel/dir"},
  };
  for (const auto& c : cases) {
    auto r = post("/dump_roles", "ola", {{"server_id", "1"}, {"repository_id", std::to_string(c.id)}});
    EXPECT_EQ(r.status, 500) << c.id << ": " << r.body;
    EXPECT_EQ(r.as_json()["error"], "Roles dump failed: " + c.text) << c.id;
    // The direct call must give the bare text, while the route puts "Roles dump failed: " before
    // the same words.
    EXPECT_EQ(error_of([&] { backup::dump_roles(1, c.id); }), c.text) << c.id;
  }
  // A relative root would resolve against the working directory of this process, so that is where
  // a stray folder would show up.
  EXPECT_FALSE(fs::exists("rel")) << "nothing is made for a relative root";
}

TEST_F(Roles, ListingNamesOrderAndAllowList) {
  const fs::path roles = repo() / "roles";  // the backup folder: the active repository's
  struct File {
    fs::path path;
    std::time_t mtime;
  };
  const std::time_t base = 1767000000;
  // The times disagree with the dates in the names, so the expected order, newest first, can only
  // come from the modification time. The two files to be skipped carry the latest time and would
  // head the list if they were let in.
  const File files[] = {
      {roles / "roles_main_2025-01-31_23-59-59.sql", base + 10},
      {roles / "a" / "b" / "c" / "d" / "roles_erp_prod_2025-01-31_23-59-59.sql", base + 30},
      {roles / "2026" / "Main_PG" / "roles_Main_PG_2026-01-01_00-00-00.sql", base + 20},
      {roles / "roles_main_old.sql", base},
      {roles / "roles_.sql", base - 10},
      {roles / "x_roles_y.sql", base - 20},
      {roles / "roles_skip.SQL", base + 99},
      {roles / "roles_skip.sql.bak", base + 99},
  };
  for (const auto& f : files) {
    write(f.path, "x");
    // Sets access and modification time alike. It must follow the write, which would otherwise
    // stamp the file with the current time.
    struct utimbuf tb {
      f.mtime, f.mtime
    };
    ::utime(f.path.c_str(), &tb);
  }
  const auto dumps = backup::list_role_dumps(std::nullopt);
  std::vector<std::string> got;
  for (const auto& d : dumps)
    got.push_back(d["filename"].get<std::string>() + "=" + d["server_name"].get<std::string>());
  // The server name comes from the file name, not the folder. With a timestamp, all between
  // "roles_" and the stamp counts, so erp_prod stays whole. Without one, the second
  // underscore-separated piece is taken: "main" from roles_main_old, "roles" from x_roles_y, and
  // an empty piece becomes "default".
  const std::vector<std::string> expected = {
      "roles_erp_prod_2025-01-31_23-59-59.sql=erp_prod",
      "roles_Main_PG_2026-01-01_00-00-00.sql=Main_PG",
      "roles_main_2025-01-31_23-59-59.sql=main",
      "roles_main_old.sql=main",
      "roles_.sql=default",
      "x_roles_y.sql=roles",
  };
  EXPECT_EQ(got, expected);
  // An id of no repository, and 0, list the backup folder.
  EXPECT_EQ(backup::list_role_dumps(0).size(), expected.size());
  EXPECT_EQ(backup::list_role_dumps(42).size(), expected.size());

  // A roles dump holds the whole server's roles: jan, limited to two databases, sees none.
  auto refused = get("/api/list_role_dumps", "jan");
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The refusal must not give away file names either.
  EXPECT_EQ(refused.body.find("roles_"), std::string::npos) << refused.body;
  // Limited to server 1 ("Main PG") alone, jan may make its dumps and sees them.
  exec(R"(UPDATE users SET permissions = '{"can_backup_restore": true, "allowed_servers": [1]}' WHERE username = 'jan')");
  // The row was changed directly in the database, so the cache is emptied to have the next request
  // judged by the new permissions.
  app::auth::clear_session_guard_cache();
  auto j = get("/api/list_role_dumps", "jan");
  ASSERT_EQ(j.status, 200) << j.body;
  // Server 1 is "Main PG", whose label is Main_PG, and a single one of the six listed dumps
  // carries it. The dumps labelled "main" do not match.
  ASSERT_EQ(j.as_json()["dumps"].size(), 1u) << j.body;
  EXPECT_EQ(j.as_json()["dumps"][0]["server_name"], "Main_PG");
  EXPECT_EQ(get("/api/list_role_dumps", "ola").as_json()["dumps"].size(), expected.size());
}

// SQL Server cannot run here: its roles scripts come from a fake of the adapter's two calls.
class FakeMssqlRoles : public backup::MssqlRolesScripts {
 public:
  // Writes to the path it is handed, as a real export would, and returns two warnings, which the
  // route must count in its message.
  std::vector<std::string> export_roles_sql(const std::string& path) override {
    std::ofstream(path) << "SET NOCOUNT ON;\nGO\n\n-- MS SQL logins/users/permissions export\n";
    return {"Skipped 2 server principals of unsupported types.",
            "Database shop: skipped 1 non-object permissions (class != OBJECT_OR_COLUMN)."};
  }
  // Keeps the content as well as the path, because the opened script is deleted after the replay
  // and could not be read later.
  std::vector<std::string> execute_roles_sql_file(const std::string& path) override {
    last_path() = path;
    last_script() = util::read_file(path);
    return {"Skipped database-scoped roles import: target database 'shop' does not exist."};
  }
  // Static, because the factory hands each fake over to the code under test and the test keeps no
  // pointer to it. The record has to outlive the object.
  static std::string& last_path() {
    static std::string p;
    return p;
  }
  static std::string& last_script() {
    static std::string s;
    return s;
  }
};

TEST_F(Roles, SqlServerDumpAndReplayCarryTheAdapterWarnings) {
  // The row below stores the engine as ' MSSQL ' with blanks and capitals, so the check for
  // "mssql" shows that the name is normalised before the factory is called.
  backup::set_mssql_roles_factory_for_tests([](const base::ServerCredentials& c) {
    EXPECT_EQ(c.engine, "mssql");
    return std::make_unique<FakeMssqlRoles>();
  });
  exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (8, 'Sql One', ' "
      "MSSQL ', "
      "'127.0.0.1', 1433, 'sa', " +
      sealed_literal("pw") + ")");
  auto d = post("/dump_roles", "ola", {{"server_id", "8"}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.as_json()["message"], "✅ Roles dump saved. (2 warnings)");
  EXPECT_EQ(d.as_json()["warnings"].size(), 2u);
  const std::string path = d.as_json()["path"];
  EXPECT_EQ(fs::path(path).parent_path(), repo() / "roles" / today() / "Sql_One");
  // The script holds password hashes: in the repository it is sealed like a backup, 0600 too.
  EXPECT_TRUE(path.ends_with(".sql.kvz")) << path;
  EXPECT_EQ(mode_of(path), 0600);
  const std::string stored = util::read_file(path);
  EXPECT_EQ(stored.rfind("KVZA", 0), 0u);
  EXPECT_EQ(stored.find("SET NOCOUNT"), std::string::npos);
  EXPECT_TRUE(fs::exists(backup::roles_seal_path(path)));
  auto listed = backup::list_role_dumps();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], path);
  EXPECT_EQ(listed[0]["server_name"], "Sql_One");

  auto r = post("/restore_roles", "ola", {{"roles_file_path", path}, {"target_server_id", "8"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.as_json()["message"], "✅ Roles restored to the server: Sql One (1 warnings)");
  // The replay ran the opened script, which is gone again afterwards.
  EXPECT_EQ(FakeMssqlRoles::last_script(), "SET NOCOUNT ON;\nGO\n\n-- MS SQL logins/users/permissions export\n");
  // The adapter must be given a temporary opened copy, never the sealed archive in the repository.
  EXPECT_NE(FakeMssqlRoles::last_path(), path);
  EXPECT_FALSE(fs::exists(FakeMssqlRoles::last_path()));
  for (const auto& e : fs::recursive_directory_iterator(app::core::_app_temp_root()))
    EXPECT_EQ(e.path().filename().string().rfind("roles_", 0), std::string::npos) << e.path();

  // A sealed dump altered after the seal is refused before anything opens it.
  std::ofstream(path, std::ios::app) << "x";
  auto altered = post("/restore_roles", "ola", {{"roles_file_path", path}, {"target_server_id", "8"}});
  EXPECT_NE(altered.status, 200);
  EXPECT_NE(altered.body.find(".hmac"), std::string::npos) << altered.body;
}

// Two ways to end without a usable script: an export that writes nothing and reports no error, and
// one that fails halfway with a password hash already on disk. Neither may leave a file in the
// repository or in the temp folder.
TEST_F(Roles, SqlServerDumpThatComesOutEmptyLeavesNothing) {
  struct EmptyExport : FakeMssqlRoles {
    std::vector<std::string> export_roles_sql(const std::string&) override { return {}; }
  };
  struct FailingExport : FakeMssqlRoles {
    std::vector<std::string> export_roles_sql(const std::string& path) override {
      std::ofstream(path) << "CREATE LOGIN [half] WITH PASSWORD = 0x0200AB HASHED;\n";
      throw std::runtime_error("MS SQL export failed: connection lost");
    }
  };
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (8, 'Sql One', 'mssql', "
       "'127.0.0.1', 1433, 'sa', " + sealed_literal("pw") + ")");
  for (int failing = 0; failing < 2; ++failing) {
    // The return type is spelled out because the two branches make pointers to different classes,
    // from which a lambda cannot deduce one type.
    backup::set_mssql_roles_factory_for_tests([failing](const base::ServerCredentials&) -> std::unique_ptr<backup::MssqlRolesScripts> {
      if (failing) return std::make_unique<FailingExport>();
      return std::make_unique<EmptyExport>();
    });
    auto d = post("/dump_roles", "ola", {{"server_id", "8"}});
    EXPECT_NE(d.as_json().value("success", false), true) << d.body;
    EXPECT_TRUE(backup::list_role_dumps().empty()) << failing;
    std::size_t left = 0;
    // Iterating a folder that does not exist throws, and a failed dump need not have made one.
    // Empty folders are tolerated; the count takes in regular files alone.
    if (fs::exists(repo() / "roles"))
      for (const auto& e : fs::recursive_directory_iterator(repo() / "roles"))
        if (e.is_regular_file()) ++left;
    EXPECT_EQ(left, 0u) << failing;
    for (const auto& e : fs::recursive_directory_iterator(app::core::_app_temp_root()))
      EXPECT_EQ(e.path().filename().string().rfind("roles_", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace brenmoor::launch_testing
