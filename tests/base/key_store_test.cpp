#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "base/platform.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using namespace brenmoor::base;
using brenmoor::testing::ScopedEnv;

namespace {

constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

struct KeyStoreFixture : ::testing::Test {
  util::ScopedTempPath dir = util::ScopedTempPath::folder();
  ScopedEnv env{{"KELTO_DATA_DIR", std::nullopt},
                {"KELTO_IN_DOCKER", std::nullopt},
                {"KELTO_FERNET_KEY", std::nullopt},
                {"ProgramData", std::nullopt}};
  fs::path data() const { return dir.path() / "data"; }
  void use_data_dir() { env.set("KELTO_DATA_DIR", " " + data().string() + " "); }
};

}  // namespace

TEST(KeyValidity, Table) {
  std::string k = kKey;
  struct Case {
    std::optional<std::string> key;
    bool valid;
  };
  const Case cases[] = {
      {k, true},
      {"  " + k + "\r\n", true},
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"unset-pwd", false},
      {k.substr(0, 43), false},  // final "=" missing
      {k.substr(1), false},
      {"not a key at all", false},
      {Fernet::generate_key(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_fernet_key(c.key), c.valid) << c.key.value_or("<none>");
    EXPECT_EQ(validate_master_encryption_key(c.key), c.valid) << c.key.value_or("<none>");
  }
  EXPECT_TRUE(validate_master_encryption_key(generate_master_encryption_key()));
}

TEST_F(KeyStoreFixture, KeyFilePlace) {
  EXPECT_EQ(fernet_key_file_path(), platform::program_dir() / "data" / "fernet.key");
  env.set("KELTO_DATA_DIR", "   ");
  EXPECT_EQ(fernet_key_file_path(), platform::program_dir() / "data" / "fernet.key");
  use_data_dir();
  EXPECT_EQ(fernet_key_file_path(), data() / "fernet.key");
}

TEST_F(KeyStoreFixture, WriteReadBackAndModes) {
  use_data_dir();
  EXPECT_EQ(read_persisted_fernet_key(), std::nullopt);  // missing folder and file
  persist_fernet_key_file("  " + std::string(kKey) + "\n");
  fs::path p = data() / "fernet.key";
  EXPECT_EQ(util::read_file(p), std::string(kKey) + "\n");
  EXPECT_EQ(util::file_mode(p), 0600);
  EXPECT_EQ(read_persisted_fernet_key(), kKey);

  std::string second = generate_master_encryption_key();
  persist_fernet_key_file(second);
  EXPECT_EQ(read_persisted_fernet_key(), second);
  EXPECT_FALSE(fs::exists(data() / "fernet.key.tmp"));

  EXPECT_THROW(persist_fernet_key_file(std::string("unset-pwd")), std::invalid_argument);
  EXPECT_THROW(persist_fernet_key_file(std::nullopt), std::invalid_argument);
  EXPECT_EQ(read_persisted_fernet_key(), second);  // untouched

  std::ofstream(p) << "garbage\n";
  EXPECT_EQ(read_persisted_fernet_key(), std::nullopt);
  persist_fernet_key_file(std::string(kKey));
  EXPECT_EQ(read_persisted_fernet_key(), kKey);
}

TEST_F(KeyStoreFixture, ContainerHint) {
  use_data_dir();
  fs::create_directories(data());
  fs::path hint = data() / "KELTO_FERNET_KEY.txt";
  struct Case {
    std::optional<std::string> in_docker;
    bool written;
  };
  const Case cases[] = {{std::nullopt, false}, {"true", false}, {"0", false}, {" 1 ", true}};
  for (const auto& c : cases) {
    fs::remove(hint);
    env.set("KELTO_IN_DOCKER", c.in_docker);
    write_docker_fernet_env_hint(std::string(kKey));
    EXPECT_EQ(fs::exists(hint), c.written) << c.in_docker.value_or("<unset>");
  }
  EXPECT_EQ(util::read_file(hint),
            "# Skopiuj wartość do pliku .env obok docker-compose.prod.yml\nKELTO_FERNET_KEY=" +
                std::string(kKey) + "\n");
  EXPECT_EQ(util::file_mode(hint), 0600);
  fs::remove(hint);
  write_docker_fernet_env_hint(std::string("unset-pwd"));
  EXPECT_FALSE(fs::exists(hint));
  env.set("KELTO_DATA_DIR", std::nullopt);
  write_docker_fernet_env_hint(std::string(kKey));
  EXPECT_FALSE(fs::exists(hint));
}

TEST_F(KeyStoreFixture, CandidatesAndSetupChoice) {
  use_data_dir();
  std::string a = kKey, b = generate_master_encryption_key(), c = generate_master_encryption_key();

  EXPECT_TRUE(_collect_candidates(std::nullopt).empty());
  env.set("KELTO_FERNET_KEY", "unset-pwd");
  EXPECT_TRUE(_collect_candidates(std::string("   ")).empty());

  persist_fernet_key_file(a);
  env.set("KELTO_FERNET_KEY", " " + a + " ");  // same as the file: one candidate, labelled "file"
  auto cands = _collect_candidates(c);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].label, "file");
  EXPECT_EQ(cands[1].label, "config");
  EXPECT_EQ(cands[1].key, c);

  env.set("KELTO_FERNET_KEY", b);
  cands = _collect_candidates(c);
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[1].label, "env");
  EXPECT_EQ(preferred_install_fernet_key(c), a);

  // A pasted key wins; blanks count as none; a request to generate never replaces the install key.
  EXPECT_EQ(choose_initial_setup_fernet_key(c, false), std::make_pair(c, false));
  EXPECT_EQ(choose_initial_setup_fernet_key(std::string("  "), true), std::make_pair(a, true));
  EXPECT_THROW(choose_initial_setup_fernet_key(std::string("bad"), false), std::invalid_argument);
  fs::remove(data() / "fernet.key");
  env.set("KELTO_FERNET_KEY", std::nullopt);
  auto fresh = choose_initial_setup_fernet_key(std::nullopt, false);
  EXPECT_FALSE(fresh.second);
  EXPECT_TRUE(is_valid_fernet_key(fresh.first));
  EXPECT_FALSE(fs::exists(data() / "fernet.key"));  // the choice writes nothing
}

TEST(KeyProbeRules, MissingDatabaseRecognition) {
  struct Case {
    std::string text;
    std::string state;
    bool missing;
  };
  const Case cases[] = {
      {"anything", "3D000", true},
      {"FATAL:  database \"Brenmoor\" does not exist", "", true},
      {"FATAL:  baza danych \"BRENMOOR\" nie istnieje", "", true},
      {"FATAL:  la base de données « Brenmoor » n'existe pas", "", true},
      {"FATAL:  Datenbank »Brenmoor« existiert nicht / nicht vorhanden", "", true},
      {"FATAL:  no existe la base de datos «Brenmoor»", "", true},
      {"FATAL:  database \"other\" does not exist", "", false},
      {"FATAL:  password authentication failed for user \"postgres\"", "", false},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_missing_brenmoor_db(c.text, c.state), c.missing) << c.text;
  EXPECT_TRUE(_is_missing_brenmoor_db("database \"scratch_1\" does not exist", "", "scratch_1"));
  EXPECT_TRUE(is_companion_db_host("  Brenmoor-Postgres "));
  EXPECT_TRUE(is_companion_db_host("POSTGRES"));
  EXPECT_FALSE(is_companion_db_host("127.0.0.1"));
}
