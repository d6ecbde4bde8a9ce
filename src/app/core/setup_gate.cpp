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

}  // namespace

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
