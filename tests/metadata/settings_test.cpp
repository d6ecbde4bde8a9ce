#include <cstdio>
#include <fstream>

#include "base/fernet.h"
#include "metadata_fixture.h"
#include "util/files.h"

namespace brenmoor::metadata::testing {
namespace {

// Runs /usr/bin/python3 with `script`; returns its stdout. The key and data travel through files.
std::string python(const std::string& script) {
  auto dir = util::ScopedTempPath::folder();
  const auto path = dir.path() / "s.py";
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class MetadataSettings : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
};

TEST_F(MetadataSettings, StoredValueIsAFernetTokenUnderTheMasterKey) {
  set_setting("app", "gotify_token", " s3cr3t ");
  const std::string stored =
      scalar("SELECT convert_from(value, 'UTF8') FROM settings WHERE key = 'gotify_token'");
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(stored.rfind("gAAAAA", 0), 0u) << stored;
  // The reference implementation opens it with the same key; the untrimmed text was sealed.
  auto dir = util::ScopedTempPath::folder();
  util::atomic_write(dir.path() / "token", stored);
  const std::string out = python(
      "from cryptography.fernet import Fernet\n"
      "t = open('" +
      (dir.path() / "token").string() +
      "','rb').read()\n"
      "print(repr(Fernet(b'" +
      std::string(kKey) + "').decrypt(t).decode()))\n");
  EXPECT_EQ(out, "' s3cr3t '");
  EXPECT_EQ(get_setting("app", "gotify_token"), "s3cr3t");
}

TEST_F(MetadataSettings, TokenMadeByTheReferenceImplementationReads) {
  const std::string token = python(
      "from cryptography.fernet import Fernet\n"
      "print(Fernet(b'" +
      std::string(kKey) + "').encrypt('zażółć '.encode()).decode())\n");
  ASSERT_EQ(token.rfind("gAAAAA", 0), 0u) << token;
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'x', convert_to('" + token +
       "', 'UTF8'))");
  EXPECT_EQ(get_setting("app", "x"), "zażółć");
}

TEST_F(MetadataSettings, CacheServesAnswersForJustUnder30Seconds) {
  double now = 5000.0;
  set_clock_for_tests([&] { return now; });
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);  // absent, and cached as absent
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'k', " + sealed_literal("v1") + ")");
  struct Step {
    double at;
    std::optional<std::string> expected;
  };
  const Step steps[] = {{5029.99, std::nullopt}, {5030.0, "v1"}};
  for (const auto& s : steps) {
    now = s.at;
    EXPECT_EQ(get_setting("app", "k"), s.expected) << s.at;
  }
  // A write through the store is seen at once, even with a fresh cache entry.
  set_setting("app", "k", "v2");
  EXPECT_EQ(get_setting("app", "k"), "v2");
  // Letter case makes another pair.
  EXPECT_EQ(get_setting("app", "K"), std::nullopt);
}

TEST_F(MetadataSettings, BlankWritesAreIgnored) {
  set_setting("app", "k", "keep");
  const std::string before = scalar("SELECT value FROM settings WHERE key = 'k'");
  for (const std::optional<std::string>& v :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"   \t"}}) {
    LogCapture logs;
    set_setting("app", "k", v);
    EXPECT_EQ(logs.lines().size(), 0u);
  }
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'k'"), before);
  EXPECT_EQ(get_setting("app", "k"), "keep");
}

TEST_F(MetadataSettings, ForeignTokenReadsAsNothingWithOneWarningPer30Seconds) {
  double now = 100.0;
  set_clock_for_tests([&] { return now; });
  const std::string mine = sealed_literal("v");
  set_process_master_key(base::Fernet::generate_key());
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'k', " + mine + ")");
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'blank', " + sealed_literal("   ") + ")");
  LogCapture logs;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  now = 110.0;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd dekodowania app.k: "), 1);
  now = 131.0;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd dekodowania app.k: "), 2);
  EXPECT_EQ(get_setting("app", "blank"), std::nullopt);  // decrypts to blanks
  set_process_master_key(kKey);
}

TEST_F(MetadataSettings, DatabaseDownReadsNothingUncachedAndWritesRaise) {
  set_setting("app", "k", "v");
  take_server_down();
  LogCapture logs;
  EXPECT_EQ(get_setting("app", "other"), std::nullopt);
  EXPECT_EQ(get_setting("app", "other"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd odczytu app.other: "), 2);
  EXPECT_EQ(get_setting_checked("app", "other").state, SettingRead::failed);
  EXPECT_THROW(set_setting("app", "k", "w"), std::exception);
  EXPECT_EQ(logs.count(spdlog::level::err, "set_setting: błąd zapisu app.k: "), 1);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(pg_.password), std::string::npos);  // no password
}

TEST_F(MetadataSettings, ArchiveKeyDefaultsToTheMasterKeyAndIsSyncedOnce) {
  EXPECT_EQ(_backup_encryption_key(), kKey);
  _sync_backup_encryption_key_with_fernet();
  EXPECT_EQ(get_setting("app", "backup_encryption_key"), kKey);
  set_setting("app", "backup_encryption_key", "other-key");
  _sync_backup_encryption_key_with_fernet();
  EXPECT_EQ(get_setting("app", "backup_encryption_key"), "other-key");
}

TEST_F(MetadataSettings, ApplyingAnotherMasterKeyReplacesThePairOrNothing) {
  const std::string before = sealed_literal("x");
  for (const char* bad : {"", "  ", "unset-pwd", "short"}) {
    EXPECT_THROW(apply_master_encryption_key(std::string(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(process_master_key(), kKey);
  }
  const std::string next = base::Fernet::generate_key();
  auto dir = util::ScopedTempPath::folder();
  setenv("KELTO_DATA_DIR", dir.path().c_str(), 1);
  apply_master_encryption_key("  " + next + " ");
  unsetenv("KELTO_DATA_DIR");
  EXPECT_EQ(process_master_key(), next);
  EXPECT_EQ(util::read_file(dir.path() / "fernet.key").find(next), 0u);
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'old', " + before + ")");
  EXPECT_EQ(get_setting("app", "old"), std::nullopt);  // sealed under the previous key
  set_setting("app", "new", "y");
  EXPECT_EQ(get_setting("app", "new"), "y");
  set_process_master_key(kKey);
}

}  // namespace
}  // namespace brenmoor::metadata::testing
