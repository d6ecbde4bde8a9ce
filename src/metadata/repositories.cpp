/*
 * Looks up rows of `repositories` by id and turns them into paths, names, logins, storage types
 * and S3 settings. An id arrives as text and passes through repo_id before it reaches a query, and
 * fetch_one then reads the row on a connection opened for that call. The get_ functions catch
 * database failures and answer with an empty or default value, whereas _repo_credentials throws
 * RepositoryError for a bad id, a failed read or a missing row. Without an id, it can take its
 * login from the runtime settings instead.
 */
#include "metadata/repositories.h"

#include <spdlog/spdlog.h>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/text_util.h"
#include "storage/paths/root_form.h"
#include "util/text.h"

namespace brenmoor::metadata {

namespace {

// An accepted repository id: all digits and not zero.
std::optional<long long> repo_id(const std::string& raw) {
  auto v = text::digits_id(raw);
  // The upper bound is the largest signed 32-bit value, so "3000000000" is refused here and never
  // reaches a query.
  if (!v || *v == 0 || *v > 2147483647LL) return std::nullopt;
  return v;
}

// Returns nullopt for a missing row but lets database errors through, so each caller decides what
// a failure means. The connection closes on return.
std::optional<db::Row> fetch_one(const std::string& sql, long long id) {
  auto c = db::Conn::open(5);
  auto rows = c.exec(sql, {db::num(id)});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// Turns a stored bytea password into text: hex to bytes, then open_secret, then trim. NULL, empty
// and a secret that does not open all give "", so callers cannot tell these apart.
std::string open_trimmed(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return "";
  auto opened = open_secret(db::Conn::bytea(*stored));
  return opened ? util::trim(*opened) : "";
}

std::string runtime_text(const char* key) { return util::trim(_opt(key).value_or("")); }

std::string fill(const std::string& key, const std::map<std::string, std::string>& values) {
  std::string out = key;
  for (const auto& [k, v] : values) {
    const std::string ph = "{" + k + "}";
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // does not loop forever. With id = 7, "Repository {id} does not exist" becomes "Repository 7
    // does not exist".
    for (size_t pos = out.find(ph); pos != std::string::npos; pos = out.find(ph, pos + v.size()))
      out.replace(pos, ph.size(), v);
  }
  return out;
}

}  // namespace

// The base class is initialised first, so fill reads key and values before the members move them
// away.
RepositoryError::RepositoryError(std::string key, std::map<std::string, std::string> values)
    : std::runtime_error(fill(key, values)), key_(std::move(key)), values_(std::move(values)) {}

// A NULL path in an existing row gives an empty string; nullopt means a refused id, no such row or
// a failed read.
std::optional<std::string> get_repository_path(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return std::nullopt;
  try {
    auto row = fetch_one("SELECT path FROM repositories WHERE id=$1", *id);
    if (!row) return std::nullopt;
    return util::trim((*row)[0].value_or(""));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> get_repository_name(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return std::nullopt;
  try {
    auto row = fetch_one("SELECT name, path FROM repositories WHERE id=$1", *id);
    if (!row) return std::nullopt;
    std::string name = (*row)[0].value_or("");
    // Falls back from the name to the path, then to "Repo " with the id as the caller wrote it.
    if (name.empty()) name = (*row)[1].value_or("");
    if (name.empty()) name = "Repo " + repository_id;
    return util::trim(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Empty credentials can mean a refused id, a missing row, a failed read or a repository without a
// login; of these, the failed read is logged here.
RepoCredentials get_repository_credentials(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return {};
  try {
    auto row = fetch_one("SELECT username, password FROM repositories WHERE id=$1", *id);
    if (!row) return {};
    return RepoCredentials{util::trim((*row)[0].value_or("")), open_trimmed((*row)[1])};
  } catch (const std::exception& e) {
    spdlog::warn("get_repository_credentials({}): {}", repository_id, e.what());
    return {};
  }
}

std::string get_repository_storage_type(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return "filesystem";
  try {
    auto row = fetch_one("SELECT COALESCE(storage_type, 'filesystem') FROM repositories WHERE id=$1", *id);
    if (!row) return "filesystem";
    // COALESCE has already replaced NULL; the check after trimming catches blank text. " S3 "
    // comes back as "s3".
    std::string t = util::lower_ascii(util::trim((*row)[0].value_or("")));
    return t.empty() ? "filesystem" : t;
  } catch (const std::exception&) {
    return "filesystem";
  }
}

nlohmann::json get_repository_s3_config(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return nlohmann::json::object();
  try {
    auto row = fetch_one("SELECT config_json FROM repositories WHERE id=$1", *id);
    // A missing row is passed on as nullopt, which parse_s3_config turns into an empty object.
    return parse_s3_config(row ? (*row)[0] : std::nullopt);
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

// Reads all the fields with one query, so they come from the same state of the row.
std::optional<StoredRepository> get_stored_repository(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return std::nullopt;
  try {
    auto row = fetch_one(
        "SELECT path, COALESCE(storage_type, 'filesystem'), username, password, config_json "
        "FROM repositories WHERE id=$1",
        *id);
    if (!row) return std::nullopt;
    StoredRepository out;
    out.path = util::trim((*row)[0].value_or(""));
    out.storage_type = util::lower_ascii(util::trim((*row)[1].value_or("")));
    if (out.storage_type.empty()) out.storage_type = "filesystem";
    out.credentials = RepoCredentials{util::trim((*row)[2].value_or("")), open_trimmed((*row)[3])};
    // Handed over as stored; parse_s3_config is what applies defaults and clean-up.
    out.config_json = (*row)[4];
    return out;
  } catch (const std::exception& e) {
    spdlog::warn("get_stored_repository({}): {}", repository_id, e.what());
    return std::nullopt;
  }
}

RepoCredentials _reload_repo_credentials(const std::string& repository_id) {
  auto id = repo_id(repository_id);
  if (!id) return {};
  // Passes on the parsed number in decimal form instead of the caller's text.
  return get_repository_credentials(std::to_string(*id));
}

// The result is either an empty object, for blank, malformed or non-object input, or an object
// with all seven keys filled in, so readers need to handle just these two shapes.
nlohmann::json parse_s3_config(const std::optional<std::string>& stored) {
  if (!stored || util::trim(*stored).empty()) return nlohmann::json::object();
  // With exceptions turned off, malformed JSON yields a discarded value, which the next check
  // catches.
  nlohmann::json in = nlohmann::json::parse(*stored, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return nlohmann::json::object();
  auto str = [&](const char* k) {
    auto it = in.find(k);
    if (it == in.end() || it->is_null()) return std::string();
    // A value that is not a string is taken as its JSON text, so a bucket given as 123 becomes
    // "123".
    return util::trim(it->is_string() ? it->get<std::string>() : it->dump());
  };
  std::string endpoint = str("endpoint");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Slashes go from both ends but stay inside: "/a/b/" becomes "a/b".
  std::string prefix = str("prefix");
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string region = str("region");
  if (region.empty()) region = "us-east-1";
  // Stays true when the key is missing, null, an array or an object. A string counts as true just
  // for the four words listed, so "off" and "" both give false.
  bool path_style = true;
  if (auto it = in.find("force_path_style"); it != in.end() && !it->is_null()) {
    if (it->is_boolean())
      path_style = it->get<bool>();
    else if (it->is_number())
      path_style = it->get<double>() != 0;
    else if (it->is_string()) {
      std::string v = util::lower_ascii(util::trim(it->get<std::string>()));
      path_style = v == "1" || v == "true" || v == "yes" || v == "on";
    }
  }
  // Fractions are cut off, so 7.9 gives 7; text that does not parse, other types and negative
  // numbers end as 0.
  long long days = 0;
  if (auto it = in.find("object_lock_days"); it != in.end()) {
    if (it->is_number_integer())
      days = it->get<long long>();
    else if (it->is_number())
      days = static_cast<long long>(it->get<double>());
    else if (it->is_string())
      days = text::parse_int(it->get<std::string>()).value_or(0);
  }
  if (days < 0) days = 0;
  std::string mode = util::trim(str("object_lock_mode"));
  for (auto& ch : mode) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Anything but COMPLIANCE, in whatever letter case, falls back to GOVERNANCE, including a
  // missing mode.
  if (mode != "COMPLIANCE") mode = "GOVERNANCE";
  return nlohmann::json{
      {"endpoint", endpoint},    {"bucket", str("bucket")},        {"prefix", prefix},
      {"region", region},        {"force_path_style", path_style}, {"object_lock_days", days},
      {"object_lock_mode", mode}};
}

RepoTarget _repo_credentials(const std::optional<std::string>& repository_id,
                             const std::optional<std::string>& stored_path) {
  RepoTarget out;
  std::optional<long long> id = repository_id ? repo_id(*repository_id) : std::nullopt;
  // A missing, blank or "0" id means no repository and goes on to the runtime login below; other
  // text that repo_id refuses is an error, so a mistyped id does not silently use that login.
  if (repository_id && !util::trim(*repository_id).empty() && util::trim(*repository_id) != "0" && !id)
    throw RepositoryError("Invalid repository id: {id}", {{"id", util::trim(*repository_id)}});
  if (id) {
    std::optional<db::Row> row;
    try {
      row = fetch_one("SELECT path, username, password FROM repositories WHERE id=$1", *id);
    } catch (const std::exception& e) {
      spdlog::warn("_repo_credentials({}): {}", *id, e.what());
      throw RepositoryError("Repository {id} cannot be read", {{"id", std::to_string(*id)}});
    }
    // Stands outside the try, so a missing row keeps its own message instead of being reported as
    // unreadable.
    if (!row) throw RepositoryError("Repository {id} does not exist", {{"id", std::to_string(*id)}});
    // A given stored_path wins over the row's path and is used as it is, even when empty; the
    // login still comes from the row.
    out.root = stored_path ? *stored_path : util::trim((*row)[0].value_or(""));
    out.username = util::trim((*row)[1].value_or(""));
    out.password = open_trimmed((*row)[2]);
    return out;
  }
  out.root = stored_path.value_or("");
  // A blank root, or one that takes_runtime_login declines, leaves with the default login fields
  // of RepoTarget. Otherwise the password is set even if repo_user is empty, while the username
  // then keeps its default.
  if (!util::trim(out.root).empty() && storage::takes_runtime_login(out.root)) {
    std::string user = runtime_text("repo_user");
    if (!user.empty()) out.username = user;
    out.password = runtime_text("repo_password");
  }
  return out;
}

}  // namespace brenmoor::metadata
