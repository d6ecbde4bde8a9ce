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

bool setup_endpoint(const std::string& endpoint) {
  return endpoint == "setup" || endpoint.rfind("setup_api_", 0) == 0;
}

// A request for the wizard under a name the panel is not configured for: a rebound name that
// points at this machine must not finish the setup of a fresh panel.
Response foreign_host_answer(Request& req) {
  spdlog::warn("Setup: refused {} {} for Host {}", req.method(), req.path(), req.host());
  const std::string message = req.t(
      "Setup answers only under this computer's own name or a configured host name. Open it at 127.0.0.1 or "
      "add the name to KELTO_ALLOWED_HOSTS.");
  Response r = req.wants_json() ? json(Json{{"status", "ERROR"}, {"message", message}, {"error", message}}, 403)
                                : text(message, 403);
  return r;
}

}  // namespace

std::optional<Response> check_setup(Request& req) {
  const auto& ep = req.endpoint();
  const bool public_resource = ep == "static" || ep == "healthz" || ep == "security_txt" || ep == "docs_public";
  if (!public_resource && !req.app().is_own_host(req.host(), req.forwarded_https() ? 443 : 80)) {
    // The wizard itself always, everything else while setup is open.
    if (setup_endpoint(ep) || cached_setup_state() == SetupState::needed) return foreign_host_answer(req);
  }
  if (_SETUP_EXEMPT_ENDPOINTS.count(ep)) return std::nullopt;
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
