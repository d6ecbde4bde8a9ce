#include "base/metadata_connection.h"

#include <stdexcept>

#include "util/text.h"

namespace brenmoor::base {
std::string metadata_conninfo(const MetadataConnectionSettings& s, int connect_timeout_sec) {
  if (s.port < 1 || s.port > 65535)
    throw std::invalid_argument("invalid metadata port: " + std::to_string(s.port));
  if (connect_timeout_sec < 1) throw std::invalid_argument("connect time-out must be at least 1 second");
  std::string user = s.user.empty() ? std::string("postgres") : s.user;
  return "host=" + util::pq_quote(s.host) + " port=" + util::pq_quote(std::to_string(s.port)) + " user=" + util::pq_quote(user) +
         " password=" + util::pq_quote(s.password) + " dbname=" + util::pq_quote(s.dbname) +
         " connect_timeout=" + util::pq_quote(std::to_string(connect_timeout_sec)) + " application_name='brenmoor'";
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
