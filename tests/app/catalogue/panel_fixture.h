#pragma once
// A panel over HTTP for the catalogue and dashboard tests: a scratch metadata database with the
// schema, the real web layer with the auth hooks and the area's routes, a fake database lister
// (names per server id, or a server that never answers), and signed-in requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/web.h"
#include "metadata_fixture.h"
#include "util/files.h"
#include "support/answer.h"

namespace brenmoor::dashboard_testing {

namespace fs = std::filesystem;
using nlohmann::json;

using Answer = brenmoor::testing::Answer;

void write_file(const fs::path& p, std::size_t size = 16);

class Panel : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override;
  void TearDown() override;
  //! Further routes of a test's area, registered before the panel serves.
  virtual void add_routes(app::core::RouteTable&) {}

  //! The password of every `add_server` row: long enough that no token on a page holds it by chance.
  static constexpr const char* kServerPassword = "srv-Secret-7Qx";
  //! A server row; its databases come from `set_databases`.
  long long add_server(const std::string& name, const std::string& engine = "postgres");
  long long add_repo(const std::string& name, const std::string& path, const std::string& type = "filesystem",
                     const std::string& user = "", const std::string& password = "",
                     const std::string& config_json = "");
  void set_databases(long long server_id, std::vector<std::string> names);
  //! The server's listing never answers (until the test ends).
  void make_silent(long long server_id);
  //! The server's listing fails.
  void make_failing(long long server_id);

  //! A user row (role "user" unless admin) with permissions.
  json user(const std::string& name, const json& permissions = json::object(), bool admin = false);
  json admin() { return user("ola", json::object(), true); }

  Answer get(const std::string& path, const json& session, const httplib::Headers& extra = {});
  Answer post_json(const std::string& path, const json& session, const json& body);
  Answer post_form(const std::string& path, const json& session, const httplib::Params& form);
  Answer put_json(const std::string& path, const json& session, const json& body);

  const fs::path& dir() const { return dir_.path(); }

  util::ScopedTempPath dir_ = util::ScopedTempPath::folder({}, "dash-test-");
  std::unique_ptr<app::core::WebApp> app_;
  int port_ = 0;
  int next_user_id_ = 1;

  static std::mutex lists_mutex_;
  static std::map<long long, std::vector<std::string>> lists_;
  static std::set<long long> silent_, failing_;
  static bool released_;
};

}  // namespace brenmoor::dashboard_testing
