/*
 * Gives engine adapters their inherited fallbacks and the small helpers shared around them. The
 * fallbacks build on the pure virtual operations: ending a session lists the sessions and then
 * terminates one, and creating with properties just creates. An engine that can do more overrides
 * them.
 */
#include "db_engines/base.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db_engines/database_properties.h"
#include "util/text.h"

namespace brenmoor::db_engines {

// The default applies before trimming: " MySQL " gives "mysql", but a name of two blanks gives an
// empty name, not "postgres".
std::string normalize_engine_name(std::optional<std::string_view> engine) {
  if (!engine || engine->empty()) return "postgres";
  return util::lower_ascii(util::trim(*engine));
}

ConnectionTestResult connection_test_by_opening(const std::function<void()>& open) {
  try {
    open();
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

SessionEnd DatabaseAdapter::end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                                           const std::vector<std::string>& never) {
  SessionEnd out;
  for (const auto& r : list_active_connections()) {
    if (r.pid != pid) continue;
    out.database = r.dbname;
    // Refusal is judged first, so a session in a `never` database is refused even when `databases`
    // was given.
    if (!r.dbname || r.dbname->empty() || std::find(never.begin(), never.end(), *r.dbname) != never.end())
      out.result = SessionEnd::Result::refused;
    else if (databases)
      out.result = SessionEnd::Result::unsupported;
    else
      out.result = terminate_connection(pid) ? SessionEnd::Result::ended : SessionEnd::Result::not_ended;
    return out;
  }
  return out;
}

void DatabaseLifecycle::create_database_with(const std::string& db_name, const std::optional<DatabaseProperties>&,
                                             std::vector<std::string>&) {
  create_database(db_name);
}

std::optional<DatabaseProperties> DatabaseLifecycle::read_database_properties(const std::string&) {
  return std::nullopt;
}

void report_whole_script(const std::function<void(std::uint64_t, std::uint64_t)>& on_bytes, const std::string& path) {
  if (!on_bytes) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The error_code overload keeps an unreadable file from throwing; two equal numbers report the
  // load as complete.
  if (!ec) on_bytes(size, size);
}

}  // namespace brenmoor::db_engines
