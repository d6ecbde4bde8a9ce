// The pieces of the wizard that need no server: the config_local.py literals and the container
// backup-folder paths.
#include <gtest/gtest.h>

#include "app/setup/wizard.h"
#include "base/config_local.h"
#include "support/scoped_env.h"

namespace setup = brenmoor::app::setup;
using brenmoor::testing::ScopedEnv;

TEST(SetupConfigLocal, EveryPasswordReadsBackAsWrittenOnOneLine) {
  struct Case {
    std::string value;
    std::string literal;  // "" when only the round trip matters
  };
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nFERNET_KEY = 'evil'", "\"line\\nFERNET_KEY = 'evil'\""},
      {"tab\tcr\r", "'tab\\tcr\\r'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"zażółć ł", "'zażółć ł'"},
      {"nbsp\u00a0", "'nbsp\\xa0'"},
      {"sep\u2028", "'sep\\u2028'"},
      {"emoji 😀", "'emoji 😀'"},
      {"private \U000F0000", "'private \\U000f0000'"},
  };
  for (const auto& c : cases) {
    const std::string lit = setup::python_text_literal(c.value);
    if (!c.literal.empty()) {
      EXPECT_EQ(lit, c.literal) << c.value;
    }
    EXPECT_EQ(lit.find('\n'), std::string::npos);
    auto parsed = brenmoor::base::parse_config_local("PGPASSWORD = " + lit + "\n", "test");
    ASSERT_EQ(parsed.size(), 1u) << lit;
    EXPECT_EQ(parsed[0].value.as_text().value_or("?"), c.value) << lit;
  }
}

TEST(SetupConfigLocal, FileHasItsFixedLinesAndKeyLinesOnlyWithAKey) {
  brenmoor::base::MetadataConnectionSettings s;
  s.host = "db.local";
  s.port = 5433;
  s.user = "";
  s.password = "pw";
  const std::string with = setup::config_local_text(s, "KEY");
  EXPECT_EQ(with,
            "# -*- coding: utf-8 -*-\n# Wygenerowane przez kreator /setup. Nie commituj do repozytorium.\n\n"
            "SERVER = 'db.local'\nPG_PORT = 5433\nPGPASSWORD = 'pw'\nPG_ADMIN_USER = 'postgres'\n"
            "FERNET_KEY = 'KEY'\nKELTO_FERNET_KEY = 'KEY'\n");
  EXPECT_EQ(setup::config_local_text(s, "unset-pwd").find("FERNET_KEY"), std::string::npos);
  EXPECT_EQ(setup::config_local_text(s, "  ").find("FERNET_KEY"), std::string::npos);
}

TEST(SetupPaths, ContainerPathsMapBelowTheBoundFolder) {
  ScopedEnv env;
  env.set("KELTO_IN_DOCKER", "1");
  env.set("KELTO_BACKUP_HOST_PATH", "D:\\Backups");
  env.set("KELTO_BACKUP_DIR", nullptr);
  struct Case {
    const char* typed;
    const char* stored;
    bool refused;
  };
  const Case cases[] = {
      {"D:\\Backups", "/app/backups", false},
      {"d:/backups/", "/app/backups", false},
      {"D:\\Backups\\Daily\\Srv1", "/app/backups/daily/srv1", false},
      {"/app/backups/x", "/app/backups/x", false},
      {"\\app\\backups\\x", "/app/backups/x", false},
      {"E:\\Other", "E:\\Other", true},
      {"/mnt/nas", "/mnt/nas", true},
      {"/app/data", "/app/data", false},
      {"\\\\nas\\share\\backups", "\\\\nas\\share\\backups", false},
      {"//nas/share", "//nas/share", false},
      {"//app/backups", "//app/backups", true},
      {"s3://bucket/prefix", "s3://bucket/prefix", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto [stored, err] = setup::_repo_path_for_storage(c.typed, "en");
    EXPECT_EQ(stored, c.stored) << c.typed;
    EXPECT_EQ(err.has_value(), c.refused) << c.typed;
  }
  EXPECT_EQ(setup::to_display_path("/app/backups/srv1", std::nullopt), "D:\\Backups\\srv1");
  EXPECT_EQ(setup::to_display_path("/app/backups", std::nullopt), "D:\\Backups");
  env.set("KELTO_IN_DOCKER", "0");
  setup::set_dockerenv_path_for_tests("/nonexistent/.dockerenv");
  auto [outside, no_err] = setup::_repo_path_for_storage("  D:\\Backups  ", "en");
  EXPECT_EQ(outside, "D:\\Backups");
  EXPECT_FALSE(no_err);
}
