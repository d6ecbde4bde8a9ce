#pragma once
// The launch routes' panel in process: a scratch metadata database, the auth hooks and this area's
// routes on a real HTTP server, a local repository folder, and the PostgreSQL and MariaDB test
// servers registered as database servers. Answers are read the way a browser or a page script
// sees them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/state.h"
#include "app/core/web.h"
#include "reporting_support.h"
#include "support/private_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"
#include "support/answer.h"

namespace brenmoor::launch_testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer : brenmoor::testing::Answer {
  //! The queued error notices, joined by "\n".
  std::string flash() const;
};

//! A second PostgreSQL cluster, started once for the test binary (stopped at its exit).
using SecondCluster = testing::PrivateServer;
const SecondCluster& second_cluster();

enum class Caller { page, script, accept_json };

//! Users: ola (admin), jan (backup right, allowed_servers [1], allowed_databases ["1:shop", "1:crm"]),
//! ewa (no backup right). Server 1 is the PostgreSQL test server ("Main PG"); `add_servers` adds
//! server 2 ("Other PG", same server) and 3 (MariaDB). Repository 1 is `repo()`.
class LaunchPanel : public reporting_testing::SettingsDb {
 protected:
  void SetUp() override;
  void TearDown() override;

  Answer post(const std::string& path, const std::optional<std::string>& user,
              const httplib::Params& form = {}, Caller caller = Caller::page,
              const httplib::Headers& extra = {});
  Answer get(const std::string& path, const std::optional<std::string>& user, Caller caller = Caller::script);
  //! A JSON body (Content-Type application/json) instead of a form.
  Answer post_json(const std::string& path, const std::optional<std::string>& user, const json& body,
                   Caller caller = Caller::script);
  //! A multipart form (a file upload), as a page script sends it.
  Answer post_multipart(const std::string& path, const std::optional<std::string>& user,
                        const httplib::MultipartFormDataItems& items);
  //! Routes of further areas a suite needs beside this area's.
  virtual void register_more_routes(app::core::RouteTable&) {}

  void add_server(int id, const std::string& name, const std::string& engine, const testing::ServerParams& s);
  void add_servers();
  //! Only `n` job slots; `block` takes them all with placeholder jobs (released in TearDown).
  void set_slots(int n);
  void block_slots();
  //! The finished job of `job_id` among the recent jobs, waiting up to `seconds` for it.
  std::optional<json> wait_finished(const std::string& job_id, double seconds = 120);
  //! The id of the running or finished job with this label, or "".
  std::string job_with_label(const std::string& label);
  //! The stored job record (with its details), or nothing.
  std::optional<json> stored_job(const std::string& job_id);
  //! Rows "action|success|details" of the audit log, oldest first.
  std::vector<std::string> audits(const std::string& action);
  std::string history();
  std::string same_host_referer(const std::string& path) const;

  fs::path work_dir() const { return work_.path(); }
  fs::path repo() const { return work_.path() / "repo"; }
  fs::path backup_dir() const { return work_.path() / "backups"; }
  int port() const { return port_; }

  testing::ServerParams mysql_;
  bool has_mysql_ = false;

 private:
  json session_of(const std::optional<std::string>& user);
  util::ScopedTempPath work_;
  std::unique_ptr<testing::ScopedEnv> env_guard_;
  app::core::AppPaths saved_paths_;
  std::unique_ptr<app::core::WebApp> app_;
  int port_ = 0;
  std::map<std::string, json> sessions_;
  std::vector<std::string> blockers_;
};

}  // namespace brenmoor::launch_testing
