#include "app/core/setup_gate.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "base/config.h"
#include "base/fernet_key_store.h"
#include "base/metadata_connection.h"

namespace brenmoor::app::core {

namespace {

constexpr int kSetupProbeTimeoutSec = 3;

bool password_unconfigured(const std::string& pw) { return pw == base::UNSET_PLACEHOLDER || pw.size() < 3; }

// The administrator named by USERNAME/PASSWORD signs in without a users row, so an installation
// that configures one already has an administrator.
bool configured_administrator() {
  const auto& cfg = base::base_config();
  return !cfg.USERNAME.empty() && !cfg.PASSWORD.empty() && cfg.PASSWORD != base::UNSET_PLACEHOLDER;
}

Response outage_answer(Request& req) {
  const std::string message = req.t(
      "The metadata database cannot be reached. The panel answers again as soon as its PostgreSQL server is "
      "back; check that server and the connection settings.");
  if (req.wants_json()) return json_error(503, message);
  try {
    Response r = render_template(req, "unavailable.html", Json{{"message", message}}, 503);
    r.set_header("Retry-After", "30");
    return r;
  } catch (const std::exception&) {
    return text(message, 503);
  }
}

}  // namespace

SetupState setup_state() {
  try {
    const auto server = metadata::db::metadata_server();
    if (password_unconfigured(server.password)) {
      std::error_code ec;
      const bool key_file = std::filesystem::exists(base::fernet_key_file_path(), ec);
      if (!key_file) return SetupState::needed;
    }
    try {
      auto conn = metadata::db::Conn::open(kSetupProbeTimeoutSec);
      auto rows = conn.exec("SELECT COUNT(*) FROM users WHERE role = $1", {metadata::db::txt("admin")});
      const long long admins = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
      return admins > 0 || configured_administrator() ? SetupState::ready : SetupState::needed;
    } catch (const metadata::db::Error& e) {
      // The server answered: no metadata database yet, or no users table: nothing is configured there
      // (the start-up task creates them).
      const bool empty_server =
          e.sqlstate() == "42P01" ||
          base::_is_missing_brenmoor_db(e.what(), e.sqlstate(), metadata::db::metadata_database_name());
      if (empty_server) return configured_administrator() ? SetupState::ready : SetupState::needed;
      spdlog::warn("check_setup: baza metadanych niedostępna: {}", e.what());
      return SetupState::unreachable;
    }
  } catch (const std::exception& e) {
    spdlog::warn("check_setup: {}", e.what());
    return SetupState::unreachable;
  }
}

bool is_setup_needed() { return setup_state() == SetupState::needed; }

namespace {
std::mutex g_gate_mu;
std::optional<std::pair<std::chrono::steady_clock::time_point, SetupState>> g_gate_cache;
constexpr auto kGateTtl = std::chrono::seconds(2);
}  // namespace

SetupState cached_setup_state() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_gate_mu);
    if (g_gate_cache && now - g_gate_cache->first < kGateTtl) return g_gate_cache->second;
  }
  const SetupState state = setup_state();
  std::lock_guard lock(g_gate_mu);
  g_gate_cache = std::make_pair(now, state);
  return state;
}

void clear_setup_state_cache() {
  std::lock_guard lock(g_gate_mu);
  g_gate_cache.reset();
}

std::optional<Response> check_setup(Request& req) {
  if (_SETUP_EXEMPT_ENDPOINTS.count(req.endpoint())) return std::nullopt;
  switch (cached_setup_state()) {
    case SetupState::needed:
      if (req.endpoint() == "setup") return std::nullopt;
      if (req.app().routes().has_endpoint("setup")) return redirect(req.app().url_for("setup"));
      if (req.path() == "/setup") return std::nullopt;  // no wizard on this build: answer 404, not a loop
      return redirect("/setup");
    case SetupState::unreachable:
      return outage_answer(req);
    case SetupState::ready:
      metadata::ensure_application_schema();
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brenmoor::app::core
