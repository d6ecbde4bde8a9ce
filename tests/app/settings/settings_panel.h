#pragma once
// The settings and info routes over HTTP with the real web layer and sessions, on a scratch
// metadata database with the full schema, a temporary program folder and two accounts: the
// administrator "ola" and "jan", who has no settings, logs or backup rights.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/web.h"
#include "reporting_support.h"
#include "util/files.h"
#include "support/answer.h"

namespace brenmoor::settings_testing {

using nlohmann::json;

using Answer = brenmoor::testing::Answer;

//! A multipart part: a text field (no filename) or a file.
struct Part {
  std::string name;
  std::string content;
  std::string filename = {};
  std::string content_type = {};
};

class Panel : public reporting_testing::SettingsDb {
 protected:
  void SetUp() override;
  void TearDown() override;

  //! A signed-in session of the administrator, of "jan", or of nobody.
  static json admin(const std::string& lang = "");
  static json jan();
  static json nobody() { return json::object(); }

  Answer get(const std::string& path, const json& session);
  Answer post_form(const std::string& path, const json& session, const httplib::Params& form);
  Answer post_json(const std::string& path, const json& session, const json& body);
  Answer post_multipart(const std::string& path, const json& session, const std::vector<Part>& parts);

  //! The stored "app" setting (the cache bypassed), or "<none>".
  std::string setting(const std::string& key);
  //! Every stored "app" setting: key -> value.
  std::map<std::string, std::string> all_settings();
  //! The one queued notice "category|message", or "".
  static std::string notice(const Answer& a);

  const std::filesystem::path& base() const { return dir_->path(); }
  int ola_id = 0, jan_id = 0;

 private:
  Answer send(const std::string& method, const std::string& path, const json& session,
              const std::function<httplib::Result(httplib::Client&, const httplib::Headers&)>& call);
  std::unique_ptr<util::ScopedTempPath> dir_;
  std::unique_ptr<app::core::WebApp> app_;
  int port_ = 0;
  std::filesystem::path saved_base_;
};

}  // namespace brenmoor::settings_testing
