// Locating, listing, fetching and extracting backups in a local folder, on the Samba share and in
// the S3 bucket started by the test scripts, with a scratch metadata database.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/state.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"
#include "app/repository_files/repository_files.h"
#include "archive/kvz_archive.h"
#include "db_engines/preflight.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "base/metadata_connection.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/repo_s3.h"
#include "storage/storage_servers.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/subprocess.h"

namespace fs = std::filesystem;
namespace rf = brenmoor::app::repository_files;
namespace core = brenmoor::app::core;
namespace metadata = brenmoor::metadata;
namespace storage = brenmoor::storage;
using brenmoor::testing::ScratchPgDatabase;
using brenmoor::testing::ServerParams;
using brenmoor::util::ScopedTempPath;

namespace {

// Server rows 3, 4, 5 and 8 feed the folder-name tests: a name with a slash, blanks, Polish
// letters and a hash sign, one of hash signs alone, one of 60 characters and an empty one. Ids 1,
// 2 and 7 must stay without a row, since tests expect the plain fallback for them. The
// backup_artifacts table is not made here; the test that needs it calls
// ensure_backup_artifacts_schema first.
constexpr const char* kSchema = R"SQL(
CREATE TABLE settings (id SERIAL PRIMARY KEY, category VARCHAR(50) NOT NULL, key VARCHAR(255) NOT NULL,
  value BYTEA NOT NULL, UNIQUE (category, key));
CREATE TABLE repositories (id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(255),
  username VARCHAR(100), password BYTEA, storage_type VARCHAR(20) DEFAULT 'filesystem', config_json TEXT);
CREATE TABLE db_servers (id INTEGER PRIMARY KEY, name TEXT, host TEXT, port INTEGER, username TEXT,
  password BYTEA, engine TEXT, native_backup_path TEXT);
INSERT INTO db_servers (id, name) VALUES (3, 'Produkcja / Główny #1'), (4, '###'),
  (5, 'Aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffff'), (6, 'Nowa nazwa'), (8, '');
)SQL";

// Takes the place of an earlier file of the same name. The stream is a temporary, so it is flushed
// and closed at the end of its statement and a tool started next sees the whole content.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
std::string read_all(const fs::path& p) { return brenmoor::util::read_file(p); }

// The fatal assertion leaves just this helper, which is why it returns void. A calling test still
// goes on to its next line after a failed tool, so the first message in the log is the one that
// counts.
void run_tool(std::vector<std::string> argv, const fs::path& cwd = {}) {
  brenmoor::util::SubprocessOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  auto r = brenmoor::util::run(std::move(o));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_tail;
}

enum class Kind { local, smb, s3 };

// Each test body runs once per Kind against the same folder layout. Files are planted with put(),
// and the code under test finds them through the row numbered rid_, so expectations should differ
// between kinds only where the storage itself does, as with the KiB figures.
class Repo : public ::testing::TestWithParam<Kind> {
 protected:
  // FAIL and GTEST_SKIP return from this function at once. With no PostgreSQL server that happens
  // before any process-wide setting is changed and leaves db_ null, which is how TearDown knows
  // there is nothing to restore. A missing Samba or S3 server is noticed later, when db_ is set
  // and the restore is due.
  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    if (!pg) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    db_ = std::make_unique<ScratchPgDatabase>(*pg);
    db_->exec(kSchema);
    // The key has to be in place before add_repo below, which seals the repository's password.
    metadata::set_process_master_key("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
    brenmoor::base::MetadataConnectionSettings s{pg->host, pg->port, pg->user, pg->password, db_->name()};
    metadata::db::set_metadata_server(s);
    metadata::db::set_metadata_database_name_for_tests(db_->name());
    dir_ = ScopedTempPath::folder({}, "backup-repo-test-");
    // The paths belong to the whole process, so the old set is kept for TearDown and only temp_dir
    // differs in the copy.
    saved_paths_ = core::app_paths();
    auto paths = saved_paths_;
    paths.temp_dir = dir_.path() / "staging" / "restore";  // missing: the fetch creates it
    core::set_app_paths(paths);

    // The process id keeps parallel runs apart on the common share and bucket, and the counter
    // separates tests within one run: process 4711 gets t4711_0, then t4711_1.
    const std::string unique = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    switch (GetParam()) {
      case Kind::local:
        local_root_ = dir_.path() / "repo";
        fs::create_directories(local_root_);
        rid_ = add_repo(local_root_.string(), "filesystem", "", "", "");
        break;
      case Kind::smb: {
        auto smb = brenmoor::testing::smb_server();
        if (!smb) {
          if (brenmoor::testing::servers_required()) FAIL() << "Samba test server missing";
          GTEST_SKIP() << "no Samba test server";
        }
        // One folder is seen from two sides: put() writes to it through the local path, while the
        // repository row holds its network path, so the code under test reads the same files over
        // SMB.
        local_root_ = fs::path(smb->dir) / unique;
        fs::create_directories(local_root_);
        rid_ = add_repo(smb->root() + "\\" + unique, "filesystem", smb->user, smb->password, "");
        break;
      }
      case Kind::s3: {
        auto s3 = brenmoor::testing::s3_server();
        if (!s3) {
          if (brenmoor::testing::servers_required()) FAIL() << "S3 test server missing";
          GTEST_SKIP() << "no S3 test server";
        }
        s3_ = *s3;
        s3cfg_ = s3->config();
        // The prefix must be set before s3_config_text turns the settings into text, because the
        // stored config_json is how the repository learns where its part of the bucket begins. The
        // path column stays empty for this kind.
        s3cfg_.prefix = unique;
        rid_ = add_repo("", "s3", s3->access_key, s3->secret_key, storage::s3_config_text(s3cfg_));
        break;
      }
    }
  }
  // GoogleTest calls this even when SetUp skipped or failed, hence the test of db_. The scratch
  // database object is a member and outlives this call, so the metadata layer is detached from it
  // before it goes away.
  void TearDown() override {
    if (db_) {
      core::set_app_paths(saved_paths_);
      metadata::db::set_metadata_server(std::nullopt);
      metadata::db::set_metadata_database_name_for_tests("Brenmoor");
    }
  }
  // Inserts one row and returns its new id. An empty user, password or config becomes SQL NULL,
  // while an empty path stays an empty string. The values are pasted between single quotes, so
  // callers must pass text without a single quote in it.
  long long add_repo(const std::string& path, const std::string& type, const std::string& user,
                     const std::string& password, const std::string& config_json) {
    // A password is stored sealed, as a hex bytea literal: the bytes 01 ab would be written as
    // '\x01ab'::bytea. NULL must stand outside quotes, so the quotes are part of this text and not
    // of the statement.
    const std::string sealed =
        password.empty() ? "NULL"
                         : "'\\x" + brenmoor::util::hex_encode(metadata::seal_secret(password)) + "'::bytea";
    return std::stoll(db_->scalar("INSERT INTO repositories (name, path, storage_type, username, password, "
                                  "config_json) VALUES ('R', '" + path + "', '" + type + "', " +
                                  (user.empty() ? std::string("NULL") : "'" + user + "'") + ", " + sealed + ", " +
                                  (config_json.empty() ? std::string("NULL") : "'" + config_json + "'") +
                                  ") RETURNING id"));
  }
  //! A handle on a folder below the repository's root, with its login.
  storage::Repository below_root(const std::string& name) const {
    // A folder repository is opened anew at the subfolder with the login read back from its row. A
    // bucket has no folders to step into, so there the prefix grows instead, for example from
    // t4711_5 to t4711_5/missing. The folder need not exist.
    const auto repo = rf::repository_for(rid_);
    if (GetParam() != Kind::s3) return storage::Repository::at_root(repo.below(repo.root(), name), repo.username(), repo.password());
    auto cfg = s3cfg_;
    cfg.prefix += "/" + name;
    return storage::Repository::in_bucket(cfg, s3_.access_key, s3_.secret_key);
  }
  //! Puts a backup file at a layout path (folders relative to the root, "/"-separated).
  void put(const std::string& rel, const std::string& content) {
    // A bucket takes its object from a file, so the content passes through upload.bin, which each
    // call overwrites. The other kinds are written straight to disk. Putting the same path twice
    // replaces the content, which the size test relies on.
    if (GetParam() == Kind::s3) {
      const fs::path tmp = dir_.path() / "upload.bin";
      write_file(tmp, content);
      storage::put_file(s3cfg_, s3_.access_key, s3_.secret_key, tmp.string(), s3cfg_.prefix + "/" + rel);
    } else {
      write_file(local_root_ / rel, content);
    }
  }

  // GoogleTest builds a new fixture object for each test, so the counter has to be static to go on
  // counting.
  static inline int counter_ = 0;
  std::unique_ptr<ScratchPgDatabase> db_;
  ScopedTempPath dir_;
  core::AppPaths saved_paths_;
  fs::path local_root_;
  brenmoor::testing::S3Server s3_;
  storage::S3Config s3cfg_;
  long long rid_ = 0;
};

// The name comes from db_servers, not from a storage folder. A run of other characters becomes one
// underscore while letters such as ó and ł stay, so " / " and " #" each give a single "_". "007"
// is read as the number 7. A name of hash signs leaves nothing and the bare id form remains, and
// the 60-character name is cut to 50.
TEST_P(Repo, ServerFolderWritingForm) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {{"3", "server_3_Produkcja_Główny_1"},
               {"007", "server_7"},  // no such server
               {"8", "server_8_Serwer_8"},  // a blank stored name reads as "Serwer <id>"
               {"4", "server_4"},
               {"5", "server_5_Aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rf::get_server_folder_name(c.id, "", true), c.want) << c.id;
  }
  EXPECT_THROW(rf::get_server_folder_name(std::string("x1"), "", true), std::invalid_argument);
}

// Here the folder is looked up among those present. Server 1 must not match server_12_A, so the id
// has to be followed by the underscore, and the match is case-sensitive: Server_2_C is passed over
// and the plain server_2 comes back. A root that does not exist gives the plain form too, not an
// exception.
TEST_P(Repo, ServerFolderReadingForm) {
  put("server_12_A/x.kvz", "x");
  put("server_1_B/x.kvz", "x");
  put("Server_2_C/x.kvz", "x");
  const auto repo = rf::repository_for(rid_);
  EXPECT_EQ(rf::get_server_folder_name(repo, std::string("1")), "server_1_B");
  EXPECT_EQ(rf::get_server_folder_name(repo, std::string("2")), "server_2");
  EXPECT_EQ(rf::get_server_folder_name(below_root("missing"), std::string("1")), "server_1");
  EXPECT_THROW(rf::get_server_folder_name(repo, std::string("x1")), std::invalid_argument);
  // Reading a file finds it in the folder of the server that holds it; writing uses the current name.
  const auto read = rf::resolve_backup_file_path("shop", "a.kvz", std::string("1"), rid_);
  EXPECT_NE(read.find("server_1_B"), std::string::npos) << read;
  rf::ResolveOptions w;
  // No folder of server 3 exists yet, so the name must come from its database row. The NATIVE kind
  // adds the native subfolder below the database's folder.
  w.for_writing = true;
  w.kind = "NATIVE";
  const auto written = rf::resolve_backup_file_path("shop", "a.bak", std::string("3"), rid_, w);
  EXPECT_NE(written.find("server_3_Produkcja_Główny_1"), std::string::npos) << written;
  EXPECT_NE(written.find("native"), std::string::npos) << written;
}

// Resolving a path throws for a bad database or file name, while listing answers a bad database
// name with an empty list. In the rows where the database is plain "shop" the list is empty
// because nothing was put there.
TEST_P(Repo, UnsafeNamesAreRefused) {
  for (auto [db, file] : std::vector<std::pair<std::string, std::string>>{
           {"shop", "../x.kvz"}, {"shop", "C:x.kvz"}, {"shop", "."}, {"shop", ""}, {"..", "a.kvz"},
           {"..\\other", "a.kvz"}, {"a/b", "a.kvz"}}) {
    EXPECT_THROW(rf::resolve_backup_file_path(db, file, std::nullopt, rid_), brenmoor::db_engines::PreflightError)
        << db << " " << file;
    EXPECT_TRUE(rf::list_backups(db, std::nullopt, rid_).empty()) << db;
  }
}

TEST_P(Repo, ListsEveryFolderOfTheServerNewestFirst) {
  // Server 6 was renamed: old backups lie under its former folder name.
  put("server_6_Stara/shop/shop_2024-05-01_23-59-59.sql.7z", "old");
  // The newer backup lies in the current folder and the older one in the former, and the wanted
  // order puts 2 May before 1 May, so the two folders' lists must be merged by date.
  put("server_6_Nowa_nazwa/shop/shop_2024-05-02_10-00-00.kvz", "new");
  // None of the next four files may show up for server 6: a text file, a file in the native
  // subfolder, a backup of server 61, whose folder name also begins with "server_6", and one in
  // the root's own shop folder. That last one is what a call without a server id lists.
  put("server_6_Nowa_nazwa/shop/notes.txt", "x");
  put("server_6_Nowa_nazwa/shop/native/shop.bak", "x");
  put("server_61_Other/shop/shop_2024-06-01_00-00-00.kvz", "not ours");
  put("shop/zz_2020-01-01_00-00-00.kvz", "no server");
  const std::vector<std::string> want = {"shop_2024-05-02_10-00-00.kvz", "shop_2024-05-01_23-59-59.sql.7z"};
  EXPECT_EQ(rf::list_backups("shop", std::string("6"), rid_), want);
  EXPECT_EQ(rf::list_backups("shop", std::nullopt, rid_), std::vector<std::string>{"zz_2020-01-01_00-00-00.kvz"});
  EXPECT_TRUE(rf::list_backups("missing", std::string("6"), rid_).empty());
  // A bare date counts as the start of that day. The backup of 2 May at 10:00 is therefore too
  // late, and the newest one not after midnight is that of 1 May, 23:59:59.
  EXPECT_EQ(rf::pick_backup_for_restore(rf::list_backups("shop", std::string("6"), rid_), "specific", "2024-05-02"),
            "shop_2024-05-01_23-59-59.sql.7z");

  // Fetch from the old folder and from the current one.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"shop_2024-05-01_23-59-59.sql.7z", "old"}, {"shop_2024-05-02_10-00-00.kvz", "new"}}) {
    auto [path, kb] = rf::_materialize_backup_archive("shop", name, std::string("6"), rid_);
    EXPECT_EQ(read_all(path), content) << name;
    EXPECT_EQ(kb, GetParam() == Kind::s3 ? 1 : 0) << "a bucket's backup is never 0 KiB";
    // The copy's file name ends with the backup's own name and has something in front of it. The
    // extension thus survives, and extraction chooses its method by the name.
    EXPECT_TRUE(path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0);
    EXPECT_EQ(fs::path(path).parent_path(), core::TEMP_DIR());
    // The fetched copy belongs to the caller, who has to delete it.
    fs::remove(path);
  }
}

TEST_P(Repo, FetchSizesAndMissingFile) {
  // KiB rounded down; a bucket measures the copy that came down and says at least 1.
  struct Case {
    std::size_t bytes;
    long long folder_kb, bucket_kb;
  };
  // In a folder 1023 bytes give 0 and 1024 give 1. 2049 / 1024 is 2 with one byte over, so both
  // columns say 2. The bucket column differs just where the rounded figure would be 0.
  const Case sizes[] = {{0, 0, 1}, {500, 0, 1}, {1023, 0, 1}, {1024, 1, 1}, {2049, 2, 2}};
  for (const auto& c : sizes) {
    // Each round overwrites the same backup, so a copy kept from the round before would show up as
    // a wrong file size below.
    put("server_3_Produkcja_Główny_1/shop/shop_2024-05-03_10-00-00.kvz", std::string(c.bytes, 's'));
    auto [path, kb] =
        rf::_materialize_backup_archive("shop", "shop_2024-05-03_10-00-00.kvz", std::string("3"), rid_);
    EXPECT_EQ(kb, GetParam() == Kind::s3 ? c.bucket_kb : c.folder_kb) << c.bytes << " bytes";
    EXPECT_EQ(fs::file_size(path), c.bytes);
    fs::remove(path);
  }
  put("server_3_Produkcja_Główny_1/shop/shop_2024-05-02_10-00-00.kvz", std::string(2049, 'k'));
  auto [a, kb] = rf::_materialize_backup_archive("shop", "shop_2024-05-02_10-00-00.kvz", std::string("3"), rid_);
  auto [b, kb2] = rf::_materialize_backup_archive("shop", "shop_2024-05-02_10-00-00.kvz", std::string("3"), rid_);
  EXPECT_EQ(kb, 2);
  EXPECT_NE(a, b);  // two restores of one file never share a copy
  // Deleting the first copy before reading the second proves that the two do not depend on each
  // other. Both must be gone before the final check that the staging folder is empty.
  fs::remove(a);
  EXPECT_EQ(read_all(b), std::string(2049, 'k'));
  fs::remove(b);
  EXPECT_ANY_THROW(rf::_materialize_backup_archive("shop", "gone_2024-05-02_10-00-00.kvz", std::string("3"), rid_));
  EXPECT_TRUE(fs::is_empty(core::TEMP_DIR()));  // nothing half-written left behind
}

TEST_P(Repo, BackupDaysSkipServerAndReservedFolders) {
  put("shop/shop_2024-05-02_10-00-00.kvz", "x");
  put("shop/shop_2024-05-02_11-00-00.sql.gz", "x");
  put("sales/sales_2024-05-01_10-00-00.kvz", "x");
  put("_raporty/r_2024-01-01_10-00-00.kvz", "x");
  put("roles/roles_2024-01-02_10-00-00.sql", "x");
  put("server_3_X/shop/shop_2024-01-03_10-00-00.kvz", "x");
  // Without a server id only database folders directly under the root count. The two backups of 2
  // May fold into one day, the days run newest first, and the dates in _raporty, roles and
  // server_3_X stay out.
  EXPECT_EQ(rf::available_backup_dates(std::nullopt, rid_, std::nullopt),
            (std::vector<std::string>{"2024-05-02", "2024-05-01"}));
  EXPECT_EQ(rf::available_backup_dates(3, rid_, std::nullopt), std::vector<std::string>{"2024-01-03"});
  // This session may see server 4 alone. Asking for server 3, which has a day to show as the line
  // above proves, gives an empty list and no exception.
  const nlohmann::json limited = {{"user", "jan"}, {"permissions", {{"allowed_servers", {4}}}}};
  EXPECT_TRUE(rf::available_backup_dates(3, rid_, limited).empty());
}

TEST_P(Repo, ManageableCatalogue) {
  metadata::ensure_backup_artifacts_schema();
  put("server_6_Nowa_nazwa/shop/shop_2024-05-02_10-00-00.kvz", std::string(3000, 'x'));
  put("server_6_Stara/shop/shop_2024-05-01_10-00-00.kvz", "");
  put("server_6_Nowa_nazwa/shop/notes.txt", "x");
  put("server_6_Nowa_nazwa/shop/native/shop_full_2024-05-02_10-00-00.bak", "xx");
  put("server_6_Nowa_nazwa/shop/native/shop_log_2024-05-02_11-00-00.trn", "xx");
  // The first two rows describe files that exist but have other sizes on disk, 2 and 0 bytes, so
  // it shows which figure wins. The third is marked FAILED, and the 3000-byte archive has no row
  // at all.
  db_->exec("INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
            "file_name, size_bytes, status) VALUES (6, " + std::to_string(rid_) +
            ", 'shop', gen_random_uuid(), 'full', 'shop_full_2024-05-02_10-00-00.bak', 777, 'OK'), (6, " +
            std::to_string(rid_) +
            ", 'shop', gen_random_uuid(), 'log', 'shop_2024-05-01_10-00-00.kvz', 555, 'OK'), (6, " +
            std::to_string(rid_) +
            ", 'shop', gen_random_uuid(), 'log', 'shop_log_2024-05-02_11-00-00.trn', 999, 'FAILED')");
  auto list = rf::list_manageable_backups("shop", std::string("6"), rid_);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.kind + ":" + e.name + ":" + std::to_string(e.size_bytes));
  // A recorded size replaces the one on disk (777 for 2, 555 for 0), but the FAILED row's 999 is
  // ignored and the file's own 2 bytes are shown. Entries of both kinds form one list, newest
  // first; at the shared time of 10:00 the native backup comes before the logical one.
  EXPECT_EQ(names, (std::vector<std::string>{"native:shop_log_2024-05-02_11-00-00.trn:2",
                                             "native:shop_full_2024-05-02_10-00-00.bak:777",
                                             "logical:shop_2024-05-02_10-00-00.kvz:3000",
                                             "logical:shop_2024-05-01_10-00-00.kvz:555"}));
  EXPECT_TRUE(rf::_db_has_manageable_backups("shop", std::string("6"), rid_));
  EXPECT_FALSE(rf::_db_has_manageable_backups("other", std::string("6"), rid_));
  EXPECT_TRUE(rf::list_manageable_backups("..", std::string("6"), rid_).empty());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, Repo, ::testing::Values(Kind::local, Kind::smb, Kind::s3),
                         [](const auto& info) {
                           return std::string(info.param == Kind::local ? "local"
                                              : info.param == Kind::smb ? "smb"
                                                                        : "s3");
                         });

// ---- extraction ----
class Extract : public ::testing::Test {
 protected:
  // The staging folder is created here because leftovers() walks it, and a directory iterator
  // throws on a missing folder. The sources lie beside it, not in it, so they are never taken for
  // leftovers.
  void SetUp() override {
    dir_ = ScopedTempPath::folder({}, "extract-test-");
    saved_ = core::app_paths();
    auto p = saved_;
    p.temp_dir = dir_.path() / "restore";
    fs::create_directories(p.temp_dir);
    core::set_app_paths(p);
    src_ = dir_.path() / "src";
    fs::create_directories(src_);
  }
  // The cap is shared by the whole process and some tests lower it to 1 MiB, so it goes back to 64
  // GiB (64 << 30) for whatever runs next.
  void TearDown() override {
    core::set_app_paths(saved_);
    rf::set_extraction_output_cap_for_tests(64ull << 30);
  }
  //! Entries of TEMP_DIR other than `keep`.
  std::vector<std::string> leftovers(const std::string& keep = "") {
    // Looks at the top level only and returns bare names. `keep` is compared as a full path, so
    // pass the string the extraction returned, unchanged.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(core::TEMP_DIR()))
      if (e.path().string() != keep) out.push_back(e.path().filename().string());
    return out;
  }
  ScopedTempPath dir_;
  core::AppPaths saved_;
  fs::path src_;
};

TEST_F(Extract, KvzWithKeyWrongKeyAndDamage) {
  const std::string sql = "CREATE TABLE t (id int);\n";
  write_file(src_ / "dump.sql", sql);
  const std::string key = brenmoor::archive::generate_key();
  const fs::path kvz = src_ / "db_2024-05-02_10-00-00.kvz";
  brenmoor::archive::create_archive((src_ / "dump.sql").string(), kvz.string(), key);
  // The first argument decides how the file is read and the second says where its bytes are. The
  // upper-case name checks that the extension's case does not matter, and the blanks around the
  // key must be trimmed.
  auto out = rf::_extract_sql_from_backup_file("DB_2024-05-02_10-00-00.KVZ", kvz.string(), " " + key + " ");
  EXPECT_EQ(read_all(out), sql);
  EXPECT_EQ(fs::path(out).parent_path(), core::TEMP_DIR());
  fs::remove(out);

  EXPECT_ANY_THROW(rf::_extract_sql_from_backup_file("db.kvz", kvz.string(), brenmoor::archive::generate_key()));
  EXPECT_TRUE(leftovers().empty());
  std::string bytes = read_all(kvz);
  // XOR with a non-zero value is certain to change the byte, so the archive is damaged whatever it
  // held there. The right key is used next, so the failure can come from the damage alone.
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(src_ / "bad.kvz", bytes);
  EXPECT_ANY_THROW(rf::_extract_sql_from_backup_file("bad.kvz", (src_ / "bad.kvz").string(), key));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Extract, SevenZipRoads) {
  write_file(src_ / "db.sql", "SELECT 1;\n");
  run_tool({"gzip", "-k", "db.sql"}, src_);
  auto out = rf::_extract_sql_from_backup_file("db.sql.gz", (src_ / "db.sql.gz").string());
  EXPECT_EQ(read_all(out), "SELECT 1;\n");
  // `out` is deliberately left on disk until the end of the test, which matters for the count
  // further down.
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});

  write_file(src_ / "a" / "dump.SQL", "SELECT 2;\n");
  write_file(src_ / "a" / "readme.txt", "hi");
  // The tool runs inside the folder, so the entries are stored without a directory part. The
  // upper-case dump.SQL must still be recognised as SQL.
  run_tool({"7zz", "a", "-bd", (src_ / "both.7z").string(), "dump.SQL", "readme.txt"}, src_ / "a");
  auto out2 = rf::_extract_sql_from_backup_file("both.7z", (src_ / "both.7z").string());
  EXPECT_EQ(read_all(out2), "SELECT 2;\n");
  EXPECT_EQ(fs::path(out2).filename().string().rfind("restore_extract_", 0), 0u);  // entry name not used
  // The one remaining entry is `out` from the gzip step, still in the staging folder. Neither
  // readme.txt nor a work folder may add to it, and deleting `out` earlier would change the
  // expected number to 0.
  EXPECT_EQ(leftovers(out2).size(), 1u);  // only the first SQL file

  run_tool({"7zz", "a", "-bd", (src_ / "notes.7z").string(), "readme.txt"}, src_ / "a");
  // A readable archive with no SQL file in it is reported as a filesystem error, unlike the file
  // below, which cannot be opened as an archive. filesystem_error is itself a runtime_error, so
  // the second check is the wider one.
  EXPECT_THROW(rf::_extract_sql_from_backup_file("notes.7z", (src_ / "notes.7z").string()),
               fs::filesystem_error);
  write_file(src_ / "plain.7z", "this is not an archive");
  EXPECT_THROW(rf::_extract_sql_from_backup_file("plain.7z", (src_ / "plain.7z").string()), std::runtime_error);
  fs::remove(out);
  fs::remove(out2);
  EXPECT_TRUE(leftovers().empty());  // failed calls leave no folder behind
}

TEST_F(Extract, BombIsRefused) {
  // 64 MiB of zeros packs into a few KiB; the cap is 1 MiB.
  write_file(src_ / "b" / "bomb.sql", std::string(64 << 20, '\0'));
  run_tool({"7zz", "a", "-bd", "-mx=9", (src_ / "bomb.7z").string(), "bomb.sql"}, src_ / "b");
  run_tool({"gzip", "-k", "bomb.sql"}, src_ / "b");
  // Lowered after the archives are packed and before they are opened. Both formats must end in the
  // same exception type.
  rf::set_extraction_output_cap_for_tests(1 << 20);
  EXPECT_THROW(rf::_extract_sql_from_backup_file("bomb.7z", (src_ / "bomb.7z").string()), rf::ExtractionTooLargeError);
  EXPECT_THROW(rf::_extract_sql_from_backup_file("bomb.sql.gz", (src_ / "b" / "bomb.sql.gz").string()),
               rf::ExtractionTooLargeError);
  EXPECT_TRUE(leftovers().empty());
}

// Without a lowered cap the bound follows the archive: a few KiB of packed zeros stop at the ratio
// bound (its floor), long before the fixed cap, with a clear message and nothing left behind.
TEST_F(Extract, BombStopsAtTheRatioToItsOwnSizeAndAtHalfTheFreeSpace) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The limit is the archive size times the ratio, raised to the floor if smaller, then held down
  // by half the free space and by the fixed cap. With 40 MiB free, half is 20 MiB and wins over
  // the ratio. In the last row the archive is 1 TiB and half the free space is 512 TiB, so the 64
  // GiB cap decides.
  struct Case {
    std::uint64_t archive, free_bytes, limit;
  } cases[] = {
      {448 * 1024, 1000 * 1024 * MiB, 448 * 1024 * rf::EXTRACTION_RATIO_LIMIT},  // the ratio
      {1024, 1000 * 1024 * MiB, rf::EXTRACTION_RATIO_FLOOR},                     // a small archive: the floor
      {448 * 1024, 40 * MiB, 20 * MiB},                                           // half the free space
      {1024 * MiB * 1024, 1ull << 50, 64ull << 30},                               // the fixed cap
  };
  for (const auto& c : cases) EXPECT_EQ(rf::extraction_limit(c.archive, c.free_bytes), c.limit) << c.archive;

  write_file(src_ / "r" / "bomb.sql", std::string(80 << 20, '\0'));
  run_tool({"7zz", "a", "-bd", "-mx=9", (src_ / "ratio.7z").string(), "bomb.sql"}, src_ / "r");
  // Guards the premise: the packed file must be so small that the floor, not the ratio, sets the
  // limit. The message below names that floor, so half the free space on the test machine must
  // also be larger than it.
  ASSERT_LT(fs::file_size(src_ / "ratio.7z") * rf::EXTRACTION_RATIO_LIMIT, rf::EXTRACTION_RATIO_FLOOR);
  rf::set_extraction_output_cap_for_tests(64ull << 30);
  // The exception is caught by hand because its text is checked as well. Any other exception type
  // escapes and fails the test.
  try {
    rf::_extract_sql_from_backup_file("ratio.7z", (src_ / "ratio.7z").string());
    ADD_FAILURE() << "unpacked";
  } catch (const rf::ExtractionTooLargeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The archive unpacks to more than 64.00 MB", 0), 0u) << e.what();
    // No slash may appear in the message, so it cannot contain a path of the staging folder or the
    // archive.
    EXPECT_EQ(std::string(e.what()).find('/'), std::string::npos) << e.what();
  }
  EXPECT_TRUE(leftovers().empty());
}

// A gzip file is counted before its bytes land: the staging folder never holds more than the cap
// (and one block) while a bomb unpacks, whatever its ratio; nothing is left once it is refused.
TEST_F(Extract, GzipBombNeverLandsPastTheCap) {
  write_file(src_ / "g" / "bomb.sql", std::string(256 << 20, '\0'));
  run_tool({"gzip", "-k", "-9", "bomb.sql"}, src_ / "g");
  fs::remove(src_ / "g" / "bomb.sql");
  // Its trailer lies about the size (1 KiB), so no listing stops it before the bytes come.
  std::string bytes = read_all(src_ / "g" / "bomb.sql.gz");
  // A gzip file ends with the unpacked size as four bytes, lowest first: 00 04 00 00 is 0x400, or
  // 1024. The explicit length 4 is needed because the literal begins with a zero byte and would
  // otherwise be read as empty.
  bytes.replace(bytes.size() - 4, 4, std::string("\x00\x04\x00\x00", 4));
  write_file(src_ / "g" / "bomb.sql.gz", bytes);
  rf::set_extraction_output_cap_for_tests(1 << 20);
  std::uint64_t most = 0;
  // The stop callback doubles as a probe: it records the largest amount seen in the staging folder
  // and returns false so that the unpacking goes on.
  const auto watch = [&] {
    most = std::max(most, rf::staged_bytes_in(core::TEMP_DIR().string()));
    return false;
  };
  EXPECT_THROW(rf::_extract_sql_from_backup_file("bomb.sql.gz", (src_ / "g" / "bomb.sql.gz").string(), std::nullopt,
                                                 watch),
               rf::ExtractionTooLargeError);
  // The allowance is 1 MiB plus one block of 256 KiB, 1,310,720 bytes in all, against the 256 MiB
  // the file would unpack to.
  EXPECT_LE(most, (1u << 20) + (256u << 10)) << "bytes landed past the cap";
  EXPECT_TRUE(leftovers().empty());
}

// A signal handler may write to an object of this type. It is a global because a lambda used as a
// handler cannot capture anything.
volatile std::sig_atomic_t g_write_past_limit = 0;

// Under a file-size limit equal to the cap the gzip reader stops at the cap itself: the block that
// would cross it is refused before a byte of it is written, so the write never meets the limit. A
// write that meets it fails quietly under a buffered stream, so the kernel's own word is counted: it
// sends SIGXFSZ for every write past the limit.
TEST_F(Extract, GzipUnderAFileSizeLimitEqualToTheCapWritesNoBytePastIt) {
  constexpr std::uint64_t cap = 1 << 20;
  write_file(src_ / "f" / "bomb.sql", std::string(8 << 20, 'x'));
  run_tool({"gzip", "-k", "-9", "bomb.sql"}, src_ / "f");
  fs::remove(src_ / "f" / "bomb.sql");
  // Set before the fork, so that the child inherits the same cap.
  rf::set_extraction_output_cap_for_tests(cap);
  const std::string archive = (src_ / "f" / "bomb.sql.gz").string();
  // The limit binds the whole process: the reader runs in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on every road. Returning would carry on with the remaining
  // tests in a second process and run the fixture's clean-up on the folder the parent still uses.
  if (child == 0) {
    // A write past the limit is told by the signal, then fails with EFBIG.
    std::signal(SIGXFSZ, [](int) { g_write_past_limit = 1; });
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
    // Exit codes tell the outcomes apart: 0 refused at the cap, 2 another exception, 3 no refusal,
    // 4 the signal was seen, 9 the limit could not be set. 4 takes precedence even over a refusal,
    // because the signal proves that a write went past the limit.
    int code = 3;  // unpacked whole
    try {
      rf::_extract_sql_from_backup_file("bomb.sql.gz", archive);
    } catch (const rf::ExtractionTooLargeError&) {
      code = 0;
    } catch (...) {
      code = 2;  // the write met the limit: a byte past the cap was on its way
    }
    ::_exit(g_write_past_limit ? 4 : code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this has to hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 or 4: a write passed the cap; 3: no refusal at all";
  // The child shares the staging folder with the parent, so whatever it failed to remove would be
  // found here.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Extract, StopIsHonoured) {
  write_file(src_ / "s" / "big.sql", std::string(8 << 20, 'a'));
  run_tool({"7zz", "a", "-bd", (src_ / "big.7z").string(), "big.sql"}, src_ / "s");
  // The callback asks to stop from its first call on. The result must be the cancellation type, so
  // that a caller can tell a stop from a broken archive.
  EXPECT_THROW(rf::_extract_sql_from_backup_file("big.7z", (src_ / "big.7z").string(), std::nullopt, [] { return true; }),
               brenmoor::archive::Cancelled);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
