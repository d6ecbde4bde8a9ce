// Pure rules of the launch routes: strict ids and dates.
#include <gtest/gtest.h>

#include "app/backup/backup_run.h"
#include "app/backup/launch_common.h"
#include "app/restore/restore_support.h"

namespace brenmoor::app::backup::launch {
namespace {

TEST(LaunchRules, IdsAreDigitsOnly) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<int> id;
  };
  const Case cases[] = {{"7", 7},
                        {" 7 ", 7},
                        {"0", 0},
                        {"", std::nullopt},
                        {"  ", std::nullopt},
                        {"-1", std::nullopt},
                        {"+1", std::nullopt},
                        {"1.5", std::nullopt},
                        {"12a", std::nullopt},
                        {"9999999999", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(digits_id(c.raw), c.id) << c.raw.value_or("<none>");
}

TEST(LaunchRules, DatesAreNamingFormatDays) {
  for (const char* ok : {"2026-03-01", "2024-02-29", "2000-02-29", "1999-12-31"})
    EXPECT_TRUE(is_naming_date(ok)) << ok;
  for (const char* bad :
       {"", "2", "k", "2026-3-01", "2026-03-1", "2026/03/01", "2026-13-01", "2026-00-10", "2026-02-29",
        "1900-02-29", "2026-04-31", "2026-03-01 ", " 2026-03-01", "2026-03-01_10", "20260301"})
    EXPECT_FALSE(is_naming_date(bad)) << bad;
}

}  // namespace
}  // namespace brenmoor::app::backup::launch

namespace brenmoor::app::backup {
namespace {

// Each engine's name limit holds for the backup and for the restore alike: a name one accepts, the
// other accepts under the same engine; one byte more, both refuse.
TEST(NameRules, BackupAndRestoreKeepEachEnginesLimit) {
  struct Case {
    const char* engine;
    std::size_t limit;
  };
  const Case cases[] = {{"postgres", 63}, {"mysql", 64}, {"mssql", 128}, {"oracle", 63}, {"", 63}};
  for (const auto& c : cases) {
    const std::string fits(c.limit, 'a'), over(c.limit + 1, 'a');
    EXPECT_NO_THROW(validate_backup_db_name(fits, c.engine)) << c.engine;
    EXPECT_NO_THROW(restore::validate_restore_db_name(fits, c.engine)) << c.engine;
    EXPECT_THROW(validate_backup_db_name(over, c.engine), std::invalid_argument) << c.engine;
    EXPECT_THROW(restore::validate_restore_db_name(over, c.engine), std::invalid_argument) << c.engine;
  }
  // Only the MySQL restore refuses a backtick (its scratch side quotes with backticks).
  EXPECT_THROW(restore::validate_restore_db_name("a`b", "mysql"), std::invalid_argument);
  EXPECT_NO_THROW(restore::validate_restore_db_name("a`b", "postgres"));
}

}  // namespace
}  // namespace brenmoor::app::backup
