/*
 * Checks how repository roots are recognised, joined, measured and tested for access, mostly
 * through tables that pair an input with its exact result. The path tables need no server, since
 * they look at the text alone. The access tests add real folders and, for shares, a fake net
 * command found through PATH. That fixture also switches the platform answer to Windows, which is
 * process-wide state and has to be put back after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/smb_client.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace brenmoor::storage {
namespace {

TEST(SmbPaths, ParseTable) {
  struct Case {
    std::string path;
    bool share;
    // Being a share and being parseable are separate answers: "\\\\srv" counts as a share but has
    // no share name, so it parses to nullopt.
    std::optional<SmbPath> parsed;
    std::string unc;
  };
  // Runs of separators count as one and those at the end are dropped, so
  // "\\\\srv\\\\\\share\\\\x\\" gives srv, share and x. Letter case and ".." are kept as typed.
  // Text that is not a share comes back from to_unc_path untouched, even the row of three blanks.
  const Case cases[] = {
      {"  \\\\srv\\share\\a\\b  ", true, SmbPath{"srv", "share", "a\\b"}, "\\\\srv\\share\\a\\b"},
      {"//srv/share/", true, SmbPath{"srv", "share", ""}, "\\\\srv\\share"},
      {"\\\\srv\\\\\\share\\\\x\\", true, SmbPath{"srv", "share", "x"}, "\\\\srv\\share\\x"},
      {"\\\\srv", true, std::nullopt, "\\\\srv"},
      {"\\\\SRV\\Share", true, SmbPath{"SRV", "Share", ""}, "\\\\SRV\\Share"},
      {"smb://nas/backups/daily", true, SmbPath{"nas", "backups", "daily"}, "\\\\nas\\backups\\daily"},
      {"SMB://nas/backups", true, SmbPath{"nas", "backups", ""}, "\\\\nas\\backups"},
      {"//srv\\share/mixed\\slashes/x", true, SmbPath{"srv", "share", "mixed\\slashes\\x"},
       "\\\\srv\\share\\mixed\\slashes\\x"},
      {"\\\\srv\\share\\a\\..\\b", true, SmbPath{"srv", "share", "a\\..\\b"}, "\\\\srv\\share\\a\\..\\b"},
      {"/var/backups", false, std::nullopt, "/var/backups"},
      {"C:\\Backups", false, std::nullopt, "C:\\Backups"},
      {"", false, std::nullopt, ""},
      {"   ", false, std::nullopt, "   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_smb_path(c.path), c.share) << c.path;
    EXPECT_EQ(parse_smb_path(c.path), c.parsed) << c.path;
    EXPECT_EQ(to_unc_path(c.path), c.unc) << c.path;
  }
  // For a share everything below the share name is cut off; a local path is merely trimmed.
  EXPECT_EQ(_smb_share_root("//srv/share/a/b"), "\\\\srv\\share");
  EXPECT_EQ(_smb_share_root("  /local  "), "/local");
}

// The catalogue asks these instead of telling kinds apart: a share takes the runtime login and comes
// first as the default.
TEST(RootForms, WhatTheCatalogueIsToldPerForm) {
  struct Case {
    std::string root;
    bool share;
  };
  const Case cases[] = {
      {"\\\\NAS\\Backups\\x", true},
      {"  //nas/backups/y/z", true},
      {"SMB://Nas/Backups", true},
      {"\\\\nas", true},
      {"\\\\", true},
      {"/srv/backups", false},
      {"C:\\Backups", false},
      {"s3://bucket/prefix", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_smb_path(c.root), c.share) << c.root;
    EXPECT_EQ(takes_runtime_login(c.root), c.share) << c.root;
    EXPECT_EQ(preferred_default_root(c.root), c.share) << c.root;
  }
}

TEST(SmbPaths, ServerAndPortTable) {
  using P = std::optional<std::pair<std::string, int>>;
  // Port 0 in a result means that none was given, which is why an explicit "nas:0" is refused
  // rather than confused with it. The limits are 1 and 65535. Brackets stay part of the host, and
  // an address with several colons and no brackets is taken whole.
  const std::pair<std::string, P> cases[] = {
      {"nas", P{{"nas", 0}}},
      {"nas:1445", P{{"nas", 1445}}},
      {"10.0.0.5:445", P{{"10.0.0.5", 445}}},
      {"[fe80::1]:1445", P{{"[fe80::1]", 1445}}},
      {"[fe80::1]", P{{"[fe80::1]", 0}}},
      {"fe80::1", P{{"fe80::1", 0}}},  // a bare IPv6 address: no port to read
      {"nas:0", std::nullopt},
      {"nas:65536", std::nullopt},
      {"nas:12a", std::nullopt},
      {"nas:", std::nullopt},
      {":445", std::nullopt},
      {"[a/b]:445", std::nullopt},
      {"[fe80::1]x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(smb::split_server_port(server), want) << server;
  // The port survives in the URL, and the blank in the folder name is percent-encoded.
  EXPECT_EQ(smb::to_url("\\\\nas:1445\\backups\\a b"), "smb://nas:1445/backups/a%20b");
}

TEST(RepoJoin, ShareAndPlatformJoins) {
  struct Case {
    std::vector<OptText> parts;
    std::string expected;
  };
  // The first part chooses the rules. Below a share, separators around a part are stripped and
  // empty parts skipped, so "/db/" adds db and "\\\\" adds nothing, while the blank at the end of
  // "a b " stays. On a local path a later absolute part replaces what came before it: "/var/b" and
  // "/abs" give "/abs".
  const Case cases[] = {
      {{}, ""},
      {{"//server/share/root/", "/db/", "", "file"}, "\\\\server\\share\\root\\db\\file"},
      {{"\\\\srv\\share", "\\\\", "a b ", std::nullopt, "x"}, "\\\\srv\\share\\a b \\x"},
      {{"\\\\srv\\share\\", std::nullopt}, "\\\\srv\\share\\"},
      {{"\\\\srv\\share", "a\\..\\b"}, "\\\\srv\\share\\a\\..\\b"},
      {{"/var/b", "server_1", "db", "f.kvz"}, "/var/b/server_1/db/f.kvz"},
      {{"/var/b/", "x"}, "/var/b/x"},
      {{"/var/b", "/abs"}, "/abs"},
      {{"rel", "x"}, "rel/x"},
      {{"s3://bucket/pre", "db", "f.kvz"}, "s3://bucket/pre/db/f.kvz"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.parts), c.expected);
}

TEST(IoPath, FoldersAreNormalisedAndBlankStaysBlank) {
  EXPECT_EQ(_io_path("  /a/./b//c  ", "", ""), "/a/b/c");
  // A blank path must stay empty and not turn into a folder such as the current one.
  EXPECT_EQ(_io_path("   ", "", ""), "");
}

TEST(DiskUsage, ReconcileTable) {
  const std::int64_t GiB = 1LL << 30, MiB = 1LL << 20, TiB = 1LL << 40;
  struct Case {
    std::int64_t total, vol_used, free, backups;
    UsageTriple expected;
  };
  // In the second row the volume's 3 GiB and the backups' 2.75 GiB differ by exactly 256 MiB and
  // the volume's figure is kept; one byte more in the third row and the backups' figure is shown.
  // Free space is held between zero and total less used, so 5 GiB becomes 4 GiB and -5 becomes 0.
  // With a total of zero or less the figures pass through unchanged.
  const Case cases[] = {
      // A pool mostly used by others: the backups are what is used, the free space the share's own.
      {TiB, 900 * GiB, 124 * GiB, 10 * GiB, {TiB, 10 * GiB, 124 * GiB}},
      {4 * GiB, 3 * GiB, GiB, 2 * GiB + 768 * MiB, {4 * GiB, 3 * GiB, GiB}},
      {4 * GiB, 3 * GiB + 1, GiB, 2 * GiB + 768 * MiB, {4 * GiB, 2 * GiB + 768 * MiB, GiB}},
      {4 * GiB, GiB, 3 * GiB, 0, {4 * GiB, 0, 3 * GiB}},
      // A free figure above what the total leaves is never shown.
      {4 * GiB, 3 * GiB, 5 * GiB, 0, {4 * GiB, 0, 4 * GiB}},
      {4 * GiB, 3 * GiB, -5, 0, {4 * GiB, 0, 0}},
      {0, 5, 7, 1, {0, 5, 7}},
      {-1, 5, 7, 1, {-1, 5, 7}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconcile_repo_disk_usage(c.total, c.vol_used, c.free, c.backups), c.expected) << c.total;
}

TEST(DiskUsage, LocalFolderAndEmptyRoot) {
  EXPECT_EQ(Repository::at_root("").usage(), UsageTriple{});
  auto u = Repository::at_root("/tmp").usage();
  EXPECT_GT(u.total, 0);
  EXPECT_LE(u.free, u.total);
  // A missing folder throws, unlike an empty root or a bucket, which report zeros. A caller that
  // shows usage has to be ready for both.
  EXPECT_THROW(Repository::at_root("/no/such/folder/here").usage(), std::filesystem::filesystem_error);
  S3Config cfg;
  cfg.present = true;
  cfg.bucket = "b";
  EXPECT_EQ(Repository::in_bucket(cfg, "k", "s").usage(), UsageTriple{}) << "a bucket has no volume";
}

TEST(AccessTest, LocalMessagesInBothLanguages) {
  auto dir = util::ScopedTempPath::folder();
  struct Case {
    std::string path, user, lang;
    bool ok;
    std::string message;
  };
  // Each failing row has a single fault, so the table does not fix which message wins when both
  // the user and the share path are bad. An unknown language falls back to English, the path in a
  // message is trimmed, and a user name given for a local folder changes nothing.
  const Case cases[] = {
      {"   ", "u", "en", false, "Repository path is required."},
      {"   ", "u", "pl", false, "Podaj ścieżkę repozytorium."},
      {dir.path().string(), "ignored", "en", true, "Repository accessible."},
      {dir.path().string(), "", "pl", true, "Repozytorium dostępne."},
      {" /no/such/dir ", "", "en", false, "Path does not exist or is not accessible: /no/such/dir"},
      {"/no/such/dir", "", "pl", false, "Ścieżka nie istnieje lub jest niedostępna: /no/such/dir"},
      {"/no/such/dir", "", "xx", false, "Path does not exist or is not accessible: /no/such/dir"},
      {"\\\\srv\\share", "   ", "en", false, "Username is required for SMB/network repositories."},
      {"\\\\srv\\share", "", "pl", false, "Dla repozytorium SMB/sieciowego wymagany jest użytkownik."},
      {"\\\\srv", "u", "en", false, "Invalid SMB/UNC path. Use \\\\server\\share or //server/share."},
      {"\\\\srv", "u", "pl", false, "Nieprawidłowa ścieżka SMB/UNC. Użyj \\\\serwer\\udział lub //serwer/udzial."},
  };
  for (const auto& c : cases) {
    auto [ok, msg] = test_repository_access(c.path, c.user, "", c.lang);
    EXPECT_EQ(ok, c.ok) << c.path << " " << c.lang;
    EXPECT_EQ(msg, c.message) << c.path << " " << c.lang;
  }
  EXPECT_EQ(test_repository_access("  ").second, "Repository path is required.");
}

// A fake `net` on PATH records its arguments and standard input and exits with a chosen code.
class FakeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::ScopedTempPath::folder();
    const auto script = dir_.path() / "net";
    // The stream is closed at the end of this statement; a script still open for writing could not
    // be executed. The final exit line decides the result, whatever the two optional echo lines
    // return.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$*\" > \"$FAKE_NET_DIR/argv\"\n"
                             "cat > \"$FAKE_NET_DIR/stdin\"\n"
                             "[ -n \"$FAKE_NET_STDOUT\" ] && echo \"$FAKE_NET_STDOUT\"\n"
                             "[ -n \"$FAKE_NET_STDERR\" ] && echo \"$FAKE_NET_STDERR\" >&2\n"
                             "exit \"$FAKE_NET_EXIT\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The fake's folder goes first so that it is found before a real net. The old PATH is kept
    // behind it because the script itself calls cat.
    env_.set("PATH", dir_.path().string() + ":" + (old ? old : ""));
    env_.set("FAKE_NET_DIR", dir_.path().string());
    set_platform_windows_for_tests(true);
  }
  // GoogleTest runs this after a failed assertion too, so the Windows answer does not leak into
  // later tests.
  void TearDown() override { set_platform_windows_for_tests(std::nullopt); }
  // The script overwrites both files on every run, so this reads what the latest call left.
  std::string recorded(const char* name) { return util::read_file(dir_.path() / name); }
  util::ScopedTempPath dir_;
  brenmoor::testing::ScopedEnv env_;
};

TEST_F(FakeNet, ExitCodesPasswordOnStdinNotArgv) {
  struct Case {
    std::string exit, out, err;
    bool ok;
    std::string text;
  };
  // Exit code 85 counts as success just like 0. On failure the text is what the command printed,
  // trimmed, whether it came on standard output or standard error; if it printed nothing, a fixed
  // text takes its place.
  const Case cases[] = {
      {"0", "", "", true, ""},
      {"85", "", "", true, ""},
      // 1219 (another session to the server) is Windows-only: exit codes here have 8 bits.
      {"2", "", "System error 86: The specified network password is not correct.", false,
       "System error 86: The specified network password is not correct."},
      {"5", "  access denied  ", "", false, "access denied"},
      {"1", "", "", false, "net use failed"},
  };
  for (const auto& c : cases) {
    brenmoor::testing::ScopedEnv e{{"FAKE_NET_EXIT", c.exit}, {"FAKE_NET_STDOUT", c.out}, {"FAKE_NET_STDERR", c.err}};
    auto [ok, text] = _windows_net_use("\\\\srv\\share", "bob", "s3cret pw");
    EXPECT_EQ(ok, c.ok) << c.exit;
    EXPECT_EQ(text, c.text) << c.exit;
    // The whole argument line is compared, so a password added to it would fail here. Arguments
    // can be seen in the process list, which is why the password goes through standard input.
    EXPECT_EQ(recorded("argv"), "use \\\\srv\\share /user:bob /persistent:no\n");
    EXPECT_EQ(recorded("stdin"), "s3cret pw\n");
  }
}

TEST_F(FakeNet, AccessTestReportsTheAuthorisationFailure) {
  brenmoor::testing::ScopedEnv e{{"FAKE_NET_EXIT", "2"}, {"FAKE_NET_STDERR", "Logon failure"}};
  EXPECT_EQ(test_repository_access("\\\\srv\\share", "bob", "x", "en"),
            std::make_pair(false, std::string("SMB connection failed: Logon failure")));
  EXPECT_EQ(test_repository_access("\\\\srv\\share", "bob", "x", "pl"),
            std::make_pair(false, std::string("Połączenie SMB nie powiodło się: Logon failure")));
  // FAKE_NET_STDERR is still "Logon failure" here, so this also shows that output is ignored once
  // the exit code is 0. The test then goes on to look for the folder, which does not exist.
  e.set("FAKE_NET_EXIT", "0");
  EXPECT_EQ(test_repository_access(" \\\\srv\\share\\sub ", "bob", "x", "en"),
            std::make_pair(false, std::string("SMB share connected but path does not exist: \\\\srv\\share\\sub")));
  // This answer rests on the Windows setting made in SetUp.
  EXPECT_FALSE(uses_smbclient_io("\\\\srv\\share"));
}

}  // namespace
}  // namespace brenmoor::storage
