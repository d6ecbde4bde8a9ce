// The first database server to back up, as the wizard form names it.
#include <spdlog/spdlog.h>

#include "app/setup/wizard.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace md = metadata;

void _insert_setup_backup_server_if_requested(const core::Request& req, bool skip) {
  if (skip) return;
  auto f = [&](const char* name) { return util::trim(req.form(name).value_or("")); };
  std::string name = f("backup_server_name");
  std::string engine = req.form("backup_server_engine").value_or("");
  engine = util::lower_ascii(util::trim(engine.empty() ? "postgres" : engine));
  const std::string instance = f("backup_server_instance");
  std::string host = f("backup_server_host"), port_text = f("backup_server_port"), user = f("backup_server_user");
  std::string password = req.form("backup_server_password").value_or("");
  const std::string same = util::lower_ascii(f("backup_server_same_as_app"));
  if ((same == "1" || same == "true" || same == "yes" || same == "on") && name.empty() && host.empty() && user.empty()) {
    const auto meta = md::db::metadata_server();  // the server the wizard just settled on
    host = f("pg_host");
    user = f("pg_user");
    std::string pg_pw = req.form("pg_password").value_or("");
    if (pg_pw.empty() && host == meta.host && user == meta.user) pg_pw = meta.password;
    if (!pg_pw.empty()) password = pg_pw;
    if (port_text.empty()) port_text = f("pg_port");
    engine = "postgres";
    name = host.empty() ? "PostgreSQL" : host;
  }
  if (host.empty() && user.empty() && name.empty()) return;
  if (host.empty() || user.empty()) {
    spdlog::warn("Setup: pominięto zapis serwera backupu — brak hosta lub użytkownika");
    return;
  }
  if (name.empty()) name = host;
  int port = db_engines::default_port_for_engine(engine);
  if (!port_text.empty() && util::is_all_digits(port_text) && port_text.size() <= 5) port = std::stoi(port_text);
  if (engine == "mssql" && port == 5432) port = db_engines::default_port_for_engine("mssql");
  try {
    md::ensure_application_schema(true);
    const std::string token = md::seal_secret(password);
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
      if (!r.empty()) id = r[0][0].value_or("");
    }
    if (id.empty()) {
      auto r = c.exec(
          "INSERT INTO db_servers (name, engine, instance, host, port, username, password) VALUES "
          "($1,$2,$3,$4,$5,$6,$7) RETURNING id",
          {md::db::txt(name), md::db::txt(engine), inst, md::db::txt(host), md::db::num(port), md::db::txt(user),
           md::db::bin(token)});
      id = r.at(0).at(0).value_or("");
      md::set_setting("app", "setup_source_server_id", id);
    }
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
