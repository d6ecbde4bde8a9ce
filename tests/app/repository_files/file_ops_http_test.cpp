// Clearing, deleting, uploading and handing out backups over HTTP against the running panel, a
// scratch metadata database and local repository folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/jobs/registry.h"
#include "app/repository_files/file_ops/file_ops_common.h"
#include "app/repository_files/panel.h"
#include "metadata/master_key.h"
#include "metadata/schema.h"
#include "app/repository_files/prepared_downloads.h"
#include "app/repository_files/manageable_backups.h"
#include "app/repository_files/upload_origin.h"
#include "archive/kvz_archive.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "reports/pdf_support.h"
#include "support/sanitized.h"
#include "support/wait.h"
#include "util/files.h"
#include "util/staging_budget.h"
#include "util/zone.h"

using namespace repo_files_testing;
namespace rf = brenmoor::app::repository_files;
namespace archive = brenmoor::archive;

namespace {

// The report writers take the base configuration's server login: point it at the test server
// before the configuration is first built.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// The key this panel opens its own archives with when a request types none, and the one an
// imported archive is sealed with again. Archives made with it stand for backups of this
// installation.
constexpr const char* kLocalKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// Stands for another installation's key. An archive sealed with it opens only when the same key is
// typed, so an upload of one without a key, or with kLocalKey, has to fail in its job.
constexpr const char* kForeignKey = "q9Yq3n2cQ0b7nJv0yq1Yb6m7T2h8x5k4W1e0r9t8y7U=";
// Small enough to compare byte by byte. The single INSERT is what the restore test counts as one
// row, and the Polish letters make the byte length differ from the character count: 65 bytes for
// 61 characters in UTF-8.
const std::string kSql = "CREATE TABLE t (id int);\nINSERT INTO t VALUES (1); -- zażółć\n";

// A signed-in user without the settings right: refused by the clear route, and used elsewhere as
// somebody other than the owner of a prepared download.
json jan() { return {{"user", "jan"}, {"user_id", 2}, {"permissions", {{"can_settings", false}}}}; }

std::string read(const fs::path& p) { return brenmoor::util::read_file(p); }

// Builds an archive of kSql at dir/name and returns its path. The plain source lies beside the
// archive while it is sealed and is removed afterwards, because dir is often a repository folder
// in which a stray .sql file would count as content.
fs::path make_kvz(const fs::path& dir, const std::string& name, const std::string& key) {
  fs::create_directories(dir);
  const fs::path sql = dir / (name + ".src.sql");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // create_archive reads the file.
  std::ofstream(sql, std::ios::binary) << kSql;
  archive::create_archive(sql.string(), (dir / name).string(), archive::ArchiveKey(std::string(key)));
  fs::remove(sql);
  return dir / name;
}

// Generous: measuring a multi-GiB archive takes a minute on a loaded machine.
bool wait_for_idle_jobs() { return brenmoor::testing::wait_for_idle_jobs(std::chrono::seconds(150)); }

// Leftovers of uploads, probes and extractions in the staging folder.
std::vector<std::string> staging_leftovers(const fs::path& staging) {
  std::vector<std::string> out;
  // Errors go into ec instead of being thrown: a staging folder that does not exist gives an empty
  // list, the same as one with nothing left in it.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Matches folders as well as files. An extraction left behind as kvz_extract_x/crm.sql gives
    // two entries, the folder and the dump in it. The names are returned rather than a count so
    // that a failed comparison prints what was left.
    if (n.rfind("kvz_", 0) == 0 || n.ends_with(".sql") || n.rfind("upload-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Percent-encodes each byte outside letters, digits, '-', '_' and '.', so that test names with
// blanks, slashes, markup or line breaks reach the route as one query value. For example " a/b"
// becomes "%20a%2Fb".
std::string url_encode(const std::string& s) {
  std::string out;
  // Room for '%', two hex digits and the closing zero that snprintf writes.
  char buf[4];
  // Bytes are taken as unsigned: isalnum is undefined for negative values, and a negative char
  // would be widened by %02X to eight digits, which do not fit buf.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// First sends requests that must be turned down without touching a file, then clears with one
// backup held open for writing, then clears again once it is closed. The second run depends on the
// file the first one had to leave behind.
TEST(RepositoryClearApi, RefusalsThenAConfirmedClearInsideTheBackupFolders) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  // The places a clear reaches: a database folder directly under the root, a database folder under
  // a server folder, and the native folder inside that. The upper-case .KVZ shows that the
  // extension is matched without regard to case.
  const std::vector<fs::path> backups = {root / "shop" / "a.KVZ", root / "server_3_main" / "crm" / "b.sql.gz",
                                         root / "server_3_main" / "crm" / "native" / "c.7z"};
  // What a clear must leave alone: a file directly in the root, one in _raporty, one a level too
  // deep below a database folder, and two in a database folder whose extensions are not cleared
  // there. A .bak outside a native folder is not taken for a native backup.
  const std::vector<fs::path> kept = {root / "foreign.kvz", root / "_raporty" / "r.kvz",
                                      root / "shop" / "deeper" / "x.kvz", root / "shop" / "d.sql",
                                      root / "shop" / "e.bak"};
  for (const auto& f : backups) write_file(f, 10);
  for (const auto& f : kept) write_file(f, 10);
  const int id = panel.add_repo("Main", root.string());

  // The rows follow the checks from the session to the body and then to the lookup. The first two
  // carry a complete body, so that only the session can explain their refusal. "3a" must end as an
  // unknown repository and not be read as 3, and id 0 counts as no id at all.
  struct Case {
    const char* name;
    json session;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"signed out", nullptr, R"({"repository_id": 1, "confirm": true})", 401, "Not signed in."},
      {"no right", jan(), R"({"repository_id": 1, "confirm": true})", 403, "Access denied."},
      {"not JSON", admin(), "repository_id=1", 400, "Invalid JSON data."},
      {"no id", admin(), R"({"confirm": true})", 400, "The repository id is missing."},
      {"id 0", admin(), R"({"repository_id": 0, "confirm": true})", 400, "The repository id is missing."},
      {"unconfirmed", admin(), "{\"repository_id\": " + std::to_string(id) + "}", 400,
       "The operation needs a confirmation (confirm)"},
      {"letters", admin(), R"({"repository_id": "3a", "confirm": true})", 404, "The repository does not exist."},
      {"unknown", admin(), R"({"repository_id": 99999, "confirm": true})", 404, "The repository does not exist."},
  };
  for (const auto& c : refusals) {
    auto a = panel.post_json("/api/repository/clear", c.session, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), c.error) << c.name;
  }
  // Stops the test here if a refusal deleted something, because the counts below start from all
  // three backups being present.
  for (const auto& f : backups) ASSERT_TRUE(fs::exists(f)) << "a refusal deleted " << f;

  // A file this process is writing (a running backup) is skipped and named.
  const int writer = ::open(backups[1].c_str(), O_WRONLY | O_APPEND);
  // The descriptor has to stay open across the whole request. Closing it earlier would make the
  // file an ordinary backup and the expected count three.
  ASSERT_GE(writer, 0);
  // The id is sent as text with blanks around it and the confirmation as "yes". Both are accepted,
  // so the route is not limited to a JSON number and a JSON true.
  auto a = panel.post_json("/api/repository/clear", admin(),
                           json{{"repository_id", " " + std::to_string(id) + " "}, {"confirm", "yes"}});
  ::close(writer);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = json::parse(a.body);
  // Three backups lie in reach and one is held open, which leaves two deleted and one error.
  EXPECT_EQ(j["deleted_count"], 2);
  ASSERT_TRUE(j["errors"].is_array());
  ASSERT_EQ(j["errors"].size(), 1u);
  // The match is anchored at position 0, so the message has to open with the bare file name and
  // not with a path.
  EXPECT_EQ(j["errors"][0].get<std::string>().rfind("b.sql.gz: ", 0), 0u) << j["errors"][0];
  EXPECT_FALSE(fs::exists(backups[0]));
  EXPECT_TRUE(fs::exists(backups[1]));
  EXPECT_FALSE(fs::exists(backups[2]));
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  // Pinned at two lines with this run at index 1, so the eight refusals above did not each add a
  // line of their own.
  auto lines = panel.history();
  ASSERT_EQ(lines.size(), 2u);
  // PARTIAL is the outcome when some files went and others failed. The count in the line is the
  // number deleted, not the number found.
  EXPECT_NE(lines[1].find(",ClearRepository," + std::to_string(id) + ",2 plików,PARTIAL,ola"), std::string::npos)
      << lines[1];
  // The audit knows only success or failure, so a partial clear is recorded as false although two
  // files are gone.
  EXPECT_EQ(panel.last_audit(), "clear_repository|false|ola");

  // Once the writer is gone the rest goes, and the outcome reads OK.
  a = panel.post_json("/api/repository/clear", admin(), json{{"repository_id", id}, {"confirm", true}});
  // Compared as text, which also pins that errors is null and not an empty list when nothing
  // failed. The one file deleted is b.sql.gz, left over from the first run.
  EXPECT_EQ(a.body, R"({"deleted_count":1,"errors":null,"ok":true})");
  EXPECT_EQ(panel.last_audit(), "clear_repository|true|ola");
}

// Sends one request with a mix of bad and good items and checks that each gets its own verdict,
// then deletes a whole chain on request, then asks for a file that is not there. The three steps
// share the same folders and catalogue rows, so their order matters.
TEST(RepositoryDeleteApi, ItemsAreJudgedOneByOneAndChainsAreKeptWhole) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path srv = root / "server_7_main";
  for (const char* rel : {"crm/crm_2026-01-01_10-00-00.kvz", "crm/native/full.bak", "crm/native/d1.diff",
                          "crm/native/l1.trn", "crm/native/lonely.bak", "crm/native/logical-in-native.kvz"})
    write_file(srv / rel, 10);
  write_file(root / "crm" / "plain.sql.gz", 10);
  // Real files where a database named ".." would lead, beside and above the server folders.
  write_file(root / "a.kvz", 10);
  write_file(panel.dir() / "a.kvz", 10);
  // The table has to exist before art() inserts into it.
  brenmoor::metadata::ensure_backup_artifacts_schema();
  // Adds one catalogue row and returns its id as text, ready to be passed as the parent of the
  // next row. parent goes into the statement unquoted, so it must be either an id or the word
  // NULL.
  auto art = [&](long long sid, const std::string& file, const std::string& type, const std::string& parent) {
    return panel.db().scalar(
        "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
        "parent_artifact_id, file_name) VALUES (" +
        std::to_string(sid) + ", " + std::to_string(id) + ", 'crm', gen_random_uuid(), '" + type + "', " + parent +
        ", '" + file + "') RETURNING id");
  };
  // These rows form the chain full.bak, d1.diff, l1.trn, in which each points to the one before
  // it. The dependants of a file are found through these links, so the log counts as depending on
  // the full backup through the differential. lonely.bak has no children and may go alone.
  const std::string full = art(7, "full.bak", "FULL", "NULL");
  const std::string diff = art(7, "d1.diff", "DIFF", full);
  art(7, "l1.trn", "LOG", diff);
  art(7, "lonely.bak", "FULL", "NULL");
  art(8, "lonely.bak", "FULL", "NULL");  // another server's row of the same name

  // Thirteen items: the first nine must fail and the last four must succeed. The good ones also
  // vary the spelling: file_name for filename, the server id as a padded string, the kind with
  // blanks and in capitals, and a logical archive inside a native folder without a kind. Keep the
  // order when adding an item, since the errors below are compared by position.
  const json items = json::array({
      "text item",
      {{"database", "crm"}, {"filename", ""}},
      {{"database", "crm"}, {"filename", "x.tar.gz"}},
      {{"database", "crm"}, {"filename", "a.kvz"}, {"kind", "native"}},
      {{"database", "crm"}, {"filename", "a.trn"}, {"kind", "logical"}},
      {{"database", ".."}, {"filename", "a.kvz"}},
      {{"database", "crm"}, {"filename", "sub/a.kvz"}},
      {{"database", "crm"}, {"filename", "missing.kvz"}, {"server_id", 7}},
      {{"database", "crm"}, {"filename", "full.bak"}, {"server_id", "7"}},
      {{"database", "crm"}, {"file_name", "crm_2026-01-01_10-00-00.kvz"}, {"server_id", " 7 "}},
      {{"database", "crm"}, {"filename", "lonely.bak"}, {"server_id", 7}, {"kind", " NATIVE "}},
      {{"database", "crm"}, {"filename", "logical-in-native.kvz"}, {"server_id", 7}},
      {{"database", "crm"}, {"filename", "plain.sql.gz"}},
  });
  auto a = panel.post_json("/api/repository/delete_backups", admin(),
                           json{{"repository_id", id}, {"items", items}, {"confirm", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = json::parse(a.body);
  // Failed items do not change the HTTP status. The answer stays 200 and reports them through ok
  // and errors.
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["deleted_count"], 4);
  const std::vector<std::string> expected_prefixes = {
      "Invalid list item", "The database or file name is missing", "x.tar.gz: extension not allowed",
      "a.kvz: not a native backup file", "a.trn: not a logical backup file", "a.kvz: ", "sub/a.kvz: ",
      "missing.kvz: the file does not exist", "full.bak: other backups depend on this file: d1.diff, l1.trn"};
  // The errors come in the order of the items. The size is asserted first because the loop and the
  // check of entry 5 index into the list.
  ASSERT_EQ(j["errors"].size(), expected_prefixes.size()) << j["errors"].dump(1);
  for (std::size_t i = 0; i < expected_prefixes.size(); ++i)
    EXPECT_EQ(j["errors"][i].get<std::string>().rfind(expected_prefixes[i], 0), 0u) << j["errors"][i];
  // Entry 5 belongs to the sixth item, the one with the database "..". The whole text is pinned
  // here, so it names the rejected folder name and shows no path.
  EXPECT_EQ(j["errors"][5], "a.kvz: Backup file name not allowed (separators/path): '..'.");
  EXPECT_TRUE(fs::exists(root / "a.kvz")) << "a database named '..' reaches no file";
  EXPECT_TRUE(fs::exists(panel.dir() / "a.kvz")) << "a database named '..' reaches no file";
  EXPECT_TRUE(fs::exists(srv / "crm/native/full.bak")) << "a FULL with dependants stays";
  EXPECT_FALSE(fs::exists(srv / "crm/native/lonely.bak"));
  EXPECT_FALSE(fs::exists(srv / "crm/native/logical-in-native.kvz"));
  EXPECT_FALSE(fs::exists(root / "crm" / "plain.sql.gz"));
  // Both rows share the file name, the repository and the database, so the delete has to match the
  // server as well. The aggregate would read "7,8" if nothing was removed, and would be NULL if
  // both rows went.
  EXPECT_EQ(panel.db().scalar("SELECT string_agg(server_id::text, ',') FROM backup_artifacts WHERE file_name='lonely.bak'"),
            "8")
      << "only server 7's row goes";
  EXPECT_NE(panel.history().back().find(",DeleteBackups," + std::to_string(id) + ",4 plików,PARTIAL,ola"),
            std::string::npos);
  // As with the clear, four deleted files out of thirteen items still count as a failure in the
  // audit.
  EXPECT_EQ(panel.last_audit(), "delete_backups|false|ola");

  // Asked for, the whole chain goes, newest end first, with its catalogue rows.
  a = panel.post_json("/api/repository/delete_backups", admin(),
                      json{{"repository_id", id},
                           {"confirm", true},
                           {"delete_chain", true},
                           {"items", {{{"database", "crm"}, {"filename", "full.bak"}, {"server_id", 7}}}}});
  // One item was sent but three files are counted, since delete_chain adds d1.diff and l1.trn to
  // full.bak. Without that flag the same file was refused in the first request.
  EXPECT_EQ(a.body, R"({"deleted_count":3,"errors":null,"ok":true})");
  for (const char* f : {"full.bak", "d1.diff", "l1.trn"}) EXPECT_FALSE(fs::exists(srv / "crm/native" / f)) << f;
  // Zero covers four rows: the three of the chain, and the one of lonely.bak that the first
  // request removed.
  EXPECT_EQ(panel.db().scalar("SELECT count(*) FROM backup_artifacts WHERE server_id=7"), "0");

  // Nothing deleted at all reads ERROR, never OK.
  a = panel.post_json("/api/repository/delete_backups", admin(),
                      json{{"repository_id", id}, {"confirm", true}, {"items", {{{"database", "crm"}, {"filename", "gone.kvz"}}}}});
  // The file gone.kvz was never created, so the request is valid and confirmed but has nothing to
  // delete.
  EXPECT_EQ(json::parse(a.body)["deleted_count"], 0);
  EXPECT_NE(panel.history().back().find(",0 plików,ERROR,ola"), std::string::npos) << panel.history().back();
}

// Uploads run in two stages and the test follows both. Names, keys and modes are judged in the
// HTTP answer, while the content is judged in a job whose result shows only in the task status.
// The parts build on each other, because the names taken in one row decide the stored name in the
// next.
TEST(RepositoryUploadApi, UploadsAreProvenCheckedAndNeverReplaceABackup) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path files = panel.dir() / "files";
  const std::string foreign = read(make_kvz(files, "crm.kvz", kForeignKey));
  const std::string own = read(make_kvz(files, "own.kvz", kLocalKey));
  fs::create_directories(root / "crm");
  // Plain text in place of an archive: the check further down then notices any upload that writes
  // over this file.
  std::ofstream(root / "crm" / "crm_2026-01-01_10-00-00.kvz") << "stored backup";

  // Sends one file with the given extra fields and waits for the job it may have started, so that
  // the caller can read the task status and the folders straight away. The wait uses EXPECT
  // because ASSERT returns without a value and does not compile in a lambda that returns the
  // answer.
  auto upload = [&](const std::string& name, const std::string& content, httplib::MultipartFormDataItems extra) {
    extra.push_back({"file", content, name, "application/octet-stream"});
    extra.push_back({"repository_id", std::to_string(id), "", ""});
    extra.push_back({"database", "crm", "", ""});
    auto a = panel.post_multipart("/api/repository/upload_backup", admin(), extra);
    EXPECT_TRUE(wait_for_idle_jobs());
    return a;
  };
  // The order of the rows matters. The first finds its name taken and is stored as _imported; the
  // second finds that name taken too and becomes _imported_2. Rows with damaged content or the
  // wrong key still answer 200, because the upload itself was accepted and only the job can tell.
  struct Case {
    const char* name;
    std::string file, content;
    httplib::MultipartFormDataItems fields;
    int status;
    std::string stored;   // file that must appear in root/crm, "" for none
    std::string monitor;  // start of the monitor message afterwards
  } cases[] = {
      {"foreign key, name taken", "crm_2026-01-01_10-00-00.kvz", foreign, {{"encryption_key", kForeignKey, "", ""}}, 200,
       "crm_2026-01-01_10-00-00_imported.kvz", "✅"},
      {"taken twice", "crm_2026-01-01_10-00-00.kvz", foreign, {{"encryption_key", kForeignKey, "", ""}}, 200, "crm_2026-01-01_10-00-00_imported_2.kvz",
       "✅"},
      {"wrong key", "other_2026-01-01_10-00-00.kvz", foreign, {{"encryption_key", kLocalKey, "", ""}}, 200, "", "❌"},
      {"damaged archive", "bad_2026-01-01_10-00-00.kvz", "KVZA garbage", {{"encryption_key", kForeignKey, "", ""}}, 200, "", "❌"},
      // No key typed: the archive is taken as this installation's own and opened with its key.
      {"own archive, no key typed", "own_2026-01-01_10-00-00.kvz", own, {}, 200, "own_2026-01-01_10-00-00.kvz", "✅"},
      {"another's archive, no key typed", "theirs_2026-01-01_10-00-00.kvz", foreign, {}, 200, "", "❌"},
      {"plain SQL", "dump_2026-01-01_10-00-00.sql", kSql, {}, 200, "dump_2026-01-01_10-00-00.sql", "✅"},
      {"damaged gzip", "dump_2026-01-01_10-00-00.sql.gz", "not gzip", {}, 200, "", "❌"},
  };
  for (const auto& c : cases) {
    auto a = upload(c.file, c.content, c.fields);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The message stays readable after the job has ended, so it can be checked once the jobs are
    // idle.
    const std::string msg = brenmoor::app::jobs::task_status_get("message").get<std::string>();
    EXPECT_EQ(msg.rfind(c.monitor, 0), 0u) << c.name << ": " << msg;
    if (!c.stored.empty()) {
      EXPECT_TRUE(fs::exists(root / "crm" / c.stored)) << c.name;
    }
    // Checked after each row, successes and failures alike, so that a leftover is blamed on the
    // upload that made it.
    EXPECT_TRUE(staging_leftovers(panel.dir() / "staging").empty()) << c.name;
  }
  EXPECT_EQ(read(root / "crm" / "crm_2026-01-01_10-00-00.kvz"), "stored backup") << "a stored backup is never replaced";
  // The backup that was there first is no upload and gets no origin mark. The upload that asked
  // for its name has its mark under the name it was really stored as.
  EXPECT_FALSE(fs::exists(root / "crm" / rf::origin_mark_name("crm_2026-01-01_10-00-00.kvz")));
  EXPECT_EQ(rf::parse_origin_mark(read(root / "crm" / rf::origin_mark_name("crm_2026-01-01_10-00-00_imported.kvz"))).user, "ola");
  // The foreign archive was sealed again with this installation's key.
  const fs::path out = panel.dir() / "check.sql";
  archive::extract_archive((root / "crm" / "crm_2026-01-01_10-00-00_imported.kvz").string(), out.string(),
                           archive::ArchiveKey(std::string(kLocalKey)));
  EXPECT_EQ(read(out), kSql);
  EXPECT_EQ(read(root / "crm" / "dump_2026-01-01_10-00-00.sql"), kSql);
  // The uploads that failed in their jobs must not have left a file under the requested name
  // either.
  EXPECT_FALSE(fs::exists(root / "crm" / "other_2026-01-01_10-00-00.kvz"));
  EXPECT_FALSE(fs::exists(root / "crm" / "theirs_2026-01-01_10-00-00.kvz"));
  EXPECT_FALSE(fs::exists(root / "crm" / "dump_2026-01-01_10-00-00.sql.gz"));

  // All of these are turned down in the answer itself. Two rows concern bytes rather than
  // characters: \xC0\xAF is a two-byte spelling of the slash, which strict UTF-8 decoding rejects,
  // and \xFF never occurs in UTF-8. The next two are valid UTF-8 but change the direction in which
  // the name is displayed.
  struct Refusal {
    const char* name;
    std::string file;
    httplib::MultipartFormDataItems fields;
    int status;
  } refusals[] = {
      {"kvz without key and without a date", "x.kvz", {}, 400},
      {"key not Fernet", "x.kvz", {{"encryption_key", "abc", "", ""}}, 400},
      {"tar.gz", "x.tar.gz", {}, 400},
      {"path in name", "../x.kvz", {{"encryption_key", kForeignKey, "", ""}}, 400},
      {"name that is no UTF-8", "x\xFF\xFE.sql", {}, 400},
      {"overlong form in name", "x\xC0\xAF.sql", {}, 400},
      {"right-to-left override in name", "x\xE2\x80\xAElqs.exe.sql", {}, 400},
      {"bidirectional isolate in name", "x\xE2\x81\xA6y.sql", {}, 400},
      {"bad mode", "x.sql", {{"mode", "export", "", ""}}, 400},
      {"plain SQL restore", "x.sql", {{"mode", "restore_upload", "", ""}}, 400},
  };
  for (const auto& r : refusals) {
    auto a = upload(r.file, "x", r.fields);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    // Even for a name that is not valid text the answer has to stay JSON.
    EXPECT_EQ(a.content_type.rfind("application/json", 0), 0u) << r.name;
  }
  // A name without a date would be stored where no list offers it: refused with the form to use.
  auto dateless = upload("late_fail.kvz", foreign, {{"encryption_key", kForeignKey, "", ""}});
  EXPECT_EQ(dateless.status, 400) << dateless.body;
  const std::string why = json::parse(dateless.body).value("error", "");
  EXPECT_NE(why.find("late_fail.kvz holds no backup date"), std::string::npos) << why;
  // The suggested name starts with the database the upload was meant for and a year. Only this
  // start is pinned, not the rest of the date.
  EXPECT_NE(why.find("e.g. crm_20"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(root / "crm" / "late_fail.kvz"));
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
  // Over the size limit the body is refused while it streams, and nothing of it stays.
  brenmoor::metadata::set_setting("backup", "upload_limit_bytes", "4096");
  auto big = upload("big.sql", std::string(64 * 1024, 'x'), {});
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(fs::exists(root / "crm" / "big.sql"));
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}

// Downloads one archive as it is and once decrypted, then sends both routes names that must not
// reach a file. The refusals are plain text, so markup taken from a file name is not rendered by a
// browser.
TEST(ArchiveDownloads, RawSqlAndHostileNamesAnswerPlainTextWithoutPaths) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path kvz = make_kvz(root / "crm", "crm_2026-01-01_10-00-00.kvz", kLocalKey);
  const std::string q = "&database=crm&repository_id=" + std::to_string(id);

  // The blanks around the name are sent as %20 and trimmed by the route, because the file on disk
  // has none.
  auto raw = panel.request("GET", "/download_kvz_file?file=" + url_encode(" crm_2026-01-01_10-00-00.kvz ") + q, admin());
  EXPECT_EQ(raw.status, 200);
  // The raw route hands out the sealed archive unchanged; the .sql route below hands out the
  // decrypted text of the same file.
  EXPECT_EQ(raw.body, read(kvz));
  EXPECT_EQ(panel.last_audit(), "download_backup_kvz|true|ola");
  auto sql = panel.request("GET", "/download_kvz_sql?file=crm_2026-01-01_10-00-00.kvz" + q, admin());
  EXPECT_EQ(sql.status, 200);
  EXPECT_EQ(sql.body, kSql);
  EXPECT_EQ(panel.last_audit(), "download_backup_sql|true|ola");
  // Decrypting for the download needs a place in staging, and nothing of it may stay once the
  // answer has been sent.
  EXPECT_TRUE(staging_leftovers(panel.dir() / "staging").empty());

  // 404 and 400 tell two steps apart. The markup name is a plain file name ending in .kvz, so it
  // passes the name check and is simply not found. The others fail the check of the name, the
  // folder or the extension before any lookup.
  struct Case {
    const char* name;
    std::string file, database;
    int status;
  } cases[] = {
      {"markup in name", "<img src=x onerror=alert(1)>.kvz", "crm", 404},
      {"leads out", "../crm.kvz", "crm", 400},
      {"slash", "sub/crm.kvz", "crm", 400},
      {"database ..", "crm.kvz", "..", 400},
      {"not kvz", "crm.sql.gz", "crm", 400},
  };
  for (const char* route : {"/download_kvz_file", "/download_kvz_sql"})
    for (const auto& c : cases) {
      auto a = panel.request("GET",
                             std::string(route) + "?file=" + url_encode(c.file) + "&database=" + url_encode(c.database) +
                                 "&repository_id=" + std::to_string(id),
                             admin());
      EXPECT_EQ(a.status, c.status) << route << " " << c.name << ": " << a.body;
      EXPECT_EQ(a.content_type.rfind("text/plain", 0), 0u) << route << " " << c.name;
      EXPECT_EQ(a.body.find(root.string()), std::string::npos) << route << " " << c.name << ": " << a.body;
      // The panel's folder is the parent of the repository and of staging, so this also catches a
      // path into staging that the check above would not see.
      EXPECT_EQ(a.body.find(panel.dir().string()), std::string::npos) << route << " " << c.name;
    }
  // Without a session a page route redirects to the start page, whereas the JSON route of the
  // clear test answers 401.
  auto out = panel.request("GET", "/download_kvz_file?file=crm.kvz&database=crm", nullptr);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.location, "/");
}

// Follows prepared SQL through its life: a job decrypts the archive, the owner polls the status
// and gets a token, and the token is good for one download. The end covers the other way out, a
// file nobody fetches, which the sweeper removes.
TEST(PreparedSql, PreparedOnceForItsOwnerAndExpiredByTheTimer) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  // The extra dot in the name shows that only the last extension is replaced: a.b.kvz is offered
  // as a.b.sql.
  make_kvz(root / "crm", "a.b.kvz", kLocalKey);
  auto a = panel.post_json("/api/prepare_kvz_sql", admin(),
                           json{{"file_name", "a.b.kvz"}, {"database", "crm"}, {"repository_id", id}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = json::parse(a.body)["job_id"];
  EXPECT_EQ(job.size(), 32u);
  ASSERT_TRUE(wait_for_idle_jobs());
  auto st = json::parse(panel.request("GET", "/api/prepare_kvz_sql/status/" + job, admin()).body);
  ASSERT_EQ(st["status"], "ready") << st.dump();
  EXPECT_EQ(st["download_name"], "a.b.sql");
  // The job belongs to the user who started it. Another signed-in user who knows its id still gets
  // no status, and so no token.
  EXPECT_EQ(panel.request("GET", "/api/prepare_kvz_sql/status/" + job, jan()).status, 403);
  const std::string token = st["token"];
  // Jan's attempt must not use up the token: the owner's download right after it still works.
  EXPECT_EQ(panel.request("GET", "/download_prepared_sql/" + token, jan()).status, 302);
  auto d = panel.request("GET", "/download_prepared_sql/" + token, admin());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, kSql);
  // The same token a second time is 404, and the check below shows that the decrypted file is gone
  // from staging as well.
  EXPECT_EQ(panel.request("GET", "/download_prepared_sql/" + token, admin()).status, 404);
  EXPECT_TRUE(staging_leftovers(panel.dir() / "staging").empty());

  // None of these may start a job. The first row gets as far as looking for the file and names it
  // without its folder; the others are refused for what the request itself holds.
  struct Refusal {
    const char* name;
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {"missing archive", {{"file_name", "gone.kvz"}, {"database", "crm"}, {"repository_id", id}}, 404,
       "The file does not exist: gone.kvz"},
      {"not kvz", {{"file_name", "a.sql.gz"}, {"database", "crm"}}, 400, "The file must have the .kvz extension."},
      {"no database", {{"file_name", "a.b.kvz"}, {"database", nullptr}}, 400, "The file name or the database is missing"},
      {"key not Fernet", {{"file_name", "a.b.kvz"}, {"database", "crm"}, {"encryption_key", "abc"}}, 400,
       "Invalid encryption key format."},
      {"name leads out", {{"file_name", "../a.kvz"}, {"database", "crm"}, {"repository_id", id}}, 400,
       "Invalid name: only a plain file or folder name is accepted."},
  };
  for (const auto& r : refusals) {
    auto ans = panel.post_json("/api/prepare_kvz_sql", admin(), r.body);
    EXPECT_EQ(ans.status, r.status) << r.name << ": " << ans.body;
    const std::string err = json::parse(ans.body, nullptr, false).value("error", "");
    // A row with an empty text would have only its status checked.
    if (!r.error.empty()) {
      EXPECT_EQ(err, r.error) << r.name;
    }
    EXPECT_EQ(err.find(panel.dir().string()), std::string::npos) << r.name << ": " << err;
  }
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});

  // Nobody fetches it: the timer removes the plain SQL without any later job.
  const fs::path folder = rf::make_staging_folder("kvz_extract_");
  std::ofstream(folder / "late.sql") << kSql;
  // The time passed in lies one second more than the lifetime in the past, so the entry is already
  // expired when it is registered and no waiting for the real lifetime is needed.
  const std::string late = rf::register_prepared_download((folder / "late.sql").string(), "late.sql", "ola",
                                                          rf::now_seconds() - rf::PREPARED_DOWNLOAD_TTL - 1);
  rf::start_prepared_download_sweeper(std::chrono::milliseconds(50));
  // Waits for the folder to go, not just the file, since the sweep has to remove both. EXPECT is
  // used so that a timeout still reaches the stop below and the sweeper thread does not run on
  // into later tests.
  EXPECT_TRUE(brenmoor::testing::wait_until([&] { return !fs::exists(folder); }, std::chrono::seconds(30)));
  rf::stop_prepared_download_sweeper();
  EXPECT_FALSE(fs::exists(folder / "late.sql"));
  EXPECT_FALSE(fs::exists(folder));
  // The sweep also forgets the token, so a late request finds nothing instead of pointing at a
  // deleted file.
  EXPECT_EQ(panel.request("GET", "/download_prepared_sql/" + late, admin()).status, 404);
}

TEST(ArchiveSize, MeasuredAsAJob) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path kvz = make_kvz(root / "crm", "crm.kvz", kLocalKey);
  auto a = panel.post_json("/api/kvz_sql_size", admin(),
                           json{{"file_name", "crm.kvz"}, {"database", "crm"}, {"repository_id", id}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = json::parse(a.body)["job_id"];
  ASSERT_TRUE(wait_for_idle_jobs());
  auto st = json::parse(panel.request("GET", "/api/kvz_sql_size/status/" + job, admin()).body);
  EXPECT_EQ(st["status"], "ready") << st.dump();
  // Bytes and not characters: for kSql that is 65.
  EXPECT_EQ(st["sql_bytes"], kSql.size());
  EXPECT_EQ(st["kvz_bytes"], fs::file_size(kvz));
  // A dump this small is stored as one block. The larger measurement further down expects true
  // here.
  EXPECT_EQ(st["chunked"], false);
  EXPECT_EQ(panel.last_audit(), "measure_backup_size|true|ola");
}

// Covers the two upload modes that store nothing in a repository: extract_sql, which prepares the
// dump for one download, and restore_upload, which feeds it to a server. Whatever the outcome,
// staging has to be empty afterwards.
TEST(RepositoryUploadApi, ExtractionAndRestoreJobsLeaveNothingBehind) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path files = panel.dir() / "files";
  const std::string foreign = read(make_kvz(files, "crm_2026.kvz", kForeignKey));
  // Adds the archive and the key that opens it to the fields given by the caller. The case with
  // the wrong key further down builds its form by hand, because this helper would add the right
  // key.
  auto post = [&](httplib::MultipartFormDataItems items) {
    items.push_back({"file", foreign, "crm_2026.kvz", "application/octet-stream"});
    items.push_back({"encryption_key", kForeignKey, "", ""});
    return panel.post_multipart("/api/repository/upload_backup", admin(), items);
  };
  // extract_sql: the typed key decrypts in the job; the dump is fetched once, then nothing stays.
  auto a = post({{"mode", "extract_sql", "", ""}, {"database", "crm", "", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = json::parse(a.body)["job_id"];
  ASSERT_TRUE(wait_for_idle_jobs());
  auto st = json::parse(panel.request("GET", "/api/prepare_kvz_sql/status/" + job, admin()).body);
  ASSERT_EQ(st["status"], "ready") << st.dump();
  EXPECT_EQ(st["download_name"], "crm_2026.sql");
  auto d = panel.request("GET", "/download_prepared_sql/" + st["token"].get<std::string>(), admin());
  EXPECT_EQ(d.body, kSql);
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});

  // A wrong key fails in the job, which says so and frees its slot.
  a = panel.post_multipart("/api/repository/upload_backup", admin(),
                           {{"mode", "extract_sql", "", ""},
                            {"database", "crm", "", ""},
                            {"encryption_key", kLocalKey, "", ""},
                            {"file", foreign, "crm_2026.kvz", "application/octet-stream"}});
  // The request is accepted although the key is wrong: it has a valid form, and only the
  // decryption in the job can tell that it does not fit the archive.
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  st = json::parse(panel.request("GET", "/api/prepare_kvz_sql/status/" + json::parse(a.body)["job_id"].get<std::string>(),
                                 admin())
                       .body);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});

  // restore_upload to a server that does not exist: the job ends in error and removes the upload.
  a = post({{"mode", "restore_upload", "", ""}, {"target_db_name", "crm_copy", "", ""}, {"target_server_id", "77", "", ""}});
  // No server is registered in this test's database, so the id 77 is well formed but leads
  // nowhere, and only the job finds that out.
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  EXPECT_EQ(brenmoor::app::jobs::task_status_get("error"), true);
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
  // Leaving the target server out altogether is different from naming an unknown one: it is
  // refused in the answer and starts no job.
  EXPECT_EQ(post({{"mode", "restore_upload", "", ""}, {"target_db_name", "crm_copy", "", ""}}).status, 400);
}

// Plain and gzipped SQL carry no key that could prove them, so their content is examined before
// they are stored. One flag per row drives the checks of the folder, the task status and the
// audit.
TEST(RepositoryUploadApi, PlainUploadsMustUnpackToAcceptableSql) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path gz = panel.dir() / "dump.sql.gz";
  {
    const fs::path src = panel.dir() / "dump.sql";
    std::ofstream(src, std::ios::binary) << kSql;
    // The panel is to be given a file made by the real gzip program, and the test stops here if
    // that program is missing.
    ASSERT_EQ(std::system(("gzip -c '" + src.string() + "' > '" + gz.string() + "'").c_str()), 0);
  }
  // The second row holds a psql meta-command, \!, which would make psql run a shell command on the
  // host during a restore. The surrounding SQL is valid, so that line alone has to cause the
  // refusal. The third row shows that a dump with no content is not taken for a good one.
  struct Case {
    const char* name;
    std::string file, content;
    bool stored;
  } cases[] = {
      {"gzip dump", "good_2026-01-01_10-00-00.sql.gz", read(gz), true},
      {"meta-command reaching the host", "evil_2026-01-01_10-00-00.sql", "SELECT 1;\n\\! touch /tmp/owned\n", false},
      {"empty dump", "empty_2026-01-01_10-00-00.sql", "", false},
  };
  for (const auto& c : cases) {
    auto a = panel.post_multipart("/api/repository/upload_backup", admin(),
                                  {{"repository_id", std::to_string(id), "", ""},
                                   {"database", "crm", "", ""},
                                   {"file", c.content, c.file, "application/octet-stream"}});
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    ASSERT_TRUE(wait_for_idle_jobs());
    EXPECT_EQ(fs::exists(root / "crm" / c.file), c.stored) << c.name;
    // The job's error flag has to be the exact opposite of the file being stored.
    EXPECT_EQ(brenmoor::app::jobs::task_status_get("error"), !c.stored) << c.name;
    EXPECT_EQ(panel.last_audit(), std::string("upload_backup|") + (c.stored ? "true" : "false") + "|ola") << c.name;
  }
  // The dump is unpacked just for the check. What is stored is the uploaded gzip file byte for
  // byte, not a recompressed copy.
  EXPECT_EQ(read(root / "crm" / "good_2026-01-01_10-00-00.sql.gz"), read(gz));
}

namespace {

// Peak resident memory of this process in KiB; clear_peak() starts a new peak.
long long peak_kib() {
  // The line reads like "VmHWM:    12345 kB". Cutting six characters removes the label, and stoll
  // skips the blanks and stops at the unit, giving 12345. The result is -1 if the line is missing.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}
// Writing 5 to clear_refs sets the recorded peak back to the memory in use now. The stream closes
// at the end of the statement, so the reset has taken place when the function returns.
void clear_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// 2.8 GiB of SQL in a chunked archive made fast from repeated XZ streams (incompressible pieces push
// the payload over the single-block size): the job counts it without holding it in memory.
TEST(ArchiveSize, MultiGibChunkedArchiveIsMeasuredWithFlatMemory) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  fs::create_directories(root / "big");
  // Sizes of one piece before compression, 52 MiB and 256 MiB. Five of the first and ten of the
  // second give 260 + 2560 = 2820 MiB of SQL, while the compressed payload stays near 260 MiB
  // because the zeros shrink to almost nothing.
  constexpr std::uint64_t kRandom = 52ull << 20, kZeros = 256ull << 20;
  const fs::path payload = panel.dir() / "payload.xz";
  {
    std::string noise(kRandom, '\0');
    // A fixed start value makes the same noise on every run. It must not be zero, since shifts and
    // xors of zero give zero again and the pieces would compress away.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&noise[i], &x, 8);
    }
    // Compressed once and written several times below. The XZ format allows complete streams to
    // follow one another in a file, so the repeats decode as one long text without 2820 MiB ever
    // being compressed.
    const std::string noise_xz = archive::_compress_chunk(noise, 0, 0).second;
    // clear() keeps the capacity, so shrink_to_fit() is needed to ask for the 52 MiB back before
    // the larger buffer of zeros is made.
    noise.clear();
    noise.shrink_to_fit();
    const std::string zeros_xz = archive::_compress_chunk(std::string(kZeros, '\0'), 1, 0).second;
    std::ofstream out(payload, std::ios::binary);
    for (int i = 0; i < 5; ++i) out << noise_xz;
    for (int i = 0; i < 10; ++i) out << zeros_xz;
  }
  const fs::path kvz = root / "big" / "big.kvz";
  archive::_write_encrypted_kvz_from_file(payload.string(), kvz.string(),
                                          archive::_ensure_key(archive::ArchiveKey(std::string(kLocalKey))), 0);
  fs::remove(payload);

  // Building the archive above needed several hundred MiB in this same process. Without a new peak
  // here that use would hide the growth caused by the measurement.
  clear_peak();
  const long long before = peak_kib();
  auto a = panel.post_json("/api/kvz_sql_size", admin(),
                           json{{"file_name", "big.kvz"}, {"database", "big"}, {"repository_id", id}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  // The panel and its jobs run inside the test process, so the process's own peak includes the
  // job. KiB divided by 1024 gives MiB.
  const long long grown_mib = (peak_kib() - before) / 1024;
  auto st = json::parse(panel.request("GET", "/api/kvz_sql_size/status/" + json::parse(a.body)["job_id"].get<std::string>(),
                                      admin())
                            .body);
  ASSERT_EQ(st["status"], "ready") << st.dump();
  EXPECT_EQ(st["sql_bytes"], 5 * kRandom + 10 * kZeros);
  EXPECT_EQ(st["chunked"], true);
  // 2820 MiB divided by 1024 is 2.754, shown with two decimals.
  EXPECT_EQ(st["sql_human"], "2.75 GB");
  // The compressed payload (~260 MiB) is read through; the 2.75 GiB of SQL never is held.
  if (!brenmoor::testing::kSanitized) {
    EXPECT_LT(grown_mib, 700) << "peak grew by " << grown_mib << " MiB";
  }
  std::cout << "size measure: peak grew by " << grown_mib << " MiB for " << st["sql_human"] << " of SQL\n";
}

// Takes the job slot itself and then sends each kind of request that needs one. All must be
// refused at once instead of waiting, and the two uploads must also remove the file they had
// already received.
TEST(RepositoryJobs, WithEverySlotTakenNothingStartsAndNothingStays) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const std::string kvz = read(make_kvz(root / "crm", "crm.kvz", kLocalKey));
  // Stands in for a running job. The process id keeps the name apart from that of another test
  // process, and the same name has to be given when the slot is released.
  ASSERT_TRUE(brenmoor::app::jobs::_acquire_job("holder-" + std::to_string(::getpid()), "holder"));
  const json archive{{"file_name", "crm.kvz"}, {"database", "crm"}, {"repository_id", id}};
  auto upload = [&](const std::string& mode) {
    return panel.post_multipart("/api/repository/upload_backup", admin(),
                                {{"mode", mode, "", ""},
                                 {"database", "crm", "", ""},
                                 {"encryption_key", kLocalKey, "", ""},
                                 {"file", kvz, "crm_2026-01-01_10-00-00.kvz", "application/octet-stream"}});
  };
  // The four requests are sent while this array is being built, so all of them run with the slot
  // taken. The answers are kept and judged later.
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"prepare", panel.post_json("/api/prepare_kvz_sql", admin(), archive)},
      {"size", panel.post_json("/api/kvz_sql_size", admin(), archive)},
      {"upload import", upload("import")},
      {"upload extract", upload("extract_sql")},
  };
  // Released before the checks, so that no failure among them can leave the slot taken for the
  // tests that follow.
  brenmoor::app::jobs::_release_job("holder-" + std::to_string(::getpid()), "ok");
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 409) << c.name << ": " << c.answer.body;
    EXPECT_FALSE(json::parse(c.answer.body, nullptr, false).value("error", "").empty()) << c.name;
  }
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}

// An upload's and a decrypt's report is written whole in the report language, whatever the
// language of the session that started it: title, headings and the PDF's own lines alike.
TEST(RepositoryUploadApi, ReportsAreWrittenWholeInTheReportLanguage) {
  BRENMOOR_REQUIRE_PG(pg);
  // Ties the test to the setup at the top of the file: the reports would otherwise be written with
  // a login that does not lead to the test server.
  ASSERT_TRUE(kConfigured);
  Panel panel(pg);
  ASSERT_TRUE(brenmoor::metadata::ensure_application_schema(true));  // the reports' own table
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  make_kvz(root / "crm", "crm_2026-01-01_10-00-00.kvz", kLocalKey);
  // The report language and the session language below are set to different values on purpose.
  // With both the same, the test could not tell which of them the report follows.
  brenmoor::metadata::set_setting("app", "report_language", "pl");
  json english = admin();
  english["lang"] = "en";
  auto up = panel.post_multipart("/api/repository/upload_backup", english,
                                 {{"file", kSql, "crm_2026-01-02_10-00-00.sql", "application/octet-stream"},
                                  {"repository_id", std::to_string(id), "", ""},
                                  {"database", "crm", "", ""}});
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  auto prep = panel.post_json("/api/prepare_kvz_sql", english,
                              json{{"file_name", "crm_2026-01-01_10-00-00.kvz"}, {"database", "crm"}, {"repository_id", id}});
  ASSERT_EQ(prep.status, 200) << prep.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  struct Case {
    const char* type;
    const char* title;
  } cases[] = {{"upload", "Raport przesłania: crm_2026-01-02_10-00-00.sql"}, {"decrypt", "Raport odszyfrowania: crm_2026-01-01_10-00-00.kvz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // max() over no rows gives NULL, and COALESCE turns it into an empty string, so a report that
    // was not written fails at the assertion below and not inside pdftotext.
    const std::string pdf = panel.db().scalar("SELECT COALESCE(max(pdf_path), '') FROM operation_reports WHERE operation_type = '" +
                                              std::string(c.type) + "'");
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(panel.db().scalar("SELECT max(title) FROM operation_reports WHERE operation_type = '" + std::string(c.type) + "'")
                  .rfind(c.title, 0),
              0u);
    // The trailing "-" sends the text to standard output. UTF-8 is asked for because the expected
    // Polish words hold letters outside ASCII.
    const auto text = brenmoor::reports::testing::run({"pdftotext", "-enc", "UTF-8", pdf, "-"});
    for (const char* pl : {c.title, "Raport operacji Brenmoor", "Wygenerowano", "Baza danych", "Plik"})
      EXPECT_NE(text.find(pl), std::string::npos) << pl << "\n" << text;
    // The English words that must not appear. Database and File are searched with a line break on
    // both sides, so that only a heading on a line of its own counts and not the same letters
    // inside a name or sentence.
    for (const char* en : {"report:", "Generated", "\nDatabase\n", "\nFile\n"})
      EXPECT_EQ(text.find(en), std::string::npos) << en << "\n" << text;
  }
}

// Unpacks an archive into staging for a user sitting at the server. Nothing is downloaded, so no
// request ends the life of the plain SQL; it is registered with the prepared downloads and left to
// their expiry.
TEST(ArchiveExtraction, UnpackedOnTheServerAuditedAndLeftToTheTimer) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  make_kvz(root / "crm", "crm.kvz", kLocalKey);
  // The count belongs to the process and may include entries of earlier tests, so the growth is
  // checked and not an absolute number.
  const std::size_t before = rf::prepared_download_count();
  // Form fields work like a JSON body.
  auto a = panel.request("POST", "/api/extract_kvz", admin(),
                         {{"file_name", " crm.kvz "}, {"database", "crm"}, {"repository_id", std::to_string(id)}});
  // This machine has no file browser to show the file in: the answer says so, the file is there.
  EXPECT_EQ(a.status, 404) << a.body;
  // The extraction itself worked and only showing the file failed. The prefix marks which of the
  // two steps the error comes from.
  EXPECT_EQ(json::parse(a.body)["error"].get<std::string>().rfind("explorer: ", 0), 0u) << a.body;
  std::vector<fs::path> sql;
  for (const auto& e : fs::recursive_directory_iterator(panel.dir() / "staging"))
    if (e.path().filename() == "crm.sql") sql.push_back(e.path());
  ASSERT_EQ(sql.size(), 1u);
  // The dump lies in a folder of its own, which is why the cleanup at the end has to remove the
  // parent as well as the file.
  EXPECT_EQ(sql[0].parent_path().filename().string().rfind("kvz_extract_", 0), 0u);
  EXPECT_EQ(read(sql[0]), kSql);
  EXPECT_EQ(rf::prepared_download_count(), before + 1) << "the plain SQL expires with the timed sweep";
  EXPECT_EQ(panel.last_audit(), "extract_backup|true|ola");
  // The sweep takes the current time as an argument, so passing a moment one second past the
  // lifetime expires the entry without waiting.
  rf::_cleanup_prepared_downloads(rf::now_seconds() + rf::PREPARED_DOWNLOAD_TTL + 1);
  EXPECT_FALSE(fs::exists(sql[0]));
  EXPECT_FALSE(fs::exists(sql[0].parent_path()));
}

// The full path of restore_upload with a real server: the archive is opened with the typed foreign
// key and restored into a new database, which is then queried directly.
TEST(RepositoryUploadApi, AnUploadedArchiveIsRestoredWithItsTypedKey) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  ASSERT_TRUE(brenmoor::metadata::ensure_application_schema(true));  // the restore reads the whole catalogue
  // Registers the test server as id 5 so that the job can log in to it. The password is stored
  // sealed, as the panel expects it, and passed as a hex bytea literal because the sealed form is
  // binary.
  panel.db().exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (5, 'Main', "
                  "'postgres', '" + pg.host + "', " + std::to_string(pg.port) + ", '" + pg.user + "', '\\x" +
                  brenmoor::util::hex_encode(brenmoor::metadata::seal_secret(pg.password)) + "'::bytea)");
  // The process id keeps two runs against the same server from using one database name.
  const std::string target = "upload_restored_" + std::to_string(::getpid());
  // Drops the restored database however the test ends, including an early return from an ASSERT.
  // FORCE ends sessions that are still connected, which would otherwise block the drop. The
  // exception is swallowed because one leaving a destructor ends the program.
  struct Drop {
    const brenmoor::testing::ServerParams& s;
    std::string name;
    ~Drop() {
      try {
        brenmoor::testing::pg_exec(s, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
      } catch (...) {
      }
    }
  } drop{pg, target};
  const std::string foreign = read(make_kvz(panel.dir() / "files", "crm.kvz", kForeignKey));
  auto a = panel.post_multipart("/api/repository/upload_backup", admin(),
                                {{"mode", "restore_upload", "", ""},
                                 {"target_db_name", target, "", ""},
                                 {"target_server_id", "5", "", ""},
                                 {"encryption_key", kForeignKey, "", ""},
                                 {"file", foreign, "crm.kvz", "application/octet-stream"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  // On failure the job's own message is printed, since the flag alone would not say what went
  // wrong.
  EXPECT_EQ(brenmoor::app::jobs::task_status_get("error"), false) << brenmoor::app::jobs::task_status_get("message");
  brenmoor::testing::ServerParams in_target = pg;
  // The query runs inside the restored database and not in the one pg normally names. One row in t
  // means that both statements of kSql were executed.
  EXPECT_EQ(brenmoor::testing::pg_scalar(in_target, "SELECT count(*) FROM t", target), "1");
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}

// Every upload job keeps its last word in its row, as backups and restores do: the stored file,
// the content refused with its reason, a restore that failed; and a restore aimed at server 0 is
// refused before anything is stored or started.
TEST(RepositoryUploadApi, EveryUploadJobKeepsItsLastWordAndServerZeroIsRefusedFirst) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const std::string foreign = read(make_kvz(panel.dir() / "files", "crm.kvz", kForeignKey));
  // The last finished job's row: status and message.
  const auto last_row = [] {
    // Asks for the newest entry only. With no finished job the result is a null value, which the
    // comparison further down can still handle.
    const auto rows = brenmoor::app::jobs::_recent_jobs_snapshot(1);
    return rows.empty() ? json() : json::parse(rows.front().dump());
  };
  // One row for each way an upload job can end. For the restore no server 5 is registered in this
  // test's database, so its archive and key are good and the target is what fails.
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems form;
    std::string status, message_part;
  } cases[] = {
      {"a stored upload",
       {{"repository_id", std::to_string(id), "", ""},
        {"database", "crm", "", ""},
        {"file", kSql, "crm_2026-01-01_10-00-00.sql", "application/octet-stream"}},
       "ok",
       "✅ Backup imported successfully: crm_2026-01-01_10-00-00.sql"},
      {"an upload refused for its content",
       {{"repository_id", std::to_string(id), "", ""},
        {"database", "crm", "", ""},
        {"file", "SELECT 1;\n\\! touch /tmp/owned\n", "crm_2026-01-02_10-00-00.sql",
         "application/octet-stream"}},
       "error",
       "❌ Upload error: "},
      {"an upload restore that fails",
       {{"mode", "restore_upload", "", ""},
        {"target_db_name", "crm", "", ""},
        {"target_server_id", "5", "", ""},
        {"encryption_key", kForeignKey, "", ""},
        {"file", foreign, "crm.kvz", "application/octet-stream"}},
       "error",
       "❌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = panel.post_multipart("/api/repository/upload_backup", admin(), c.form);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(wait_for_idle_jobs());
    const json row = last_row();
    EXPECT_EQ(row.value("status", ""), c.status) << row.dump();
    EXPECT_EQ(row.value("message", "").rfind(c.message_part, 0), 0u) << row.dump();
    // An error must say more than its prefix: the message has to be longer than the part already
    // matched, so that a reason follows it.
    if (c.status == "error") EXPECT_GT(row.value("message", "").size(), c.message_part.size()) << row.dump();
  }
  // The row of the last job above, kept to show that the refused requests add no job of their own.
  const auto before = last_row();
  // "00" is the same number as "0" and has to be refused too, so comparing the text with "0" would
  // not be enough.
  for (const char* zero : {"0", "00"}) {
    auto a = panel.post_multipart("/api/repository/upload_backup", admin(),
                                  {{"mode", "restore_upload", "", ""},
                                   {"target_db_name", "crm", "", ""},
                                   {"target_server_id", zero, "", ""},
                                   {"encryption_key", kForeignKey, "", ""},
                                   {"file", foreign, "crm.kvz", "application/octet-stream"}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(brenmoor::app::jobs::_active_jobs_count(), 0u);
    EXPECT_EQ(last_row(), before) << "no job ran";
    EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
  }
}

// An upload keeps its origin in a mark beside the stored file: the listing shows it, a later
// upload of the same name never takes it over, a delete takes it along, and the upload form's own
// restore is the administrator's.
TEST(RepositoryUploadApi, UploadsKeepTheirOriginAndOnlyTheAdministratorRestoresOne) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path crm = root / "crm";
  fs::create_directories(crm);
  // A mark whose file is gone still names an upload that was there: the name stays taken.
  std::ofstream(crm / "orphan_2026-01-01_10-00-00.sql.origin") << rf::origin_mark_text({"ewa", "2026-01-01 09:00"});
  // kuba may back up and restore but is no administrator. He exists as a real row, so the user id
  // in his session below is one the database knows.
  const std::string kuba_id = panel.db().scalar(
      "INSERT INTO users (username, password_hash, permissions) VALUES ('kuba', 'x', '{\"can_backup_restore\": true}') "
      "RETURNING id");
  const json kuba = {{"user", "kuba"}, {"user_id", std::stoll(kuba_id)}, {"permissions", {{"can_backup_restore", true}}}};

  // Uploads kSql as the given user and waits for the job, so that the stored file and its mark can
  // be read right after the call.
  auto upload = [&](const json& who, const std::string& name, httplib::MultipartFormDataItems extra = {}) {
    extra.push_back({"file", kSql, name, "application/octet-stream"});
    extra.push_back({"repository_id", std::to_string(id), "", ""});
    extra.push_back({"database", "crm", "", ""});
    auto a = panel.post_multipart("/api/repository/upload_backup", who, extra);
    EXPECT_TRUE(wait_for_idle_jobs());
    return a;
  };
  // The rows build on each other: the second finds the file of the first in its place, and the
  // third finds only a mark without a file. Both have to move on to an _imported name, and the
  // mark then carries the user of that upload.
  struct Case {
    const char* name;
    json who;
    std::string file, stored, by;
  } cases[] = {
      {"first upload", kuba, "dump_2026-01-01_10-00-00.sql", "dump_2026-01-01_10-00-00.sql", "kuba"},
      {"same name again", admin(), "dump_2026-01-01_10-00-00.sql", "dump_2026-01-01_10-00-00_imported.sql", "ola"},
      {"name of a gone upload", kuba, "orphan_2026-01-01_10-00-00.sql", "orphan_2026-01-01_10-00-00_imported.sql", "kuba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload(c.who, c.file);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fs::exists(crm / c.stored));
    const auto mark = rf::parse_origin_mark(read(crm / rf::origin_mark_name(c.stored)));
    EXPECT_EQ(mark.user, c.by);
    // Stored in UTC with its zone, so every reader can bring it into the application zone.
    const auto at = brenmoor::util::parse_iso_time(mark.at);
    // The offset is optional, so its presence is asserted before it is read on the next line.
    ASSERT_TRUE(at.offset_sec) << mark.at;
    EXPECT_EQ(*at.offset_sec, 0) << mark.at;
    // With the offset known to be zero, the fields of the mark can be compared with the system
    // clock directly. The difference is taken without its sign, so a mark from the future would
    // fail as well.
    const auto age = std::chrono::system_clock::now().time_since_epoch() - at.fields;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5)) << mark.at;
  }
  EXPECT_EQ(rf::parse_origin_mark(read(crm / "dump_2026-01-01_10-00-00.sql.origin")).user, "kuba") << "an older mark is never replaced";
  EXPECT_FALSE(fs::exists(crm / "orphan_2026-01-01_10-00-00.sql"));

  // The listing shows the origin and no mark as a backup of its own.
  std::map<std::string, std::string> listed;
  // Collected into a map and compared as a whole. A mark listed as a backup would show up as an
  // extra entry, and the orphaned mark must not bring its missing file back into the list.
  for (const auto& e : rf::list_manageable_backups("crm", std::nullopt, id)) listed[e.name] = e.uploaded_by;
  const std::map<std::string, std::string> expected = {
      {"dump_2026-01-01_10-00-00.sql", "kuba"}, {"dump_2026-01-01_10-00-00_imported.sql", "ola"}, {"orphan_2026-01-01_10-00-00_imported.sql", "kuba"}};
  EXPECT_EQ(listed, expected);
  brenmoor::metadata::set_setting("app", "timezone", "America/New_York");
  // A mark's time without a zone is read as UTC: 10:00 on 2 January is 05:00 in New York, five
  // hours behind in winter. Both the wording and the date format follow the language.
  EXPECT_EQ(rf::origin_label({"kuba", "2026-01-02 10:00"}, "en"), "uploaded by kuba on 02/01/2026, 05:00:00");
  EXPECT_EQ(rf::origin_label({"kuba", "2026-01-02 10:00"}, "pl"), "wgrany przez kuba dnia 02.01.2026, 05:00:00");
  EXPECT_EQ(rf::origin_label({"kuba", "?"}, "en"), "uploaded by kuba on ?") << "an unreadable mark";

  // A delete takes the mark along.
  auto d = panel.post_json("/api/repository/delete_backups", admin(),
                           json{{"repository_id", id},
                                {"confirm", true},
                                {"items", {{{"database", "crm"}, {"filename", "dump_2026-01-01_10-00-00_imported.sql"}}}}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_FALSE(fs::exists(crm / "dump_2026-01-01_10-00-00_imported.sql"));
  EXPECT_FALSE(fs::exists(crm / "dump_2026-01-01_10-00-00_imported.sql.origin"));
  // The delete takes the mark that belongs to the deleted file and not the one of the upload with
  // the similar name.
  EXPECT_TRUE(fs::exists(crm / "dump_2026-01-01_10-00-00.sql.origin"));

  // Restoring straight from the form: refused for anyone but the administrator before the body is
  // kept, and audited.
  const std::string foreign = read(make_kvz(panel.dir() / "files", "crm.kvz", kForeignKey));
  auto r = panel.post_multipart("/api/repository/upload_backup", kuba,
                                {{"mode", "restore_upload", "", ""},
                                 {"target_db_name", "crm", "", ""},
                                 {"target_server_id", "5", "", ""},
                                 {"encryption_key", kForeignKey, "", ""},
                                 {"file", foreign, "crm.kvz", "application/octet-stream"}});
  // The archive, the key and the form are all good, and kuba holds the restore right. The role is
  // the only ground for the refusal.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"], "Restoring an uploaded file needs the administrator role.");
  EXPECT_EQ(panel.last_audit(), "upload_backup_restore|false|kuba");
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}

// Names the file system or the layout cannot take are the client's error: 400 with a plain text
// in the session's language, never a 500 and never a path.
TEST(ArchiveDownloads, AGivenIdOutsideTheIdRangeIsRefusedNeverReadAsNone) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const fs::path kvz = make_kvz(root / "crm", "crm_2026-01-01_10-00-00.kvz", kLocalKey);
  // The query part of this address is reused for both routes; the route in front of it is cut off
  // in the loop.
  const std::string base = "/download_kvz_file?file=crm_2026-01-01_10-00-00.kvz&database=crm";
  const std::string rid = "&repository_id=" + std::to_string(id);
  // The large numbers are picked for what they would become if cut to a smaller type. 2147483648
  // is one more than a 32-bit int holds, id + 4294967296 would wrap round to the real id and serve
  // its file, and the twenty-digit value does not fit 64 bits either. An empty server_id, by
  // contrast, counts as not given.
  struct Case {
    std::string query;
    int status;
    const char* body;  // the whole answer of a refusal
  } cases[] = {
      {rid, 200, nullptr},
      {"&repository_id=" + url_encode(" " + std::to_string(id) + " "), 200, nullptr},
      {rid + "&server_id=", 200, nullptr},
      {"&repository_id=-1", 400, "Invalid repository_id."},
      {"&repository_id=2147483648", 400, "Invalid repository_id."},
      {"&repository_id=" + std::to_string(id + 4294967296LL), 400, "Invalid repository_id."},
      {"&repository_id=99999999999999999999", 400, "Invalid repository_id."},
      {"&repository_id=" + std::to_string(id) + "abc", 400, "Invalid repository_id."},
      {rid + "&server_id=-1", 400, "Invalid server_id."},
      {rid + "&server_id=4294967297", 400, "Invalid server_id."},
      {rid + "&server_id=12abc", 400, "Invalid server_id."},
  };
  for (const char* route : {"/download_kvz_file", "/download_kvz_sql"})
    for (const auto& c : cases) {
      const std::string url = route + base.substr(base.find('?')) + c.query;
      auto a = panel.request("GET", url, admin());
      EXPECT_EQ(a.status, c.status) << url << ": " << a.body;
      // Refusals are compared as a whole, so nothing may be added to the text. The good rows have
      // no text here, because their body is the file.
      if (c.body) EXPECT_EQ(a.body, c.body) << url;
      if (c.body) EXPECT_EQ(a.content_type.rfind("text/plain", 0), 0u) << url;
    }
  // The JSON routes give the same refusal as JSON, in the session's language.
  json pl = admin();
  pl["lang"] = "pl";
  for (const char* route : {"/api/prepare_kvz_sql", "/api/kvz_sql_size", "/api/extract_kvz"}) {
    // The server id is sent as text and out of range while everything else is valid, so the
    // message has to be about server_id alone.
    auto a = panel.post_json(route, pl,
                             {{"file_name", "crm_2026-01-01_10-00-00.kvz"}, {"database", "crm"}, {"repository_id", id},
                              {"server_id", "2147483648"}});
    EXPECT_EQ(a.status, 400) << route << ": " << a.body;
    EXPECT_EQ(json::parse(a.body)["error"], "Nieprawidłowy server_id") << route;
  }
  EXPECT_TRUE(wait_for_idle_jobs());
  // None of the refused requests, the extraction included, may have touched the stored archive.
  EXPECT_TRUE(fs::exists(kvz));
}

TEST(RepositoryFileNames, LongAndHostileNamesAreRefusedPlainly) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  // Built to hit the limit exactly: the date part takes 20 bytes and ".sql" 4, so the rest is
  // filled with 'a'. With the 200 bytes named in the message below that makes 176 + 20 + 4. One
  // more letter in the next row has to be refused.
  const std::string longest = std::string(rf::MAX_FILE_NAME_BYTES - 4 - 20, 'a') + "_2026-01-01_10-00-00";
  struct Case {
    const char* name;
    std::string file, database;
    int status;
  } cases[] = {
      {"400 characters", std::string(396, 'a') + ".sql", "crm", 400},
      {"one byte too long", longest + "a.sql", "crm", 400},
      {"the longest name", longest + ".sql", "crm", 200},
      {"a control character", "a\tb.sql", "crm", 400},
      {"a long folder", "ok.sql", std::string(300, 'd'), 400},
      {"a folder that leads out", "ok.sql", "..", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = panel.post_multipart("/api/repository/upload_backup", admin(),
                                  {{"file", kSql, c.file, "application/octet-stream"},
                                   {"repository_id", std::to_string(id), "", ""},
                                   {"database", c.database, "", ""}});
    EXPECT_TRUE(wait_for_idle_jobs());
    EXPECT_EQ(a.status, c.status) << a.body;
    // Looks for the panel's folder in accepted and refused answers alike; the line below does the
    // same for the general temporary folder.
    EXPECT_EQ(a.body.find(panel.dir().string()), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("/tmp"), std::string::npos) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(brenmoor::app::jobs::task_status_get("message").get<std::string>().rfind("✅", 0), 0u)
          << brenmoor::app::jobs::task_status_get("message");
      // The longest name is stored unchanged, so the limit also leaves room for whatever the panel
      // puts beside the file, such as its mark.
      EXPECT_TRUE(fs::exists(root / "crm" / c.file));
    }
  }
  json pl = admin();
  pl["lang"] = "pl";
  auto a = panel.post_multipart("/api/repository/upload_backup", pl,
                                {{"file", kSql, std::string(396, 'a') + ".sql", "application/octet-stream"},
                                 {"repository_id", std::to_string(id), "", ""},
                                 {"database", "crm", "", ""}});
  EXPECT_EQ(a.status, 400);
  // The limit is given in bytes, as a name with letters outside ASCII reaches it with fewer
  // characters.
  EXPECT_EQ(json::parse(a.body)["error"], "Nazwa jest za długa (najwyżej 200 bajtów).");

  // The same kinds of name on the download side, where they come from the query string: too long,
  // leading out of the folder, and holding a line break, which url_encode sends as %0A.
  for (const char* route : {"/download_kvz_file", "/download_kvz_sql"}) {
    for (const std::string& file : {std::string(400, 'k') + ".kvz", std::string("../crm.kvz"), std::string("a\nb.kvz")}) {
      auto d = panel.request("GET", std::string(route) + "?database=crm&repository_id=" + std::to_string(id) +
                                        "&file=" + url_encode(file),
                             admin());
      EXPECT_EQ(d.status, 400) << route << " " << file.substr(0, 20) << ": " << d.body;
      EXPECT_EQ(d.body.find(panel.dir().string()), std::string::npos) << d.body;
    }
  }
  auto j = panel.post_json("/api/prepare_kvz_sql", admin(),
                           json{{"file_name", std::string(400, 'k') + ".kvz"}, {"database", "crm"}});
  EXPECT_EQ(j.status, 400) << j.body;
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

// `size` bytes of SQL comment lines.
std::string comment_lines(std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + 16 <= size) out += "-- padding line\n";
  // The loop adds whole lines of 16 bytes, and this fills the rest with line breaks so that the
  // result has exactly the requested size. For 40 bytes that is two lines and eight breaks. Text
  // and breaks alike are harmless SQL.
  out.append(size - out.size(), '\n');
  return out;
}

// Returns text as the gzip program packs it and removes both work files again. The outcome is
// checked with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string gzip_of(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  const fs::path src = dir / "dump.sql", gz = dir / "dump.sql.gz";
  std::ofstream(src, std::ios::binary) << text;
  EXPECT_EQ(std::system(("gzip -c '" + src.string() + "' > '" + gz.string() + "'").c_str()), 0);
  std::string out = read(gz);
  fs::remove(src);
  fs::remove(gz);
  return out;
}

// A user who holds the Backup / restore right (and so may upload).
json uploader(Panel& panel, const std::string& name, const std::string& lang = "en") {
  const std::string id = panel.db().scalar("INSERT INTO users (username, password_hash, permissions) VALUES ('" + name +
                                           "', 'x', '{\"can_backup_restore\": true}') RETURNING id");
  return {{"user", name}, {"user_id", std::stoll(id)}, {"lang", lang}, {"permissions", {{"can_backup_restore", true}}}};
}

// 7-Zip replaced for one test by `program`; the panel's own again at the end.
class SevenZipOverride {
 public:
  SevenZipOverride(Panel& panel, const fs::path& program) : panel_(panel) {
    metadata::set_setting("app", "seven_zip", program.string());
    // The setting alone is not enough: the running panel works with loaded values, which have to
    // be read again.
    brenmoor::metadata::load_runtime_settings();
  }
  ~SevenZipOverride() {
    // The row is deleted directly in the database, past the settings store, so the cached value
    // has to be dropped before the reload. Otherwise the reload could bring the test's program
    // back.
    panel_.db().exec("DELETE FROM settings WHERE category = 'app' AND key = 'seven_zip'");
    metadata::_invalidate_setting_cache();
    brenmoor::metadata::load_runtime_settings();
  }

 private:
  Panel& panel_;
};

}  // namespace

// What the unpacking of an upload writes is taken from the staging bound of uploads, under the
// uploader's half share: a 7-Zip unpacking stops at what the share allows (the cap of an upload's
// unpacking), a decoding at the budget, each with its message in the uploader's language; either
// stores nothing, leaves nothing in staging and gives the whole budget back.
TEST(RepositoryUploadApi, UnpackingTakesFromTheStagingBoundOfUploads) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg, 24 * kMiB);  // a user's share: 12 MiB
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const json ewa = uploader(panel, "ewa"), iga = uploader(panel, "iga", "pl");
  // Three gzip members of 8 MiB each: 24 MiB of SQL from a few dozen KiB, inside the ratio bound.
  const std::string member = gzip_of(panel.dir() / "gz", comment_lines(8 * kMiB));
  // Gzip files joined end to end are a valid gzip file, and all members have to be unpacked. A
  // check that looked at one member alone would see 8 MiB, which is within the share, and not the
  // 24 MiB it really takes.
  const std::string multi_member = member + member + member;
  const fs::path kvz_src = panel.dir() / "big.sql";
  // 20 MiB of SQL is below the whole bound of 24 MiB but above one user's 12 MiB, so it is the
  // share that stops it.
  std::ofstream(kvz_src, std::ios::binary) << comment_lines(20 * kMiB);
  const fs::path kvz = panel.dir() / "big.kvz";
  archive::create_archive(kvz_src.string(), kvz.string(), archive::ArchiveKey(std::string(kForeignKey)));
  fs::remove(kvz_src);

  const std::string en = "Too many uploads in progress: unpacking stopped at ";
  // The share left depends on whether the upload's own body is still held when the unpacking starts.
  const std::string capped = " MB, what this upload may still hold in the staging folder.";
  const std::string capped_pl = " MB, ile to przesłanie może jeszcze zająć w folderze roboczym.";
  // The gzip rows are matched by the end of their message and the archive row by its beginning,
  // because the number of MB in between is not fixed. The Polish row shows that the job answers in
  // the language of the uploader.
  struct Case {
    const char* name;
    json who;
    std::string file, content, key, message;
  } cases[] = {
      {"multi-member gzip", ewa, "big_2026-01-01_10-00-00.sql.gz", multi_member, "", capped},
      {"multi-member gzip, Polish", iga, "big_2026-01-01_10-00-00.sql.gz", multi_member, "", capped_pl},
      {"kvz of another installation", ewa, "big_2026-01-01_10-00-00.kvz", read(kvz), kForeignKey, en},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::MultipartFormDataItems items = {{"repository_id", std::to_string(id), "", ""},
                                             {"database", "crm", "", ""},
                                             {"file", c.content, c.file, "application/octet-stream"}};
    if (!c.key.empty()) items.push_back({"encryption_key", c.key, "", ""});
    auto a = panel.post_multipart("/api/repository/upload_backup", c.who, items);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(wait_for_idle_jobs());
    // The upload was accepted with 200, since its compressed body is small. The limit is reached
    // only while the job unpacks it.
    EXPECT_EQ(brenmoor::app::jobs::task_status_get("error"), true);
    const std::string message = brenmoor::app::jobs::task_status_get("message").get<std::string>();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(root / "crm" / c.file));
    EXPECT_EQ(panel.last_audit(), "upload_backup|false|" + c.who["user"].get<std::string>());
    EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
    // Checked after each row: a failed unpacking that kept its share would make the next row fail
    // for the wrong reason.
    EXPECT_EQ(brenmoor::util::staging_budget().held(), 0u);
  }

  // The budget is whole again: the next upload, unpacked within the share, is stored.
  const std::string small = "small_2026-01-01_10-00-00.sql.gz";
  // One member unpacks to 8 MiB, which fits the 12 MiB share. It would be refused if anything were
  // still held from the three failures.
  auto a = panel.post_multipart("/api/repository/upload_backup", ewa,
                                {{"repository_id", std::to_string(id), "", ""},
                                 {"database", "crm", "", ""},
                                 {"file", member, small, "application/octet-stream"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(wait_for_idle_jobs());
  EXPECT_TRUE(fs::exists(root / "crm" / small)) << brenmoor::app::jobs::task_status_get("message");
  EXPECT_EQ(brenmoor::util::staging_budget().held(), 0u);
}

// While one user's unpacking holds that user's share, the same user's next upload is refused at
// its headers and another user's upload goes through; once it ends, the share is free again.
TEST(RepositoryUploadApi, OneUsersUnpackingLeavesTheOtherHalfOfTheBoundToOthers) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg, 24 * kMiB);
  const fs::path root = panel.dir() / "repo";
  const int id = panel.add_repo("Main", root.string());
  const json ewa = uploader(panel, "ewa");
  // A 7-Zip that unpacks 11 MiB of an archive named hold_* and waits to be let go (a .7z: gzip
  // files the panel unpacks itself).
  const fs::path gate = panel.dir() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path fake = panel.dir() / "fake7z";
  // The script acts on the command e alone and exits quietly for others. It takes the output
  // folder from the third argument without its -o, and for an archive with hold_ in its path
  // writes 11534336 bytes, 11 MiB of line breaks, before it waits at the pipe. Other archives get
  // a one-line dump at once.
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = e ] || exit 0\nout=\"${3#-o}\"\ncase \"$2\" in\n"
                         "  *hold_*) head -c 11534336 /dev/zero | tr '\\0' '\\n' > \"$out/x.sql\"; read go < '"
                      << gate.string() << "' ;;\n  *) printf 'SELECT 1;\\n' > \"$out/x.sql\" ;;\nesac\n";
  fs::permissions(fake, fs::perms::owner_all);
  SevenZipOverride seven_zip(panel, fake);
  // With one slot the held job would block the other user's import, and the answer would be about
  // slots and not about the staging share.
  metadata::set_setting("app", "job_concurrency", "2");  // the held import and the other user's
  // The gate is opened on every path, so the held unpacking always ends.
  struct Gate {
    int fd;
    ~Gate() {
      if (fd < 0) return;
      EXPECT_EQ(::write(fd, "go\n", 3), 3);
      EXPECT_TRUE(wait_for_idle_jobs());
      ::close(fd);
    }
  } let_go{::open(gate.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(let_go.fd, 0);

  const std::string gz = gzip_of(panel.dir() / "gz", kSql);
  auto upload = [&](const json& who, const std::string& name, const std::string& content) {
    return panel.post_multipart("/api/repository/upload_backup", who,
                                {{"repository_id", std::to_string(id), "", ""},
                                 {"database", "crm", "", ""},
                                 {"file", content, name, "application/octet-stream"}});
  };
  ASSERT_EQ(upload(ewa, "hold_2026-01-01_10-00-00.7z", gz).status, 200);
  // The request returns before the unpacking has written anything, so the test waits until the
  // budget shows the 11 MiB. Going on earlier would let the second upload through.
  ASSERT_TRUE(brenmoor::testing::wait_until([] { return brenmoor::util::staging_budget().held() >= 11 * kMiB; },
                                            std::chrono::seconds(30)));

  const std::string two_mib = comment_lines(2 * kMiB);
  // 11 MiB held and 2 MiB more make 13, which is over the 12 MiB share of one user though well
  // within the whole bound of 24.
  auto refused = upload(ewa, "more_2026-01-01_10-00-00.sql", two_mib);
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string other = "other_2026-01-01_10-00-00.sql.gz";
  auto passed = upload(admin(), other, gz);
  EXPECT_EQ(passed.status, 200) << passed.body;
  // Waits for the file and not for idle jobs, as the held job is still running and the jobs would
  // not become idle.
  EXPECT_TRUE(brenmoor::testing::wait_until([&] { return fs::exists(root / "crm" / other); }, std::chrono::seconds(30)));

  ASSERT_EQ(::write(let_go.fd, "go\n", 3), 3);
  ASSERT_TRUE(wait_for_idle_jobs());
  EXPECT_TRUE(fs::exists(root / "crm" / "hold_2026-01-01_10-00-00.7z"));
  EXPECT_EQ(brenmoor::util::staging_budget().held(), 0u);
  // The same user, name and content as in the refused request. The one thing that changed is that
  // the first upload has ended, so the refusal came from its share and nothing else.
  auto again = upload(ewa, "more_2026-01-01_10-00-00.sql", two_mib);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(wait_for_idle_jobs());
  EXPECT_TRUE(fs::exists(root / "crm" / "more_2026-01-01_10-00-00.sql"));
  EXPECT_EQ(staging_leftovers(panel.dir() / "staging"), std::vector<std::string>{});
}
