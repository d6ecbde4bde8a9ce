/*
 * Keeps the metadata server's connection settings in a small JSON file under the folder named by
 * KELTO_DATA_DIR, and overlays them on the configuration later. Both directions take their
 * location from one path helper, whose empty result turns saving and loading into no-ops. Saving
 * normalises the values, builds the JSON text by hand and replaces the file atomically. Loading
 * parses the whole text before it touches a setting, then sets each accepted value in the config
 * object and in its environment variable together, so the two agree.
 */
#include "base/app_pg.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "base/env.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace brenmoor::base {
namespace {

// JSON text with every non-ASCII character as \u escapes (surrogate pairs above the BMP).
std::string json_ascii_string(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  auto hex4 = [&](unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            hex4(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    int n = 0;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 2;
    } else {
      cp = c & 0x07;
      n = 3;
    }
    for (int k = 1; k <= n && i + static_cast<size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(n) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
  }
  return out + "\"";
}

// A member's text: a string trimmed, a number's decimal digits; missing/null/false/"" give "".
std::string member_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return trim(it->dump());
  return "";
}

}  // namespace

std::string docker_app_pg_path() {
  std::string dir = trim(env_text("KELTO_DATA_DIR"));
  if (dir.empty()) return "";
  return (fs::path(dir) / "app_pg.json").string();
}

void persist_docker_app_pg(const std::optional<std::string>& host, const std::optional<std::string>& port,
                           const std::optional<std::string>& password,
                           const std::optional<std::string>& user) {
  std::string path = docker_app_pg_path();
  if (path.empty()) return;
  fs::create_directories(fs::path(path).parent_path());
  long long p = 5432;
  std::string pt = port ? trim(*port) : "";
  if (!pt.empty()) {
    // Only digits pass, so a sign or inner space is refused, and nine digits at most keep stoll
    // from overflowing. Empty text and zero both end as 5432.
    if (pt.find_first_not_of("0123456789") != std::string::npos || pt.size() > 9)
      throw std::invalid_argument("invalid literal for int() with base 10: '" + *port + "'");
    p = std::stoll(pt);
    if (p == 0) p = 5432;
  }
  std::string u = user ? trim(*user) : "";
  if (u.empty()) u = "postgres";
  // The password is written untrimmed, since blanks may belong to it. An absent host becomes "",
  // which loading treats as not given.
  std::string body = "{\"host\": " + json_ascii_string(host ? trim(*host) : "") +
                     ", \"port\": " + std::to_string(p) + ", \"user\": " + json_ascii_string(u) +
                     ", \"password\": " + json_ascii_string(password.value_or("")) + "}";
  // 0600 sibling, fsync, rename; concurrent writers of the file are serialised by the writer.
  util::atomic_write(path, body, 0600);
}

void persist_docker_app_pg(const std::optional<std::string>& host, int port,
                           const std::optional<std::string>& password,
                           const std::optional<std::string>& user) {
  if (port < 0) throw std::invalid_argument("invalid port: " + std::to_string(port));
  persist_docker_app_pg(host, std::optional<std::string>(std::to_string(port)), password, user);
}

void apply_docker_app_pg_file(BaseConfig& cfg) {
  try {
    std::string path = docker_app_pg_path();
    std::error_code ec;
    // The error_code overload makes an unreadable path count as no file instead of throwing.
    if (path.empty() || !fs::is_regular_file(path, ec)) return;
    nlohmann::json doc = nlohmann::json::parse(util::read_file(path));
    if (!doc.is_object()) return;

    if (std::string host = member_text(doc, "host"); !host.empty()) {
      cfg.SERVER = host;
      env_set("KELTO_SERVER", host);
    }

    // Port: missing, null, empty, zero or false mean 5432; unusable values leave it as it was.
    std::optional<long long> port;
    // A blank but non-empty string is not a default: it reaches the string branch, trims to
    // nothing and leaves the port alone.
    auto it = doc.find("port");
    if (it == doc.end() || it->is_null() || (it->is_boolean() && !it->get<bool>()) ||
        (it->is_string() && it->get<std::string>().empty()) || (it->is_number() && it->get<double>() == 0)) {
      port = 5432;
    } else if (it->is_number_integer()) {
      port = it->get<long long>();
    } else if (it->is_number_float()) {
      port = static_cast<long long>(std::trunc(it->get<double>()));
    } else if (it->is_boolean()) {
      port = 1;
    } else if (it->is_string()) {
      std::string t = trim(it->get<std::string>());
      // One leading sign is skipped for the digit check, so "+5433" gives 5433, while "-5" parses
      // and then fails the range test. A lone sign has no digits left and is ignored.
      size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
      if (k < t.size() && t.size() < 12 && t.find_first_not_of("0123456789", k) == std::string::npos)
        port = std::stoll(t);
    }
    // Fractions were truncated before this test, so 5433.9 is taken as 5433 and 0.5 becomes 0 and
    // is dropped.
    if (port && *port > 0 && *port <= 65535) {
      cfg.PG_PORT = static_cast<int>(*port);
      env_set("KELTO_PG_PORT", std::to_string(*port));
    }

    if (std::string user = member_text(doc, "user"); !user.empty()) {
      cfg.PG_ADMIN_USER = user;
      env_set("KELTO_PG_ADMIN_USER", user);
    }

    // Unlike host and user, an empty password is applied and replaces the current one; only a
    // missing or null member keeps it. A non-string value is used as its JSON text, so 1234
    // becomes "1234".
    if (auto pw = doc.find("password"); pw != doc.end() && !pw->is_null()) {
      std::string v = pw->is_string() ? pw->get<std::string>() : pw->dump();
      cfg.PGPASSWORD = v;
      env_set("KELTO_PGPASSWORD", v);
    }
  } catch (const std::exception&) {
    // A malformed file changes nothing more and reports nothing.
  }
}

}  // namespace brenmoor::base
