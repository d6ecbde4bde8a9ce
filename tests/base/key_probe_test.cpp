// Master key probes and resolution against the real PostgreSQL test server, on scratch databases.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using namespace brenmoor::base;
using brenmoor::testing::ScopedEnv;
using brenmoor::testing::ScratchPgDatabase;

namespace {

// Collects log lines for one test.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  std::shared_ptr<spdlog::logger> old = spdlog::default_logger();
  LogCapture() {
    auto l = std::make_shared<spdlog::logger>("capture", sink);
    l->set_level(spdlog::level::debug);
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(old); }
  int count(const std::string& part) {
    int n = 0;
    for (const auto& line : sink->last_formatted())
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
};

std::string seal(const std::string& key, const std::string& secret) {
  return "convert_to('" + Fernet(key).encrypt(secret) + "', 'UTF8')";
}

void create_tables(const ScratchPgDatabase& db, bool repositories = true) {
  db.exec("CREATE TABLE settings (category text, key text, value bytea NOT NULL)");
  if (repositories) db.exec("CREATE TABLE repositories (id serial, password bytea)");
  db.exec("CREATE TABLE db_servers (id serial, password bytea)");
}

struct ProbeFixture : ::testing::Test {
  util::ScopedTempPath dir = util::ScopedTempPath::folder();
  ScopedEnv env{{"KELTO_DATA_DIR", std::nullopt}, {"KELTO_FERNET_KEY", std::nullopt}};
  const std::string A = Fernet::generate_key();
  const std::string B = Fernet::generate_key();
  const std::string C = Fernet::generate_key();
  void SetUp() override { env.set("KELTO_DATA_DIR", dir.path().string()); }
  ProbeTarget target(const brenmoor::testing::ServerParams& s, const std::string& db) {
    ProbeTarget t;
    t.host = s.host;
    t.port = s.port;
    t.password = s.password;
    t.user = s.user;
    t.dbname = db;
    return t;
  }
  ProbeTarget unreachable() {
    ProbeTarget t;
    t.host = "127.0.0.1";
    t.port = 1;  // nothing listens there
    t.password = "x";
    return t;
  }
};

}  // namespace

TEST_F(ProbeFixture, PresenceAndKeyTestOverSituations) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase no_tables(pg), empty(pg), secrets(pg), partial(pg);
  create_tables(empty);
  create_tables(secrets);
  // settings sealed with A, the first repository password with B.
  secrets.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'x', " + seal(A, "one") + ")");
  secrets.exec("INSERT INTO repositories (password) VALUES (" + seal(B, "two") + ")");
  // repositories missing: its statement fails, is rolled back, and db_servers still answers.
  create_tables(partial, false);
  partial.exec("INSERT INTO db_servers (password) VALUES (" + seal(C, "three") + ")");
  const std::string missing = brenmoor::testing::unique_name("nodb");

  struct Case {
    const char* what;
    std::string db;
    bool has;
    bool a, b, c;
  };
  const Case cases[] = {
      {"missing database", missing, false, false, false, false},
      {"no tables", no_tables.name(), false, true, true, true},
      {"empty tables", empty.name(), false, true, true, true},
      {"secrets under A and B", secrets.name(), true, true, true, false},
      {"only db_servers", partial.name(), true, false, false, true},
  };
  for (const auto& c : cases) {
    auto t = target(pg, c.db);
    EXPECT_EQ(database_has_encrypted_secrets(t), c.has) << c.what;
    EXPECT_EQ(key_unlocks_database(A, t), c.a) << c.what;
    EXPECT_EQ(key_unlocks_database(B, t), c.b) << c.what;
    EXPECT_EQ(key_unlocks_database(C, t), c.c) << c.what;
    EXPECT_FALSE(key_unlocks_database("unset-pwd", t)) << c.what;
    EXPECT_FALSE(key_unlocks_database(A.substr(0, 43), t)) << c.what;
  }

  // A blank user connects as "postgres" (the test server's superuser).
  if (pg.user == "postgres") {
    auto t = target(pg, secrets.name());
    t.user = "  ";
    EXPECT_TRUE(database_has_encrypted_secrets(t));
  }
  // A database name is never read as a connection string.
  auto evil = target(pg, "dbname=postgres host=127.0.0.1");
  EXPECT_FALSE(database_has_encrypted_secrets(evil));  // simply a database that does not exist
}

TEST_F(ProbeFixture, UnreachableServerRetriesThenFails) {
  LogCapture logs;
  auto t = unreachable();
  try {
    database_has_encrypted_secrets(t);
    ADD_FAILURE();
  } catch (const KeyProbeError& e) {
    EXPECT_NE(std::string(e.what()).find("brak połączenia z PostgreSQL (127.0.0.1:1)"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(_database_has_encrypted_secrets_with_retry(t, 3, 0.05), KeyProbeError);
  EXPECT_EQ(logs.count("Probe Fernet/PostgreSQL"), 2);
  EXPECT_EQ(logs.count("(1/3)"), 1);
  EXPECT_FALSE(key_unlocks_database(A, t));
}

TEST_F(ProbeFixture, StartupResolution) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase secrets(pg), empty(pg);
  create_tables(secrets);
  create_tables(empty);
  secrets.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'x', " + seal(A, "one") + ")");
  secrets.exec("INSERT INTO repositories (password) VALUES (" + seal(B, "two") + ")");
  const std::string missing = brenmoor::testing::unique_name("nodb");
  fs::path key_file = dir.path() / "fernet.key";

  struct Case {
    const char* what;
    std::string db;  // "" = unreachable server
    std::optional<std::string> file, env_key, config;
    std::optional<std::string> result;  // nullopt: the start is refused
    std::optional<std::string> file_after;
    const char* log_part;
  };
  const Case cases[] = {
      {"secrets, file wrong, env opens", secrets.name(), C, A, std::nullopt, A, A, "z env pasuje"},
      {"secrets, file and config open", secrets.name(), B, std::nullopt, A, B, B, nullptr},
      {"secrets, config opens", secrets.name(), std::nullopt, std::nullopt, A, A, A, "z config pasuje"},
      {"secrets, no candidate", secrets.name(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, nullptr},
      {"secrets, none opens", secrets.name(), C, std::nullopt, std::nullopt, std::nullopt, C, nullptr},
      {"empty tables, env", empty.name(), std::nullopt, C, std::nullopt, C, C, nullptr},
      {"missing db, config only", missing, std::nullopt, std::nullopt, B, B, B, nullptr},
      {"unreachable, env", "", std::nullopt, C, std::nullopt, C, C, "niedostępny przy starcie"},
      {"unreachable, no candidate", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    fs::remove(key_file);
    if (c.file) util::atomic_write(key_file, *c.file + "\n");
    env.set("KELTO_FERNET_KEY", c.env_key);
    ProbeTarget t = c.db.empty() ? unreachable() : target(pg, c.db);
    std::optional<std::string> got;
    try {
      got = resolve_fernet_key(c.config, t);
    } catch (const KeyProbeError& e) {
      if (!c.db.empty()) {
        EXPECT_STREQ(e.what(), KEY_MISMATCH_MESSAGE);
      }
    }
    EXPECT_EQ(got, c.result);
    std::optional<std::string> after;
    if (fs::exists(key_file)) after = trim(util::read_file(key_file));
    EXPECT_EQ(after, c.file_after);
    if (c.log_part) {
      EXPECT_EQ(logs.count(c.log_part), 1);
    }
  }

  // A new installation: no candidate and no database yet gives a fresh key in the key file.
  fs::remove(key_file);
  env.set("KELTO_FERNET_KEY", std::nullopt);
  LogCapture logs;
  std::string fresh = resolve_fernet_key(std::nullopt, target(pg, missing));
  EXPECT_TRUE(is_valid_fernet_key(fresh));
  EXPECT_EQ(trim(util::read_file(key_file)), fresh);
  EXPECT_EQ(util::file_mode(key_file), 0600);
  EXPECT_EQ(logs.count("Nowa instalacja: wygenerowano klucz Fernet (" + key_file.string() + ")"), 1);
}

TEST_F(ProbeFixture, ImportResolution) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase secrets(pg), empty(pg);
  create_tables(secrets);
  create_tables(empty);
  secrets.exec("INSERT INTO settings (category, key, value) VALUES ('app', 'x', " + seal(A, "one") + ")");
  fs::path key_file = dir.path() / "fernet.key";

  EXPECT_EQ(resolve_import_fernet_key(target(pg, secrets.name()), C),
            std::make_pair(std::optional<std::string>(), true));
  EXPECT_EQ(resolve_import_fernet_key(target(pg, secrets.name()), " " + A + " "),
            std::make_pair(std::optional<std::string>(A), false));
  env.set("KELTO_FERNET_KEY", A);
  EXPECT_EQ(resolve_import_fernet_key(target(pg, secrets.name()), C).first, A);
  env.set("KELTO_FERNET_KEY", std::nullopt);

  auto [k, needs] = resolve_import_fernet_key(target(pg, empty.name()));
  ASSERT_TRUE(k);
  EXPECT_TRUE(is_valid_fernet_key(*k));
  EXPECT_FALSE(needs);
  EXPECT_FALSE(fs::exists(key_file));  // the import writes nothing
  EXPECT_THROW(resolve_import_fernet_key(unreachable()), KeyProbeError);
}
