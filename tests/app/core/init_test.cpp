// The whole start-up sequence once, against a scratch metadata database on the test server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/core/application.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;

// A key that does not open the stored secrets stops the start before anything is served.
TEST(StartupSequenceDeathTest, WrongMasterKeyEndsTheStart) {
  BRENMOOR_REQUIRE_PG(pg);
  brenmoor::testing::ScratchPgDatabase db(pg);
  auto dir = brenmoor::util::ScopedTempPath::folder();
  md::db::set_metadata_database_name_for_tests(db.name());
  brenmoor::base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, db.name()};
  md::db::set_metadata_server(s);
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  ASSERT_TRUE(md::ensure_application_schema(true));
  md::set_setting("app", "smtp_server", "mail.example");  // one secret sealed with the installation's key
  md::db::set_metadata_server(std::nullopt);
  md::reset_schema_state_for_tests();
  md::_invalidate_setting_cache();

  const fs::path base = dir.path() / "program";
  EXPECT_EXIT(
      {
        core::set_base_dir_for_tests(base);
        md::db::set_metadata_database_name_for_tests(db.name());
        ::setenv("KELTO_SERVER", pg.host.c_str(), 1);
        ::setenv("KELTO_PG_PORT", std::to_string(pg.port).c_str(), 1);
        ::setenv("KELTO_PG_ADMIN_USER", pg.user.c_str(), 1);
        ::setenv("KELTO_PGPASSWORD", pg.password.c_str(), 1);
        ::setenv("KELTO_DATA_DIR", (dir.path() / "data").c_str(), 1);
        ::setenv("KELTO_IGNORE_CONFIG_LOCAL", "1", 1);
        ::setenv("KELTO_FERNET_KEY", brenmoor::base::Fernet::generate_key().c_str(), 1);  // another key
        try {
          core::initialise_application();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "start refused: %s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "start refused: Klucz szyfrowania \\(Fernet\\) nie pasuje");
  const auto log = brenmoor::util::read_file(base / "logs" / "app.log");
  EXPECT_NE(log.find("ERROR - ❌ Klucz szyfrowania (Fernet) nie pasuje"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "fernet.key"))
      << "no new key may be written over the old data";
  md::db::set_metadata_database_name_for_tests("Brenmoor");
}

TEST(StartupSequence, PreparesFoldersLogsKeyAndServes) {
  BRENMOOR_REQUIRE_PG(pg);
  brenmoor::testing::ScratchPgDatabase db(pg);
  auto dir = brenmoor::util::ScopedTempPath::folder();
  const fs::path base = dir.path() / "program";
  fs::create_directories(base / "logs");
  std::ofstream(base / "logs" / "history.csv") << "Data,Typ,Baza,Plik,Status,Użytkownik\nold line\n";
  std::ofstream(base / ".env") << "KELTO_SKIP_BACKGROUND=1\nKELTO_PG_PORT=1\n";  // the real environment wins
  core::set_base_dir_for_tests(base);
  // left over by an aborted operation of an earlier run, two hours ago
  const fs::path stale = dir.path() / "data" / "tmp" / "old.kvz";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "x";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path fresh = dir.path() / "data" / "tmp" / "new.kvz";
  std::ofstream(fresh) << "x";
  // Another live panel uses the same staging folder: a recent file may be its own, so only old ones go.
  const fs::path other = dir.path() / "data" / "tmp" / ".brenmoor-process-other.lock";
  const int other_fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other_fd, 0);
  ASSERT_EQ(::flock(other_fd, LOCK_EX | LOCK_NB), 0);
  ::setenv("KELTO_SERVER", pg.host.c_str(), 1);
  ::setenv("KELTO_PG_PORT", std::to_string(pg.port).c_str(), 1);
  ::setenv("KELTO_PG_ADMIN_USER", pg.user.c_str(), 1);
  ::setenv("KELTO_PGPASSWORD", pg.password.c_str(), 1);
  ::setenv("KELTO_DATA_DIR", (dir.path() / "data").c_str(), 1);
  ::setenv("KELTO_IGNORE_CONFIG_LOCAL", "1", 1);
  ::setenv("KELTO_MSSQL_IMPORT", " Sql_Cmd", 1);  // no mode: read as auto, said once, never fatal
  ::unsetenv("KELTO_SECRET_KEY");
  ::unsetenv("KELTO_TEMP_DIR");
  ::unsetenv("KELTO_FERNET_KEY");
  ::setenv("KELTO_TEMPLATES_DIR", (brenmoor::testing::source_dir() / "templates").c_str(), 1);
  ::setenv("KELTO_STATIC_DIR", (brenmoor::testing::source_dir() / "static").c_str(), 1);
  md::db::set_metadata_database_name_for_tests(db.name());

  core::WebApp& app = core::initialise_application();
  EXPECT_EQ(&app, core::application());
  EXPECT_EQ(std::string(std::getenv("KELTO_SKIP_BACKGROUND")), "1");
  EXPECT_EQ(std::string(std::getenv("KELTO_PG_PORT")), std::to_string(pg.port));

  // folders and staging
  EXPECT_TRUE(fs::is_directory(base / "reports"));
  // This process's own folder in the staging root: its files go with it once it is gone.
  EXPECT_EQ(core::_APP_TEMP_ROOT().parent_path(), dir.path() / "data" / "tmp");
  EXPECT_TRUE(core::_APP_TEMP_ROOT().filename().string().starts_with(core::STAGING_CLAIM_PREFIX))
      << core::_APP_TEMP_ROOT();
  EXPECT_TRUE(fs::is_directory(core::TEMP_DIR()));
  EXPECT_TRUE(fs::is_directory(core::MIGRATION_TEMP_DIR()));
  // an existing history file is kept as it is
  EXPECT_EQ(brenmoor::util::read_file(base / "logs" / "history.csv"),
            "Data,Typ,Baza,Plik,Status,Użytkownik\nold line\n");
  // the banner in the log's own format, then the START line without milliseconds
  const auto log = brenmoor::util::read_file(base / "logs" / "app.log");
  const std::regex banner(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - ={50}\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - Aplikacja Brenmoor uruchomiona\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - Logi zapisywane do: .*app\.log\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - START - Aplikacja Brenmoor uruchomiona \(log_dir: .*logs\)\n)");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
  EXPECT_NE(log.find("WARNING - KELTO_MSSQL_IMPORT=sql-cmd names no import mode"), std::string::npos) << log;
  // a new installation got a key file and a stored session key (the key itself is not logged)
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "fernet.key"));
  const auto key = brenmoor::util::read_file(dir.path() / "data" / "fernet.key");
  EXPECT_EQ(log.find(key.substr(0, 40)), std::string::npos);

  int port = app.serve_in_background("127.0.0.1", 2);
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/healthz")->body, "ok");
  // no administrator yet: everything else leads to the setup page
  EXPECT_EQ(c.Get("/dashboard")->status, 302);
  // the start-up task creates the schema in the background and sweeps the staging folder last
  ASSERT_TRUE(core::wait_for_startup_task(std::chrono::seconds(60)));
  EXPECT_EQ(db.scalar("SELECT to_regclass('public.operation_jobs') IS NOT NULL"), "t");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other)) << "a live panel's claim was taken for a gone one's";
  ::close(other_fd);
  app.stop();
}
