// One table of file operations run against a local folder, the Samba share and the S3 bucket.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/repository.h"
#include "storage/smb_client.h"
#include "storage_servers.h"
#include "support/error_of.h"
#include "util/crypto.h"
#include "util/files.h"

namespace brenmoor::storage {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::code_of;
using brenmoor::testing::unique_name;

enum class Kind { local, smb, s3 };

// Where one test works and with which login. The login stays empty for a local folder and for S3,
// whose keys go straight into the bucket handle.
struct Backend {
  Kind kind;
  std::string root;  // a fresh folder of this test
  OptText user, password;
};

// Used as the suffix of the test names, so each result has to be unique and made of letters,
// digits or underscores, as GoogleTest demands.
std::string name_of(Kind k) { return k == Kind::local ? "local" : k == Kind::smb ? "smb" : "s3"; }

// Binary mode keeps the bytes as given, so the sizes and digests compared later hold on every
// platform. An existing file is replaced.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// Reads in blocks of 64 KiB until read returns 0. Only the n bytes of each block are appended,
// because a block can be filled in part and the rest of buf would still hold older data.
std::string read_all(RepoFile& f) {
  std::string out, buf(65536, '\0');
  while (auto n = f.read(buf.data(), buf.size())) out.append(buf.data(), n);
  return out;
}

// Ignores the order of a listing but still counts repeats, so a name listed twice fails the
// comparison, which a plain set would hide.
std::multiset<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Runs each TEST_P once per backend. SetUp picks a root of its own for the test and leaves a
// handle for it in repo_; the tests then build their paths with at() and go through repo_, without
// knowing which backend answers.
class Contract : public ::testing::TestWithParam<Kind> {
 protected:
  // FAIL and GTEST_SKIP both return from here, and GoogleTest then does not run the test body, so
  // no test meets the unset repo_ when a server is missing.
  void SetUp() override {
    local_ = util::ScopedTempPath::folder();
    switch (GetParam()) {
      case Kind::local:
        // The repository sits one level below local_, so source files written into local_ do not
        // turn up in its listings.
        b_ = {Kind::local, (local_.path() / "repo").string(), std::nullopt, std::nullopt};
        fs::create_directories(b_.root);
        break;
      case Kind::smb: {
        auto s = brenmoor::testing::smb_server();
        if (!s) {
          if (brenmoor::testing::servers_required()) FAIL() << "Samba test server missing";
          GTEST_SKIP() << "no Samba test server";
        }
        smb_ = *s;
        b_ = {Kind::smb, s->root() + "\\" + unique_name("c"), s->user, s->password};
        // Goes through a temporary handle, because repo_ is assigned only after the switch.
        Repository::at_root(b_.root, b_.user, b_.password).makedirs(b_.root);
        break;
      }
      case Kind::s3: {
        auto s = brenmoor::testing::s3_server();
        if (!s) {
          if (brenmoor::testing::servers_required()) FAIL() << "S3 test server missing";
          GTEST_SKIP() << "no S3 test server";
        }
        s3_ = *s;
        b_ = {Kind::s3, "s3://" + s->bucket + "/" + unique_name("c"), std::nullopt, std::nullopt};
        repo_ = Repository::in_bucket(s->config(), s->access_key, s->secret_key);
        // Leaves before the assignment below the switch, which would replace the bucket handle
        // with one that has no keys. No folder is made, since a key folder appears with its first
        // object.
        return;
      }
    }
    repo_ = Repository::at_root(b_.root, b_.user, b_.password);
  }
  std::string at(const std::string& rel) { return join_path(b_.root, rel); }
  std::string at(const std::string& a, const std::string& b) { return join_path(b_.root, a, b); }
  // Writes the data to a local file first, because the handle uploads from a path. The unique name
  // keeps several calls in one test apart.
  void put(const std::string& rel, const std::string& data) {
    auto src = local_.path() / ("src-" + unique_name());
    write_file(src, data);
    repo_.put(src.string(), at(rel));
  }

  util::ScopedTempPath local_;
  Backend b_;
  brenmoor::testing::SmbServer smb_;
  brenmoor::testing::S3Server s3_;
  // Starts on an empty root, which is never reachable, until SetUp puts the real handle in its
  // place.
  Repository repo_ = Repository::at_root("");
};

// Takes a small tree through its whole life, and the steps build on each other: the walk expects
// exactly the files put before it, and the later checks rely on the copy and the move.
TEST_P(Contract, FileOperations) {
  repo_.makedirs(at("a", "b"));
  repo_.makedirs(at("a", "b"));  // exist_ok: nothing happens
  put("a/x.kvz", "hello");
  put("a/b/y.sql.gz", "");
  put("a/empty", "");

  EXPECT_TRUE(repo_.exists(at("a/x.kvz")));
  EXPECT_FALSE(repo_.isdir(at("a/x.kvz")));
  EXPECT_TRUE(repo_.isdir(at("a")));
  // An empty path is answered with false, not with an error and not as the repository's root.
  EXPECT_FALSE(repo_.exists(""));
  EXPECT_FALSE(repo_.isdir(""));
  EXPECT_EQ(repo_.size(at("a/x.kvz")), 5);
  EXPECT_EQ(repo_.size(at("a/empty")), 0);
  // Folders and files come back together as bare names, in no promised order.
  EXPECT_EQ(as_set(repo_.listdir(at("a"))), (std::multiset<std::string>{"b", "x.kvz", "empty"}));
  EXPECT_TRUE(repo_.listdir(at("a", "b")) == std::vector<std::string>{"y.sql.gz"});
  EXPECT_EQ(read_all(*repo_.open_read(at("a/x.kvz"))), "hello");

  // Walk: top down, names only, folder entries first.
  std::vector<WalkEntry> seen;
  // The walk hands out one folder per call to next and ends with an empty result. Here that makes
  // two entries, "a" and then "a/b".
  auto walk = repo_.walk(at("a"));
  while (auto e = walk.next()) seen.push_back(*e);
  // Stops the test on a wrong count, because the checks below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].root, at("a"));
  EXPECT_EQ(seen[0].dirs, std::vector<std::string>{"b"});
  EXPECT_EQ(as_set(seen[0].files), (std::multiset<std::string>{"x.kvz", "empty"}));
  EXPECT_EQ(seen[1].root, at("a", "b"));
  EXPECT_EQ(seen[1].files, std::vector<std::string>{"y.sql.gz"});

  // Move and copy inside the repository.
  repo_.copy(at("a/x.kvz"), at("a/copy.kvz"));
  repo_.move(at("a/x.kvz"), at("a/b/moved.kvz"));
  EXPECT_FALSE(repo_.exists(at("a/x.kvz")));
  EXPECT_EQ(read_all(*repo_.open_read(at("a/b/moved.kvz"))), "hello");
  EXPECT_EQ(read_all(*repo_.open_read(at("a/copy.kvz"))), "hello");

  repo_.remove(at("a/copy.kvz"));
  EXPECT_FALSE(repo_.exists(at("a/copy.kvz")));
  // A folder is not removed as a file, and stays.
  EXPECT_TRUE(code_of([&] { repo_.remove(at("a/b")); }));
  // The folder still holds y.sql.gz and the moved file, so a remove that took it away would lose
  // both.
  EXPECT_TRUE(repo_.isdir(at("a/b")));
  // With exist_ok set to false an existing folder is an error on the local disk and on the share;
  // S3 is not held to this.
  if (GetParam() != Kind::s3) {
    EXPECT_EQ(code_of([&] { repo_.makedirs(at("a/b"), false); }), std::errc::file_exists);
  }
  // A file in the way is an error on all three backends, even though an existing folder is
  // accepted by default.
  EXPECT_EQ(code_of([&] { repo_.makedirs(at("a/b/moved.kvz")); }), std::errc::file_exists);
}

// Separates questions from actions on a path that is not there: exists and isdir answer false,
// while size, listdir, remove and open_read report the same error code on every backend.
TEST_P(Contract, MissingPaths) {
  const auto missing = at("nope/none.kvz");
  EXPECT_FALSE(repo_.exists(missing));
  EXPECT_FALSE(repo_.isdir(missing));
  EXPECT_EQ(code_of([&] { repo_.size(missing); }), std::errc::no_such_file_or_directory);
  EXPECT_EQ(code_of([&] { repo_.listdir(at("nope")); }), std::errc::no_such_file_or_directory);
  EXPECT_EQ(code_of([&] { repo_.remove(missing); }), std::errc::no_such_file_or_directory);
  EXPECT_EQ(code_of([&] { repo_.open_read(missing); }), std::errc::no_such_file_or_directory);
  // A walk over a missing folder does not fail but ends at once, unlike listdir on the same path.
  auto walk = repo_.walk(at("nope"));
  EXPECT_FALSE(walk.next());
  // A failed download creates no local file.
  auto local = local_.path() / "never.kvz";
  EXPECT_TRUE(code_of([&] { repo_.copy(missing, local.string()); }));
  EXPECT_FALSE(fs::exists(local));
  // Counts what lies in the scratch folder, so a leftover under a temporary name would show up
  // too. For the local backend the one entry is the repository folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_.path()), fs::directory_iterator()),
            GetParam() == Kind::local ? 1 : 0);
}

// Sends 100 MiB through all the transfer paths: up by move, down by copy, then down by move.
// Comparing digests of random data catches a lost, repeated or swapped block, which a size check
// alone could miss.
TEST_P(Contract, BackupSizedTransfersEachWay) {
  const std::size_t size = 100u << 20;
  auto src = local_.path() / "big.kvz";
  {
    // The block around the stream closes the file before it is hashed; data still held in the
    // stream's buffer would otherwise be missing from the digest and the upload.
    std::ofstream f(src, std::ios::binary);
    // 1 << 20 bytes per round, so 100 rounds reach 104857600 bytes without holding the whole file
    // in memory here.
    for (std::size_t done = 0; done < size; done += 1 << 20) f << util::random_bytes(1 << 20);
  }
  // Has to be taken before the move, which deletes the source.
  const std::string digest = util::sha256_hex(util::read_file(src));
  repo_.makedirs(at("db"));
  repo_.move(src.string(), at("db", "big.kvz"));
  EXPECT_FALSE(fs::exists(src)) << "the source goes once the upload is complete";
  EXPECT_EQ(repo_.size(at("db", "big.kvz")), static_cast<std::int64_t>(size));
  // Nothing but the finished file is left in the folder (no temporary names).
  EXPECT_TRUE(repo_.listdir(at("db")) == std::vector<std::string>{"big.kvz"});

  auto back = local_.path() / "back.kvz";
  repo_.copy(at("db", "big.kvz"), back.string());
  EXPECT_EQ(util::sha256_hex(util::read_file(back)), digest);
  auto moved = local_.path() / "moved.kvz";
  // The copy above left the stored file in place, so it can be fetched a second time; only this
  // move takes it out of the repository.
  repo_.move(at("db", "big.kvz"), moved.string());
  EXPECT_EQ(util::sha256_hex(util::read_file(moved)), digest);
  EXPECT_FALSE(repo_.exists(at("db", "big.kvz")));
}

// A handle is a value: made on one thread, it serves another with its own kind and credentials.
TEST_P(Contract, HandleServesAnotherThread) {
  put("t.kvz", "abc");
  std::int64_t size = -1;
  bool seen = false;
  // The handle is copied into the thread, while seen and size are written by reference. That holds
  // because join comes before both the checks and the end of their scope.
  std::thread([&, repo = repo_] {
    seen = repo.exists(at("t.kvz"));
    size = repo.size(at("t.kvz"));
  }).join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(size, 3);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, Contract, ::testing::Values(Kind::local, Kind::smb, Kind::s3),
                         [](const auto& info) { return name_of(info.param); });

// ---- failures by kind: wrong password, unreachable server ----

TEST(SmbFailures, WrongPasswordAndUnreachableServer) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  const std::string path = s.root();
  // Shows first that the path works with the right login, so the failures below come from the
  // password alone.
  EXPECT_TRUE(Repository::at_root(path, s.user, s.password).isdir(path));
  const auto wrong_login = Repository::at_root(path, s.user, std::string("wrong"));
  EXPECT_FALSE(wrong_login.exists(path));
  auto wrong = code_of([&] { wrong_login.listdir(path); });
  // Either code counts as a refused login. An error of another kind, such as a missing path, would
  // point the user to the wrong cause.
  EXPECT_TRUE(wrong == std::errc::permission_denied || wrong == std::errc::operation_not_permitted) << wrong.message();
  EXPECT_FALSE(register_smb_session(path, s.user, std::string("wrong")));
  EXPECT_FALSE(ensure_repo_access(path, s.user, std::string("wrong")));
  EXPECT_TRUE(ensure_repo_access(path, s.user, s.password));
  // A login that has just succeeded must not vouch for another password on the same path.
  EXPECT_FALSE(ensure_repo_access(path, s.user, std::string("wrong again"))) << "other credentials are checked";

  // The same share name on another loopback address, where no answer is expected.
  const std::string far = "\\\\127.0.0.2\\" + s.share;
  const auto unreachable = Repository::at_root(far, s.user, s.password);
  EXPECT_FALSE(unreachable.exists(far));
  EXPECT_TRUE(code_of([&] { unreachable.listdir(far); }));
  // Usage gives back an empty triple for a server that cannot be reached, where listdir throws.
  EXPECT_EQ(unreachable.usage(), UsageTriple{});
  auto walk = unreachable.walk(far);  // made, never iterated: no connection
}

// Whether a handle's root can be used with the login inside it, against the real share; a local
// root is usable without a look at the disk (the work makes it), an empty one never.
TEST(RepositoryAccess, TheHandlesLoginAgainstTheShare) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  // Sessions are shared by the whole process. One left by another test would let the handle
  // without a login through and break the check that expects it to fail.
  _reset_smb_sessions();
  _reset_path_cache();
  EXPECT_FALSE(Repository::at_root("").reachable());
  EXPECT_TRUE(Repository::at_root("/not/checked/for/existence").reachable());
  EXPECT_FALSE(Repository::at_root(s.root()).reachable()) << "no login and no session for the server";
  EXPECT_TRUE(Repository::at_root(s.root(), s.user, s.password).reachable());
  EXPECT_FALSE(Repository::at_root(s.root(), s.user, std::string("wrong")).reachable());
  EXPECT_FALSE(Repository::at_root("\\\\127.0.0.2\\" + s.share, s.user, s.password).reachable());
  // A handle without a login of its own is reached with the session registered for the server.
  ASSERT_TRUE(register_smb_session(s.root(), s.user, s.password));
  EXPECT_TRUE(Repository::at_root(s.root()).reachable());
  // Drops the session again, so other tests that use a root without a login do not find it.
  _reset_smb_sessions();
}

// A move deletes its source after the upload, so a failed one must leave the file where it is.
// Both the missing user name and the unreachable server are reported as a runtime_error with a
// fixed text.
TEST(SmbFailures, UploadWithoutUserNameKeepsTheLocalFile) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  auto dir = util::ScopedTempPath::folder();
  auto src = dir.path() / "a.kvz";
  write_file(src, "data");
  try {
    Repository::at_root(s.root()).move(src.string(), s.root() + "\\a.kvz");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SMB upload requires repository username (Settings → Repositories).");
  }
  EXPECT_TRUE(fs::exists(src));
  // Written with forward slashes, and the message repeats the target in that spelling.
  const std::string far = "//127.0.0.2/" + s.share;
  try {
    Repository::at_root(far, s.user, s.password).copy(src.string(), far + "/a.kvz");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot refresh SMB session for upload to //127.0.0.2/" + s.share + "/a.kvz");
  }
  EXPECT_TRUE(fs::exists(src));
}

// The handle's login is the only one it uses: a session registered for the server with another
// login never replaces the handle's own, and a wrong login tried first leaves the right one working.
TEST(SmbFailures, HandlesUseTheirOwnLoginOnly) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  _reset_smb_sessions();
  const std::string dir = join_path(s.root(), unique_name("own"));
  const auto wrong = Repository::at_root(s.root(), s.user, std::string("wrong"));
  // The wrong login goes first on purpose of the order tested: its failure must not spoil the
  // right login that follows.
  EXPECT_FALSE(wrong.isdir(s.root()));
  const auto right = Repository::at_root(s.root(), s.user, s.password);
  right.makedirs(dir);  // registers the right login's session for the server
  EXPECT_TRUE(right.isdir(dir));
  EXPECT_TRUE(right.listdir(dir).empty());
  EXPECT_TRUE(registered_smb_credentials(s.host));
  // The server now has a working session, yet the handle with the wrong password must still fail.
  // Falling back to that session would let a wrong login pass as valid.
  EXPECT_FALSE(wrong.isdir(dir));
  EXPECT_TRUE(code_of([&] { wrong.listdir(dir); }));
  _reset_smb_sessions();
}

TEST(SmbDiskUsage, ShareRootFiguresWhateverTheSubfolder) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  const std::string sub = join_path(s.root(), unique_name("du"));
  const auto share = Repository::at_root(s.root(), s.user, s.password);
  share.makedirs(sub);
  auto root = share.usage();
  auto deep = Repository::at_root(sub, s.user, s.password).usage();
  // Rules out an empty result on both sides, since two totals of 0 would also be equal.
  EXPECT_GT(root.total, 0);
  EXPECT_LE(root.free, root.total);
  // Only the totals are compared; the free space can change between the two calls.
  EXPECT_EQ(root.total, deep.total);
  // The share is a folder of this machine: its volume is the one statvfs reports for that folder.
  auto local = Repository::at_root(s.dir).usage();
  EXPECT_EQ(root.total, local.total);
}

// Checks the texts shown to the user in both languages, and that a root written with forward
// slashes is accepted as well.
TEST(SmbAccessTest, MessagesAgainstTheShare) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  EXPECT_EQ(test_repository_access(s.root(), s.user, s.password, "en"),
            std::make_pair(true, std::string("Repository accessible.")));
  EXPECT_EQ(test_repository_access("//" + s.host + "/" + s.share, s.user, s.password, "pl"),
            std::make_pair(true, std::string("Repozytorium dostępne.")));
  auto [ok, msg] = test_repository_access(s.root(), s.user, "wrong", "pl");
  EXPECT_FALSE(ok);
  // Only the start is fixed; what follows is the detail of the error.
  EXPECT_EQ(msg.rfind("Połączenie SMB nie powiodło się: ", 0), 0u) << msg;
  const std::string missing = s.root() + "\\" + unique_name("missing");
  // The blanks around the path are trimmed before use, so the message names the path without them.
  EXPECT_EQ(test_repository_access(" " + missing + " ", s.user, s.password, "en"),
            std::make_pair(false, "SMB share connected but path does not exist: " + missing));
}

// A share on a port of its own is written in its path; with no port set process-wide the path's
// port is the one used, in both spellings, and a port that is no port is refused before any call.
TEST(SmbPortInPath, TheShareAnswersOnThePortItsPathNames) {
  BRENMOOR_REQUIRE_SERVER(s, smb_server, "Samba");
  // Sets the server's port again on every way out of the test, including a failed assertion or an
  // exception. The port belongs to the whole process, so leaving it at 0 would affect other SMB
  // tests.
  struct RestorePort {
    int port;
    ~RestorePort() { smb::set_port(port); }
  } restore{s.port};
  smb::set_port(0);
  const std::string with_port = "\\\\" + s.host + ":" + std::to_string(s.port) + "\\" + s.share;
  EXPECT_EQ(test_repository_access(with_port, s.user, s.password, "en"),
            std::make_pair(true, std::string("Repository accessible.")));
  const std::string sub = unique_name("port");
  Repository::at_root(with_port, s.user, s.password).makedirs(with_port + "\\" + sub);
  // The folder was made through the spelling with backslashes and is looked up here with slashes;
  // the check on the server's own directory then proves that both reached the same share.
  const std::string slashes = "//" + s.host + ":" + std::to_string(s.port) + "/" + s.share + "/" + sub;
  EXPECT_TRUE(Repository::at_root(slashes, s.user, s.password).isdir(slashes));
  EXPECT_TRUE(fs::is_directory(fs::path(s.dir) / sub));
  // Zero, one above the highest port 65535, digits followed by a letter, and a colon with nothing
  // after it.
  for (const std::string& bad : {":0", ":65536", ":44x", ":"}) {
    SCOPED_TRACE(bad);
    auto [ok, msg] = test_repository_access("\\\\" + s.host + bad + "\\" + s.share, s.user, s.password, "en");
    EXPECT_FALSE(ok);
  }
}

TEST(S3Failures, WrongKeyAndUnreachableEndpoint) {
  BRENMOOR_REQUIRE_SERVER(s, s3_server, "S3");
  EXPECT_EQ(test_s3_access(s.config(), s.access_key, s.secret_key), std::make_pair(true, std::string("OK")));
  auto [ok, msg] = test_s3_access(s.config(), std::string("NOPE"), std::string("x"));
  EXPECT_FALSE(ok);
  // S3 servers differ in the code they give for an unknown key, so either one is accepted.
  EXPECT_TRUE(msg.find("InvalidAccessKeyId") != std::string::npos || msg.find("AccessDenied") != std::string::npos)
      << msg;
  {
    // The same wrong key through a handle: exists hides the failure behind false, while listdir
    // reports it as permission_denied, not as a missing folder.
    auto bound = Repository::in_bucket(s.config(), "NOPE", "x");
    const std::string root = "s3://" + s.bucket + "/x";
    EXPECT_FALSE(bound.exists(root + "/a"));
    EXPECT_EQ(code_of([&] { bound.listdir(root); }), std::errc::permission_denied);
    EXPECT_FALSE(bound.test_access().first);
  }
  auto far = s.config();
  far.endpoint = "http://127.0.0.1:1";
  auto [ok2, msg2] = test_s3_access(far, s.access_key, s.secret_key);
  EXPECT_FALSE(ok2);
  // The message is limited in length, however long the text of the underlying error is.
  EXPECT_LE(msg2.size(), 300u);
  auto bound = Repository::in_bucket(far, s.access_key, s.secret_key);
  EXPECT_FALSE(bound.exists("s3://" + s.bucket + "/a"));
  EXPECT_TRUE(code_of([&] { bound.listdir("s3://" + s.bucket + "/a"); }));
}

TEST(S3Objects, ListKeysOneLevelWithPages) {
  BRENMOOR_REQUIRE_SERVER(s, s3_server, "S3");
  auto cfg = s.config();
  const std::string pre = unique_name("list");
  auto dir = util::ScopedTempPath::folder();
  auto f = dir.path() / "f";
  write_file(f, "abc");
  put_file(cfg, s.access_key, s.secret_key, f.string(), pre + "/file");
  put_file(cfg, s.access_key, s.secret_key, f.string(), pre + "/sub/deep");
  auto entries = list_keys(cfg, s.access_key, s.secret_key, pre);
  // Two objects lie below the prefix, but only the direct one is listed; "sub/deep" is one level
  // further down and shows up neither as a key nor as a folder.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, pre + "/file");
  EXPECT_EQ(entries[0].name, "file");
  EXPECT_EQ(entries[0].size, 3);
  // Neither "new" nor "folder" exists yet, so the download has to create the parents of its
  // target.
  auto target = dir.path() / "new" / "folder" / "got";
  download_file(cfg, s.access_key, s.secret_key, pre + "/file", target.string());
  EXPECT_EQ(util::read_file(target), "abc");
  EXPECT_EQ(delete_key(cfg, s.access_key, s.secret_key, pre + "/file"), std::make_pair(true, std::string("OK")));
  // Empty although "sub/deep" is still stored, because the listing does not look below the first
  // level.
  EXPECT_TRUE(list_keys(cfg, s.access_key, s.secret_key, pre).empty());
}

// The bytes a bucket repository holds: every object under its prefix at any depth, and nothing
// beside it (another prefix sharing the first letters included).
TEST(S3Objects, BucketObjectSizesWalkEveryLevelUnderThePrefixOnly) {
  BRENMOOR_REQUIRE_SERVER(s, s3_server, "S3");
  auto cfg = s.config();
  const std::string pre = unique_name("sizes");
  auto dir = util::ScopedTempPath::folder();
  auto f = dir.path() / "f";
  write_file(f, "abcde");
  for (const std::string& key : {pre + "/a.kvz", pre + "/server_1_x/db/b.kvz", pre + "x/outside.kvz"})
    put_file(cfg, s.access_key, s.secret_key, f.string(), key);
  // Set after the uploads, whose keys already carry the prefix in full. The third key begins with
  // the same letters but lies in another folder, so comparing bare text without the slash would
  // wrongly count its 5 bytes.
  cfg.prefix = pre;
  auto got = bucket_object_sizes(cfg, s.access_key, s.secret_key);
  // The order of the result is not part of the contract, so it is sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{pre + "/a.kvz", 5},
                                                                    {pre + "/server_1_x/db/b.kvz", 5}}));
}

}  // namespace
}  // namespace brenmoor::storage
