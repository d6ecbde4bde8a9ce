#include "app/auth/audit.h"

#include <spdlog/spdlog.h>

#include "app/auth/db.h"

namespace brenmoor::app::auth {
namespace {
thread_local std::optional<std::string> t_request_address;

void dump_into(std::string& out, const nlohmann::ordered_json& v, bool ensure_ascii) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::ordered_json(it.key()).dump(-1, ' ', ensure_ascii);
      out += ": ";
      dump_into(out, it.value(), ensure_ascii);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      dump_into(out, e, ensure_ascii);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
  }
}
}  // namespace

std::string dump_spaced_json(const nlohmann::ordered_json& value, bool ensure_ascii) {
  std::string out;
  dump_into(out, value, ensure_ascii);
  return out;
}

void set_request_client_address(std::optional<std::string> address) {
  t_request_address = std::move(address);
}
std::optional<std::string> request_client_address() { return t_request_address; }

void log_audit(const std::optional<std::string>& user_name, std::string_view action_type,
               const nlohmann::ordered_json& details, bool success,
               const std::optional<std::string>& ip_address) {
  try {
    std::optional<std::string> ip = ip_address ? ip_address : t_request_address;
    std::string text;
    if (details.is_null())
      text = "";
    else if (details.is_string())
      text = details.get<std::string>();
    else
      text = dump_spaced_json(details, false);
    auto conn = open_metadata();
    pqxx::work tx(*conn);
    tx.exec_params(
        "INSERT INTO audit_log (user_name, ip_address, action_type, details, success) VALUES ($1, $2, $3, "
        "$4, $5)",
        nullable(user_name), nullable(ip), std::string(action_type), text, success);
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::warn("log_audit: błąd zapisu do audit_log: {}", e.what());
  } catch (...) {
    spdlog::warn("log_audit: błąd zapisu do audit_log: unknown error");
  }
}

}  // namespace brenmoor::app::auth
