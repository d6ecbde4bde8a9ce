// The clean-up page over HTTP with the real web layer, a scratch metadata database and a local
// fixture tree.
#include "app/repository_files/panel.h"
#include "storage/repository.h"

using namespace repo_files_testing;

namespace {

// The one queued notice as "category|message", or "" when none.
std::string notice(const Answer& a) {
  // Should more than one notice be queued, they are joined with line breaks, so a comparison with
  // a single expected text also fails on an unexpected extra one.
  auto it = a.session.find("_flashes");
  if (it == a.session.end() || !it->is_array() || it->empty()) return "";
  std::string out;
  for (const auto& f : *it) {
    if (!out.empty()) out += "\n";
    out += f.value("category", "") + "|" + f.value("message", "");
  }
  return out;
}

// Returns the raw text between the end of the tag with this id and the next tag: <b id="x">3</b>
// gives 3. HTML escapes are not decoded. The result for an absent id contains "<", which a real
// value cannot, so the two are never confused.
std::string field(const std::string& body, const std::string& id) {
  auto p = body.find("id=\"" + id + "\"");
  if (p == std::string::npos) return "<missing>";
  p = body.find('>', p) + 1;
  return body.substr(p, body.find('<', p) - p);
}

// A repository tree: three backups of 700 KiB in the backup folders (a database folder, a server's
// database folder and its native folder) in different letter cases, the files a clean-up must keep
// (other kinds, and backup names outside the backup folders), and links that lead out of the root.
struct Fixture {
  // `outside` is a sibling of the root, reachable from it only through the two links made at the
  // end of the constructor.
  fs::path root, outside;
  std::vector<fs::path> backups, kept;
  explicit Fixture(const fs::path& base) : root(base / "repo"), outside(base / "outside") {
    backups = {root / "shop" / "Backup.SQL.GZ", root / "server_1_main" / "sales" / "sales.kvz",
               root / "server_1_main" / "sales" / "native" / "old.7z"};
    kept = {root / "roles.sql",          root / "shop" / "full.bak",       root / "shop" / "log.trn",
            root / "shop" / "x.qzenc",   root / "_raporty" / "report.pdf", outside / "secret.kvz",
            outside / "dir" / "deep.kvz", root / "loose.kvz",              root / "_raporty" / "r.kvz",
            root / "shop" / "2026" / "old.kvz", root / "server_1_main" / "stray.kvz",
            // A sealed SQL Server roles dump is an archive, yet no backup.
            root / "roles" / "2026-12-26" / "Sql_One" / "roles_Sql_One_2026-12-26_10-00-00.sql.kvz"};
    // In this suite write_file takes a size in bytes, not the content. The backups are large
    // enough for the reported total to reach whole megabytes, while a kept file counted by mistake
    // would shift the exact byte sum.
    for (const auto& b : backups) write_file(b, 700 * 1024);
    for (const auto& k : kept) write_file(k, 10);
    // The link has a backup's name and sits in a backup folder, so only its being a link keeps it
    // out of the count. The second link does the same for a whole folder, with deep.kvz behind it.
    // Both are made after the files, whose folders they need.
    fs::create_symlink(outside / "secret.kvz", root / "shop" / "link.kvz");
    fs::create_directory_symlink(outside / "dir", root / "server_1_main" / "linked");
  }
};

}  // namespace

TEST(CleanupRepository, GetCountsOnlyBackupFilesInsideTheRoot) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  Fixture fx(panel.dir());
  const int id = panel.add_repo("Main", fx.root.string());
  auto a = panel.request("GET", "/cleanup_repository/" + std::to_string(id), admin());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(field(a.body, "cleanup-backup-count"), "3");
  // 3 x 716,800 is 2,150,400 bytes. The page gives the plain number, not a rounded one.
  EXPECT_EQ(field(a.body, "cleanup-backup-size"), std::to_string(3 * 700 * 1024));
  EXPECT_EQ(field(a.body, "cleanup-repo-name"), "Main");
  EXPECT_EQ(field(a.body, "cleanup-repo-path"), fx.root.string());
  // The page's form must post to the same address and carry confirm=yes, the exact value that the
  // deletion asks for.
  EXPECT_NE(a.body.find("action=\"/cleanup_repository/" + std::to_string(id) + "\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  for (const auto& f : fx.backups) EXPECT_TRUE(fs::exists(f)) << "GET deleted " << f;
}

TEST(CleanupRepository, PostDeletesOnlyOnExactConfirm) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  Fixture fx(panel.dir());
  const int id = panel.add_repo("Main", fx.root.string());
  const std::string url = "/cleanup_repository/" + std::to_string(id);

  struct Case {
    const char* name;
    // An empty list sends no confirm field at all, which is a different case from a field with an
    // empty value.
    httplib::Params form;
  } refused[] = {{"capitalised", {{"confirm", "Yes"}}},
                 {"trailing blank", {{"confirm", "yes "}}},
                 {"empty", {{"confirm", ""}}},
                 {"missing", {}}};
  // The comparison is exact in case and blanks. A refusal redirects to the same place as a success
  // but queues no notice, so the files and the history are what show that nothing was done.
  for (const auto& c : refused) {
    auto a = panel.request("POST", url, admin(), c.form);
    EXPECT_EQ(a.status, 302) << c.name;
    EXPECT_EQ(a.location, "/settings#repos") << c.name;
    EXPECT_EQ(notice(a), "") << c.name;
    for (const auto& f : fx.backups) EXPECT_TRUE(fs::exists(f)) << c.name << ": " << f;
  }
  // The one line is the header; four refused posts have added nothing.
  EXPECT_EQ(panel.history().size(), 1u);

  auto a = panel.request("POST", url, admin(), {{"confirm", "yes"}});
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/settings#repos");
  // 3 x 700 KiB = 2.05 MiB, reported as whole MiB.
  EXPECT_EQ(notice(a), "success|✅ Deleted 3 backup files (2 MB) from repository 'Main'");
  for (const auto& f : fx.backups) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : fx.kept) EXPECT_TRUE(fs::exists(f)) << f;
  // exists() follows a link and so would speak of the target. This asks about the link itself,
  // which must remain too.
  EXPECT_TRUE(fs::is_symlink(fx.root / "shop" / "link.kvz"));
  auto lines = panel.history();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Data,Typ,Baza,Plik,Status,Użytkownik");
  // The tail of the line holds the kind, the repository's name, the number of files, the status
  // and the user. The date in front varies, so only the tail is searched for.
  EXPECT_NE(lines[1].find(",CleanupRepository,Main,3 plików,OK,ola"), std::string::npos) << lines[1];
  EXPECT_EQ(panel.last_audit(), "cleanup_repository|true|ola");

  // The page counts nothing afterwards.
  auto after = panel.request("GET", url, admin());
  EXPECT_EQ(field(after.body, "cleanup-backup-count"), "0");
}

// A file in a read-only folder cannot be deleted and a folder without read access cannot be
// walked: both count as failures, so the clean-up is partial while backups remain. Permission bits
// bind root too here: the panel's threads run without the capabilities that pass them.
TEST(CleanupRepository, UndeletableFileAndUnreadableFolderGivePartial) {
  BRENMOOR_REQUIRE_PG(pg);
  // Must be constructed before the panel, whose threads take over the reduced rights when they
  // start.
  brenmoor::testing::WithoutFileOverride as_owner;  // before the panel starts its threads
  Panel panel(pg);
  const fs::path root = panel.dir() / "repo";
  const fs::path read_only = root / "ro", locked = root / "locked";
  std::vector<fs::path> files = {root / "db1" / "a.kvz", root / "db1" / "b.sql.7z", root / "db2" / "c.sql.gz",
                                 root / "db2" / "native" / "e.7z"};
  const fs::path stuck = read_only / "stuck.kvz", hidden = locked / "native" / "hidden.kvz";
  // The files have to be written before the permissions are tightened below, as neither folder
  // would accept them afterwards.
  for (const auto& f : files) write_file(f, 100);
  write_file(stuck, 100);
  write_file(hidden, 100);
  // Deleting a file needs write permission on its folder. With read and execute left, stuck.kvz
  // can still be found but not removed, whereas the locked folder cannot even be listed.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(locked, fs::perms::none);
  const int id = panel.add_repo("Nas", root.string());
  auto a = panel.request("POST", "/cleanup_repository/" + std::to_string(id), admin(), {{"confirm", "yes"}});
  // Given back straight after the request and before any assertion: the checks on the two files
  // need to enter the folders, and so does the later removal of the tree.
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(read_only, fs::perms::owner_all);
  EXPECT_EQ(a.status, 302);
  // The two errors are the stuck file and the locked folder. The hidden file is not counted by
  // itself, since the walk never reaches it. Four files of 100 bytes round down to 0 MB.
  EXPECT_EQ(notice(a), "warning|Deleted 4 files (0 MB). Errors: 2");
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(hidden));
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  auto lines = panel.history();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(",CleanupRepository,Nas,4 plików,PARTIAL,ola"), std::string::npos) << lines[1];
  // A partial clean-up is audited as unsuccessful, although four files were deleted.
  EXPECT_EQ(panel.last_audit(), "cleanup_repository|false|ola");
}

TEST(CleanupRepository, DenialsAndMissingRepositoriesDeleteNothing) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  Fixture fx(panel.dir());
  const int id = panel.add_repo("Main", fx.root.string());
  const std::string url = "/cleanup_repository/" + std::to_string(id);
  // A signed-in user without the settings right, as opposed to the null session in the table,
  // which stands for nobody signed in.
  const json jan = {{"user", "jan"}, {"user_id", 2}, {"permissions", {{"can_settings", false}}}};

  // The three outcomes go to different places: signed out to the start page, no right to the
  // no-access page, an unknown id back to the settings with a notice. The first two leave an
  // access_denied entry, with an empty user when signed out; an unknown id leaves no audit entry.
  struct Case {
    const char* name;
    std::string method, path;
    json session;
    std::string location, notice, audit;
  } cases[] = {
      {"signed out GET", "GET", url, nullptr, "/", "", "access_denied|false|"},
      {"signed out POST", "POST", url, nullptr, "/", "", "access_denied|false|"},
      {"no right GET", "GET", url, jan, "/no_access?error=brak_uprawnien", "", "access_denied|false|jan"},
      {"no right POST", "POST", url, jan, "/no_access?error=brak_uprawnien", "", "access_denied|false|jan"},
      {"missing id GET", "GET", "/cleanup_repository/999999", admin(), "/settings#repos",
       "error|Repository 999999 does not exist", ""},
      {"missing id POST", "POST", "/cleanup_repository/999999", admin(), "/settings#repos",
       "error|Repository 999999 does not exist", ""},
  };
  for (const auto& c : cases) {
    // Emptied each round, so that last_audit can only show what this request wrote and "" really
    // means no entry.
    panel.db().exec("DELETE FROM audit_log");
    // The valid confirmation goes along each time, so a missing one cannot be the reason that
    // nothing is deleted.
    auto a = panel.request(c.method, c.path, c.session, {{"confirm", "yes"}});
    EXPECT_EQ(a.status, 302) << c.name;
    EXPECT_EQ(a.location, c.location) << c.name;
    EXPECT_EQ(notice(a), c.notice) << c.name;
    EXPECT_EQ(panel.last_audit(), c.audit) << c.name;
  }
  for (const auto& f : fx.backups) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(panel.history().size(), 1u);
}

TEST(CleanupRepository, RootsThatCannotBeCleared) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  write_file(panel.dir() / "plain-file", 5);
  // A container install explains a local path outside its backup folder instead.
  const bool container = brenmoor::base::DISTRIBUTION_CHANNEL() == "docker";
  const std::string no_folder =
      container
          ? "error|Local backups use the backup folder on this computer ((not configured)). For network "
            "storage use an SMB path (UNC)."
          : "error|Repository path does not exist";
  struct Case {
    const char* name;
    std::string path, type;
    std::string get_notice, post_notice;
    std::string history;  // the history line's tail, "" for none
  } cases[] = {
      {"empty path", "", "filesystem", "",
       "success|✅ Deleted 0 backup files (0 MB) from repository 'R'",
       ",CleanupRepository,R,0 plików,OK,ola"},
      {"missing folder", (panel.dir() / "nowhere").string(), "filesystem", "", no_folder, ""},
      {"a file, not a folder", (panel.dir() / "plain-file").string(), "filesystem", "", no_folder, ""},
      {"missing folder under /app/", "/app/backups-missing-" + std::to_string(::getpid()), "filesystem", "",
       "error|Repository path does not exist", ""},
      {"unreachable SMB share", "\\\\127.0.0.2\\backups", "filesystem", "", "error|No access to the repository",
       ""},
      {"S3 bucket without a configuration", "s3://bucket/prefix", "s3", "", "error|No access to the repository",
       ""},
  };
  for (const auto& c : cases) {
    panel.db().exec("DELETE FROM repositories");
    const int id = panel.add_repo("R", c.path, c.type);
    const std::string url = "/cleanup_repository/" + std::to_string(id);
    // The history is not cleared between rounds, so growth is measured from here and not from a
    // fixed number.
    const std::size_t before = panel.history().size();

    auto g = panel.request("GET", url, admin());
    EXPECT_EQ(g.status, 200) << c.name;
    // The page still answers with zeros for a root that cannot be reached; the reason is reported
    // by the POST.
    EXPECT_EQ(field(g.body, "cleanup-backup-count"), "0") << c.name;
    EXPECT_EQ(field(g.body, "cleanup-backup-size"), "0") << c.name;
    const bool shown = c.get_notice.empty() ||
                       g.body.find(c.get_notice.substr(c.get_notice.find('|') + 1)) != std::string::npos;
    EXPECT_TRUE(shown) << c.name;

    auto p = panel.request("POST", url, admin(), {{"confirm", "yes"}});
    EXPECT_EQ(p.location, "/settings#repos") << c.name;
    EXPECT_EQ(notice(p), c.post_notice) << c.name;
    auto lines = panel.history();
    if (c.history.empty()) {
      EXPECT_EQ(lines.size(), before) << c.name;
      // A root that cannot be opened leaves an unsuccessful audit entry but no history line.
      EXPECT_EQ(panel.last_audit(), "cleanup_repository|false|ola") << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_NE(lines.back().find(c.history), std::string::npos) << c.name << ": " << lines.back();
    }
  }
}

// Shares and buckets are counted and cleared through the storage drivers, like local folders.
TEST(CleanupRepository, ClearsSmbShareAndS3Bucket) {
  BRENMOOR_REQUIRE_PG(pg);
  const char* smb_host = std::getenv("BRENMOOR_TEST_SMB_HOST");
  const char* s3_endpoint = std::getenv("BRENMOOR_TEST_S3_ENDPOINT");
  if (!smb_host || !s3_endpoint) {
    if (brenmoor::testing::servers_required()) FAIL() << "Samba or S3 test server missing";
    GTEST_SKIP() << "no Samba or S3 test server";
  }
  // Building a std::string from a null pointer is not allowed, so an unset variable is turned into
  // an empty string.
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
  // The port is a setting of the SMB driver for the whole process and must be set before the first
  // connection.
  brenmoor::storage::smb::set_port(std::stoi(env("BRENMOOR_TEST_SMB_PORT")));
  Panel panel(pg);
  write_file(panel.dir() / "f.kvz", 1000);
  write_file(panel.dir() / "keep.bak", 10);
  // The share and the bucket are used by other tests too, so this run works below a name of its
  // own.
  const std::string unique = brenmoor::testing::unique_name("clean");

  const std::string share = "\\\\" + env("BRENMOOR_TEST_SMB_HOST") + "\\" + env("BRENMOOR_TEST_SMB_SHARE");
  const std::string smb_root = share + "\\" + unique;
  const std::string user = env("BRENMOOR_TEST_SMB_USER"), pw = env("BRENMOOR_TEST_SMB_PASSWORD");
  brenmoor::storage::S3Config cfg;
  cfg.present = true;
  cfg.endpoint = env("BRENMOOR_TEST_S3_ENDPOINT");
  cfg.bucket = env("BRENMOOR_TEST_S3_BUCKET");
  cfg.prefix = unique;
  const std::string ak = env("BRENMOOR_TEST_S3_ACCESS_KEY"), sk = env("BRENMOOR_TEST_S3_SECRET_KEY");

  struct Case {
    std::string name, root, type, user, password, config;
  } cases[] = {
      {"SMB share", smb_root, "filesystem", user, pw, ""},
      {"S3 bucket", brenmoor::storage::display_s3_path(cfg), "s3", ak, sk, brenmoor::storage::s3_config_text(cfg)},
  };
  for (const auto& c : cases) {
    panel.db().exec("DELETE FROM repositories");
    // The test's own handle on the same storage, built without the panel. It plants the files and
    // later checks what is left, so the result does not rest on the page's own count.
    const auto repo = c.type == "s3" ? brenmoor::storage::Repository::in_bucket(cfg, ak, sk)
                                     : brenmoor::storage::Repository::at_root(c.root, c.user, c.password);
    const auto& root = c.root;
    repo.makedirs(repo.below(root, "srv1"));
    repo.makedirs(repo.below(root, "db"));
    // loose.kvz lies outside every database folder: not the program's, kept.
    for (const char* rel : {"db/a.kvz", "srv1/b.sql.gz", "srv1/keep.bak", "loose.kvz"}) {
      // Files ending in .bak get the 10-byte source, the others the 1000-byte one. The two backups
      // in folders therefore add up to exactly 2000 bytes, and counting loose.kvz or keep.bak
      // would give 3000 or 2010.
      const std::string src = (panel.dir() / (std::string(rel).find(".bak") != std::string::npos ? "keep.bak" : "f.kvz")).string();
      repo.put(src, repo.below(root, rel));
    }
    const int id = panel.add_remote_repo(root, c.type, c.user, c.password, c.config);
    const std::string url = "/cleanup_repository/" + std::to_string(id);

    auto g = panel.request("GET", url, admin());
    ASSERT_EQ(g.status, 200) << c.name;
    EXPECT_EQ(field(g.body, "cleanup-backup-count"), "2") << c.name;
    EXPECT_EQ(field(g.body, "cleanup-backup-size"), "2000") << c.name;

    auto p = panel.request("POST", url, admin(), {{"confirm", "yes"}});
    // 2000 bytes are less than one megabyte and are reported as 0 MB, while the number of files is
    // exact.
    EXPECT_EQ(notice(p), "success|✅ Deleted 2 backup files (0 MB) from repository 'R'") << c.name;
    EXPECT_FALSE(repo.exists(repo.below(root, "db/a.kvz")));
    EXPECT_TRUE(repo.exists(repo.below(root, "loose.kvz")))
        << c.name << ": files outside the backup folders stay";
    EXPECT_FALSE(repo.exists(repo.below(root, "srv1/b.sql.gz")));
    EXPECT_TRUE(repo.exists(repo.below(root, "srv1/keep.bak")))
        << c.name << ": other files stay";
    EXPECT_EQ(panel.last_audit(), "cleanup_repository|true|ola") << c.name;
  }
}
