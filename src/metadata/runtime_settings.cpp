/*
 * Builds the option set in layers (default table, non-blank stored "app" values, the active
 * repository's root and login, the active server's connection) and publishes it as one immutable
 * map behind a shared pointer. Readers copy the pointer under a short lock and look up without it,
 * so a reload never changes a set somebody is reading. The typed getters go through `_opt`, which
 * loads an empty set when called without a default. One failed store read stops the later ones,
 * and on a reload leaves the published set in force.
 */
#include "metadata/runtime_settings.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "base/served_text.h"
#include "metadata/base_bridge.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "metadata/text_util.h"
#include "util/text.h"

namespace brenmoor::metadata {

namespace {

// The backup file-name pattern's default (the archive layer keeps the same text).
constexpr const char* kDefaultPattern = "{database}_{date}_{time}";

// Guards the pointer, not the map behind it: a published map is const and is replaced, never
// edited.
std::mutex g_publish_lock;
// Starts as an empty map, not null, so a snapshot can be dereferenced at once and empty() means
// "never loaded".
std::shared_ptr<const RuntimeSettings> g_runtime_settings = std::make_shared<const RuntimeSettings>();

void publish(std::shared_ptr<const RuntimeSettings> s) {
  std::lock_guard<std::mutex> g(g_publish_lock);
  g_runtime_settings = std::move(s);
}

// A plain "app" option is read from the store only if it has a row here. Keys such as backup_dir,
// repo_user and db_host have no row; load_runtime_settings fills them itself.
std::vector<std::pair<std::string, std::string>> default_table(const base_bridge::BaseValues& b) {
  return {
      {"pg_bin", b.pg_bin},
      {"seven_zip", b.seven_zip},
      {"pg_dumpall_path", b.pg_dumpall_path},
      {"smtp_server", b.smtp_server},
      {"smtp_port", std::to_string(b.smtp_port)},
      {"email_from", b.email_from},
      {"email_to", b.email_to},
      {"email_user", b.email_user},
      {"email_pass", b.email_pass},
      {"verbose_logging", "false"},
      {"waitress_host", "127.0.0.1"},
      {"waitress_port", "8444"},
      {"waitress_threads", "8"},
      {"proxy_port", "8445"},
      {"cert_mode", "internal"},
      {"tls_server_name", "localhost"},
      {"cert_pem_path", ""},
      {"key_pem_path", ""},
      {"report_header_text", "Brenmoor – Database backup console"},
      {"report_logo_path", ""},
      {"report_accent_color", "#1a4d8c"},
      {"report_language", "pl"},
      {"archive_format", "kvz"},
      {"backup_encryption_key", ""},
      {"kvz_compression_level", "6"},
      {"kvz_compression_workers", ""},
      {"gotify_url", ""},
      {"gotify_token", ""},
      {"gotify_priority", "5"},
      {"gotify_enabled", "false"},
      {"alert_webhook_url", ""},
      {"alert_webhook_enabled", "false"},
      {"alert_webhook_format", "generic"},
      {"backup_filename_pattern", kDefaultPattern},
      {"report_retention_days", "0"},
      {"chart_anomaly_drop_percent", "50"},
      {"chart_anomaly_highlight", "true"},
      // Base address for links the panel sends out (password reset); empty means "not set".
      {"app_base_url", ""},
      // Seconds a backup's dump may go without progress before it is ended as stalled.
      {"dump_stall_seconds", "1800"},
  };
}

// `failed` is shared by one whole load and never cleared. A setting that is merely absent also
// gives nullopt, so the flag is what tells the two cases apart.
std::optional<std::string> read_store(const std::string& key, bool& failed) {
  // Once the database could not be read, the load's outcome is settled; further reads would each
  // wait out the connect time-out.
  if (failed) return std::nullopt;
  auto r = get_setting_checked("app", key);
  if (r.state == SettingRead::failed) failed = true;
  if (r.state == SettingRead::value) return r.value;
  return std::nullopt;
}

// Matches exactly; callers lower-case the text first.
bool true_word(const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }

}  // namespace

const std::vector<std::string>& runtime_default_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // Blank base values will do, since just the keys are kept.
    for (auto& [key, _] : default_table(base_bridge::BaseValues{})) k.push_back(key);
    return k;
  }();
  return keys;
}

std::shared_ptr<const RuntimeSettings> runtime_settings_snapshot() {
  std::lock_guard<std::mutex> g(g_publish_lock);
  return g_runtime_settings;
}

void load_runtime_settings() {
  const auto base = base_bridge::base_values();
  const auto table = default_table(base);
  // Taken before anything is published: the outage rule at the end depends on whether an earlier
  // set exists.
  const bool first_load = runtime_settings_snapshot()->empty();
  bool unreadable = false;
  RuntimeSettings out;
  for (const auto& [key, def] : table) out[key] = def;

  for (const auto& [key, def] : table) {
    // A blank stored value leaves the default standing; any other is kept as stored, untrimmed.
    auto val = read_store(key, unreadable);
    if (val && !util::trim(*val).empty()) out[key] = *val;
  }
  {
    const std::string t = util::trim(out["smtp_port"]);
    // The length limit keeps std::stoll in range. " 0587 " becomes "587"; "58a" or a ten-digit
    // number gives the base port.
    out["smtp_port"] = (util::is_all_digits(t) && t.size() < 10) ? std::to_string(std::stoll(t))
                                                              : std::to_string(base.smtp_port);
  }

  // Active repository.
  auto repo_id = read_store("active_repository_id", unreadable);
  // Text that yields no id counts as no active repository, and the stored backup_dir is used
  // below.
  auto repo_num = repo_id ? text::digits_id(*repo_id) : std::nullopt;
  out["repo_user"] = "";
  out["repo_password"] = "";
  if (repo_num && !unreadable) {
    try {
      auto c = db::Conn::open(5);
      auto rows =
          c.exec("SELECT path, username, password FROM repositories WHERE id=$1", {db::num(*repo_num)});
      // A missing row or an empty path gives the base folder, not the stored backup_dir setting.
      if (!rows.empty() && rows[0][0] && !rows[0][0]->empty()) {
        out["backup_dir"] = *rows[0][0];
        out["repo_user"] = rows[0][1] ? util::trim(*rows[0][1]) : "";
        if (rows[0][2] && !rows[0][2]->empty()) {
          auto opened = open_secret(db::Conn::bytea(*rows[0][2]));
          // A password that does not open becomes empty; the repository's root and user stay in
          // use.
          out["repo_password"] = opened ? util::trim(*opened) : "";
        }
      } else {
        out["backup_dir"] = base.backup_dir;
      }
    } catch (const std::exception& e) {
      spdlog::warn("load_runtime_settings: błąd ładowania repozytorium (id={}): {}", *repo_id, e.what());
      // Whatever was thrown, the load now counts as unreadable, so a reload keeps the earlier set.
      unreadable = true;
      out["backup_dir"] = base.backup_dir;
    }
  } else {
    auto stored = read_store("backup_dir", unreadable);
    out["backup_dir"] = (stored && !util::trim(*stored).empty()) ? *stored : base.backup_dir;
  }

  // Active database server.
  auto server_id = read_store("active_db_server_id", unreadable);
  auto server_num = server_id ? text::digits_id(*server_id) : std::nullopt;
  // Base values go in first and are replaced after the password has opened, so a row refused for
  // its password never leaves a mix of two servers.
  out["db_host"] = base.server;
  out["db_port"] = std::to_string(base.pg_port);
  out["db_user"] = "postgres";
  out["db_password"] = base.pgpassword;
  if (server_num && !unreadable) {
    try {
      auto c = db::Conn::open(5);
      auto rows =
          c.exec("SELECT host, port, username, password FROM db_servers WHERE id=$1", {db::num(*server_num)});
      if (!rows.empty()) {
        const auto& r = rows[0];
        if (!r[3]) throw std::runtime_error(base::served_text("the server has no password"));
        auto opened = open_secret(db::Conn::bytea(*r[3]));
        if (!opened) throw std::runtime_error(base::served_text("the server's password cannot be decrypted"));
        // NULL, unparsable text and 0 all end as 5432; "5433" stays 5433.
        long long port = r[1] ? text::parse_int(*r[1]).value_or(0) : 0;
        out["db_host"] = r[0].value_or("");
        out["db_port"] = std::to_string(port == 0 ? 5432 : port);
        out["db_user"] = (r[2] && !r[2]->empty()) ? *r[2] : "postgres";
        out["db_password"] = *opened;
      }
    } catch (const db::Error& e) {
      spdlog::warn("Nie można załadować aktywnego serwera DB (id={}): {}", *server_id, e.what());
      // Just a database error makes the load unreadable. A missing or unopenable password goes to
      // the next handler, and the set is still published with the base server.
      unreadable = true;
    } catch (const std::exception& e) {
      spdlog::warn("Nie można załadować aktywnego serwera DB (id={}): {}", *server_id, e.what());
    }
  }

  if (unreadable && !first_load) {
    // A reload during an outage would put defaults (another backup folder, the metadata server) in
    // force; the set already published stays instead.
    spdlog::warn("load_runtime_settings: baza metadanych nieosiągalna, pozostają dotychczasowe ustawienia");
    return;
  }
  publish(std::make_shared<const RuntimeSettings>(std::move(out)));
  // Must follow publish(): is_verbose_logging reads the published set and would otherwise apply
  // the previous level.
  const bool verbose = is_verbose_logging();
  if (auto logger = spdlog::default_logger())
    logger->set_level(verbose ? spdlog::level::info : spdlog::level::warn);
}

std::optional<std::string> _opt(const std::string& key, const std::optional<std::string>& def) {
  auto snap = runtime_settings_snapshot();
  if (snap->empty() && !def) {
    load_runtime_settings();
    snap = runtime_settings_snapshot();
  }
  auto it = snap->find(key);
  // The default serves an absent key alone. A key that is present but empty, such as an unset
  // cert_pem_path, gives nullopt even when a default was passed.
  if (it == snap->end()) return def;
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

long long _opt_int(const std::string& key, long long fallback) {
  auto v = _opt(key);
  if (!v) return fallback;
  return text::parse_int(*v).value_or(fallback);
}

bool _opt_bool(const std::string& key, bool fallback) {
  auto v = _opt(key);
  if (!v) return fallback;
  return true_word(util::lower_ascii(util::trim(*v)));
}

bool is_verbose_logging() {
  auto v = _opt("verbose_logging", std::string("false"));
  return v && !v->empty() && true_word(util::lower_ascii(*v));
}

void log_debug(const std::string& message) {
  if (is_verbose_logging()) spdlog::info("{}", message);
}

// Back to the never-loaded state: the next load counts as a first load again.
void reset_runtime_settings_for_tests() { publish(std::make_shared<const RuntimeSettings>()); }

}  // namespace brenmoor::metadata
