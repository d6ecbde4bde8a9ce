/*
 * Turns loosely typed request fields into the permissions object to be stored, and that object
 * into text. build_permissions_from_fields writes every section flag first, then adds an allow
 * list only if the request gave one, after a normalizer has brought arrays, JSON text or
 * comma-separated text to one form. An error ends the build early with a partly filled object, so
 * callers must look at error before using permissions.
 */
#include "app/auth/permission_edit.h"

#include "app/auth/audit.h"
#include "app/auth/internal.h"
#include "app/auth/permissions.h"

namespace brenmoor::app::auth {
namespace {
using ojson = nlohmann::ordered_json;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Blank pieces are dropped: "7, ,9" gives "7" and "9", and a text of blanks gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto piece = detail::trim(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Valid JSON that is not a list also gives nullopt, so the caller goes on to split at commas: the
// text "5" ends up as the server list [5].
std::optional<ojson> parse_json_list(const std::string& text) {
  try {
    auto v = ojson::parse(text);
    if (v.is_array()) return v;
  } catch (...) {
  }
  return std::nullopt;
}

ojson to_number(std::string_view digits) {
  try {
    return ojson(std::stoll(std::string(digits)));
  } catch (...) {
    return ojson(std::string(digits));  // too large for an id: kept as text, matches nothing
  }
}
}  // namespace

bool permission_flag_value(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // The comparison is by value, so 1.0 is true as well, while 2 is false.
  if (value.is_number()) return value == 1;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "on" || s == "true" || s == "1" || s == "yes";
  }
  return false;
}

nlohmann::ordered_json normalize_allowed_databases(const nlohmann::json& value) {
  if (value.is_array()) return ojson(value);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto list = parse_json_list(text)) return *list;
    ojson out = ojson::array();
    for (auto& p : split_commas(text)) out.push_back(p);
    return out;
  }
  return ojson::array();
}

std::optional<nlohmann::ordered_json> normalize_allowed_servers(const nlohmann::json& value) {
  if (value.is_array()) {
    ojson out = ojson::array();
    // A text entry that is not all digits is kept: it matches no server id, whereas dropping it
    // could leave an empty list, which allows every server.
    for (const auto& e : value) {
      if (e.is_string() && all_digits(e.get_ref<const std::string&>()))
        out.push_back(to_number(e.get_ref<const std::string&>()));
      else
        out.push_back(ojson(e));
    }
    return out;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto list = parse_json_list(text)) return *list;
    auto pieces = split_commas(text);
    // Pieces that are not digits are left out here: "3, x, 7" gives [3, 7].
    ojson out = ojson::array();
    for (auto& p : pieces)
      if (all_digits(p)) out.push_back(to_number(p));
    // Pieces were given but none is an id: storing [] would open every server.
    if (!pieces.empty() && out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

PermissionEdit build_permissions_from_fields(const nlohmann::json& fields) {
  PermissionEdit r;
  r.permissions = ojson::object();
  auto field = [&](std::string_view key) -> const nlohmann::json* {
    if (!fields.is_object()) return nullptr;
    auto it = fields.find(std::string(key));
    return it == fields.end() ? nullptr : &*it;
  };
  for (const auto& s : PERMISSION_SECTIONS) {
    const auto* v = field(s.key);
    // A field left out is written as false, so saving withdraws that right instead of keeping its
    // former value.
    r.permissions[std::string(s.key)] = v ? permission_flag_value(*v) : false;
  }
  // Null counts as not given and leaves the key out, which the access checks read as no limit.
  // Other types are refused here because the normalizer would turn them into [], which also means
  // no limit.
  if (const auto* v = field("allowed_databases"); v && !v->is_null()) {
    if (!v->is_array() && !v->is_string()) {
      r.error = "Invalid database list.";
      return r;
    }
    r.permissions["allowed_databases"] = normalize_allowed_databases(*v);
  }
  if (const auto* v = field("allowed_servers"); v && !v->is_null()) {
    auto servers = normalize_allowed_servers(*v);
    if (!servers) {
      r.error = "Invalid server list.";
      return r;
    }
    r.permissions["allowed_servers"] = *servers;
  }
  return r;
}

std::string serialize_permissions(const nlohmann::ordered_json& permissions) {
  return dump_spaced_json(permissions, true);
}

}  // namespace brenmoor::app::auth
