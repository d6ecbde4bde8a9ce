#include "base/metadata_connection.h"

#include <stdexcept>

namespace brenmoor::base {
namespace {

// libpq keyword/value quoting: the value in single quotes, backslash and quote escaped. A quoted
// value is never expanded as a connection string (that happens only for expand_dbname arrays).
std::string quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string metadata_conninfo(const MetadataConnectionSettings& s, int connect_timeout_sec) {
  if (s.port < 1 || s.port > 65535)
    throw std::invalid_argument("invalid metadata port: " + std::to_string(s.port));
  if (connect_timeout_sec < 1) throw std::invalid_argument("connect time-out must be at least 1 second");
  std::string user = s.user.empty() ? std::string("postgres") : s.user;
  return "host=" + quote(s.host) + " port=" + quote(std::to_string(s.port)) + " user=" + quote(user) +
         " password=" + quote(s.password) + " dbname=" + quote(s.dbname) +
         " connect_timeout=" + quote(std::to_string(connect_timeout_sec)) + " application_name='brenmoor'";
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           int connect_timeout_sec) {
  return std::make_unique<pqxx::connection>(metadata_conninfo(settings, connect_timeout_sec));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const std::string& dbname,
                                                           int connect_timeout_sec) {
  auto s = metadata_connection_settings();
  s.dbname = dbname;
  return open_metadata_connection(s, connect_timeout_sec);
}

}  // namespace brenmoor::base
