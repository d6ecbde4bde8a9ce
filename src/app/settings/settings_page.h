#pragma once
// The settings page: GET and POST /settings (one form per POST, named by `form_type`), the live
// server probe its script calls, the key reveal APIs and the retired settings routes.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/web.h"
#include "app/server_status/server_status.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::settings {

//! A form field the request lacks: the request is answered 400.
class MissingField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! What one form leaves for the page; every value starts empty in every request.
struct PageResult {
  std::optional<std::string> server_error;
  std::optional<std::string> repo_error;
  std::optional<std::string> repo_info;
  std::optional<std::string> add_user_error;
  std::optional<std::string> settings_focus;  // "servers", "repos" or "users"
};

//! One posted form: the request, the page's metadata connection, the acting user and language.
struct FormContext {
  core::Request& req;
  metadata::db::Conn& conn;
  PageResult& out;
  std::string user;  // the session's user name
  std::string lang;  // "en" or "pl"

  //! Posted form value (body only), "" when absent.
  std::string field(std::string_view name) const;
  //! Posted form value; throws MissingField (answered 400) when the form lacks it.
  std::string required(std::string_view name) const;
  bool has(std::string_view name) const;
  std::string t(std::string_view key, const core::Json& values = core::Json::object()) const;
};

// Form handlers. Each writes at most its own rows and audit entries and leaves its outcome in `out`.
void add_server(FormContext& f);
void edit_server(FormContext& f);
void delete_server(FormContext& f);
//! Deletes server `id` unless a backup plan or another record uses it; both roads (the form and
//! the route) come here and each outcome is one audit row. The refusal in `lang`, or nullopt when
//! deleted (or already gone).
std::optional<std::string> remove_server(metadata::db::Conn& conn, long long id, const std::string& user,
                                         const std::string& lang);
void add_repo(FormContext& f);
void edit_repo(FormContext& f);
void delete_repo(FormContext& f);
void docker_backup_host(FormContext& f);
void add_user_form(FormContext& f);
void delete_user_form(FormContext& f);

//! An S3 error text fit for the page: the secret key and signed addresses removed, at most 300 bytes.
std::string scrub_s3_message(std::string message, const std::string& secret);

//! The settings page route (GET and POST /settings).
core::Response settings(core::Request& req);

//! Registers /settings, /api/settings/server_status/<id>, the key reveal APIs and the retired routes.
void register_routes(core::RouteTable& routes);

//! The key reveal APIs (POST with the caller's password) and the retired settings routes.
void register_key_routes(core::RouteTable& routes);

//! How long the page waits for its live server probes in all (tests shorten it).
using server_status::probe_deadline;
using server_status::set_probe_deadline_for_tests;

}  // namespace brenmoor::app::settings
