/*
 * Checks three things: how a text is looked up by language and key, whether the compiled-in Polish
 * and English tables agree with each other, and which language is used where no request is known.
 * The lookup test compares whole sentences, while the data test walks the entries and compares the
 * field names inside them. The last test works through a language source that stays set between
 * calls, so it has to clear that source before it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <regex>
#include <set>

#include "base/served_text.h"
#include "base/translations.h"

using namespace brenmoor::base;

namespace {

// Collects the names of the {name} fields in a text, such as db and timestamp from "{db} –
// {timestamp}". Order does not matter, since a translation may move words, but a field used twice
// must be there twice. Empty braces are no field.
std::multiset<std::string> fields(const std::string& text) {
  static const std::regex re(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  std::multiset<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

}  // namespace

TEST(Translations, LookupRules) {
  struct Case {
    const char* lang;
    const char* key;
    TextValues values;
    std::string want;
  };
  // Language codes are matched exactly: "xx", "" and "PL" all give English. An unknown key comes
  // back as its own text, still with its fields filled in. Filling is all or nothing: with db
  // given but timestamp missing, {db} stays unfilled too. A value no field asks for is ignored,
  // and the bare {} in the password text is left alone.
  const Case cases[] = {
      {"xx", "Dashboard", {}, "Dashboard"},
      {"", "Dashboard", {}, "Dashboard"},
      {"PL", "Dashboard", {}, "Dashboard"},
      {"pl", "Main repository", {}, "Repozytorium główne"},
      {"pl", "No such key {x}", {}, "No such key {x}"},
      {"en", "No such key {x}", {{"x", "1"}}, "No such key 1"},
      {"pl", "What to migrate:", {}, "What to migrate:"},
      {"en",
       "Report subject backup single",
       {{"db", "shop"}, {"timestamp", "2026-06-05 14:30"}},
       "[Backup] Backup report – database shop – 2026-06-05 14:30"},
      {"en", "Backup report single title", {}, "Backup report: {db}"},
      {"en",
       "Report subject backup single",
       {{"db", "shop"}},
       "[Backup] Backup report – database {db} – {timestamp}"},
      {"pl", "Dumping MySQL database: {db}", {{"db", "a"}, {"unused", "z"}}, "Zrzut bazy danych MySQL: a"},
      {"en",
       "Password must contain at least one special character (!@#$%^&*()_+-=[]{}|;:,.<>?)",
       {{"x", "1"}},
       "Password must contain at least one special character (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"en",
       "update_checksum_mismatch",
       {},
       "Checksum mismatch — the installer was not run. Download it manually and compare SHA256 with the "
       "manifest."},
  };
  for (const auto& c : cases) EXPECT_EQ(get_text(c.lang, c.key, c.values), c.want) << c.lang << " " << c.key;
  EXPECT_STREQ(DEFAULT_LANGUAGE, "en");
}

// Data checks over every compiled-in file: they catch a Polish text that lost or renamed a field,
// a key repeated in two areas, or an English display text without its Polish partner.
TEST(Translations, DataIsConsistent) {
  const auto& en = translations().at("en");
  const auto& pl = translations().at("pl");
  // Remembers where a key was first seen, so the message about a duplicate can name both files.
  std::map<std::string, std::string> first_file;
  auto [files, n] = polish_text_files();
  // With no files the loops below would pass without checking anything.
  ASSERT_GE(n, 1u);
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t i = 0; i < files[f].count; ++i) {
      const std::string key = files[f].entries[i].key;
      const std::string text = files[f].entries[i].text;
      auto [it, fresh] = first_file.emplace(key, files[f].name);
      EXPECT_TRUE(fresh) << "duplicate key in " << files[f].name << " and " << it->second << ": " << key;
      // Has to stop the test here: en.at(key) on the next line throws for a missing key.
      ASSERT_TRUE(en.count(key)) << key;
      EXPECT_EQ(fields(en.at(key)), fields(text)) << files[f].name << ": " << key;
      EXPECT_FALSE(text.empty()) << key;
      // A text made of blanks alone is not empty, so it needs a check of its own.
      EXPECT_NE(text.find_first_not_of(' '), std::string::npos) << key;
    }
  }
  auto [enfiles, m] = english_text_files();
  // Kept apart from the Polish keys: the same key in both languages is wanted, twice among the
  // English display texts is not.
  std::set<std::string> en_seen;
  for (std::size_t f = 0; f < m; ++f)
    for (std::size_t i = 0; i < enfiles[f].count; ++i) {
      std::string key = enfiles[f].entries[i].key;
      EXPECT_TRUE(en_seen.insert(key).second) << "duplicate English display key: " << key;
      EXPECT_TRUE(pl.count(key)) << "display text without a Polish entry: " << key;
    }
  // These keys are the declared exceptions, so one that gains a Polish entry must leave this list.
  for (const auto& k : english_only_keys()) {
    EXPECT_TRUE(en.count(k));
    EXPECT_FALSE(pl.count(k)) << k;
  }
  // Goes over the merged Polish table, where the loop above went over the files behind it.
  for (const auto& [k, v] : pl) EXPECT_TRUE(en.count(k)) << k;
  // The descriptive and update keys all show a text of their own in English.
  for (const char* k :
       {"update_download_failed", "update_enable_cmd_label", "Rows", "Next page", "Invalid database name."})
    EXPECT_NE(en.at(k), k);
}

// Layers that know no request (archives, metadata, engines) speak the language the application
// points them to, and English when it points nowhere or the pointer fails.
TEST(ServedText, FollowsTheLanguageSourceAndFallsBackToEnglish) {
  // The key is itself the English sentence, so the cases that fall back to English expect the key
  // unchanged.
  const std::string key = "The .kvz file is too short or damaged";
  struct Case {
    const char* name;
    // An empty function stands for "no source set".
    std::function<std::string()> source;
    std::string expected;
  };
  const Case cases[] = {
      {"no source", nullptr, key},
      {"English", [] { return std::string("en"); }, key},
      {"Polish", [] { return std::string("pl"); }, "Plik .kvz jest za krótki lub uszkodzony"},
      {"empty answer", [] { return std::string(); }, key},
      {"a source that throws", []() -> std::string { throw std::runtime_error("no request"); }, key},
  };
  for (const auto& c : cases) {
    set_served_language_source(c.source);
    EXPECT_EQ(served_text(key), c.expected) << c.name;
  }
  // Field values must reach the Polish text too, not only the choice of language.
  set_served_language_source([] { return std::string("pl"); });
  EXPECT_EQ(served_text("The key must have {size} bytes (it has {have})", {{"size", "32"}, {"have", "31"}}),
            "Klucz musi mieć 32 bajtów (obecnie 31)");
  // Otherwise later tests in the same process would be served Polish texts.
  set_served_language_source(nullptr);
}
