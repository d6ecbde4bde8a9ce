// Backup names from patterns, and dates read back from file names.
#include <gtest/gtest.h>

#include <fstream>

#include "archive/backup_naming.h"
#include "util/files.h"

using namespace brenmoor::archive;
using namespace std::chrono;

namespace {

// Checks backup file names against exact expected strings, and the dates read back from such
// names. Names go through two stages: a pattern and a database name give a base name, and a second
// call adds the extension and, where the name is taken, a number. The tests share one fixed moment
// instead of the clock, so the expected texts can be written out in full. Only the suffix test
// touches the disk, because it needs a file that already exists.
LocalDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Month and day have one digit, so the names must show zero padding (06-05), and the seconds are
// not zero, so 14-30 and 14-30-45 tell the two resolutions apart.
const LocalDateTime kWhen = at(2026, 6, 5, 14, 30, 45);

}  // namespace

TEST(BackupNaming, PatternsGiveExpectedNames) {
  struct Case {
    std::optional<std::string> pattern;
    std::string database;
    std::optional<std::string> server;
    // Stands in for a missing server name: id 3 turns {server} into server_3. Zero counts as a
    // given id, so {server_id} yields 0 and not an empty part.
    std::optional<long long> id;
    // Minutes shorten {datetime} to 14-30, yet the name used when a pattern leaves nothing keeps
    // three time fields with zero seconds, 14-30-00.
    std::string resolution;
    std::string expected;
  };
  // Long enough to meet both limits: one copy is cut from 150 to 100 characters, and three copies,
  // 300 after that cut, end at 200.
  const std::string letters150(150, 'a');
  const Case cases[] = {
      {std::nullopt, "shop", "Production", 3, "seconds", "shop_2026-06-05_14-30-45"},
      {"  ", "shop", "Production", 3, "seconds", "shop_2026-06-05_14-30-45"},
      {"{database}_{datetime}_{server}", "shop", "Production", 3, "seconds",
       "shop_2026-06-05_14-30-45_Production"},
      {"{database}_{datetime}_{server}", "shop", "Production", 3, "minutes",
       "shop_2026-06-05_14-30_Production"},
      {"{db}_{time_min}_{datetime_min}", "shop", std::nullopt, std::nullopt, "seconds",
       "shop_14-30_2026-06-05_14-30"},
      {"{server}", "shop", "Main DB 2.1", 3, "seconds", "Main_DB_21"},
      {"{server}", "shop", "Łódź Prod #1 (main)", 3, "seconds", "Łódź_Prod_1_main"},
      {"{server}_{database}_{datetime}", "shop", std::nullopt, 3, "seconds",
       "server_3_shop_2026-06-05_14-30-45"},
      {"{server}_{database}_{datetime}", "shop", std::nullopt, std::nullopt, "seconds",
       "shop_2026-06-05_14-30-45"},
      {"{server}", "shop", std::nullopt, std::nullopt, "seconds", "shop_2026-06-05_14-30-45"},
      {"{server}", "shop", std::nullopt, std::nullopt, "minutes", "shop_2026-06-05_14-30-00"},
      {"!!!", "shop", std::nullopt, std::nullopt, "seconds", "shop_2026-06-05_14-30-45"},
      {"{database}_{Date}", "shop", std::nullopt, std::nullopt, "seconds", "shop__Date"},
      {"x _{date}", "shop", std::nullopt, std::nullopt, "seconds", "x__2026-06-05"},
      {"{{database}}", "shop", std::nullopt, std::nullopt, "seconds", "shop"},
      {"{db}", "", std::nullopt, std::nullopt, "seconds", "database"},
      {"{db}", "a/b\\c:d", std::nullopt, std::nullopt, "seconds", "a_b_c_d"},
      {"{database} {date}", "my  db", std::nullopt, std::nullopt, "seconds", "my_db_2026-06-05"},
      {"{server_id}", "shop", std::nullopt, 0, "seconds", "0"},
      {"{database}_{date}_{server_id}", "shop", std::nullopt, std::nullopt, "seconds", "shop_2026-06-05"},
      {"{database}", letters150, std::nullopt, std::nullopt, "seconds", std::string(100, 'a')},
      {"{database}{database}{database}", letters150, std::nullopt, std::nullopt, "seconds",
       std::string(200, 'a')},
      {"{db}", "../../etc/passwd", std::nullopt, std::nullopt, "seconds", ".._.._etc_passwd"},
  };
  for (const auto& c : cases) {
    NameOptions o{c.server, c.id, kWhen, c.resolution};
    EXPECT_EQ(build_backup_basename(c.pattern, c.database, o), c.expected) << c.pattern.value_or("(none)");
  }
  EXPECT_EQ(build_backup_sql_filename(std::nullopt, "shop", {std::nullopt, std::nullopt, kWhen}),
            "shop_2026-06-05_14-30-45.sql");
  // The input has 81 characters. The space becomes an underscore and the cut at 80 drops the b, so
  // a part may end in an underscore.
  EXPECT_EQ(_sanitize_part(std::string(79, 'a') + " b"), std::string(79, 'a') + "_");
  EXPECT_EQ(normalize_pattern(std::string(" {db} ")), "{db}");
  // Presets show the names they promise.
  for (const auto& p : FILENAME_PRESETS) {
    NameOptions o{"Production", 3, kWhen};
    EXPECT_EQ(build_backup_basename(std::string(p.pattern), "shop", o), p.example) << p.id;
  }
}

TEST(BackupNaming, LimitsCountUtf8Bytes) {
  // 150 two-byte letters: the database part keeps 50 of them (100 bytes), the name stays whole
  // characters, and name + extension fit the 255-byte file name limit.
  const std::string polish = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "ł";
    return s;
  }();
  std::string part = _sanitize_database(polish);
  EXPECT_EQ(part.size(), 100u);
  std::string name =
      build_backup_basename(std::string("{db}{db}{db}"), polish, {std::nullopt, std::nullopt, kWhen});
  EXPECT_EQ(name.size(), 200u);
  // The text is 1 + 2 bytes long, so a limit of 2 falls inside the second letter and that letter
  // goes as a whole.
  EXPECT_EQ(cut_utf8_bytes("ał", 2), "a");
  EXPECT_EQ(cut_utf8_bytes("ał", 3), "ał");
}

TEST(BackupNaming, ExistingNamesGetANumericSuffix) {
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "naming-");
  EXPECT_EQ(unique_backup_filename(dir.path(), "shop_2026-06-05", ".kvz"), "shop_2026-06-05.kvz");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next lookup.
  std::ofstream(dir.path() / "shop_2026-06-05.kvz") << "x";
  EXPECT_EQ(unique_backup_filename(dir.path(), "shop_2026-06-05", ".kvz"), "shop_2026-06-05_2.kvz");
  // The last argument names files that count as taken without being on disk, which moves the
  // number from 2 on to 3.
  EXPECT_EQ(unique_backup_filename(dir.path(), "shop_2026-06-05", ".kvz", {"shop_2026-06-05_2.kvz"}),
            "shop_2026-06-05_3.kvz");
  // A long non-ASCII name is cut at a character boundary so that suffix and extension still fit.
  std::string longname;
  for (int i = 0; i < 200; ++i) longname += "ż";  // 400 bytes
  std::string fit = unique_backup_filename(dir.path(), longname, ".kvz");
  EXPECT_LE(fit.size(), 255u);
  EXPECT_EQ(fit.substr(fit.size() - 4), ".kvz");
  // The extension leaves 251 bytes, an odd number, so the 126th letter would be split and is
  // dropped.
  EXPECT_EQ(fit.size(), 254u);  // 125 letters of 2 bytes + ".kvz"
}

TEST(BackupNaming, ParseBackupDatetime) {
  struct Case {
    std::optional<std::string> name;
    std::optional<LocalDateTime> expected;
  };
  // A bad time costs only the time: 25-30-45 gives midnight of that date. A bad date ends the
  // search, so the valid date later in the February 30 name is not used, and a digit right after
  // the date (051) rejects it too.
  const Case cases[] = {
      {"shop_2026-06-05_14-30-45.kvz", at(2026, 6, 5, 14, 30, 45)},
      {"shop_20260605_143045.sql.gz", at(2026, 6, 5, 14, 30, 45)},
      {"shop_2026-06-05_14-30.kvz", at(2026, 6, 5, 14, 30, 0)},
      {"shop_2026-06-05.sql", at(2026, 6, 5, 0, 0, 0)},
      {"shop_2026-06-05_25-30-45.kvz", at(2026, 6, 5, 0, 0, 0)},
      {"shop_2026-13-05_14-30-45.kvz", std::nullopt},
      {"shop_2026-02-30_14-30-45_2026-06-05_14-30-45.kvz", std::nullopt},
      {"shop", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"shop_2026-06-051.kvz", std::nullopt},
      {"db.2026-06-05", std::nullopt},
      {"2024-02-29_23-59-59_leap.kvz", at(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_backup_datetime(c.name), c.expected) << c.name.value_or("(none)");
}
