#include "base/metadata_connection.h"

#include <stdexcept>

#include "util/text.h"

namespace brenmoor::base {

std::string metadata_conninfo(const MetadataConnectionSettings& s, const PgLimits& limits) {
  if (s.port < 1 || s.port > 65535)
    throw std::invalid_argument("invalid metadata port: " + std::to_string(s.port));
  std::string user = s.user.empty() ? std::string("postgres") : s.user;
  std::string out = "host=" + util::pq_quote(s.host) + " port=" + util::pq_quote(std::to_string(s.port)) +
                    " user=" + util::pq_quote(user) + " password=" + util::pq_quote(s.password) +
                    " dbname=" + util::pq_quote(s.dbname);
  for (const auto& [k, v] : pg_limit_keywords(limits)) out += " " + k + "=" + util::pq_quote(v);
  return out + " application_name='brenmoor'";
}

std::string metadata_conninfo(const MetadataConnectionSettings& s, int connect_timeout_sec) {
  return metadata_conninfo(s, panel_query_limits(connect_timeout_sec));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           const PgLimits& limits) {
  return std::make_unique<pqxx::connection>(metadata_conninfo(settings, limits));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           int connect_timeout_sec) {
  return open_metadata_connection(settings, panel_query_limits(connect_timeout_sec));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const std::string& dbname,
                                                           int connect_timeout_sec) {
  auto s = metadata_connection_settings();
  s.dbname = dbname;
  return open_metadata_connection(s, connect_timeout_sec);
}

}  // namespace brenmoor::base
