#pragma once
// An in-process panel with this area's routes over a scratch metadata database, and a browser
// (cookie jar) that talks to it over HTTP.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/auth/mail.h"
#include "app/core/web.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::testing::auth {

inline constexpr const char* kSessionKey = "auth-test-session-key";

//! users with every column, the token and audit tables, db_servers.
extern const char* kFullSchema;

class Panel {
 public:
  //! `trusted_proxies`: the peers whose X-Forwarded-For counts (the test client is 127.0.0.1).
  explicit Panel(const ServerParams& pg, const char* schema = kFullSchema,
                 std::vector<std::string> trusted_proxies = {"127.0.0.1"});
  ~Panel();
  ScratchPgDatabase& db() { return *db_; }
  int port() const { return port_; }
  //! Mails the reset flow sent (the sender seam).
  std::vector<app::auth::PasswordResetMail> mails();
  //! Adds a users row with a bcrypt hash of `password`; returns its id.
  int add_user(const std::string& name, const std::string& password, const std::string& extra_columns = "",
               const std::string& extra_values = "");
  std::string last_audit(const std::string& column = "action_type");

 private:
  std::unique_ptr<ScratchPgDatabase> db_;
  std::unique_ptr<util::ScopedTempPath> templates_;
  std::unique_ptr<app::core::WebApp> app_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<app::auth::PasswordResetMail> mails_;
};

class Browser {
 public:
  explicit Browser(int port);
  httplib::Result get(const std::string& path, httplib::Headers headers = {});
  httplib::Result post_form(const std::string& path, const httplib::Params& params,
                            httplib::Headers headers = {});
  httplib::Result post_json(const std::string& path, const std::string& body, httplib::Headers headers = {});
  //! The decoded session cookie.
  nlohmann::json session() const;
  //! The raw session cookie value, and a replay of an old one.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string value) { cookie_ = std::move(value); }
  //! Signs in; true on the redirect to the user's landing page.
  bool sign_in(const std::string& user, const std::string& password);

 private:
  void take_cookie(const httplib::Result& r);
  //! A browser sends the Origin of the page on every POST; a test that gives its own keeps it.
  httplib::Headers with_origin(httplib::Headers h) const;
  httplib::Client cli_;
  std::string origin_;
  std::string cookie_;
};

}  // namespace brenmoor::testing::auth
