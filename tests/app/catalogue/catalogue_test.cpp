// The active repository, the catalogue walk and the picker routes over a local repository and the
// Samba share, with mixed naming patterns and hostile folder names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/catalogue/catalogue.h"
#include "app/repository_files/upload_origin.h"
#include "app/repository_files/written_backups.h"
#include "metadata/active_repository.h"
#include "metadata/repositories.h"
#include "metadata/settings_store.h"
#include "panel_fixture.h"
#include "storage/storage_servers.h"
#include "support/http_listen.h"
#include "util/crypto.h"

namespace cat = brenmoor::app::catalogue;
namespace metadata = brenmoor::metadata;
using brenmoor::dashboard_testing::Answer;
using brenmoor::dashboard_testing::Panel;
using brenmoor::dashboard_testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using ActiveRepository = Panel;

// An argument that reads as a whole number wins, then the stored setting, then a share, then the
// first repository. The early cases run with no usable setting, so whatever fails to parse lands
// on the share.
TEST_F(ActiveRepository, ExplicitIdsSettingAndShareFirstFallback) {
  // The share is added last, so getting its id back shows that it was picked for its path and not
  // for its place in the table.
  const long long local1 = add_repo("a", "/srv/a"), local2 = add_repo("b", "/srv/b");
  const long long share = add_repo("c", "//nas/backups");
  struct Case {
    const char* name;
    std::optional<std::string> arg;
    long long expected;
  } cases[] = {{"number text", "7", 7}, {"blanks", " 7 ", 7}, {"leading zero", "07", 7},
               {"zero text", "0", 0},  {"empty", "", share},  {"blanks only", "  ", share},
               {"letters", "abc", share}, {"negative", "-1", share}, {"fraction", "1.5", share},
               {"nothing", std::nullopt, share}};
  for (const auto& c : cases) EXPECT_EQ(metadata::_effective_repository_id(c.arg), c.expected) << c.name;
  // The two argument types differ on zero: the text "0" is a real answer of 0, while the number 0
  // counts as not given. Merging the overloads would break one of the two expectations.
  EXPECT_EQ(metadata::_effective_repository_id(std::optional<long long>(0)), share) << "number 0 is absent";
  EXPECT_EQ(metadata::_effective_repository_id(std::optional<long long>(7)), 7);

  metadata::set_setting("app", "active_repository_id", "99");  // no such row: returned unchanged
  EXPECT_EQ(metadata::_effective_repository_id(std::optional<std::string>{}), 99);
  // A stored value that is no number is skipped as if it were unset. It stays in place for the
  // next checks, which therefore also run on the fallback.
  metadata::set_setting("app", "active_repository_id", "x1");
  EXPECT_EQ(metadata::_effective_repository_id(std::optional<std::string>{}), share);
  // With the share gone and the setting still unreadable, the fallback takes the first of the two
  // local repositories.
  exec("DELETE FROM repositories WHERE id = " + std::to_string(share));
  EXPECT_EQ(metadata::_effective_repository_id(std::optional<std::string>{}), local1);
  EXPECT_EQ(metadata::_list_repository_ids(), (std::vector<long long>{local1, local2}));
  // Three spellings must count as a share: blanks before the slashes, backslashes (the literal is
  // \\h\s once unescaped) and an upper-case scheme. The local row is added first each round, so a
  // spelling that went unrecognised would give the local id instead.
  for (const char* p : {"  //h/s", "\\\\h\\s", "SMB://h/s"}) {
    exec("DELETE FROM repositories");
    add_repo("l", "/x");
    const long long s = add_repo("s", p);
    EXPECT_EQ(metadata::_default_repository_id_fallback(), s) << p;
  }
  exec("DELETE FROM repositories");
  EXPECT_EQ(metadata::_default_repository_id_fallback(), std::nullopt);
  // Without the server both lookups answer as they do for an empty table instead of throwing, so a
  // caller cannot tell the two situations apart from these results. This step stays last because
  // the earlier ones need to write rows.
  take_server_down();
  EXPECT_EQ(metadata::_default_repository_id_fallback(), std::nullopt);
  EXPECT_TRUE(metadata::_list_repository_ids().empty());
}

// The walk over a repository tree, on a local folder, on the Samba share and in a bucket: the
// repository's handle carries its login, so each is read alike.
enum class Where { local, smb, s3 };

// Each TEST_P body runs once per storage kind. The bodies speak only of the repository id and the
// expected names; SetUp, put and TearDown are where the kinds differ.
class CatalogueWalk : public Panel, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one must
    // check and stop by itself, or it would build on a half-made panel.
    if (IsSkipped() || HasFatalFailure()) return;
    // The share and the bucket are not private to one run. The process id keeps parallel processes
    // apart and the counter keeps tests within one process apart, as in cat4242_0 and cat4242_1.
    const std::string unique = "cat" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    if (GetParam() == Where::local) {
      root_ = dir() / "repo";
      fs::create_directories(root_);
      rid_ = add_repo("Local", root_.string());
    } else if (GetParam() == Where::smb) {
      BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
      // The same folder is reached in two ways: the test writes through this local path, while the
      // repository row gets the share path and a login.
      root_ = fs::path(smb.dir) / unique;
      fs::create_directories(root_);
      // Set for the share alone. The local tree lies under the panel's own directory and needs no
      // separate removal here.
      cleanup_ = root_;
      rid_ = add_repo("Share", smb.root() + "\\" + unique, "filesystem", smb.user, smb.password);
    } else {
      BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
      // Kept in members because put needs the keys and the configuration after the local variable
      // of this branch has gone out of scope.
      s3_ = s3;
      s3cfg_ = s3.config();
      s3cfg_.prefix = unique;
      rid_ = add_repo("Bucket", "", "s3", s3.access_key, s3.secret_key, brenmoor::storage::s3_config_text(s3cfg_));
    }
    const std::string s = "server_3_main/";
    // The folders cover one case each: hr and empty hold no backup, natonly has one only below
    // native, and -x has a well-formed file name in a folder starting with a dash. The stamps come
    // with seconds, with minutes only, with the day only and in compact form.
    for (const char* f : {"sales/sales_2024-05-01_13-45-10.kvz", "sales/sales_2024-04-30_23-59-59.kvz",
                          "hr/notes.txt", "Zeta/Zeta_20240501_101500.sql.gz", "alpha/alpha_2024-05-02.sql",
                          "Beta/Beta_2024-05-01_08-00.7z", "natonly/native/natonly_full.bak", "empty/.keep",
                          "-x/-x_2024-05-01_01-01-01.kvz"})
      put(s + f);
    // A loose file directly in the server folder must not turn up as a database.
    put("server_3_main/notes.txt");
    // Root mode: reserved folders and server folders never count.
    for (const char* f : {"legacy/legacy_2024-05-01_10-00-00.kvz", "roles/roles_2024-05-01_10-00-00.kvz",
                          "_raporty/r_2024-05-01_10-00-00.kvz", "_brenmoor/b_2024-05-01_10-00-00.kvz",
                          "role/x_2024-05-01_10-00-00.kvz"})
      put(f);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed or skipped, so the path may never have been
    // set.
    if (!cleanup_.empty()) fs::remove_all(cleanup_);
    Panel::TearDown();
  }
  // One file at a layout path ("/"-separated below the root).
  void put(const std::string& rel) {
    // Local folder and share are both plain paths here. For the bucket the content goes through
    // one scratch file, overwritten on each call, and the key is the prefix plus the layout path,
    // such as cat4242_2/server_3_main/hr/notes.txt.
    if (GetParam() != Where::s3) return write_file(root_ / rel);
    const fs::path tmp = dir() / "upload.bin";
    write_file(tmp);
    brenmoor::storage::put_file(s3cfg_, s3_.access_key, s3_.secret_key, tmp.string(), s3cfg_.prefix + "/" + rel);
  }
  fs::path root_, cleanup_;
  brenmoor::testing::S3Server s3_;
  brenmoor::storage::S3Config s3cfg_;
  long long rid_ = 0;
  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // start at 0 every time and the names would repeat.
  static inline int counter_ = 0;
};

TEST_P(CatalogueWalk, DatabasesWithBackupsAndForDate) {
  using V = std::vector<std::string>;
  // The hostile folder "-x" is never a database of the catalogue.
  EXPECT_EQ(cat::databases_with_backups(3, rid_, false, nullptr), (V{"Beta", "Zeta", "alpha", "sales"}));
  // The third argument lets native backups count, which adds natonly. The names are expected in
  // byte order, so capitals come before small letters.
  EXPECT_EQ(cat::databases_with_backups(3, rid_, true, nullptr), (V{"Beta", "Zeta", "alpha", "natonly", "sales"}));
  // No server id means root mode: of all the folders at the root only legacy is a database. The
  // next line shows that id 0 means the same.
  EXPECT_EQ(cat::databases_with_backups(std::nullopt, rid_, false, nullptr), (V{"legacy"}));
  EXPECT_EQ(cat::databases_with_backups(0, rid_, false, nullptr), (V{"legacy"}));
  EXPECT_TRUE(cat::databases_with_backups(4, rid_, false, nullptr).empty()) << "server without a folder";

  // This user may use server 2 and asks for server 3. The result is an empty list, not an error;
  // the null session in the calls above applies no such filter.
  const json restricted{{"user", "jan"}, {"role", "user"},
                        {"permissions", {{"can_backup_restore", true}, {"allowed_servers", {2}}}}};
  EXPECT_TRUE(cat::databases_with_backups(3, rid_, false, &restricted).empty());
  // The allow list entry joins server id and database name with a colon, so "3:sales" keeps one of
  // the four names found by the unrestricted call.
  const json only_sales{{"user", "jan"}, {"role", "user"},
                        {"permissions", {{"can_backup_restore", true}, {"allowed_databases", {"3:sales"}}}}};
  EXPECT_EQ(cat::databases_with_backups(3, rid_, false, &only_sales), (V{"sales"}));

  // A database belongs to a day if one of its file names carries that day, so sales appears under
  // two dates. An empty date matches nothing, rather than everything.
  struct Case {
    const char* date;
    V expected;
  } dates[] = {{"2024-05-01", {"Beta", "Zeta", "sales"}},  // Zeta by its compact stamp
               {"2024-04-30", {"sales"}},
               {"2024-05-02", {"alpha"}},
               {"2023-01-01", {}},
               {"", {}}};
  for (const auto& c : dates) EXPECT_EQ(cat::databases_with_backup_for_date(3, c.date, rid_), c.expected) << c.date;
  // Files of the same day also lie in the reserved folders, so this shows that the date search
  // leaves them out too.
  EXPECT_EQ(cat::databases_with_backup_for_date(std::nullopt, "2024-05-01", rid_), (V{"legacy"}));
}

// What the Backup / restore page asks, through the panel's front.
TEST_P(CatalogueWalk, RestorePageRoutesListTheRepository) {
  const std::string q = "repository_id=" + std::to_string(rid_) + "&server_id=3";
  // Dates come newest first and without repeats: 2024-05-01 is found in Beta, Zeta and sales but
  // listed once. The last case sends no server_id, so it reads root mode and sees the date of
  // legacy alone.
  struct Case {
    std::string path, key;
    json expected;
  } cases[] = {
      {"/api/available_dates?" + q, "dates", {"2024-05-02", "2024-05-01", "2024-04-30"}},
      {"/api/databases_with_backups?" + q, "databases", {"Beta", "Zeta", "alpha", "sales"}},
      {"/api/restore_databases_for_date?date=2024-04-30&" + q, "databases", {"sales"}},
      {"/api/backup_files?db=sales&" + q, "files", {"sales_2024-05-01_13-45-10.kvz", "sales_2024-04-30_23-59-59.kvz"}},
      {"/api/available_dates?repository_id=" + std::to_string(rid_), "dates", {"2024-05-01"}},
  };
  for (const auto& c : cases) {
    const auto a = get(c.path, admin());
    // Fatal, so that an error body is reported as it is and not compared as a listing.
    ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
    EXPECT_EQ(a.as_json()[c.key], c.expected) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CatalogueWalk, ::testing::Values(Where::local, Where::smb, Where::s3),
                         [](const auto& info) {
                           // GoogleTest appends this text to the test name, as in
                           // EveryKind/CatalogueWalk.DatabasesWithBackupsAndForDate/smb, so it
                           // must be unique and may hold no blanks or punctuation.
                           return info.param == Where::local ? "local" : info.param == Where::smb ? "smb" : "s3";
                         });

// A repository that cannot be listed says so on every listing route of the Backup / restore page,
// in the user's language; an empty list would read as "no backups". A readable empty one lists nothing.
class UnreadableRepository : public Panel {};

TEST_F(UnreadableRepository, EveryListingRouteSaysSoAndAnEmptyOneListsNothing) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  const std::string unique = "unread" + std::to_string(::getpid());
  // This path is deliberately not created, unlike the "empty" folder on the next line; existence
  // is all that separates the unreadable local case from the readable one.
  const std::string gone_folder = (dir() / "gone").string();
  fs::create_directories(dir() / "empty");
  // Nothing is stored under this prefix. With a real bucket and good keys the listing is therefore
  // readable and empty; with another bucket name or a bad key it fails.
  auto bucket = [&](const std::string& name) {
    auto cfg = s3.config();
    cfg.bucket = name;
    cfg.prefix = unique;
    return brenmoor::storage::s3_config_text(cfg);
  };
  const std::string wrong_secret = "wrong-Secret-9Zt";
  // A bucket that answers its access check but fails its listing: with a server error, or with an
  // answer the driver cannot read (a size that is no number).
  httplib::Server scripted;
  // httplib also sends HEAD requests to Get handlers, so this one handler plays the whole bucket.
  // HEAD, a max-keys parameter or a missing list-type marks an access check and gets a good empty
  // answer; the rest are real listings.
  scripted.Get(".*", [](const httplib::Request& rq, httplib::Response& res) {
    const bool probe = rq.has_param("max-keys");
    if (rq.method == "HEAD" || probe || !rq.has_param("list-type")) {
      res.set_content(
          "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
          "application/xml");
    } else if (rq.path.starts_with("/failing")) {
      // The request path starts with the bucket name, which selects the behaviour: "failing" ends
      // here and "garbled" takes the last branch.
      res.status = 500;
      res.set_content(
          "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>internal error</Message></Error>",
          "application/xml");
    } else {
      // The key repeats the requested prefix, so the entry looks like an ordinary backup of this
      // repository and the size is the part that cannot be read.
      res.set_content(
          "<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>" + rq.get_param_value("prefix") +
              "sales/sales_2024-05-01_13-45-10.kvz</Key><Size>many</Size></Contents><IsTruncated>false"
              "</IsTruncated></ListBucketResult>",
          "application/xml");
    }
  });
  // Bound before the loop starts because the endpoint text of the scripted buckets needs the port
  // number.
  const int scripted_port = scripted.bind_to_any_port("127.0.0.1");
  std::thread scripted_loop = brenmoor::testing::listen_in_background(scripted);
  // Stops the server before joining, since the loop would otherwise not return. Being a
  // destructor, it also runs when an ASSERT leaves the test early; destroying a thread that is
  // still joinable would end the whole process.
  struct Stop {
    httplib::Server& server;
    std::thread& loop;
    ~Stop() {
      server.stop();
      loop.join();
    }
  } stop_scripted{scripted, scripted_loop};
  auto scripted_bucket = [&](const std::string& name) {
    brenmoor::storage::S3Config cfg;
    cfg.present = true;
    cfg.endpoint = "http://127.0.0.1:" + std::to_string(scripted_port);
    cfg.bucket = name;
    cfg.prefix = unique;
    return brenmoor::storage::s3_config_text(cfg);
  };
  // An empty reason is not the same as a null one: the repository is still expected to be
  // unreadable, but the wording after the fixed sentence is left open.
  struct Case {
    const char* what;
    long long rid;
    const char* en_reason;  // the start of the reason in English; nullptr when readable
    const char* pl_reason;
  } cases[] = {
      {"missing local folder", add_repo("Gone", gone_folder), "Path does not exist or is not accessible: ",
       "Ścieżka nie istnieje lub jest niedostępna: "},
      {"S3 key refused", add_repo("BadKey", "", "s3", "NOSUCHKEY", wrong_secret, bucket(s3.bucket)), "", ""},
      {"S3 bucket gone", add_repo("NoBucket", "", "s3", s3.access_key, s3.secret_key, bucket(unique + "-gone")), "",
       ""},
      {"S3 listing failing while the bucket answers",
       add_repo("Failing", "", "s3", "KEY", "SECRET", scripted_bucket("failing")), "", ""},
      {"S3 listing the driver cannot read",
       add_repo("Garbled", "", "s3", "KEY", "SECRET", scripted_bucket("garbled")), "", ""},
      {"SMB login refused", add_repo("BadLogin", smb.root(), "filesystem", smb.user, wrong_secret),
       "SMB connection failed: ", "Połączenie SMB nie powiodło się: "},
      {"empty local folder", add_repo("Empty", (dir() / "empty").string()), nullptr, nullptr},
      {"empty bucket prefix", add_repo("EmptyPrefix", "", "s3", s3.access_key, s3.secret_key, bucket(s3.bucket)),
       nullptr, nullptr},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"/api/available_dates?server_id=3&", "dates"},
      {"/api/databases_with_backups?server_id=3&", "databases"},
      {"/api/restore_databases_for_date?date=2024-05-01&server_id=3&", "databases"},
      {"/api/backup_files?db=sales&server_id=3&", "files"},
  };
  // Eight repositories, four routes and two languages make 64 requests; the trace names the
  // combination that failed.
  for (const auto& c : cases)
    for (const auto& [route, key] : routes)
      for (const std::string lang : {"en", "pl"}) {
        SCOPED_TRACE(std::string(c.what) + " " + route + " " + lang);
        json session = admin();
        session["lang"] = lang;
        const auto a = get(route + "repository_id=" + std::to_string(c.rid), session);
        if (!c.en_reason) {
          ASSERT_EQ(a.status, 200) << a.body;
          // A readable repository without backups must still send the route's own key with an
          // empty array, not leave it out.
          EXPECT_EQ(a.as_json()[key], json::array());
          continue;
        }
        EXPECT_EQ(a.status, 502) << a.body;
        // The expected start is the fixed sentence plus the known reason. For the missing folder
        // in English that is "The backup folder could not be read: Path does not exist or is not
        // accessible: ".
        const std::string said = lang == "pl" ? std::string("Nie udało się odczytać folderu kopii zapasowych: ") +
                                                    c.pl_reason
                                              : std::string("The backup folder could not be read: ") + c.en_reason;
        const std::string error = a.as_json().value("error", "");
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // length check after it demands further text, which matters most where the known reason is
        // empty.
        EXPECT_EQ(error.rfind(said, 0), 0u) << a.body;
        EXPECT_GT(error.size(), said.size()) << "the reason is named";
        // Searches the whole body and not just the error field, so a secret in another field would
        // be caught as well.
        EXPECT_EQ(a.body.find(wrong_secret), std::string::npos) << "the refused secret is never shown";
      }
}

TEST(CatalogueDates, OnlyCalendarDatesInIsoForm) {
  // 2024 is a leap year, so 29 February passes here, while the same day of 2023 is refused below.
  for (const char* ok : {"2024-05-01", "2024-02-29"}) EXPECT_TRUE(cat::is_iso_date(ok)) << ok;
  // Both shape and calendar count: month 13 has the right shape and still fails. A trailing blank
  // is refused too, although the restore route accepts a date with blanks around it, so trimming
  // is the route's work.
  for (const char* bad : {"2", "2024-5-1", "2023-02-29", "2024-13-01", "2024-05-01 ", "20240501", "2024/05/01"})
    EXPECT_FALSE(cat::is_iso_date(bad)) << bad;
}

// The picker routes over HTTP.
class Pickers : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir() / "repo";
    fs::create_directories(root_);
    rid_ = add_repo("Local", root_.string());
    // Makes this the active repository, so requests below that send no repository_id read from it.
    metadata::set_setting("app", "active_repository_id", std::to_string(rid_));
    sid_ = add_server("main");
    set_databases(sid_, {"sales", "hr"});
    // The folder is named by the id alone, without the server's name after it as in server_3_main
    // above; the walk has to find both forms.
    const std::string srv = "server_" + std::to_string(sid_) + "/";
    // sales has two ordinary backups and one native, hr has one ordinary. The size of 2048 bytes
    // is checked again in the managed file list.
    for (const char* f : {"sales/sales_2024-05-01_13-45-10.kvz", "sales/sales_2024-05-02_13-45-10.sql.gz",
                          "sales/native/sales_full_2024-05-01.bak", "hr/hr_2024-04-01_10-00-00.kvz"})
      write_file(root_ / (srv + f), 2048);
  }
  fs::path root_;
  long long rid_ = 0, sid_ = 0;
};

TEST_F(Pickers, RefusalsOfEveryRoute) {
  const json limited = user("jan", {{"can_dashboard", true}});
  const std::string s = std::to_string(sid_);
  // A null session means nobody is signed in, which gives 401 except on
  // list_databases_and_servers, where it is 403. The names "..", "-x" and a%5Cb (a backslash once
  // decoded) are refused with 400 even for an administrator. An empty error text means that only
  // the status is compared.
  struct Case {
    std::string path;
    json session;
    int status;
    std::string error;
  } cases[] = {
      {"/api/list_databases_and_servers", nullptr, 403, "Access denied."},
      {"/api/list_databases_and_servers", limited, 403, "Access denied."},
      {"/api/database_exists?server_id=" + s + "&db=sales", nullptr, 401, "Not signed in."},
      {"/api/database_exists?server_id=" + s + "&db=sales", limited, 403, "Access denied."},
      {"/api/list_databases", nullptr, 401, "Not signed in."},
      {"/api/repo_usage", nullptr, 401, "Not signed in."},
      {"/api/available_dates", nullptr, 401, "Not signed in."},
      {"/api/databases_with_backups", nullptr, 401, "Not signed in."},
      {"/api/restore_databases_for_date?date=2024-05-01", nullptr, 401, "Not signed in."},
      {"/api/backup_files?db=sales", nullptr, 401, "Not signed in."},
      {"/api/backup_files?db=sales&server_id=" + s, limited, 403, "You may not use this database."},
      {"/api/backup_files?db=..&server_id=" + s, admin(), 400, ""},
      {"/api/backup_files?db=-x&server_id=" + s, admin(), 400, ""},
      {"/api/backup_files?db=a%5Cb&server_id=" + s, admin(), 400, ""},
      {"/api/restore_databases_for_date?date=2", admin(), 400, ""},
      {"/api/backup_files?db=sales&repository_id=9999", admin(), 404, ""},
      {"/api/available_dates?repository_id=9999", admin(), 404, ""},
  };
  for (const auto& c : cases) {
    auto a = get(c.path, c.session);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.as_json().value("error", ""), c.error) << c.path;
    }
  }
  // Allowing the id after this server's keeps the tested server outside the list, whatever id the
  // database gave it.
  const json restricted = user("ewa", {{"can_backup_restore", true}, {"allowed_servers", {sid_ + 1}}});
  auto a = get("/api/database_exists?server_id=" + s + "&db=sales", restricted);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.as_json()["error"], "You may not use this server.");
  EXPECT_EQ(get("/api/database_exists?server_id=" + s + "&db_name=%20%20", restricted).as_json()["exists"], false)
      << "a blank name answers before the allow list";
  // The listing routes answer a restricted user with an empty array, while database_exists refuses
  // the same server with 403.
  EXPECT_EQ(get("/api/list_databases?server_id=" + s, restricted).as_json()["databases"], json::array());
  EXPECT_EQ(get("/api/restore_databases_for_date?date=2024-05-01&server_id=" + s, restricted).as_json()["databases"],
            json::array());
}

TEST_F(Pickers, AnswersOfTheRepositorySide) {
  // Starts with "&", so each path needs a parameter before it; x=1 is there just to fill that
  // place.
  const std::string s = "&server_id=" + std::to_string(sid_);
  // The dates are gathered over all databases of the server: hr adds 2024-04-01, and the native
  // file shares its day with an ordinary backup.
  EXPECT_EQ(get("/api/available_dates?x=1" + s, admin()).as_json()["dates"],
            json({"2024-05-02", "2024-05-01", "2024-04-01"}));
  EXPECT_EQ(get("/api/databases_with_backups?x=1" + s, admin()).as_json()["databases"], json({"hr", "sales"}));
  EXPECT_EQ(get("/api/restore_databases_for_date?date=%202024-05-01%20" + s, admin()).as_json()["databases"],
            json({"sales"}));
  EXPECT_EQ(get("/api/backup_files?db=sales" + s, admin()).as_json()["files"],
            json({"sales_2024-05-02_13-45-10.sql.gz", "sales_2024-05-01_13-45-10.kvz"}));
  // Without a database name the route gives an empty list, not an error.
  EXPECT_EQ(get("/api/backup_files?x=1" + s, admin()).as_json()["files"], json::array());
  // Files nobody recorded are not this panel's: the list says so beside each.
  EXPECT_EQ(get("/api/backup_files?db=sales" + s, admin()).as_json()["origins"],
            json({{"sales_2024-05-01_13-45-10.kvz", "not made by this panel"},
                  {"sales_2024-05-02_13-45-10.sql.gz", "not made by this panel"}}));
  // An upload's mark names its origin beside the list; this panel's own backups carry none.
  for (const char* f : {"sales_2024-05-01_13-45-10.kvz", "sales_2024-05-02_13-45-10.sql.gz"}) {
    const fs::path p = root_ / ("server_" + std::to_string(sid_)) / "sales" / f;
    // Size and hash are taken from the file on disk, so the record describes exactly what the
    // route will find. After that both files count as the panel's own and the origins object is
    // empty.
    brenmoor::app::repository_files::record_written_backup(
        {sid_, std::nullopt, "sales", f, static_cast<long long>(fs::file_size(p)), brenmoor::util::sha256_hex_of_file(p.string())});
  }
  EXPECT_EQ(get("/api/backup_files?db=sales" + s, admin()).as_json()["origins"], json::object());
  // The mark keeps UTC (older marks without a zone, newer with "Z"); the answer names the time in
  // the application zone, in the session's language.
  const fs::path mark = root_ / ("server_" + std::to_string(sid_)) / "sales" / "sales_2024-05-02_13-45-10.sql.gz.origin";
  // Warsaw is two hours ahead of UTC in summer and one in winter, so 14:00 becomes 16:00 in May
  // and 15:00 in January. On 27 October the clocks go back at 01:00 UTC, so 00:30 and 01:30 both
  // show 02:30. New York is four hours behind in May, which moves 02:00 to 22:00 of the day
  // before.
  struct MarkCase {
    const char* zone;
    const char* stored;
    const char* lang;
    const char* shown;
  } marks[] = {
      {"Europe/Warsaw", "2024-05-02 14:00", "en", "uploaded by jan on 02/05/2024, 16:00:00"},
      {"Europe/Warsaw", "2024-05-02 14:00", "pl", "wgrany przez jan dnia 02.05.2024, 16:00:00"},
      {"Europe/Warsaw", "2024-01-02T14:00:05Z", "pl", "wgrany przez jan dnia 02.01.2024, 15:00:05"},
      {"Europe/Warsaw", "2024-10-27T00:30:00Z", "en", "uploaded by jan on 27/10/2024, 02:30:00"},  // summer time
      {"Europe/Warsaw", "2024-10-27T01:30:00Z", "en", "uploaded by jan on 27/10/2024, 02:30:00"},  // winter time
      {"America/New_York", "2024-05-02T02:00:00Z", "en", "uploaded by jan on 01/05/2024, 22:00:00"},
      {"UTC", "2024-05-02 14:00", "pl", "wgrany przez jan dnia 02.05.2024, 14:00:00"},
  };
  for (const auto& c : marks) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stored + " " + c.lang);
    metadata::set_setting("app", "timezone", c.zone);
    // The temporary stream closes at the end of this statement, so the mark is complete before the
    // request. Opening it truncates the file, and each round replaces the previous mark.
    std::ofstream(mark) << brenmoor::app::repository_files::origin_mark_text({"jan", c.stored});
    json session = admin();
    session["lang"] = c.lang;
    // The marked file was also recorded as the panel's own above, so this shows that the mark
    // takes precedence. The other file still has no entry.
    EXPECT_EQ(get("/api/backup_files?db=sales" + s, session).as_json()["origins"],
              json({{"sales_2024-05-02_13-45-10.sql.gz", c.shown}}));
  }
  EXPECT_EQ(get("/api/backup_files?db=sales" + s, admin()).as_json()["files"].size(), 2u) << "the mark is no backup";
  fs::remove(root_ / ("server_" + std::to_string(sid_)) / "sales" / "sales_2024-05-02_13-45-10.sql.gz.origin");

  // Empty kinds stand for the plain list of names; otherwise each entry is an object with a kind.
  // The flags accept blanks around the word and any of the tested letter cases, while "2" and an
  // empty value leave them off. include_native brings the object form by itself and puts the
  // native file last.
  struct Case {
    std::string flags;
    std::vector<std::string> kinds;
  } cases[] = {{"&manage=1", {"logical", "logical"}},
               {"&manage=%20TRUE%20", {"logical", "logical"}},
               {"&manage=On", {"logical", "logical"}},
               {"&include_native=yes", {"logical", "logical", "native"}},
               {"&manage=2", {}},
               {"&manage=", {}}};
  for (const auto& c : cases) {
    auto files = get("/api/backup_files?db=sales" + s + c.flags, admin()).as_json()["files"];
    if (c.kinds.empty()) {
      ASSERT_TRUE(files.is_array()) << c.flags;
      for (const auto& f : files) EXPECT_TRUE(f.is_string()) << c.flags << ": plain names";
      continue;
    }
    // Fatal because the lines below index by position and read the first entry.
    ASSERT_EQ(files.size(), c.kinds.size()) << c.flags << files.dump();
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["kind"], c.kinds[i]) << c.flags;
    EXPECT_EQ(files[0]["size_bytes"], 2048) << c.flags;
    EXPECT_EQ(files[0]["day"], "2024-05-02") << c.flags;
  }
}

TEST_F(Pickers, ServerSideListsAndASilentServer) {
  const long long silent = add_server("quiet");
  make_silent(silent);
  // A steady clock is not moved by changes to the system time, so the measured span stays true.
  const auto started = std::chrono::steady_clock::now();
  auto a = get("/api/list_databases_and_servers", admin());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a silent server held the answer";
  ASSERT_EQ(a.status, 200);
  auto j = a.as_json();
  EXPECT_EQ(j["ok"], true);
  // The silent server keeps its place in the answer and is marked unreachable, so one dead server
  // does not hide the others.
  ASSERT_EQ(j["databases_by_server"].size(), 2u);
  EXPECT_EQ(j["databases_by_server"][0]["databases"], json({"sales", "hr"}));
  EXPECT_EQ(j["databases_by_server"][1]["reachable"], false);
  // An id that is no number is refused here, whereas an unreadable repository setting is merely
  // skipped.
  EXPECT_EQ(get("/api/list_databases?server_id=abc", admin()).status, 400);
  EXPECT_EQ(get("/api/list_databases?server_id=" + std::to_string(sid_), admin()).as_json()["databases"],
            json({"sales", "hr"}));
  // The route for a single server reports the same condition with the opposite flag: unreachable
  // is true here, reachable is false in the combined list.
  auto q = get("/api/list_databases?server_id=" + std::to_string(silent), admin()).as_json();
  EXPECT_EQ(q["unreachable"], true);
  // A server without a name is shown by its id, so id 1 would read "Server 1".
  exec("UPDATE db_servers SET name = NULL WHERE id = " + std::to_string(sid_));
  EXPECT_EQ(get("/api/list_databases_and_servers", admin()).as_json()["servers"][0]["name"],
            "Server " + std::to_string(sid_));
}

TEST_F(Pickers, RepositoryPathsOnlyForAdministrators) {
  auto rows = get("/api/repo_usage", admin()).as_json();
  ASSERT_TRUE(rows.is_array());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["path"], root_.string());
  // A user who is not an administrator still gets the usage rows, but the path key is left out
  // entirely rather than sent empty.
  auto limited = get("/api/repo_usage", user("jan", {{"can_dashboard", true}})).as_json();
  ASSERT_FALSE(limited.empty());
  EXPECT_FALSE(limited[0].contains("path"));
}

}  // namespace
