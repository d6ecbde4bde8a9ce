/*
 * Builds audit rows and inserts them, turning a failure into a logged warning so the caller's work
 * goes on. log_audit settles the address, flattens the details to text and passes the texts
 * through safe_text before the insert. Client and peer address sit in thread-local slots, so they
 * must be set on the thread that later calls log_audit. A value stays until it is replaced, hence
 * each request has to set its own or clear them.
 */
#include "app/auth/audit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include "app/auth/db.h"

namespace brenmoor::app::auth {
namespace {
thread_local std::optional<std::string> t_request_address;
thread_local std::optional<std::string> t_request_peer;

constexpr size_t kRawAddressCut = 100;

bool is_ip_address(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  // 45 characters is the longest IPv6 text, one with an embedded IPv4 tail, so longer input is
  // refused before parsing.
  return text.size() <= 45 && (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

// Text from a request as the database takes it: valid UTF-8 without NUL or control bytes, cut.
std::string safe_text(std::string_view in, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size() && chars < max_chars;) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xC5 >> 5 is 6, so two bytes. A stray continuation
    // byte, or 0xF8 and above, gives 0 and is replaced.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (!ok) {
      out += '?';
      // Only one byte is skipped, so good text after a broken sequence survives: 0xE2 followed by
      // "AB" becomes "?AB".
      ++i;
    } else if (len == 1 && (c < 0x20 || c == 0x7f)) {
      out += '?';
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
    // The limit counts characters, not bytes: 100 two-byte letters pass a limit of 100 and take
    // 200 bytes.
    ++chars;
  }
  return out;
}

// The library's compact dump puts no space after commas and colons, so containers are walked by
// hand: {"a":[1,2]} comes out as {"a": [1, 2]}. Values that are neither object nor array go to the
// plain dump.
void dump_into(std::string& out, const nlohmann::ordered_json& v, bool ensure_ascii) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::ordered_json(it.key()).dump(-1, ' ', ensure_ascii);
      out += ": ";
      dump_into(out, it.value(), ensure_ascii);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      dump_into(out, e, ensure_ascii);
    }
    out += ']';
  } else {
    // The replace handler substitutes invalid UTF-8 in a string value, where the default handler
    // would throw and lose the row.
    out += v.dump(-1, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
  }
}
}  // namespace

std::string dump_spaced_json(const nlohmann::ordered_json& value, bool ensure_ascii) {
  std::string out;
  dump_into(out, value, ensure_ascii);
  return out;
}

void set_request_client_address(std::optional<std::string> address) {
  t_request_address = std::move(address);
}
std::optional<std::string> request_client_address() { return t_request_address; }
void set_request_peer_address(std::optional<std::string> address) { t_request_peer = std::move(address); }
std::optional<std::string> request_peer_address() { return t_request_peer; }

void log_audit(const std::optional<std::string>& user_name, std::string_view action_type,
               const nlohmann::ordered_json& details, bool success,
               const std::optional<std::string>& ip_address) {
  try {
    std::optional<std::string> ip = ip_address ? ip_address : t_request_address;
    std::string text;
    if (details.is_null())
      text = "";
    else if (details.is_string())
      text = details.get<std::string>();
    else
      text = dump_spaced_json(details, false);
    // The address column holds addresses only: anything else a client sent goes, cut, to the details.
    if (ip && !is_ip_address(*ip)) {
      // The raw text must reach the details before ip is overwritten below; the peer takes its
      // place only if it parses as an address, otherwise the column is null.
      text += (text.empty() ? "" : " ") + std::string("[client address: ") + safe_text(*ip, kRawAddressCut) + "]";
      ip = t_request_peer && is_ip_address(*t_request_peer) ? t_request_peer : std::nullopt;
    }
    std::optional<std::string> name;
    if (user_name) name = safe_text(*user_name, 255);
    auto conn = open_metadata();
    db::Transaction tx(conn);
    tx.exec(
        "INSERT INTO audit_log (user_name, ip_address, action_type, details, success) VALUES ($1, $2, $3, "
        "$4, $5)",
        {db::maybe_txt(name), db::maybe_txt(ip), db::txt(safe_text(action_type, 100)),
         db::txt(safe_text(text, 1000000)), db::boolean(success)});
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::warn("log_audit: błąd zapisu do audit_log: {}", e.what());
  } catch (...) {
    spdlog::warn("log_audit: błąd zapisu do audit_log: unknown error");
  }
}

}  // namespace brenmoor::app::auth
