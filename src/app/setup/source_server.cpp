// The first database server to back up, as the wizard form names it.
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <filesystem>

#include "app/settings/host_paths.h"
#include "app/setup/wizard.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "storage/repository.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace md = metadata;

// Works in a fixed order: read the fields, let the "same as app" option fill them from the pg_*
// fields, reject an incomplete result, then settle name and port. Both the check and the save
// below go through here, so they see the same server for the same form and password argument.
std::optional<SetupSourceServer> _setup_source_server(const core::Request& req, const std::string& metadata_password) {
  auto f = [&](const char* name) { return util::trim(req.form(name).value_or("")); };
  SetupSourceServer s;
  s.name = f("backup_server_name");
  s.engine = base::normalize_engine_name(req.form("backup_server_engine"));
  s.instance = f("backup_server_instance");
  s.host = f("backup_server_host");
  std::string port_text = f("backup_server_port");
  s.user = f("backup_server_user");
  // Taken untrimmed, unlike the other text fields, because spaces at either end may belong to the
  // password.
  s.password = req.form("backup_server_password").value_or("");
  const std::string same = util::lower_ascii(f("backup_server_same_as_app"));
  // The option counts only while name, host and user are all blank, so typed details win over a
  // ticked box. A typed port does not block it and is kept ahead of pg_port, while the engine is
  // replaced by "postgres".
  if ((same == "1" || same == "true" || same == "yes" || same == "on") && s.name.empty() && s.host.empty() &&
      s.user.empty()) {
    s.host = f("pg_host");
    s.user = f("pg_user");
    std::string pg_pw = req.form("pg_password").value_or("");
    // Order of preference: pg_password from the form, then the caller's metadata password, and if
    // both are empty whatever backup_server_password held.
    if (pg_pw.empty()) pg_pw = metadata_password;
    if (!pg_pw.empty()) s.password = pg_pw;
    if (port_text.empty()) port_text = f("pg_port");
    s.engine = "postgres";
    s.name = s.host.empty() ? "PostgreSQL" : s.host;
  }
  // All three blank means no source server was given, which is a normal choice and stays silent. A
  // partly filled form falls to the next test and leaves a warning in the log.
  if (s.host.empty() && s.user.empty() && s.name.empty()) return std::nullopt;
  if (s.host.empty() || s.user.empty()) {
    spdlog::warn("Setup: pominięto zapis serwera backupu — brak hosta lub użytkownika");
    return std::nullopt;
  }
  if (s.name.empty()) s.name = s.host;
  s.port = db_engines::default_port_for_engine(s.engine);
  // The default port stands unless the text is a plain number: "5433" gives 5433, "54x3" keeps the
  // default. The five-digit limit also keeps std::stoi from throwing on a value too large for int.
  if (!port_text.empty() && util::is_all_digits(port_text) && port_text.size() <= 5) s.port = std::stoi(port_text);
  // For mssql, 5432 is treated as PostgreSQL's default left in the form, so even a typed 5432 is
  // replaced by the engine's own default.
  if (s.engine == "mssql" && s.port == 5432) s.port = db_engines::default_port_for_engine("mssql");
  return s;
}

std::optional<std::string> _setup_check_source_and_repository(const core::Request& req, const std::string& repo_path,
                                                              const std::string& metadata_password,
                                                              const std::string& lang) {
  // A form that names no complete server skips this test and goes straight to the repository.
  if (auto s = _setup_source_server(req, metadata_password)) {
    db_engines::Credentials creds;
    creds.host = s->host;
    creds.port = s->port;
    creds.instance = s->instance;
    creds.username = s->user;
    creds.password = s->password;
    std::string why;
    // An adapter may report failure through its result or by throwing; both end up in `why`, so
    // the user gets one kind of message.
    try {
      const auto result = db_engines::get_adapter(s->engine, creds)->test_connection();
      if (!result.ok) why = result.message;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty())
      return base::get_text(lang, "The database server to back up ({server}) did not accept the login: {details}",
                            {{"server", s->host + ":" + std::to_string(s->port)}, {"details", why}});
  }
  const std::string path = util::trim(repo_path);
  if (path.empty()) return std::nullopt;
  const std::string user = util::trim(req.form("repo_user").value_or(""));
  const std::string password = req.form("repo_password").value_or("");
  // Blank credentials are passed as nullopt, which keeps "not given" distinct from an empty user
  // name or password.
  const auto repo = storage::Repository::at_root(path, user.empty() ? std::nullopt : std::optional<std::string>(user),
                                                  password.empty() ? std::nullopt : std::optional<std::string>(password));
  if (repo.remote()) {
    auto [ok, text] = repo.test_access(lang);
    if (!ok) return base::get_text(lang, "The repository {path} cannot be used: {details}", {{"path", path}, {"details", text}});
    return std::nullopt;
  }
  return settings::local_repository_folder_refusal(path, lang);
}

void _insert_setup_backup_server_if_requested(const core::Request& req, bool skip) {
  if (skip) return;
  const auto meta = md::db::metadata_server();  // the server the wizard just settled on
  // The metadata server's password is lent only to that host and login.
  const bool same_login = util::trim(req.form("pg_host").value_or("")) == meta.host &&
                          util::trim(req.form("pg_user").value_or("")) == meta.user;
  // With a different host or login an empty string is passed, so a password left blank in the form
  // stays blank instead of picking up the metadata server's.
  const auto src = _setup_source_server(req, same_login ? meta.password : std::string());
  if (!src) return;
  const std::string& name = src->name;
  const std::string& engine = src->engine;
  const std::string& instance = src->instance;
  const std::string& host = src->host;
  const std::string& user = src->user;
  const std::string& password = src->password;
  const int port = src->port;
  try {
    // Must come first: the settings lookup and the db_servers statements below need their tables
    // to exist.
    md::ensure_application_schema(true);
    const std::string token = md::seal_secret(password);
    // A blank instance is stored as NULL, not as an empty string.
    const md::db::Param inst = instance.empty() ? md::db::Param{std::nullopt, false} : md::db::txt(instance);
    // A second save of the wizard changes the server it registered before instead of adding one.
    const auto earlier = md::get_setting("app", "setup_source_server_id");
    std::string id;
    auto c = md::db::Conn::open(8);
    if (earlier && util::is_all_digits(*earlier)) {
      auto r = c.exec(
          "UPDATE db_servers SET name=$1, engine=$2, instance=$3, host=$4, port=$5, username=$6, password=$7 "
          "WHERE id=$8 RETURNING id",
          {md::db::txt(name), md::db::txt(engine), inst, md::db::txt(host), md::db::num(port), md::db::txt(user),
           md::db::bin(token), md::db::txt(*earlier)});
      // If the remembered row has since been deleted, the UPDATE returns nothing, `id` stays empty
      // and the INSERT below runs.
      if (!r.empty()) id = r[0][0].value_or("");
    }
    if (id.empty()) {
      auto r = c.exec(
          "INSERT INTO db_servers (name, engine, instance, host, port, username, password) VALUES "
          "($1,$2,$3,$4,$5,$6,$7) RETURNING id",
          {md::db::txt(name), md::db::txt(engine), inst, md::db::txt(host), md::db::num(port), md::db::txt(user),
           md::db::bin(token)});
      // at() throws when no row came back, so the outer handler takes over before an id is
      // remembered.
      id = r.at(0).at(0).value_or("");
      md::set_setting("app", "setup_source_server_id", id);
    }
    // Has its own handler because the server row is already saved: failing to mark it active is
    // only a warning. An active server chosen earlier is left alone.
    try {
      const auto active = md::get_setting("app", "active_db_server_id");
      if (!active || util::trim(*active).empty()) md::set_setting("app", "active_db_server_id", id);
    } catch (const std::exception& e) {
      spdlog::warn("Setup: nie ustawiono active_db_server_id: {}", e.what());
    }
    spdlog::info("Setup: dodano serwer źródłowy backupu {} ({}@{}:{})", name, engine, host, port);
  } catch (const std::exception& e) {
    spdlog::error("Setup: nie udało się zapisać serwera źródłowego backupu: {}", e.what());
  }
}

}  // namespace brenmoor::app::setup
