/*
 * Backs the reporting tests with both ends of a delivery: it points the stored app settings at a
 * test mail peer, then reads back what that peer wrote to disk, and it runs a loopback HTTP server
 * that keeps the POST requests it gets. On the mail side the recipient address ties the two
 * together, since mail_reports_to returns a new one and messages_to filters by it. The raw text of
 * a record can then go through parse_mime and decode_header. On the HTTP side the test thread and
 * the server's threads share the Receiver's state under one mutex, apart from the atomic delay.
 */
#include "reporting_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/http_listen.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::reporting_testing {

// The host alone decides whether there is a peer. Other unset variables fall back to port 0 or an
// empty string, while a port text that is not a number makes std::stoi throw.
std::optional<SmtpPeer> smtp_peer() {
  auto host = base::env_get("BRENMOOR_TEST_SMTP_HOST");
  if (!host || host->empty()) return std::nullopt;
  SmtpPeer p;
  p.host = *host;
  p.starttls_port = std::stoi(base::env_get("BRENMOOR_TEST_SMTP_STARTTLS_PORT").value_or("0"));
  p.tls_port = std::stoi(base::env_get("BRENMOOR_TEST_SMTP_TLS_PORT").value_or("0"));
  p.plain_port = std::stoi(base::env_get("BRENMOOR_TEST_SMTP_PLAIN_PORT").value_or("0"));
  p.password = base::env_get("BRENMOOR_TEST_SMTP_PASSWORD").value_or("");
  p.ca_file = base::env_get("BRENMOOR_TEST_SMTP_CA_FILE").value_or("");
  p.dir = base::env_get("BRENMOOR_TEST_SMTP_DIR").value_or("");
  return p;
}

std::vector<json> messages_to(const SmtpPeer& peer, const std::string& rcpt) {
  std::vector<json> out;
  std::error_code ec;
  // With the error code passed in, a missing directory yields an empty range instead of an
  // exception, so the result is simply empty.
  for (const auto& e : fs::directory_iterator(fs::path(peer.dir) / "messages", ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    json rec = json::parse(in, nullptr, false);
    if (rec.is_discarded()) continue;
    for (const auto& r : rec["rcptTo"])
      if (r.get<std::string>() == rcpt) {
        // One match is enough: leaving the loop here keeps a message that lists the recipient
        // twice from being counted twice.
        out.push_back(rec);
        break;
      }
  }
  return out;
}

// The log holds one JSON record per line. Lines that don't parse are passed over, and a missing
// file gives an empty result.
std::vector<json> auth_attempts(const SmtpPeer& peer, const std::string& user) {
  std::vector<json> out;
  std::ifstream in(fs::path(peer.dir) / "auth.log");
  std::string line;
  while (std::getline(in, line)) {
    json rec = json::parse(line, nullptr, false);
    if (!rec.is_discarded() && rec.value("user", "") == user) out.push_back(rec);
  }
  return out;
}

namespace {

// Works byte by byte, so the result has the same length and offsets as the input, which param
// relies on. The unsigned char cast matters because std::tolower is undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Searches a lower-cased copy but cuts the value from the original, as a MIME boundary is
// case-sensitive: boundary="AbC" gives AbC. The name must be passed in lower case.
std::string param(const std::string& header, const std::string& name) {
  const auto pos = lower(header).find(name + "=");
  if (pos == std::string::npos) return "";
  std::string v = header.substr(pos + name.size() + 1);
  if (!v.empty() && v[0] == '"') {
    v = v.substr(1);
    return v.substr(0, v.find('"'));
  }
  return v.substr(0, v.find(';'));
}

}  // namespace

std::string decode_header(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const auto start = value.find("=?", i);
    if (start == std::string::npos) {
      out += value.substr(i);
      break;
    }
    std::string between = value.substr(i, start - i);
    // Example: "=?utf-8?b?QQ==?= =?utf-8?b?Qg==?=" gives "AB". Blanks ahead of the first word
    // stay, because out is still empty then.
    if (util::trim(between).empty() && !out.empty()) between.clear();  // blanks between words go
    out += between;
    const auto q1 = value.find('?', start + 2);
    const auto q2 = value.find('?', q1 + 1);
    // Starting past the second question mark keeps that mark and a text beginning with "=" from
    // being taken for the closing "?=".
    const auto end = value.find("?=", q2 + 1);
    // An incomplete word is copied as it stands, to the end of the value. A failed find plus one
    // wraps to 0, so the later searches may hit something unrelated; all three results are
    // therefore checked together.
    if (q1 == std::string::npos || q2 == std::string::npos || end == std::string::npos) {
      out += value.substr(start);
      break;
    }
    const std::string enc = lower(value.substr(q1 + 1, q2 - q1 - 1));
    const std::string text = value.substr(q2 + 1, end - q2 - 1);
    if (enc == "b")
      out += util::base64_decode(text).value_or("");
    else
      out += text;
    i = end + 2;
  }
  return out;
}

// Splits head from body at the first blank line, then calls itself for each part of a multipart
// body. A multipart node keeps its own body empty and fills only parts; without a blank line the
// whole input counts as headers.
MimePart parse_mime(const std::string& raw) {
  MimePart part;
  const auto sep = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, sep);
  std::string body = sep == std::string::npos ? "" : raw.substr(sep + 4);
  std::istringstream hs(head);
  std::string line, name;
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A folded line belongs to the header read last, so name must outlive the loop step. Its
      // leading blank is kept as the separator.
      part.headers[name] += line;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    name = lower(line.substr(0, colon));
    part.headers[name] = util::trim(line.substr(colon + 1));
  }
  const std::string ctype = part.headers["content-type"];
  if (lower(ctype).rfind("multipart/", 0) == 0) {
    const std::string boundary = "--" + param(ctype, "boundary");
    size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
      pos += boundary.size();
      if (body.compare(pos, 2, "--") == 0) break;
      pos += 2;  // CRLF
      // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part.
      // Moving on by 2 puts pos on the next boundary, where the loop expects it.
      const auto next = body.find("\r\n" + boundary, pos);
      if (next == std::string::npos) break;
      part.parts.push_back(parse_mime(body.substr(pos, next - pos)));
      pos = next + 2;
    }
    return part;
  }
  if (lower(part.headers["content-transfer-encoding"]) == "base64") {
    std::string compact;
    for (char c : body)
      if (c != '\r' && c != '\n') compact += c;
    // Line breaks are removed first because MIME wraps base64 text. A body that fails to decode
    // becomes a visible marker, so it can't be mistaken for an empty one.
    body = util::base64_decode(compact).value_or("<bad base64>");
  }
  part.body = body;
  return part;
}

std::string unique_address(const std::string& local) {
  return brenmoor::testing::unique_name(local) + "@example.test";
}

void SettingsDb::SetUp() {
  MetadataDb::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // tested here before the schema is created.
  if (IsSkipped() || HasFatalFailure()) return;
  migrate();
}

void SettingsDb::TearDown() {
  metadata::set_clock_for_tests(nullptr);
  MetadataDb::TearDown();
}

// An empty value means delete, which is what clear_app builds on. The cache is dropped before the
// reload so that the runtime settings are read from the changed rows.
void SettingsDb::set_app(const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) {
    if (v.empty()) {
      exec("DELETE FROM settings WHERE category = 'app' AND key = '" + k + "'");
    } else {
      metadata::set_setting("app", k, v);
    }
  }
  metadata::_invalidate_setting_cache();
  metadata::load_runtime_settings();
}

void SettingsDb::clear_app(const std::string& key) { set_app({{key, ""}}); }

// The fresh address lets messages_to pick out this test's mail among everything the peer has
// stored. An empty peer password removes email_pass instead of storing it, by the rule of set_app.
std::string SettingsDb::mail_reports_to(const SmtpPeer& peer, const std::string& local) {
  env_.set("SSL_CERT_FILE", peer.ca_file);
  const std::string to = unique_address(local);
  set_app({{"smtp_server", peer.host},
           {"smtp_port", std::to_string(peer.starttls_port)},
           {"email_from", "panel@example.test"},
           {"email_to", to},
           {"email_user", "reporter"},
           {"email_pass", peer.password}});
  return to;
}

// Names are compared without regard to case. A header that is absent and one that is empty both
// give "".
std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

Receiver::Receiver() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // The wait comes before the lock, so a slow answer doesn't block requests() or set_status. It
    // also means that a request shows up in requests() only after its delay.
    if (int d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    Recorded r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard g(mu_);
    requests_.push_back(r);
    res.status = status_;
    res.set_content(body_, "text/plain");
  };
  // Only POST is routed here; a request with another method is neither recorded nor given the
  // configured status.
  server_.Post(R"(.*)", handler);
  // Binding before the background thread starts makes the port known, so url() is usable as soon
  // as the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = brenmoor::testing::listen_in_background(server_);
}

// The thread is joined before the members go, since the handler uses the mutex and the request
// list through this.
Receiver::~Receiver() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Receiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so a test can walk it while further requests arrive.
std::vector<Recorded> Receiver::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void Receiver::set_status(int status, std::string body) {
  std::lock_guard g(mu_);
  status_ = status;
  body_ = std::move(body);
}

void Receiver::set_delay_ms(int ms) { delay_ms_.store(ms); }

}  // namespace brenmoor::reporting_testing
