/*
 * Makes a child test process a panel on the test's own metadata and history, and lets it pass
 * one-line messages to its parent through files, written by say and polled with said.
 */
#include "panel_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>

#include "app/core/staging.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata_fixture.h"
#include "support/run_panel.h"

namespace brenmoor::testing {

app::core::AppPaths become_panel_child(const std::string& metadata_db, const std::string& history) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test that started it, even one a time-out ends
  // The death signal covers only a parent that ends after the prctl call; if it ended earlier, the
  // child already belongs to process 1 and would never be signalled.
  if (::getppid() == 1) ::_exit(1);
  const auto pg = pg_server();
  if (!pg || !panel_uses_test_pg()) {
    ADD_FAILURE() << "the test PostgreSQL server is not the panel's";
    ::_exit(1);
  }
  metadata::db::set_metadata_server(
      base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  metadata::db::set_metadata_database_name_for_tests(metadata_db);
  metadata::set_process_master_key(metadata::testing::kKey);
  metadata::load_runtime_settings();
  auto paths = app::core::app_paths();
  paths.history_path = history;
  paths.app_temp_root = app::core::_ensure_app_temp_env();
  paths.temp_dir = paths.app_temp_root / "restore";
  app::core::set_app_paths(paths);
  return paths;
}

void say(const std::string& file, const std::string& what) {
  { std::ofstream(file + ".tmp") << what << "\n"; }
  // The inner block has closed and flushed the stream by now, and the rename swaps the name in one
  // step, so a poller never reads half a line.
  std::filesystem::rename(file + ".tmp", file);
}

std::string said(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace brenmoor::testing
