/*
 * Runs the preflight checks on database names, file names, extensions, joined paths, archive files
 * and whole restore requests, with no database server involved. A failing check throws
 * PreflightError, and code_of turns that into a short code to compare, plus the message where the
 * wording matters. Tables of cases hold the inputs beside the expected code, text or result. Two
 * settings outlive a single call and so are shared between tests: the language source, which
 * PolishTexts sets and clears, and the metadata database name, which one test changes and then
 * puts back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "db_engines/engine_text.h"
#include "db_engines/preflight.h"
#include "db_engines/test_helpers.h"

namespace brenmoor::db_engines {
namespace {

using testing::ScratchDir;

// The code of the PreflightError `f` raises, "" when it passes.
template <class F>
std::string code_of(F&& f, std::string* message = nullptr) {
  // Only PreflightError is turned into a code; an exception of another type leaves this helper and
  // fails the calling test.
  try {
    f();
    return "";
  } catch (const PreflightError& e) {
    // The message is written only on a refusal. When f passes, the caller's string keeps what it
    // held before, so a reused string can still show the text of an earlier call.
    if (message) *message = e.what();
    return e.code;
  }
}

// The refusals in the language a Polish run or request would get; English again at scope end.
struct PolishTexts {
  // The destructor sets no source at all instead of bringing back an earlier one, so after two
  // nested objects the inner one's end would already switch the outer scope to English.
  PolishTexts() { set_engine_text_language([] { return std::string("pl"); }); }
  ~PolishTexts() { set_engine_text_language(nullptr); }
};

// Without a language source the refusals are English; with one they follow it.
TEST(Preflight, RefusalsFollowTheLanguageOfWhoIsServed) {
  struct Case {
    const char* what;
    std::function<void()> check;
    std::string en, pl;
  };
  // Each check is built to fail, because only a refusal yields a text to compare. The last one
  // climbs out of its base: a goes down one level and the two .. go up two, which ends above
  // /srv/repo.
  const Case cases[] = {
      {"empty target", [] { assert_not_protected_db(" "); }, "The target database name must not be empty.",
       "Nazwa bazy docelowej nie może być pusta."},
      {"missing archive", [] { assert_backup_file_present("/nonexistent/a.kvz"); },
       "The archive file does not exist: /nonexistent/a.kvz", "Plik archiwum nie istnieje: /nonexistent/a.kvz"},
      {"extension", [] { assert_backup_extension("x.zip"); },
       "Unsupported backup file extension: 'x.zip'. Allowed: .7z, .kvz, .sql, .backup, .dump, .tar, .gz.",
       "Nieobsługiwane rozszerzenie pliku kopii: 'x.zip'. Dozwolone: .7z, .kvz, .sql, .backup, .dump, .tar, .gz."},
      {"escape", [] { safe_join_within("/srv/repo", {"a/../../b"}); },
       "Path traversal attempt detected in the argument: 'a/../../b'.",
       "Wykryto próbę path traversal w argumencie: 'a/../../b'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg;
    // The code is ignored here since only the wording is under test. The same msg serves all three
    // calls: if a check stopped throwing, the text of the other language would stay in it and the
    // comparison after that call would fail.
    code_of(c.check, &msg);
    EXPECT_EQ(msg, c.en);
    {
      PolishTexts pl;
      code_of(c.check, &msg);
      EXPECT_EQ(msg, c.pl);
    }
    // The third call shows that the end of the scope really brought English back, and not just
    // that Polish could be switched on.
    code_of(c.check, &msg);
    EXPECT_EQ(msg, c.en);
  }
}

// Starts with the quote that closes the database name, so a full message is the opening words, the
// name as shown, then this tail.
const std::string kProtectedTail =
    "' jest bazą systemową lub bazą aplikacji Brenmoor i nie może być celem odtwarzania/migracji (ochrona "
    "przed "
    "utratą danych).";

TEST(Preflight, ProtectedTargetNames) {
  PolishTexts pl;
  struct Case {
    std::string name;
    std::optional<std::string> meta;
    std::string code;
    std::string shown;  // name inside the message
  };
  // A name is trimmed and matched without regard to case, but the message shows it trimmed with
  // its own case: "POSTGRES " appears as POSTGRES. Without a metadata name the configured or
  // default one is protected. A name that is given replaces it, so Brenmoor passes once panel_meta
  // is named.
  const Case cases[] = {
      {"postgres", std::nullopt, "protected_db", "postgres"},
      {"POSTGRES ", std::nullopt, "protected_db", "POSTGRES"},
      {"Tempdb", std::nullopt, "protected_db", "Tempdb"},
      {"information_schema", std::nullopt, "protected_db", "information_schema"},
      {"brenmoor", std::nullopt, "protected_db", "brenmoor"},  // the default metadata database
      {"PANEL_META", std::string("panel_meta"), "protected_db", "PANEL_META"},
      {"Brenmoor", std::string("panel_meta"), "", ""},
      {"shop", std::nullopt, "", ""},
      {"  ", std::nullopt, "empty_db_name", ""},
      {"", std::nullopt, "empty_db_name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg;
    EXPECT_EQ(code_of([&] { assert_not_protected_db(c.name, c.meta); }, &msg), c.code);
    if (c.code == "protected_db") {
      EXPECT_EQ(msg, "Operacja zablokowana: baza '" + c.shown + kProtectedTail);
    }
    if (c.code == "empty_db_name") {
      EXPECT_EQ(msg, "Nazwa bazy docelowej nie może być pusta.");
    }
    // The yes/no form must agree with the throwing one on protection alone. For a blank name it
    // answers false although the assertion refuses, so false does not mean that the name is
    // usable.
    EXPECT_EQ(is_protected_db(c.name, c.meta), c.code == "protected_db");
  }
  // The same kind of blank name gives empty_db_name above but invalid_db_name here, so the restore
  // check reports a bad identifier before it gets as far as protection.
  EXPECT_EQ(code_of([] { assert_restore_target_allowed("  "); }), "invalid_db_name");
  // Callers get the trimmed name back with its case kept, and that is the value to use from then
  // on.
  EXPECT_EQ(assert_not_protected_db("  Shop  "), "Shop");
}

TEST(Preflight, ConfiguredMetadataDatabaseIsProtected) {
  set_app_metadata_db("panel_meta");
  EXPECT_TRUE(is_protected_db("PANEL_META"));
  EXPECT_FALSE(is_protected_db("Brenmoor"));
  // Puts back a name that equals the default when case is ignored. The setting outlives this test,
  // and ProtectedTargetNames counts on brenmoor being protected when no name is passed.
  set_app_metadata_db("Brenmoor");
  EXPECT_TRUE(is_protected_db("brenmoor"));
}

TEST(Preflight, DatabaseIdentifiers) {
  // One letter and 62 digits make 63 characters, the longest identifier PostgreSQL keeps in a
  // standard build; one more digit makes the 64 that must be refused.
  const std::string n63 = "a" + std::string(62, '1');
  struct Case {
    std::string name;
    bool ok;
  };
  // Spaces around a name are trimmed before the check, so " x " passes while "a b" does not. A
  // hyphen is fine inside a name but not in front, where a command line tool could take it for an
  // option. Letters outside ASCII are refused.
  const Case cases[] = {{n63, true},     {n63 + "1", false}, {"1db", false}, {"-db", false},
                        {"bazą", false}, {"_a-b", true},     {" x ", true},  {"a\\b", false},
                        {"a b", false},  {"..", false},      {"a`b", false}, {"a=b host=evil", false}};
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { assert_valid_db_identifier(c.name); }), c.ok ? "" : "invalid_db_name") << c.name;
  EXPECT_EQ(assert_valid_db_identifier(" x "), "x");
}

TEST(Preflight, FileNamesUnderBothPathRules) {
  PolishTexts pl;
  // Both messages come with the code bad_filename, so only the prefix tells which of the two
  // checks refused the name. C:x.sql is stopped by the first under Windows rules and by the second
  // under Posix rules.
  const std::string first = "Niedozwolona nazwa pliku kopii (separatory/ścieżka): ";
  const std::string second = "Niedozwolona ścieżka w nazwie pliku: ";
  struct Case {
    std::string name;
    PathRules rules;
    std::string code;
    std::string prefix;  // of the message
  };
  // The name with a NUL is built with an explicit length of 7, because a plain literal would end
  // at the NUL and test only "a". The last case shows that a leading space is no reason to refuse.
  const Case cases[] = {
      {"", PathRules::Posix, "empty_filename", "Brak nazwy pliku kopii zapasowej."},
      {std::string("a\0b.sql", 7), PathRules::Posix, "null_byte", "Niedozwolony znak NUL w nazwie pliku."},
      {".", PathRules::Posix, "bad_filename", first},
      {"..", PathRules::Windows, "bad_filename", first},
      {"x/y.sql", PathRules::Posix, "bad_filename", first},
      {"C:x.sql", PathRules::Windows, "bad_filename", first},
      {"C:x.sql", PathRules::Posix, "bad_filename", second},
      {"\\x.sql", PathRules::Windows, "bad_filename", first},
      {"\\x.sql", PathRules::Posix, "bad_filename", second},
      {"a\\b.sql", PathRules::Posix, "bad_filename", first},  // refused on every platform
      {"x\\..\\..\\y.kvz", PathRules::Posix, "bad_filename", first},
      {"shop_2026-01-02.kvz", PathRules::Posix, "", ""},
      {" shop.sql", PathRules::Windows, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg;
    EXPECT_EQ(code_of([&] { assert_safe_filename(c.name, c.rules); }, &msg), c.code);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // For accepted names both strings are empty and it holds trivially; the code comparison does
    // the work there.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
  }
  std::string msg;
  // Names are quoted for the message: a name holding an apostrophe goes into double quotes, others
  // into single quotes. Control characters are written as escapes, while a printable letter such
  // as ż stays as it is.
  code_of([] { assert_safe_filename("it's/x", PathRules::Posix); }, &msg);
  EXPECT_EQ(msg, first + "\"it's/x\".");
  code_of([] { assert_safe_filename("a/\tż\x7f", PathRules::Posix); }, &msg);
  EXPECT_EQ(msg, first + "'a/\\tż\\x7f'.");
}

TEST(Preflight, BackupExtensions) {
  PolishTexts pl;
  // Matching ignores case, yet the name comes back unchanged: a.SQL.GZ is accepted and returned in
  // capitals.
  for (const std::string ok : {"a.SQL.GZ", "b.kvz", "c.7z", "d.backup", "e.dump", "f.tar"})
    EXPECT_EQ(assert_backup_extension(ok), ok);
  std::string msg;
  EXPECT_EQ(code_of([] { assert_backup_extension("x.bak"); }, &msg), "bad_extension");
  EXPECT_EQ(msg,
            "Nieobsługiwane rozszerzenie pliku kopii: 'x.bak'. Dozwolone: .7z, .kvz, .sql, .backup, .dump, "
            ".tar, .gz.");
  EXPECT_EQ(code_of([] { assert_backup_extension("x.zip"); }), "bad_extension");
}

TEST(Preflight, ConfinedJoin) {
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    PathRules rules;
    std::string result_or_code;
  };
  // Backslashes and drive prefixes are refused under Posix rules too. The .. in a\..\b is refused
  // although the path would end inside the base, while a/../../etc would leave /repo for /etc. A
  // leading ./ is dropped, and with no parts the base comes back without its trailing slash.
  const Case cases[] = {
      {"/repo/", {}, PathRules::Posix, "/repo"},
      {"/repo", {"srv1/daily", "a.kvz"}, PathRules::Posix, "/repo/srv1/daily/a.kvz"},
      {"/repo", {"./a.kvz"}, PathRules::Posix, "/repo/a.kvz"},
      {"repo", {"a.kvz"}, PathRules::Posix, "repo/a.kvz"},
      {"", {"a"}, PathRules::Posix, "bad_base_dir"},
      {"/repo", {""}, PathRules::Posix, "path_component"},
      {"/repo", {".."}, PathRules::Posix, "path_component"},
      {"/repo", {std::string("a\0", 2)}, PathRules::Posix, "null_byte"},
      {"/repo", {"/etc"}, PathRules::Posix, "absolute_path"},
      {"/repo", {"C:x"}, PathRules::Posix, "absolute_path"},
      {"/repo", {"\\x"}, PathRules::Posix, "absolute_path"},
      {"/repo", {"a/../../etc"}, PathRules::Posix, "path_traversal"},
      {"/repo", {"a\\..\\b"}, PathRules::Posix, "path_traversal"},
      {"/repo", {"a\\b"}, PathRules::Posix, "path_component"},
      {"C:\\Repo", {"srv/a.kvz"}, PathRules::Windows, "C:\\Repo\\srv\\a.kvz"},
      {"C:\\Repo", {"C:x"}, PathRules::Windows, "absolute_path"},
      {"C:\\Repo", {"x:\\y"}, PathRules::Windows, "absolute_path"},
      {"\\\\nas\\share\\repo", {"a.kvz"}, PathRules::Windows, "\\\\nas\\share\\repo\\a.kvz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + (c.parts.empty() ? "" : c.parts[0]));
    // One field serves both outcomes: a path if the join returns, a code if it throws. A wrong
    // outcome still fails, since none of the expected paths equals a code.
    try {
      EXPECT_EQ(safe_join_within(c.base, c.parts, c.rules), c.result_or_code);
    } catch (const PreflightError& e) {
      EXPECT_EQ(e.code, c.result_or_code) << e.what();
    }
  }
}

TEST(Preflight, ArchivePresence) {
  PolishTexts pl;
  ScratchDir d;
  const auto empty = d.path() / "empty.kvz", small = d.path() / "small.kvz", locked = d.path() / "locked.kvz";
  std::ofstream(empty).close();
  std::ofstream(small) << std::string(50, 'x');
  // The temporary stream closes at the end of the statement, so the data is on disk before the
  // next line takes the permissions away.
  std::ofstream(locked) << "data";
  ::chmod(locked.c_str(), 0);
  std::string msg;
  EXPECT_EQ(code_of([&] { assert_backup_file_present((d.path() / "none").string()); }, &msg), "file_missing");
  EXPECT_EQ(msg, "Plik archiwum nie istnieje: " + (d.path() / "none").string());
  EXPECT_EQ(code_of([&] { assert_backup_file_present(""); }), "file_missing");
  EXPECT_EQ(code_of([&] { assert_backup_file_present(d.str()); }), "not_a_file");
  // A minimum of 0 still does not let an empty file through. Below, 50 bytes against a minimum of
  // 100 gives the same code, so file_empty also stands for too small.
  EXPECT_EQ(code_of([&] { assert_backup_file_present(empty.string(), 0); }, &msg), "file_empty");
  EXPECT_EQ(msg, "Plik archiwum jest pusty lub uszkodzony (rozmiar 0 B): " + empty.string());
  EXPECT_EQ(code_of([&] { assert_backup_file_present(small.string(), 100); }), "file_empty");
  EXPECT_EQ(assert_backup_file_present(small.string()), 50u);
  // Root can read a file whatever its permission bits say, so the unreadable case can only be
  // checked as another user.
  if (::geteuid() != 0) {
    EXPECT_EQ(code_of([&] { assert_backup_file_present(locked.string()); }, &msg), "file_unreadable");
    EXPECT_EQ(msg.rfind("Brak dostępu do odczytu archiwum: ", 0), 0u);
  }
}

TEST(Preflight, RestorePreconditionsRunInOrder) {
  ScratchDir d;
  std::ofstream(d.path() / "a.kvz") << "KVZA";
  RestorePreconditions r;
  // Two things are wrong at once here, the target and the missing file. Getting protected_db shows
  // that the target is judged before the disk is looked at; each later step repairs one fault to
  // reveal the next check.
  r.target_db = "postgres";
  r.base_dir = d.str();
  r.file_name = "missing.kvz";
  EXPECT_EQ(code_of([&] { assert_restore_preconditions(r); }), "protected_db");
  r.target_db = "shop";
  EXPECT_EQ(code_of([&] { assert_restore_preconditions(r); }), "file_missing");
  r.file_name = "a.kvz";
  r.requires_encryption_key = true;
  // A key made only of spaces counts as no key when one is required.
  r.encryption_key = "  ";
  EXPECT_EQ(code_of([&] { assert_restore_preconditions(r); }), "missing_key");
  r.encryption_key = "key";
  EXPECT_EQ(assert_restore_preconditions(r),
            std::make_pair(std::string("shop"), (d.path() / "a.kvz").string()));
  // On its own, safe_join_within answers path_component for "..", so bad_filename shows that the
  // file name check comes before the join.
  r.file_name = "..";
  EXPECT_EQ(code_of([&] { assert_restore_preconditions(r); }), "bad_filename");
}

}  // namespace
}  // namespace brenmoor::db_engines
