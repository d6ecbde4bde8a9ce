// The wizard's guards, language and container paths.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/env.h"
#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace fs = std::filesystem;

// A lang of "en" or "pl" in the address is stored in the session and so holds for later steps;
// other values are ignored and the earlier choice stays. With neither, the wizard speaks English.
std::string _setup_wizard_lang(core::Request& req) {
  const auto q = req.query("lang");
  if (q && (*q == "en" || *q == "pl")) req.session()["lang"] = *q;
  auto it = req.session().find("lang");
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return "en";
}

namespace {
// Wall-clock seconds since the epoch, because the stamp they are compared with lies in the session
// and may outlast the process; a steady clock would not allow that.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// The session holds the time of unlocking. Null, an empty string and 0 count as locked and are
// left in place, while a malformed or expired stamp is erased.
bool _setup_reconfig_unlocked(core::Request& req) {
  auto& s = req.session();
  auto it = s.find(_SETUP_RECONFIG_SESSION_KEY);
  if (it == s.end() || it->is_null()) return false;
  if ((it->is_string() && it->get<std::string>().empty()) || (it->is_number() && it->get<double>() == 0))
    return false;
  double stamp = 0;
  try {
    if (it->is_number()) {
      stamp = it->get<double>();
    } else if (it->is_string()) {
      std::size_t used = 0;
      const std::string t = it->get<std::string>();
      stamp = std::stod(t, &used);
      // stod stops at the first character it cannot use, so "12abc" would pass as 12; comparing 2
      // characters used with a length of 5 rejects it.
      if (used != t.size()) throw std::invalid_argument("not a number");
    } else {
      throw std::invalid_argument("not a number");
    }
  } catch (const std::exception&) {
    s.erase(_SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  if (now_seconds() - stamp > _SETUP_RECONFIG_TTL_SEC) {
    s.erase(_SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  return true;
}

// Returns nullopt when the wizard may go on, otherwise the text to show. It asks setup_state()
// directly rather than the cache, so a wizard that has just finished is closed at once.
std::optional<std::string> _setup_guard_reconfig_message(core::Request& req, const std::string& lang) {
  switch (setup_state()) {
    case SetupState::needed:
      if (setup_caller_trusted(req)) return std::nullopt;
      return base::get_text(lang,
                            "Setup can be run from this computer only, or with the setup token printed in the "
                            "panel's log at start.");
    case SetupState::unreachable:
      return base::get_text(lang,
                            "The metadata database cannot be reached. The panel answers again as soon as its "
                            "PostgreSQL server is back; check that server and the connection settings.");
    case SetupState::ready:
      // On a configured installation the unlock in the session is what counts; coming from this
      // machine or holding the setup token does not help.
      if (_setup_reconfig_unlocked(req)) return std::nullopt;
      return base::get_text(lang,
                            "This installation is already configured. Enter the original encryption key to "
                            "open setup.");
  }
  return std::nullopt;
}

core::Response wizard_error(int status, const std::string& message) {
  return core::json(core::Json{{"status", "ERROR"}, {"message", message}}, status);
}

// Handlers return the response if there is one and go on if there is none, so the call belongs
// before their first change.
std::optional<core::Response> _setup_api_guard_response(core::Request& req, const std::string& lang) {
  if (auto text = _setup_guard_reconfig_message(req, lang)) return wizard_error(403, *text);
  return std::nullopt;
}

}  // namespace brenmoor::app::setup
