/*
 * Decides whether the installation is ready, unconfigured or cut off from its metadata server, and
 * who may use the wizard while it is open. The decision looks at the stored password and key file
 * first, then asks the server for administrators, and turns errors it cannot place into
 * "unreachable". A mutex-guarded cache spares page views that probe; whoever changes the
 * configuration must clear it. The setup token is made once per process and is compared with what
 * a remote caller sends.
 */
#include "app/setup/first_run.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/core/web.h"
#include "base/config.h"
#include "base/fernet_key_store.h"
#include "metadata/metadata_db.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace {

// Keeps a silent server from holding up the request that asked for the state.
constexpr int kSetupProbeTimeoutSec = 3;

// A password below three characters counts as not set: "ab" is unconfigured, "abc" is not.
bool password_unconfigured(const std::string& pw) { return pw == base::UNSET_PLACEHOLDER || pw.size() < 3; }

// The administrator named by USERNAME/PASSWORD signs in without a users row, so an installation
// that configures one already has an administrator.
bool configured_administrator() {
  const auto& cfg = base::base_config();
  return !cfg.USERNAME.empty() && !cfg.PASSWORD.empty() && cfg.PASSWORD != base::UNSET_PLACEHOLDER;
}

}  // namespace

SetupState setup_state() {
  try {
    const auto server = metadata::db::metadata_server();
    if (password_unconfigured(server.password)) {
      std::error_code ec;
      const bool key_file = std::filesystem::exists(base::fernet_key_file_path(), ec);
      // Without password and key file there is nothing to probe with. If a key file exists, the
      // installation was set up before, so the server is asked even with such a password.
      if (!key_file) return configured_administrator() ? SetupState::unreachable : SetupState::needed;
    }
    try {
      auto conn = metadata::db::Conn::open(kSetupProbeTimeoutSec);
      auto rows = conn.exec("SELECT COUNT(*) FROM users WHERE role = $1", {metadata::db::txt("admin")});
      const long long admins = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
      // One administrator is enough, from the table or from the configuration. A server that
      // answers with 0 rows and no configured one opens the wizard.
      return admins > 0 || configured_administrator() ? SetupState::ready : SetupState::needed;
    } catch (const metadata::db::Error& e) {
      // The server answered: no metadata database yet, or no users table: nothing is configured there.
      const bool empty_server =
          e.sqlstate() == "42P01" ||
          base::_is_missing_brenmoor_db(e.what(), e.sqlstate(), metadata::db::metadata_database_name());
      if (empty_server) return configured_administrator() ? SetupState::ready : SetupState::needed;
      spdlog::warn("check_setup: baza metadanych niedostępna: {}", e.what());
      return SetupState::unreachable;
    }
  } catch (const std::exception& e) {
    spdlog::warn("check_setup: {}", e.what());
    // Also catches what is not a database error, such as a count that does not parse, so the
    // wizard stays closed.
    return SetupState::unreachable;
  }
}

bool is_setup_needed() { return setup_state() == SetupState::needed; }
bool is_setup_configured() { return setup_state() == SetupState::ready; }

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
  // Probed without holding the lock, so a slow server does not block callers that clear the cache.
  // Several threads may probe at once, and the last to finish sets the entry.
  const SetupState state = setup_state();
  std::lock_guard lock(g_gate_mu);
  g_gate_cache = std::make_pair(now, state);
  return state;
}

void clear_setup_state_cache() {
  std::lock_guard lock(g_gate_mu);
  g_gate_cache.reset();
}

const std::string& setup_token() {
  static const std::string token = util::hex_encode(util::random_bytes(16));
  return token;
}

void announce_setup_token() {
  try {
    if (!is_setup_needed()) return;
    // Shown once at start, so the person who started the panel can open the wizard from another
    // computer; this machine itself needs no token.
    spdlog::warn("Setup: kreator konfiguracji jest otwarty. Z innego komputera podaj token konfiguracji: {}",
                 setup_token());
  } catch (const std::exception& e) {
    spdlog::debug("announce_setup_token: {}", e.what());
  }
}

namespace {
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length with no early exit, so the time taken does not
  // tell where the first wrong character is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

bool setup_caller_trusted(const core::Request& req) {
  if (req.local_client()) return true;
  std::string given = util::trim(req.form("setup_token").value_or(""));
  // The header is read only when the form field is blank; a wrong token in the field is not
  // rescued by a right one in the header.
  if (given.empty()) given = util::trim(req.header("X-Setup-Token").value_or(""));
  return !given.empty() && same_text(given, setup_token());
}

}  // namespace brenmoor::app::setup
