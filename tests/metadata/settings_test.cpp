/*
 * Tests the encrypted settings store: token format, trimming, caching, failures and the change of
 * master key. Values go in through set_setting or as raw SQL and are read back through the store,
 * with Python's cryptography package as an independent judge of the tokens. The master key and the
 * settings cache belong to the process, so a test that changes the key puts kKey back. Raw SQL
 * does not touch the cache, so a row written that way shows only once the cached answer has
 * expired or been dropped.
 */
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
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(path) << script;
  // Error output is merged into the result, so a Python traceback appears in the failed assertion
  // instead of getting lost.
  std::string cmd = "/usr/bin/python3 " + path.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // This text matches neither a token nor a decrypted value, so the caller's own check fails and
  // prints it.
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
    // Returning from the base SetUp does not stop this one, so migrate must be held back when
    // there is no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
};

TEST_F(MetadataSettings, StoredValueIsAFernetTokenUnderTheMasterKey) {
  set_setting("app", "gotify_token", " s3cr3t ");
  // The column is bytea holding the token's text, so it is converted before its characters are
  // examined.
  const std::string stored =
      scalar("SELECT convert_from(value, 'UTF8') FROM settings WHERE key = 'gotify_token'");
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
  // A Fernet token starts with the byte 0x80 and then a 64-bit big-endian time whose leading bytes
  // are zero; in base64 that gives this prefix.
  EXPECT_EQ(stored.rfind("gAAAAA", 0), 0u) << stored;
  // The reference implementation opens it with the same key; the untrimmed text was sealed.
  auto dir = util::ScopedTempPath::folder();
  util::atomic_write(dir.path() / "token", stored);
  // repr prints quotes around the text, so the outer blanks stay visible and survive the newline
  // trimming in python().
  const std::string out = python(
      "from cryptography.fernet import Fernet\n"
      "t = open('" +
      (dir.path() / "token").string() +
      "','rb').read()\n"
      "print(repr(Fernet(b'" +
      std::string(kKey) + "').decrypt(t).decode()))\n");
  EXPECT_EQ(out, "' s3cr3t '");
  // Blanks are kept when sealing and removed when reading.
  EXPECT_EQ(get_setting("app", "gotify_token"), "s3cr3t");
}

TEST_F(MetadataSettings, TokenMadeByTheReferenceImplementationReads) {
  const std::string token = python(
      "from cryptography.fernet import Fernet\n"
      "print(Fernet(b'" +
      std::string(kKey) + "').encrypt('zażółć '.encode()).decode())\n");
  // This stops the test if Python failed, before its error text is put into the INSERT.
  ASSERT_EQ(token.rfind("gAAAAA", 0), 0u) << token;
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'x', convert_to('" + token +
       "', 'UTF8'))");
  // Letters outside ASCII survive the round trip as UTF-8, and the trailing blank is trimmed.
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
  // The absent answer was cached at 5000. At 5029.99 it is 29.99 seconds old and still hides the
  // new row; at 5030.0 it is exactly 30 seconds old and counts as expired, so the row is read.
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
  // Comparing the sealed bytes is stricter than comparing the text: Fernet uses a fresh random IV
  // each time, so even rewriting the same value would change them.
  const std::string before = scalar("SELECT value FROM settings WHERE key = 'k'");
  for (const std::optional<std::string>& v :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"   \t"}}) {
    LogCapture logs;
    set_setting("app", "k", v);
    // A blank write is dropped silently, without a warning.
    EXPECT_EQ(logs.lines().size(), 0u);
  }
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'k'"), before);
  EXPECT_EQ(get_setting("app", "k"), "keep");
}

TEST_F(MetadataSettings, ForeignTokenReadsAsNothingWithOneWarningPer30Seconds) {
  double now = 100.0;
  set_clock_for_tests([&] { return now; });
  // Sealed before the key is switched on the next line, so the process key cannot open it.
  const std::string mine = sealed_literal("v");
  set_process_master_key(base::Fernet::generate_key());
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'k', " + mine + ")");
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'blank', " + sealed_literal("   ") + ")");
  LogCapture logs;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  // Ten seconds on, the cached absence answers without another decryption, so the count stays at
  // 1. At 131 the entry is 31 seconds old; the token is tried again and the second warning
  // follows.
  now = 110.0;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd dekodowania app.k: "), 1);
  now = 131.0;
  EXPECT_EQ(get_setting("app", "k"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd dekodowania app.k: "), 2);
  EXPECT_EQ(get_setting("app", "blank"), std::nullopt);  // decrypts to blanks
  // The key outlives the test, so it is put back for whatever runs next in this process.
  set_process_master_key(kKey);
}

TEST_F(MetadataSettings, DatabaseDownReadsNothingUncachedAndWritesRaise) {
  set_setting("app", "k", "v");
  take_server_down();
  LogCapture logs;
  // A name not read before is used, because "k" might still be answered from the cache. Two reads
  // give two warnings, which shows that a failed read is not cached as absent.
  EXPECT_EQ(get_setting("app", "other"), std::nullopt);
  EXPECT_EQ(get_setting("app", "other"), std::nullopt);
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd odczytu app.other: "), 2);
  // The plain getter returns nullopt both for a failed read and for an absent value; only the
  // checked form tells them apart.
  EXPECT_EQ(get_setting_checked("app", "other").state, SettingRead::failed);
  EXPECT_THROW(set_setting("app", "k", "w"), std::exception);
  EXPECT_EQ(logs.count(spdlog::level::err, "set_setting: błąd zapisu app.k: "), 1);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(pg_.password), std::string::npos);  // no password
}

TEST_F(MetadataSettings, ArchiveKeyDefaultsToTheMasterKeyAndIsSyncedOnce) {
  // With nothing stored, the master key itself serves as the archive key. The first sync writes
  // that value down, and a later sync leaves a different stored key alone.
  EXPECT_EQ(_backup_encryption_key(), kKey);
  _sync_backup_encryption_key_with_fernet();
  EXPECT_EQ(get_setting("app", "backup_encryption_key"), kKey);
  set_setting("app", "backup_encryption_key", "other-key");
  _sync_backup_encryption_key_with_fernet();
  EXPECT_EQ(get_setting("app", "backup_encryption_key"), "other-key");
}

TEST_F(MetadataSettings, ApplyingAnotherMasterKeyReplacesThePairOrNothing) {
  // Sealed under the current key now, but inserted only after the change, so the resealing cannot
  // have touched it.
  const std::string before = sealed_literal("x");
  for (const char* bad : {"", "  ", "unset-pwd", "short"}) {
    EXPECT_THROW(apply_master_encryption_key(std::string(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(process_master_key(), kKey);
  }
  const std::string next = base::Fernet::generate_key();
  auto dir = util::ScopedTempPath::folder();
  // Sends the key file to a temporary folder, so the test does not write into a real data
  // directory.
  setenv("KELTO_DATA_DIR", dir.path().c_str(), 1);
  apply_master_encryption_key("  " + next + " ");
  unsetenv("KELTO_DATA_DIR");
  EXPECT_EQ(process_master_key(), next);
  // Position 0 means the file begins with the trimmed key; a line end after it is allowed.
  EXPECT_EQ(util::read_file(dir.path() / "fernet.key").find(next), 0u);
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'old', " + before + ")");
  EXPECT_EQ(get_setting("app", "old"), std::nullopt);  // sealed under the previous key
  set_setting("app", "new", "y");
  EXPECT_EQ(get_setting("app", "new"), "y");
  set_process_master_key(kKey);
}

TEST_F(MetadataSettings, ArchiveKeyThatDoesNotOpenIsNeverReplaced) {
  // Stored under the right master key; the process then starts once on a wrong one.
  set_setting("app", "backup_encryption_key", "archive-key-of-old-backups");
  const std::string stored = scalar("SELECT encode(value, 'hex') FROM settings WHERE key = 'backup_encryption_key'");
  set_process_master_key(base::Fernet::generate_key());
  // Without this, the readable value could still come from the cache and the wrong key would go
  // unnoticed.
  _invalidate_setting_cache();
  EXPECT_EQ(get_setting_checked("app", "backup_encryption_key").state, SettingRead::undecryptable);
  LogCapture logs;
  try {
    // The sync has to throw here. Treating an archive key that cannot be opened as a missing one
    // would overwrite it with the master key, and the old one would be lost.
    _sync_backup_encryption_key_with_fernet();
    ADD_FAILURE() << "the start went on over a sealed archive key";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nie pasuje do danych w bazie PostgreSQL"), std::string::npos) << e.what();
  }
  EXPECT_EQ(logs.count(spdlog::level::err, "nie pasuje do danych"), 1);
  // The stored bytes must be exactly the same after the refused start.
  EXPECT_EQ(scalar("SELECT encode(value, 'hex') FROM settings WHERE key = 'backup_encryption_key'"), stored);
  // The right key is back: the old archive key is still there.
  set_process_master_key(kKey);
  _invalidate_setting_cache();
  EXPECT_EQ(get_setting("app", "backup_encryption_key"), "archive-key-of-old-backups");
}

TEST_F(MetadataSettings, ReadThatRacedAWriteIsNotCached) {
  set_setting("app", "k", "v1");
  // The write lands after this read reached the database, before it fills the cache.
  bool wrote = false;
  // The hook runs inside a read, and the flag limits it to one write, however often it is called.
  set_settings_read_hook_for_tests([&] {
    if (wrote) return;
    wrote = true;
    set_setting("app", "k", "v2");
  });
  EXPECT_EQ(get_setting("app", "k"), "v1");  // what the read saw
  // The hook refers to a local variable, so it is removed here, which also leaves the next read
  // undisturbed.
  set_settings_read_hook_for_tests(nullptr);
  EXPECT_EQ(get_setting("app", "k"), "v2");  // not the stale fill
}

// Adds a private data folder for each test, so that the key file can be inspected alongside the
// key in memory.
class MasterKeyChange : public MetadataSettings {
 protected:
  void SetUp() override {
    MetadataSettings::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::make_unique<util::ScopedTempPath>(util::ScopedTempPath::folder());
    setenv("KELTO_DATA_DIR", dir_->path().c_str(), 1);
  }
  // Google Test runs TearDown even after a failed assertion, so the environment and the key are
  // restored however the test ends.
  void TearDown() override {
    unsetenv("KELTO_DATA_DIR");
    set_process_master_key(kKey);
    MetadataSettings::TearDown();
  }
  std::string key_file() { return util::read_file(dir_->path() / "fernet.key"); }
  // Created in SetUp after the skip check, so it is null when the test was skipped; key_file needs
  // it set.
  std::unique_ptr<util::ScopedTempPath> dir_;
};

TEST_F(MasterKeyChange, EveryStoredSecretIsResealedUnderTheNewKey) {
  set_setting("app", "smtp_password", "mail-secret");
  exec("INSERT INTO db_servers (name, host, port, username, password) VALUES ('s', 'h', 5432, 'u', " +
       sealed_literal("server-secret") + ")");
  exec("INSERT INTO repositories (name, path, username, password) VALUES ('r', '/x', 'u', " +
       sealed_literal("repo-secret") + ")");
  // Sealed under a key nobody keeps, so the resealing meets a token it cannot open and must carry
  // on past it.
  const std::string foreign = base::Fernet(base::Fernet::generate_key()).encrypt("not ours");
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'foreign', convert_to('" + foreign + "', 'UTF8'))");
  const std::string next = base::Fernet::generate_key();
  apply_master_encryption_key(next);
  EXPECT_EQ(process_master_key(), next);
  EXPECT_EQ(key_file().find(next), 0u);
  const base::Fernet fresh(next);
  // Decrypts the raw column with the new key alone, so neither the settings cache nor the process
  // key can make a missed row look right.
  auto opens = [&](const std::string& sql) {
    return fresh.decrypt(db::Conn::bytea(scalar(sql)));
  };
  EXPECT_EQ(opens("SELECT value FROM settings WHERE key = 'smtp_password'"), "mail-secret");
  EXPECT_EQ(opens("SELECT password FROM db_servers WHERE name = 's'"), "server-secret");
  EXPECT_EQ(opens("SELECT password FROM repositories WHERE name = 'r'"), "repo-secret");
  EXPECT_EQ(get_setting("app", "smtp_password"), "mail-secret");
  // A token the old key did not open is left as it was.
  EXPECT_EQ(scalar("SELECT convert_from(value, 'UTF8') FROM settings WHERE key = 'foreign'"), foreign);
}

TEST_F(MasterKeyChange, FailedResealKeepsTheOldKeyInMemoryAndOnDisk) {
  set_setting("app", "smtp_password", "mail-secret");
  // Applying the same key writes the key file, which gives the later comparison real contents. It
  // has to happen while the server is still up.
  apply_master_encryption_key(kKey);  // the key file now holds the current key
  const std::string before = key_file();
  take_server_down();
  // The type of exception is left open; what matters is that the call fails before either copy of
  // the key changes.
  EXPECT_ANY_THROW(apply_master_encryption_key(base::Fernet::generate_key()));
  EXPECT_EQ(process_master_key(), kKey);
  EXPECT_EQ(key_file(), before);
}

}  // namespace
}  // namespace brenmoor::metadata::testing
