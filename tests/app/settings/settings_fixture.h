#pragma once
// An in-process panel with the settings routes over a scratch metadata database (the real schema),
// and requests made as a given session.
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/web.h"
#include "support/test_env.h"
#include "support/answer.h"

namespace brenmoor::testing::settings {

inline constexpr const char* kMasterKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

using Answer = brenmoor::testing::Answer;

class Panel {
 public:
  explicit Panel(const ServerParams& pg);
  ~Panel();
  ScratchPgDatabase& db() { return db_; }
  //! A users row with a bcrypt hash of `password`; returns its id.
  int add_user(const std::string& name, const std::string& password, const std::string& role = "user",
               const std::string& permissions = "");
  //! "action|success|details" of the newest audit row, "" when none.
  std::string last_audit();
  long long count(const std::string& sql) { return std::stoll(db_.scalar(sql)); }
  //! A sealed secret as a bytea literal for SQL.
  static std::string sealed_literal(const std::string& secret);

  Answer get(const std::string& path, const nlohmann::json& session);
  Answer post(const std::string& path, const nlohmann::json& session, const httplib::Params& form);
  Answer post_json(const std::string& path, const nlohmann::json& session, const nlohmann::json& body);

 private:
  Answer send(const std::string& method, const std::string& path, const nlohmann::json& session,
              const httplib::Params& form, const std::optional<nlohmann::json>& body = std::nullopt);
  ScratchPgDatabase db_;
  std::unique_ptr<app::core::WebApp> app_;
  int port_ = 0;
};

//! Sessions: an administrator, a user with the settings right, a user without it.
nlohmann::json admin_session(const std::string& name = "ola", int id = 1, const std::string& lang = "en");
nlohmann::json settings_user_session(const std::string& name = "jan", int id = 2);
nlohmann::json plain_user_session(const std::string& name = "ewa", int id = 3);

//! The text of the element with this id in a page ("" when absent), tags stripped, entities decoded.
std::string element_text(const std::string& html, const std::string& id);

}  // namespace brenmoor::testing::settings
