/*
 * Checks how stored settings, built-in defaults and the base configuration merge into the one set
 * that readers see. Tests write sealed rows, call load_runtime_settings() to publish a new set,
 * and then read it through the snapshot or the typed readers. A stored value therefore shows up in
 * these tests only after a load. The later tests take the database away or reload under concurrent
 * readers, to show that a published set stays whole.
 */
#include "metadata/runtime_settings.h"
#include <atomic>
#include <thread>

#include "metadata/base_bridge.h"
#include "base/fernet.h"
#include "metadata_fixture.h"

namespace brenmoor::metadata::testing {
namespace {

class MetadataRuntime : public MetadataDb {
 protected:
  // Skips and fatal failures raised inside the base SetUp() only return from that function, so
  // they have to be checked here before migrate() touches the database.
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
  // Upserts so that a test can store the same key again with a new value. The row is written by
  // direct SQL, so the cache has to be dropped by hand or the next load could still see the old
  // value.
  void store(const std::string& key, const std::string& value) {
    exec("INSERT INTO settings (category, key, value) VALUES ('app', '" + key + "', " +
         sealed_literal(value) + ") ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value");
    _invalidate_setting_cache();
  }
  // Returns a marker for a missing key, which keeps it apart from a key that is present with an
  // empty value. The local snap keeps the set alive while the iterator points into it.
  std::string get(const std::string& key) {
    auto snap = runtime_settings_snapshot();
    auto it = snap->find(key);
    return it == snap->end() ? "<absent>" : it->second;
  }
};

TEST_F(MetadataRuntime, EmptyStoreGivesTheDefaultsAndTheBaseConfiguration) {
  const auto base = base_bridge::base_values();
  load_runtime_settings();
  auto snap = runtime_settings_snapshot();
  // The exact size catches an extra key, which the lookups below would not notice.
  EXPECT_EQ(snap->size(), runtime_default_keys().size() + 7);
  // Rows built from base follow the configuration of the machine running the test; the literal
  // rows must hold everywhere.
  const std::pair<std::string, std::string> expected[] = {
      {"smtp_port", std::to_string(base.smtp_port)},
      {"waitress_port", "8444"},
      {"report_header_text", "Brenmoor – Database backup console"},
      {"backup_filename_pattern", "{database}_{date}_{time}"},
      {"backup_encryption_key", ""},
      {"app_base_url", ""},
      {"backup_dir", base.backup_dir},
      {"repo_user", ""},
      {"repo_password", ""},
      {"db_host", base.server},
      {"db_port", std::to_string(base.pg_port)},
      {"db_user", "postgres"},
      {"db_password", base.pgpassword},
  };
  for (const auto& [k, v] : expected) EXPECT_EQ(get(k), v) << k;
}

TEST_F(MetadataRuntime, StoredValuesOverlayDefaultsAndBadOnesFallBack) {
  const auto base = base_bridge::base_values();
  struct Case {
    const char* key;
    const char* stored;
    std::string expected;
  };
  const Case cases[] = {
      {"gotify_url", "https://g.example", "https://g.example"},
      {"waitress_threads", "   ", "8"},  // blank never hides a default
      {"smtp_port", "587", "587"},
      {"app_base_url", "https://panel.example", "https://panel.example"},
  };
  for (const auto& c : cases) store(c.key, c.stored);
  load_runtime_settings();
  for (const auto& c : cases) EXPECT_EQ(get(c.key), c.expected) << c.key;

  // One bad character rejects the whole value: the result is neither 58 nor the 587 stored before,
  // but the port of the base configuration.
  store("smtp_port", "58x");
  load_runtime_settings();
  EXPECT_EQ(get("smtp_port"), std::to_string(base.smtp_port));
}

TEST_F(MetadataRuntime, ReadersParseIntegersAndBooleansStrictly) {
  struct IntCase {
    const char* stored;
    long long expected;
  };
  // Surrounding blanks are dropped, 80.5 is not cut to 80, and a negative number passes without a
  // range check. 8444 is both the key's default and the fallback given here, so the rejected rows
  // do not tell which of the two was used.
  for (const auto& c : std::initializer_list<IntCase>{
           {"9000", 9000}, {" 9000 ", 9000}, {"abc", 8444}, {"80.5", 8444}, {"-12", -12}}) {
    store("waitress_port", c.stored);
    load_runtime_settings();
    EXPECT_EQ(_opt_int("waitress_port", 8444), c.expected) << c.stored;
  }
  struct BoolCase {
    const char* stored;
    bool expected;
  };
  // The fallback passed below is true, so a false for "enabled" or "2" proves that an unknown word
  // reads as false and does not count as missing.
  for (const auto& c : std::initializer_list<BoolCase>{
           {"TRUE", true}, {" on ", true}, {"1", true}, {"no", false}, {"enabled", false}, {"2", false}}) {
    store("gotify_enabled", c.stored);
    load_runtime_settings();
    EXPECT_EQ(_opt_bool("gotify_enabled", true), c.expected) << c.stored;
  }
  // An empty value gives the caller's fallback, and _opt gives nothing rather than its default.
  EXPECT_EQ(_opt_bool("gotify_url", true), true);
  EXPECT_EQ(_opt("gotify_url", std::string("dflt")), std::nullopt);
  // This key is absent, not empty, and that is the case in which _opt hands back its default.
  EXPECT_EQ(_opt("no_such_key", std::string("dflt")), "dflt");
  store("verbose_logging", "YES");
  load_runtime_settings();
  EXPECT_TRUE(is_verbose_logging());
  store("verbose_logging", "0");
  load_runtime_settings();
  EXPECT_FALSE(is_verbose_logging());
}

TEST_F(MetadataRuntime, ReadersBeforeTheFirstLoad) {
  // With a default nothing loads; without one the set is loaded first.
  EXPECT_FALSE(is_verbose_logging());
  EXPECT_EQ(_opt("gotify_url", std::string("x")), "x");
  // Still empty, which proves that the two reads above did not load anything.
  EXPECT_TRUE(runtime_settings_snapshot()->empty());
  // Has to come last, because this read publishes the set. The key exists afterwards but is empty,
  // so the result is still nullopt.
  EXPECT_EQ(_opt("gotify_url"), std::nullopt);
  EXPECT_FALSE(runtime_settings_snapshot()->empty());
}

TEST_F(MetadataRuntime, ActiveRepositoryAndServerRows) {
  const auto base = base_bridge::base_values();
  // Encrypted under a fresh key, so the token is well formed but cannot be opened with the key
  // that sealed_literal() values are read with.
  const std::string other_key_token = [&] {
    base::Fernet other(base::Fernet::generate_key());
    return "'\\x" + [&] {
      std::string t = other.encrypt("pw");
      std::string hex;
      static const char* d = "0123456789abcdef";
      // Writes the high half of the byte first, so 0x67 becomes "67". The unsigned type keeps the
      // shifted index within 0 to 15.
      for (unsigned char ch : t) hex += {d[ch >> 4], d[ch & 15]};
      return hex;
    }() + "'::bytea";
  }();
  // The padded values show what gets trimmed: ' bob ' is expected as "bob" and ' pw9 ' as "pw9",
  // while the server password ' spw ' below keeps its blanks.
  exec(
      "INSERT INTO repositories (id, name, path, username, password) VALUES "
      "(7, 'empty', '', 'u', NULL), (8, 'share', '\\\\nas\\b', ' bob ', " +
      other_key_token +
      "), "
      "(9, 'ok', '/srv/b', 'alice', " +
      sealed_literal(" pw9 ") + ")");
  exec(
      "INSERT INTO db_servers (id, host, port, username, password) VALUES "
      "(1, 'h1', NULL, '', " +
      sealed_literal(" spw ") + "), (2, 'h2', 5433, 'x', " + other_key_token + ")");
  struct Case {
    const char* repo_id;
    const char* server_id;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      // A repository without a root falls to BACKUP_DIR, even with a stored backup_dir.
      {"7", "", {{"backup_dir", base.backup_dir}, {"repo_user", ""}}},
      // A password that no longer opens is dropped; path and user stay.
      {"8", "", {{"backup_dir", "\\\\nas\\b"}, {"repo_user", "bob"}, {"repo_password", ""}}},
      {" 9 ",
       "1",
       {{"backup_dir", "/srv/b"},
        {"repo_user", "alice"},
        {"repo_password", "pw9"},
        {"db_host", "h1"},
        {"db_port", "5432"},
        {"db_user", "postgres"},
        {"db_password", " spw "}}},
      // An undecryptable server password discards the whole row.
      {"",
       "2",
       {{"backup_dir", "/stored"}, {"db_host", base.server}, {"db_port", std::to_string(base.pg_port)}}},
      // Ids that are not plain numbers count as absent.
      {"abc", "abc", {{"backup_dir", "/stored"}, {"db_host", base.server}}},
  };
  store("backup_dir", "/stored");
  for (const auto& c : cases) {
    // Clears the ids left by the previous case, so that an empty id in the table means no row at
    // all and not a stored blank.
    exec("DELETE FROM settings WHERE key IN ('active_repository_id', 'active_db_server_id')");
    if (*c.repo_id) store("active_repository_id", c.repo_id);
    if (*c.server_id) store("active_db_server_id", c.server_id);
    _invalidate_setting_cache();
    load_runtime_settings();
    for (const auto& [k, v] : c.expected) EXPECT_EQ(get(k), v) << c.repo_id << "/" << c.server_id << " " << k;
  }
}

TEST_F(MetadataRuntime, ReloadDuringAnOutageKeepsThePublishedSet) {
  store("gotify_url", "https://g.example");
  exec("INSERT INTO repositories (id, name, path) VALUES (3, 'r', '/srv/r')");
  store("active_repository_id", "3");
  load_runtime_settings();
  // Fatal, because the checks after the outage mean nothing unless this set was published first.
  ASSERT_EQ(get("backup_dir"), "/srv/r");
  take_server_down();
  // Makes the reload ask the server again; cached values could otherwise hide the outage.
  _invalidate_setting_cache();
  LogCapture logs;
  load_runtime_settings();
  EXPECT_EQ(get("backup_dir"), "/srv/r");
  EXPECT_EQ(get("gotify_url"), "https://g.example");
  EXPECT_EQ(logs.count(spdlog::level::warn, "pozostają dotychczasowe ustawienia"), 1);
  // The first failed read settles the outcome; the load does not wait out a time-out per key.
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_setting: błąd odczytu"), 1);
}

TEST_F(MetadataRuntime, ReadersDuringReloadsSeeOnlyCompleteSets) {
  load_runtime_settings();
  const size_t full = runtime_settings_snapshot()->size();
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (runtime_settings_snapshot()->size() != full) ++partial;
        // The fallback of -1 differs from the real value, so a set lacking the key is counted as
        // partial too.
        if (_opt_int("waitress_port", -1) != 8444) ++partial;
      }
    });
  for (int i = 0; i < 5; ++i) {
    _invalidate_setting_cache();
    load_runtime_settings();
  }
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(partial.load(), 0);
}

TEST_F(MetadataRuntime, FirstLoadWithoutTheDatabaseStartsFromDefaults) {
  take_server_down();
  // With no earlier set to keep, a failed read publishes defaults and base values, unlike the
  // reload during an outage above.
  load_runtime_settings();
  EXPECT_EQ(get("backup_dir"), base_bridge::base_values().backup_dir);
  EXPECT_EQ(get("waitress_port"), "8444");
}

}  // namespace
}  // namespace brenmoor::metadata::testing
