/*
 * Settles which repository an operation works on: a usable id from the caller comes first, then
 * the stored app setting, then a default picked from the repositories table. The lookups open
 * their own connection and catch database errors, so callers get an empty result instead of an
 * exception.
 */
#include "metadata/active_repository.h"

#include <spdlog/spdlog.h>

#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/settings_store.h"
#include "storage/paths/root_form.h"
#include "util/text.h"

namespace brenmoor::metadata {

namespace {

// Digits only after trimming, and small enough to be an id.
std::optional<long long> digits_value(const std::string& raw) {
  const std::string t = util::trim(raw);
  // Up to 18 digits fit into a long long, so stoll cannot overflow. " 42 " gives 42; "-3" and "4a"
  // give nullopt, and the caller moves on to the next source.
  if (t.empty() || t.size() > 18 || !util::is_all_digits(t)) return std::nullopt;
  return std::stoll(t);
}

std::optional<long long> from_setting_or_fallback() {
  if (auto stored = get_setting("app", "active_repository_id"))
    if (auto v = digits_value(*stored)) return v;
  return _default_repository_id_fallback();
}

}  // namespace

std::optional<long long> _effective_repository_id(const std::optional<std::string>& repository_id_param) {
  if (repository_id_param && !repository_id_param->empty())
    if (auto v = digits_value(*repository_id_param)) return v;
  return from_setting_or_fallback();
}

std::optional<long long> _effective_repository_id(std::optional<long long> repository_id) {
  // Zero and negative ids count as not given.
  if (repository_id && *repository_id > 0) return repository_id;
  return from_setting_or_fallback();
}

std::optional<long long> _default_repository_id_fallback() {
  try {
    auto c = db::Conn::open(5);
    auto rows = c.exec("SELECT id, path FROM repositories ORDER BY id");
    std::optional<long long> first;
    for (const auto& r : rows) {
      if (!r[0]) continue;
      const long long id = std::stoll(*r[0]);
      if (!first) first = id;
      // The lowest id with a preferred path wins at once; without one, the lowest id of all is
      // returned. An empty table gives nullopt.
      if (storage::preferred_default_root(util::trim(r[1].value_or("")))) return id;
    }
    return first;
  } catch (const std::exception& e) {
    spdlog::debug("_default_repository_id_fallback: {}", e.what());
    return std::nullopt;
  }
}

std::vector<long long> _list_repository_ids() {
  try {
    auto c = db::Conn::open(5);
    std::vector<long long> ids;
    for (const auto& r : c.exec("SELECT id FROM repositories ORDER BY id"))
      if (r[0]) ids.push_back(std::stoll(*r[0]));
    return ids;
  } catch (const std::exception& e) {
    spdlog::debug("_list_repository_ids: {}", e.what());
    return {};
  }
}

// The result has three states: nullopt means the query failed, which callers must not take for
// false.
std::optional<bool> repository_exists(long long repository_id) {
  try {
    auto c = db::Conn::open(5);
    return !c.exec("SELECT 1 FROM repositories WHERE id = $1", {db::num(repository_id)}).empty();
  } catch (const std::exception& e) {
    spdlog::warn("repository_exists({}): {}", repository_id, e.what());
    return std::nullopt;
  }
}

}  // namespace brenmoor::metadata
