/*
 * Builds the JSON object behind the settings form. Each value comes from the "app" section of the
 * settings store, else from the base configuration or a fixed default, while stored secrets are
 * shown only as a marker. If a read throws, the partly filled object is dropped and a second one
 * is built from configuration and defaults alone. A posted form goes the other way through
 * is_set_marker, which tells the marker from a newly typed value.
 */
#include "app/settings/app_settings_view.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "app/plans/clock.h"
#include "app/reporting/report_service.h"
#include "archive/backup_naming.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::settings {

using OJson = nlohmann::ordered_json;

namespace {

std::mutex g_reader_mu;
// Empty means that the layout comes from the reporting service.
std::function<OJson()> g_layout_reader;

// The reader is copied under the lock and called after its release, so a slow reader blocks nobody
// and one that sets a new reader does not deadlock.
OJson report_layout() {
  std::function<OJson()> reader;
  {
    std::lock_guard lock(g_reader_mu);
    reader = g_layout_reader;
  }
  return reader ? reader() : OJson(reporting::_get_report_layout());
}

// Case does not matter but spaces do: "YES" is true, while " yes", "off" and an empty text are
// false.
bool truthy(const std::string& v) {
  const std::string l = util::lower_ascii(v);
  return l == "true" || l == "1" || l == "yes" || l == "on";
}

// A stored empty text counts as not set, so clearing a field brings its default back: an empty
// kvz_compression_level reads as "6", while a stored "0" stays "0".
std::string read(const char* key, const std::string& dflt) {
  auto v = metadata::get_setting("app", key);
  return v && !v->empty() ? *v : dflt;
}

// A mail value in force that is still the default nobody set: empty, so the form shows it as its
// placeholder and a save never stores it.
std::string read_mail(const char* key, const std::string& configured, const char* unset) {
  const std::string v = read(key, configured);
  // Spaces are ignored for the comparison only; any other value is returned as it was stored.
  return util::trim(v) == unset ? std::string() : v;
}

}  // namespace

void set_report_layout_reader_for_tests(std::function<OJson()> reader) {
  std::lock_guard lock(g_reader_mu);
  g_layout_reader = std::move(reader);
}

OJson build_app_settings() {
  const auto& cfg = base::base_config();
  // The object is local to the try block, so a failure halfway cannot leave a mix of stored and
  // default values in the result.
  try {
    const auto verbose = metadata::get_setting("app", "verbose_logging");
    OJson m;
    m["active_repository_id"] = read("active_repository_id", "");
    m["pg_bin"] = read("pg_bin", cfg.PG_BIN);
    m["seven_zip"] = read("seven_zip", cfg.SEVEN_ZIP);
    m["pg_dumpall_path"] = read("pg_dumpall_path", cfg.PG_DUMPALL_PATH);
    m["active_db_server_id"] = read("active_db_server_id", "");
    m["smtp_server"] = read_mail("smtp_server", cfg.SMTP_SERVER, base::DEFAULT_SMTP_SERVER);
    // Numbers travel as text, the same form in which the store returns them.
    m["smtp_port"] = read("smtp_port", std::to_string(cfg.SMTP_PORT));
    m["email_from"] = read_mail("email_from", cfg.EMAIL_FROM, base::DEFAULT_EMAIL_FROM);
    m["email_to"] = read_mail("email_to", cfg.EMAIL_TO, base::DEFAULT_EMAIL_TO);
    m["email_user"] = read_mail("email_user", cfg.EMAIL_USER, base::DEFAULT_EMAIL_USER);
    // Three outcomes: true or false for a stored value, null when nothing is stored.
    m["verbose_logging"] = verbose && !verbose->empty() ? OJson(truthy(*verbose)) : OJson(nullptr);
    {
      // Not done through read(), whose default is worked out before the call; here the
      // application's time zone is looked up only when none is stored.
      auto tz = metadata::get_setting("app", "timezone");
      m["timezone"] = tz && !tz->empty() ? *tz : plans::get_app_timezone_name();
    }
    m["waitress_host"] = read("waitress_host", "127.0.0.1");
    m["waitress_port"] = read("waitress_port", "8444");
    m["waitress_threads"] = read("waitress_threads", "8");
    m["proxy_port"] = read("proxy_port", "8445");
    m["cert_mode"] = read("cert_mode", "internal");
    m["tls_server_name"] = read("tls_server_name", "localhost");
    m["cert_pem_path"] = read("cert_pem_path", "");
    m["key_pem_path"] = read("key_pem_path", "");
    m["report_header_text"] = read("report_header_text", "Brenmoor – Database backup console");
    m["report_logo_path"] = read("report_logo_path", "");
    m["report_accent_color"] = read("report_accent_color", "#1a4d8c");
    {
      // read() replaces an empty value, but a stored "  " passes it and becomes empty only after
      // the trim, hence the second check. " EN " gives "en".
      std::string lang = util::lower_ascii(util::trim(read("report_language", "pl")));
      m["report_language"] = lang.empty() ? "pl" : lang;
    }
    m["report_layout"] = report_layout();
    // Fixed, not read from the store.
    m["archive_format"] = "kvz";
    // Only whether a key is stored leaves this function, never the key itself; gotify_token is
    // treated the same way.
    m["backup_encryption_key"] = read("backup_encryption_key", "").empty() ? "" : SET_MARKER;
    m["kvz_compression_level"] = read("kvz_compression_level", "6");
    m["kvz_compression_workers"] = read("kvz_compression_workers", "");
    m["gotify_url"] = read("gotify_url", "");
    m["gotify_token"] = read("gotify_token", "").empty() ? "" : SET_MARKER;
    m["gotify_priority"] = read("gotify_priority", "5");
    m["gotify_enabled"] = truthy(read("gotify_enabled", ""));
    m["alert_webhook_url"] = read("alert_webhook_url", "");
    m["alert_webhook_enabled"] = truthy(read("alert_webhook_enabled", ""));
    {
      std::string f = util::lower_ascii(util::trim(read("alert_webhook_format", "generic")));
      m["alert_webhook_format"] = f.empty() ? "generic" : f;
    }
    m["backup_filename_pattern"] = read("backup_filename_pattern", std::string(archive::DEFAULT_PATTERN));
    m["report_retention_days"] = read("report_retention_days", "0");
    m["chart_anomaly_drop_percent"] = read("chart_anomaly_drop_percent", "50");
    // The default "true" keeps the highlight on until a false value is stored, whereas the enabled
    // flags above start as off.
    m["chart_anomaly_highlight"] = truthy(read("chart_anomaly_highlight", "true"));
    return m;
  } catch (const std::exception& e) {
    spdlog::warn("settings: błąd ładowania app_settings: {}", e.what());
  }
  OJson f;
  f["active_repository_id"] = "";
  f["pg_bin"] = cfg.PG_BIN;
  f["seven_zip"] = cfg.SEVEN_ZIP;
  f["pg_dumpall_path"] = cfg.PG_DUMPALL_PATH;
  f["active_db_server_id"] = "";
  // Does the job of read_mail for configured values, without asking the store that has just
  // failed.
  const auto configured = [](const std::string& v, const char* unset) {
    return v == unset ? std::string() : v;
  };
  f["smtp_server"] = configured(cfg.SMTP_SERVER, base::DEFAULT_SMTP_SERVER);
  f["smtp_port"] = std::to_string(cfg.SMTP_PORT);
  f["email_from"] = configured(cfg.EMAIL_FROM, base::DEFAULT_EMAIL_FROM);
  f["email_to"] = configured(cfg.EMAIL_TO, base::DEFAULT_EMAIL_TO);
  f["email_user"] = configured(cfg.EMAIL_USER, base::DEFAULT_EMAIL_USER);
  f["verbose_logging"] = false;
  f["waitress_host"] = "127.0.0.1";
  f["waitress_port"] = "8444";
  f["waitress_threads"] = "8";
  f["proxy_port"] = "8445";
  f["cert_mode"] = "internal";
  f["tls_server_name"] = "localhost";
  f["cert_pem_path"] = "";
  f["key_pem_path"] = "";
  f["report_header_text"] = "Brenmoor – Panel kopii zapasowych baz danych";
  f["report_logo_path"] = "";
  f["report_accent_color"] = "#1a4d8c";
  f["report_language"] = "pl";
  f["report_layout"] = report_layout();
  f["archive_format"] = "kvz";
  // Empty here says nothing about whether a key is stored, since the store could not be read.
  f["backup_encryption_key"] = "";
  f["kvz_compression_level"] = "6";
  f["kvz_compression_workers"] = "";
  f["gotify_url"] = "";
  f["gotify_token"] = "";
  f["gotify_priority"] = "5";
  f["gotify_enabled"] = false;
  f["backup_filename_pattern"] = std::string(archive::DEFAULT_PATTERN);
  f["report_retention_days"] = "0";
  f["chart_anomaly_drop_percent"] = "50";
  f["chart_anomaly_highlight"] = true;
  return f;
}

// A form may post back the marker itself or its English or Polish text, and all three mean that
// the secret was left as it was. The match is exact, so a marker with an added space counts as a
// new value.
bool is_set_marker(std::string_view posted) {
  return posted == SET_MARKER || posted == base::get_text("en", SET_MARKER_KEY) ||
         posted == base::get_text("pl", SET_MARKER_KEY);
}

}  // namespace brenmoor::app::settings
