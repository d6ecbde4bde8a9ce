// Names, kinds, guards and the choice of a backup, without any repository.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"

namespace rf = brenmoor::app::repository_files;
using rf::OptText;

TEST(BackupNames, ServerIdParam) {
  struct Case {
    OptText text;
    std::optional<long long> want;
  } cases[] = {{" 7 ", 7}, {"0", 0}, {"7a", std::nullopt}, {"-7", std::nullopt}, {"", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(rf::_normalize_server_id_param(c.text), c.want) << c.text.value_or("<none>");
  EXPECT_EQ(rf::_normalize_server_id_param(std::optional<long long>(5)), 5);
  EXPECT_EQ(rf::_normalize_server_id_param(std::optional<long long>(0)), std::nullopt);
  EXPECT_EQ(rf::_normalize_server_id_param(std::optional<long long>(-2)), std::nullopt);
}

TEST(BackupNames, Kinds) {
  struct Case {
    OptText name;
    bool restore, native, plain_sql;
  } cases[] = {
      {"Shop_2026-06-05_14-30-45.KVZ", true, false, false},
      {"shop.kvz.part", false, false, false},
      {"shop.sql.gz", true, false, false},
      {"shop.sql.7z", true, false, false},
      {"SHOP.SQL", true, false, true},
      {"shop.sql.txt", false, false, false},
      {"shop_full.bak.qzenc", false, true, false},
      {"shop.TRN", false, true, false},
      {"shop.bak.tmp", false, false, false},
      {"", false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.name.value_or("<none>");
    EXPECT_EQ(rf::_is_restore_backup_file(c.name), c.restore) << label;
    EXPECT_EQ(rf::_is_native_backup_file(c.name), c.native) << label;
    EXPECT_EQ(rf::_is_manageable_backup_file(c.name), c.restore || c.native) << label;
    EXPECT_EQ(rf::_is_plain_sql_upload_file(c.name), c.plain_sql) << label;
  }
  EXPECT_EQ(rf::_backup_date_from_filename("shop_2026-06-05_14-30-45.kvz"), "2026-06-05");
  EXPECT_EQ(rf::_backup_date_from_filename("shop.kvz"), std::nullopt);
}

TEST(BackupGuards, DatabaseNames) {
  struct Case {
    OptText name, engine;
    bool ok;
  } cases[] = {
      {"Shop-1", std::nullopt, true},  {"1shop", "", false},          {std::string(64, 'a'), "Postgres ", false},
      {"1shop", "mssql", true},        {"Sales$2024", "mssql", true}, {"a#b-c", "mssql", true},
      {"shop db", "mssql", false},     {"shop.db", "mssql", false},   {"zażółć", "mssql", false},
      {std::string(128, 'a'), "mssql", true}, {std::string(129, 'a'), "mssql", false},
  };
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(rf::_validate_db_name_for_engine(c.name, c.engine)) << *c.name;
    else
      EXPECT_THROW(rf::_validate_db_name_for_engine(c.name, c.engine), std::invalid_argument) << *c.name;
  }
  EXPECT_EQ(rf::_validate_db_name_for_engine(" shop ", "mysql"), "shop");
  try {
    rf::_validate_db_name_for_engine("  ", "mysql");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid database name: '  '");
  }
}

TEST(BackupGuards, SameServerFailsClosed) {
  EXPECT_EQ(rf::_enforce_restore_same_server("3", "3 "), 3);
  EXPECT_EQ(rf::_enforce_restore_same_server("3", std::nullopt), 3);
  EXPECT_EQ(rf::_enforce_restore_same_server(std::nullopt, "5"), 5);
  EXPECT_THROW(rf::_enforce_restore_same_server("3", "4"), std::invalid_argument);
  // Unusable ids are refused, never skipped.
  for (const char* bad : {"abc", "-3", "0", ""}) {
    EXPECT_THROW(rf::_enforce_restore_same_server(std::string(bad), "4"), std::invalid_argument) << bad;
    EXPECT_THROW(rf::_enforce_restore_same_server("4", std::string(bad)), std::invalid_argument) << bad;
  }
}

TEST(BackupPick, PointsInTime) {
  const std::vector<std::string> list = {"db_2024-05-03_10-00-00.kvz", "db_2024-05-02_10-00-00.kvz",
                                         "db_2024-05-01_10-00-00.kvz"};
  struct Case {
    OptText selection, point, want;
  } cases[] = {
      {" LATEST ", std::nullopt, list[0]},
      {"specific", std::nullopt, list[0]},
      {"specific", "2024-05-02T12:00", list[1]},
      {"specific", "2024-05-02", list[2]},
      {"specific", "2024-05-02 10:00:00", list[1]},  // equal counts as before
      {"specific", "2024-05-02T10:00:00.5", list[1]},
      {"specific", "not a date", list[0]},
      {"other", "2024-05-02", list[0]},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rf::pick_backup_for_restore(list, c.selection, c.point), c.want) << c.point.value_or("<none>");
  EXPECT_EQ(rf::pick_backup_for_restore({}, "specific", "2024-05-02"), std::nullopt);
  // Before every backup: an error, never the earliest (it holds data newer than the point).
  EXPECT_THROW(rf::pick_backup_for_restore(list, "specific", "2024-04-30"), std::invalid_argument);
  EXPECT_THROW(rf::pick_backup_for_restore(list, "specific", "2024-05-02T10:00:00+02:00"), std::invalid_argument);
  // Same time, two extensions: the one listed first.
  const std::vector<std::string> twins = {"db_2024-05-02_10-00-00.sql.7z", "db_2024-05-02_10-00-00.kvz"};
  EXPECT_EQ(rf::pick_backup_for_restore(twins, "specific", "2024-05-03"), twins[0]);
  const std::vector<std::string> undated = {"b.kvz", "a.kvz"};
  EXPECT_EQ(rf::pick_backup_for_restore(undated, "specific", "2024-05-03"), "b.kvz");
}

TEST(BackupPick, MixedPatternsOrderByDate) {
  // A name of an older pattern that sorts later by code points must not count as the newest.
  std::vector<std::string> names = {"zz_old_2023-01-01_00-00-00.kvz", "db_2024-05-02_10-00-00.kvz", "plain.sql",
                                    "db_2024-05-01_23-59-59.sql.7z"};
  EXPECT_EQ(rf::pick_backup_for_restore(names), "db_2024-05-02_10-00-00.kvz");
  rf::sort_backups_newest_first(names);
  EXPECT_EQ(names, (std::vector<std::string>{"db_2024-05-02_10-00-00.kvz", "db_2024-05-01_23-59-59.sql.7z",
                                             "zz_old_2023-01-01_00-00-00.kvz", "plain.sql"}));
  EXPECT_EQ(rf::pick_backup_for_restore(names, "specific", "2024-01-01"), "zz_old_2023-01-01_00-00-00.kvz");
}

TEST(ManageableBackups, TypesAndEntries) {
  struct Case {
    OptText name, kind;
    std::string want;
  } cases[] = {
      {"shop_full_1.trn", "native", "log"},  {"shop_log_1.bak", "native", "log"},
      {"SHOP_1.BAK.QZENC", "native", "full"}, {"shop.qzenc", "native", "full"},
      {"shop_1.diff.qzenc", "native", "diff"}, {"shop_diff_1.bak", "native", "diff"},
      {"shop_log_1.bak", "LOGICAL", "logical"}, {std::nullopt, std::nullopt, "full"},
  };
  for (const auto& c : cases) EXPECT_EQ(rf::_manageable_backup_type(c.name, c.kind), c.want) << c.name.value_or("");
  auto e = rf::_enrich_manageable_entry("shop_2026-06-05_14-30-45.kvz", "logical", 0);
  EXPECT_EQ(e.size_label, "\u2014");
  EXPECT_EQ(e.date, "2026-06-05 14:30:45");
  EXPECT_EQ(e.day, "2026-06-05");
  auto n = rf::_enrich_manageable_entry("shop.bak", "native", 2048);
  EXPECT_EQ(n.backup_type, "full");
  EXPECT_EQ(n.date, "");
  EXPECT_NE(n.size_label, "\u2014");
}
