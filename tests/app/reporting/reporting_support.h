#pragma once
// Fixtures of the reporting tests: settings on a scratch metadata database, the SMTP test peer
// (scripts/test-servers/smtp) and its recorded mail, and a local HTTP receiver for Gotify and
// webhooks that records every request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata_fixture.h"
#include "support/scoped_env.h"

namespace brenmoor::reporting_testing {

using nlohmann::json;

struct SmtpPeer {
  std::string host;
  int starttls_port = 0, tls_port = 0, plain_port = 0;
  std::string password, ca_file, dir;
};
//! The SMTP peer from BRENMOOR_TEST_SMTP_*, or nothing.
std::optional<SmtpPeer> smtp_peer();

//! Messages the peer accepted whose envelope names `rcpt` (records: kind, secure, user, mailFrom,
//! rcptTo, raw).
std::vector<json> messages_to(const SmtpPeer& peer, const std::string& rcpt);
//! AUTH attempts of one user name (records: kind, user, method, secure, ok).
std::vector<json> auth_attempts(const SmtpPeer& peer, const std::string& user);

//! A MIME part: its headers (lower-case names, unfolded) and its decoded body.
struct MimePart {
  std::map<std::string, std::string> headers;
  std::string body;  // base64 bodies decoded
  std::vector<MimePart> parts;
};
MimePart parse_mime(const std::string& raw);
//! RFC 2047 encoded words of a header value decoded (b and q forms).
std::string decode_header(const std::string& value);

//! A unique address at example.test.
std::string unique_address(const std::string& local = "rcpt");

//! Scratch metadata database with the schema and a helper to store "app" settings.
class SettingsDb : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override;
  void TearDown() override;
  //! Stores the settings and reloads the runtime settings.
  void set_app(const std::map<std::string, std::string>& values);
  //! Deletes one stored setting and reloads.
  void clear_app(const std::string& key);
  //! Report mail goes through `peer` (STARTTLS, its CA trusted, a login) to a new address at
  //! example.test made from `local`; returns that address.
  std::string mail_reports_to(const SmtpPeer& peer, const std::string& local);
  testing::ScopedEnv env_;
};

//! One recorded HTTP request.
struct Recorded {
  std::string method, path, body;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};

//! An HTTP server on a free loopback port that records requests and answers with `status`.
class Receiver {
 public:
  Receiver();
  ~Receiver();
  std::string url(const std::string& path = "") const;
  std::vector<Recorded> requests() const;
  void set_status(int status, std::string body = "");
  //! Each answer waits this long first (a slow server).
  void set_delay_ms(int ms);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  int status_ = 200;
  std::string body_;
  std::atomic<int> delay_ms_{0};
};

}  // namespace brenmoor::reporting_testing

#define BRENMOOR_REQUIRE_SMTP(var)                                                     \
  auto var##_opt = ::brenmoor::reporting_testing::smtp_peer();                         \
  if (!var##_opt) {                                                                    \
    if (::brenmoor::testing::servers_required()) FAIL() << "SMTP test server missing"; \
    GTEST_SKIP() << "no SMTP test server (BRENMOOR_TEST_SMTP_*)";                      \
  }                                                                                    \
  const ::brenmoor::reporting_testing::SmtpPeer& var = *var##_opt
