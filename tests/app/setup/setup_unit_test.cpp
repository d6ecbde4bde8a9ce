// The pieces of the wizard that need no server: the config_local.py literals and file.
#include <gtest/gtest.h>

#include "app/setup/wizard.h"
#include "base/config_local.h"

namespace setup = brenmoor::app::setup;

// Checks how wizard values become config_local.py text, entirely in memory. Each value is turned
// into a Python literal, compared with the expected spelling and read back through
// parse_config_local, so writer and reader have to agree. The other test compares the whole
// generated text and then looks for key lines when the key is blank.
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
    // The row containing a newline would read as a second assignment, FERNET_KEY, if the newline
    // were written raw. Exactly one entry proves it stayed inside the value, and makes parsed[0]
    // valid below.
    ASSERT_EQ(parsed.size(), 1u) << lit;
    EXPECT_EQ(parsed[0].value.as_text().value_or("?"), c.value) << lit;
  }
}

TEST(SetupConfigLocal, FileHasItsFixedLinesAndKeyLinesOnlyWithAKey) {
  brenmoor::base::MetadataConnectionSettings s;
  s.host = "db.local";
  s.port = 5433;
  // An empty user is written as 'postgres' in PG_ADMIN_USER.
  s.user = "";
  s.password = "pw";
  const std::string with = setup::config_local_text(s, "KEY");
  EXPECT_EQ(with,
            "# -*- coding: utf-8 -*-\n# Wygenerowane przez kreator /setup. Nie commituj do repozytorium.\n\n"
            "SERVER = 'db.local'\nPG_PORT = 5433\nPGPASSWORD = 'pw'\nPG_ADMIN_USER = 'postgres'\n"
            "FERNET_KEY = 'KEY'\nKELTO_FERNET_KEY = 'KEY'\n");
  EXPECT_EQ(setup::config_local_text(s, "unset-pwd").find("FERNET_KEY"), std::string::npos);
  // A key of two spaces counts as no key. Searching for FERNET_KEY covers both key lines, since
  // KELTO_FERNET_KEY contains that text.
  EXPECT_EQ(setup::config_local_text(s, "  ").find("FERNET_KEY"), std::string::npos);
}
