// What the wizard learns of a metadata server before anything changes, and the switch onto it.
#include <spdlog/spdlog.h>

#include <pqxx/pqxx>

#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/app_pg.h"
#include "base/env.h"
#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "base/translations.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace fs = std::filesystem;

namespace {

// Each call opens a connection of its own, closed when the returned pointer goes. The timeout
// bounds the connecting and is also handed to the query limits.
std::unique_ptr<pqxx::connection> connect(const PgTarget& t, const std::string& dbname, int timeout_sec) {
  db_engines::PgParams p{{"host", t.host},
                         {"port", std::to_string(t.port)},
                         {"user", t.user.empty() ? "postgres" : t.user},
                         {"password", t.password},
                         {"dbname", dbname},
                         {"connect_timeout", std::to_string(timeout_sec)}};
  // The panel's own metadata database: its tables are found on the server's default path.
  return db_engines::pg_connect(p, db_engines::server_query_limits(timeout_sec), db_engines::PgPath::server_default);
}

std::string db_name() { return metadata::db::metadata_database_name(); }

bool database_exists(const PgTarget& t, int timeout_sec) {
  // Asks the "postgres" database, because connecting to the metadata database would itself fail if
  // it did not exist yet.
  auto c = connect(t, "postgres", timeout_sec);
  pqxx::nontransaction w(*c);
  return !w.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", db_name()).empty();
}

bool table_exists(pqxx::nontransaction& w, const std::string& table) {
  auto r = w.exec_params(
      "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = $1)",
      table);
  // PostgreSQL sends a boolean as the text "t" or "f".
  return !r.empty() && std::string(r[0][0].c_str()) == "t";
}

// Tables may be missing in a foreign or half-built database, and that counts as 0. The work runs
// outside a transaction block, so one failed query does not spoil the counts that follow.
long long count_rows(pqxx::nontransaction& w, const std::string& table) {
  try {
    if (!table_exists(w, table)) return 0;
    auto r = w.exec("SELECT COUNT(*) FROM " + w.quote_name(table));
    return r.empty() ? 0 : r[0][0].as<long long>();
  } catch (const std::exception&) {
    return 0;  // not countable (rights): counts as empty
  }
}

// A users table without a role column has no way to tell accounts apart, so each of its rows
// counts as an administrator. A failed query gives 0, and then the quick import is refused.
long long count_admins(pqxx::nontransaction& w) {
  try {
    if (!table_exists(w, "users")) return 0;
    auto has_role = w.exec(
        "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND "
        "table_name = 'users' AND column_name = 'role')");
    const bool role = !has_role.empty() && std::string(has_role[0][0].c_str()) == "t";
    auto r = role ? w.exec_params("SELECT COUNT(*) FROM users WHERE role = $1", "admin")
                  : w.exec("SELECT COUNT(*) FROM users");
    return r.empty() ? 0 : r[0][0].as<long long>();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// The first match wins, so the order matters: a text such as "could not connect to server:
// Connection refused" must be caught as refused before the general "no answer". Anything else,
// such as a rejected login, keeps its message as cleaned by safe_pg_error_message.
std::string short_connect_error(const std::exception& e) {
  const std::string text = db_engines::safe_pg_error_message(e);
  const std::string low = util::lower_ascii(text);
  // An address that did not answer gives away no more than the kind of silence.
  if (low.find("connection refused") != std::string::npos) return "connection refused";
  if (low.find("timeout expired") != std::string::npos || low.find("timed out") != std::string::npos)
    return "timed out";
  if (low.find("could not translate host name") != std::string::npos ||
      low.find("name or service not known") != std::string::npos)
    return "host name not found";
  if (low.find("no route to host") != std::string::npos || low.find("network is unreachable") != std::string::npos)
    return "no route to host";
  if (low.find("could not connect") != std::string::npos || low.find("server closed the connection") != std::string::npos)
    return "no answer";
  return text;
}

std::optional<std::string> probe_login(const PgTarget& target, int timeout_sec) {
  try {
    // The connection is opened just to see whether it succeeds, and is closed again at the end of
    // this statement. nullopt means the login worked.
    connect(target, "postgres", timeout_sec);
    return std::nullopt;
  } catch (const std::exception& e) {
    return short_connect_error(e);
  }
}

// Reads without changing anything. A missing database is an ordinary answer with empty stats, but
// a connection that fails throws, so callers must be ready for both.
TargetInspection inspect_target(const PgTarget& target) {
  TargetInspection out;
  out.database_exists = database_exists(target, 8);
  if (!out.database_exists) return out;
  auto c = connect(target, db_name(), 8);
  pqxx::nontransaction w(*c);
  long long saved = 0;
  for (const char* t : {"settings", "db_servers", "repositories", "backup_plans", "users"}) {
    const long long n = count_rows(w, t);
    out.stats[std::string(t) + "_rows"] = n;
    // User rows are reported but are no saved configuration: 12 settings, 2 servers and 3 users
    // give 14, while 3 users alone give 0 and leave saved_configuration false.
    if (std::string(t) != "users") saved += n;
  }
  out.admin_rows = count_admins(w);
  out.stats["admin_rows"] = out.admin_rows;
  out.saved_configuration = saved > 0;
  return out;
}

// No database or no users table means no such user, while a connection failure throws. The name is
// compared exactly, including case.
bool target_user_exists(const PgTarget& target, const std::string& username) {
  if (!database_exists(target, 8)) return false;
  auto c = connect(target, db_name(), 8);
  pqxx::nontransaction w(*c);
  if (!table_exists(w, "users")) return false;
  return !w.exec_params("SELECT 1 FROM users WHERE username = $1 LIMIT 1", username).empty();
}

// Tells three cases apart: the key opened a stored value, values were found but none opened, or
// there was nothing to try it on. The last is no proof that the key is right. Callers check the
// key's form first.
KeyProof prove_key(const std::string& key, const PgTarget& target) {
  if (!database_exists(target, 8)) return KeyProof::nothing_sealed;
  base::Fernet cipher(util::trim(key));
  auto c = connect(target, db_name(), 8);
  pqxx::nontransaction w(*c);
  bool sampled = false;
  for (const auto& col : metadata::SEALED_COLUMNS) {
    if (!table_exists(w, col.table)) continue;
    // A read that fails proves nothing: it is an error, never a pass.
    auto rows = w.exec("SELECT " + w.quote_name(col.column) + " FROM " + w.quote_name(col.table) + " WHERE " +
                       w.quote_name(col.column) + " IS NOT NULL AND length(" + w.quote_name(col.column) +
                       ") > 0 LIMIT 20");
    for (const auto& row : rows) {
      sampled = true;
      const std::string token = metadata::db::Conn::bytea(row[0].c_str());
      // Fernet tokens are authenticated, so a wrong key throws instead of giving garbage. One
      // value that opens is therefore proof enough, and a failure just moves on to the next of up
      // to 20 values per column.
      try {
        cipher.decrypt(token);
        return KeyProof::opens;
      } catch (const std::exception&) {
      }
    }
  }
  return sampled ? KeyProof::does_not_open : KeyProof::nothing_sealed;
}

// Returns a pair with one side set: the key to use, or the error text. With entered_key_only just
// the typed key is tried, so the person must know it; otherwise keys already on this machine may
// serve as well.
std::pair<std::optional<std::string>, std::optional<std::string>> _setup_resolve_import_fernet_key(
    const PgTarget& target, const std::string& user_key, const std::string& lang, bool entered_key_only) {
  const std::string typed = util::trim(user_key);
  const auto invalid = base::get_text(lang, "Invalid encryption key.");
  if ((!typed.empty() && !base::validate_master_encryption_key(typed)) || (entered_key_only && typed.empty()))
    return {std::nullopt, invalid};
  std::vector<std::string> candidates;
  // Drops malformed keys and repeats. Order is preference, with the typed key first, then the key
  // file, the environment and the process.
  auto add = [&](const std::optional<std::string>& k) {
    if (!k) return;
    const std::string t = util::trim(*k);
    if (!base::validate_master_encryption_key(t)) return;
    if (std::find(candidates.begin(), candidates.end(), t) == candidates.end()) candidates.push_back(t);
  };
  add(typed);
  if (!entered_key_only) {
    add(base::read_persisted_fernet_key());
    add(base::env_get("KELTO_FERNET_KEY"));
    add(metadata::process_master_key());
  }
  bool anything_sealed = false;
  for (const auto& k : candidates) {
    const KeyProof p = prove_key(k, target);
    // The first key that opens something wins, even over the typed one: if the typed key opens
    // nothing and the one in the key file does, the latter is returned.
    if (p == KeyProof::opens) return {k, std::nullopt};
    if (p == KeyProof::does_not_open) anything_sealed = true;
  }
  // Sealed values that no candidate opens must not be taken over with another key, as they would
  // stay unreadable. With entered_key_only, a key that could not be proved is refused too.
  if (anything_sealed || entered_key_only)
    return {std::nullopt,
            base::get_text(lang,
                           "Import requires the encryption key from the previous installation. Enter the same "
                           "Fernet key you used before (from fernet.key or your password manager).")};
  // No sealed value was met by these candidates, so the most preferred one can be used.
  if (!candidates.empty()) return {candidates.front(), std::nullopt};
  return {base::generate_master_encryption_key(), std::nullopt};
}

// nullopt means that the quick import may go ahead. The steps run from reaching the server to
// finding an administrator, so the message names the first thing that is missing.
std::optional<std::string> _setup_probe_can_quick_import(const PgTarget& target, const std::string& lang) {
  bool exists = false;
  try {
    exists = database_exists(target, 8);
  } catch (const std::exception& e) {
    return base::get_text(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", short_connect_error(e)}});
  }
  if (!exists)
    return base::get_text(lang, "There is no Brenmoor database to import from. Use the full setup wizard.");
  TargetInspection ins;
  try {
    ins = inspect_target(target);
  } catch (const std::exception& e) {
    return base::get_text(lang, "Cannot inspect Brenmoor database: {details}",
                          {{"details", db_engines::safe_pg_error_message(e)}});
  }
  if (!ins.saved_configuration)
    return base::get_text(lang, "No saved Brenmoor configuration found in this database. Use the full setup wizard.");
  if (ins.admin_rows < 1)
    return base::get_text(lang,
                          "There is no administrator account in this database. Use the full setup wizard (admin "
                          "step).");
  return std::nullopt;
}

// ---- the switch ----

std::mutex& setup_mutex() {
  static std::mutex mu;
  return mu;
}

MetadataSwitch::FileCopy MetadataSwitch::copy_of(const fs::path& path) {
  // Empty content stands for a file that was not there, which put_back answers by removing what
  // has since been written.
  FileCopy c{path, std::nullopt};
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec)) c.content = util::read_file(path);
  return c;
}

void MetadataSwitch::put_back(const FileCopy& copy) {
  if (copy.path.empty()) return;
  if (copy.content) {
    util::atomic_write(copy.path, *copy.content, 0600);
  } else {
    std::error_code ec;
    // Removing a file that does not exist is no error, so a switch that stopped before writing it
    // can be undone the same way.
    fs::remove(copy.path, ec);
  }
}

// Takes down the server, the key and three files as they are now, so the object must be made
// before the first change. Whatever was changed earlier would be kept as the old state.
MetadataSwitch::MetadataSwitch()
    : old_server_(metadata::db::metadata_server()), old_key_(metadata::process_master_key()) {
  files_.push_back(copy_of(base::fernet_key_file_path()));
  files_.push_back(copy_of(config_local_path()));
  files_.push_back(copy_of(base::docker_app_pg_path()));
}

void MetadataSwitch::switch_server(const PgTarget& target, const std::string& lang) {
  base::MetadataConnectionSettings s;
  s.host = target.host;
  s.port = target.port;
  s.user = target.user.empty() ? old_server_.user : target.user;
  s.password = target.password;
  s.dbname = db_name();
  metadata::db::set_metadata_server(s);
  // Set before the steps that can fail, so an exception from creating the database or its tables
  // still makes the destructor point the process back at the old server.
  server_changed_ = true;
  try {
    if (!database_exists(target, 8)) {
      auto c = connect(target, "postgres", 8);
      // CREATE DATABASE cannot run inside a transaction block, hence the nontransaction. The name
      // is an identifier and cannot be a bound parameter, so it is quoted instead.
      pqxx::nontransaction w(*c);
      w.exec("CREATE DATABASE " + w.quote_name(db_name()));
      spdlog::info("Baza Brenmoor została utworzona przez kreator setup.");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(base::get_text(lang, "Error creating Brenmoor database: {details}",
                                            {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  // Takes no target, so it must come after the process has been pointed at the new server and its
  // database exists.
  if (!metadata::ensure_application_schema(true))
    throw std::runtime_error(base::get_text(lang, "Error creating tables: {details}",
                                            {{"details", "see the application log"}}));
  // Settings cached from the previous server would otherwise be served as if they came from the
  // new one.
  metadata::_invalidate_setting_cache();
}

void MetadataSwitch::install_key(const std::string& key) {
  const std::string k = util::trim(key);
  // Noted before the key is applied, so that a failure half way still leads to the old key being
  // put back. The same key again leaves nothing to undo.
  key_changed_ = k != old_key_;
  metadata::apply_master_encryption_key(k);
}

void MetadataSwitch::write_config_files() { persist_config_local_for_service_restart(); }

// Belongs at the very end: from here on the destructor restores nothing. The state cache is
// cleared so that the next page view sees the finished setup.
void MetadataSwitch::commit() {
  committed_ = true;
  clear_setup_state_cache();
}

// Runs on each early return and exception before commit(). Errors are logged and not passed on,
// since an exception leaving a destructor ends the program.
MetadataSwitch::~MetadataSwitch() {
  if (committed_) return;
  // The server first: putting the old key back re-seals on the server the process points at, and
  // that must be the one whose values were re-sealed (never an imported database's own).
  if (server_changed_) {
    metadata::db::set_metadata_server(old_server_);
    metadata::_invalidate_setting_cache();
  }
  try {
    // An empty old key means the process had none, so there is nothing to go back to.
    if (key_changed_ && !old_key_.empty()) metadata::apply_master_encryption_key(old_key_);
  } catch (const std::exception& e) {
    spdlog::error("Setup: nie udało się przywrócić poprzedniego klucza: {}", e.what());
  }
  for (const auto& f : files_) {
    // Each file has its own try, so one that cannot be restored does not keep the others from
    // being put back.
    try {
      put_back(f);
    } catch (const std::exception& e) {
      spdlog::error("Setup: nie udało się przywrócić pliku {}: {}", f.path.string(), e.what());
    }
  }
  clear_setup_state_cache();
}

}  // namespace brenmoor::app::setup
