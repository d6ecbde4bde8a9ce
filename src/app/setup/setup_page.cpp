// GET and POST /setup: the wizard page and the whole setup in one submission. Every step that
// changes the installation is checked first and applied last, under one lock; a refused or failed
// submission leaves the running process and its files as they were.
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>

#include "app/auth/audit.h"
#include "app/auth/passwords.h"
#include "app/auth/permissions.h"
#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/env.h"
#include "base/fernet_key_store.h"
#include "base/translations.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace md = metadata;
using core::Json;

namespace {

std::string t(const std::string& lang, std::string_view key, const base::TextValues& values = {}) {
  return base::get_text(lang, key, values);
}

// The same rule as in setup_api.cpp. The two have to agree, or a blank password accepted by the
// connection test could be refused on submission.
bool password_configured(const std::string& pw) { return pw.size() >= 3 && pw != base::UNSET_PLACEHOLDER; }

// A whole decimal number with blanks around it and an optional sign; anything else throws.
int parse_port_field(const std::optional<std::string>& raw, const char* fallback, const char* field) {
  // The fallback serves an absent field only. A field that is present but empty is parsed as it
  // stands, unlike in the JSON tests, where empty means the default.
  const auto v = util::parse_whole(util::trim_view(raw.value_or(fallback)));
  // Checked before the cast, so 2147483648 is refused instead of wrapping to a negative number.
  // The message carries the field name because it ends up on the page.
  if (!v || *v < -2147483648LL || *v > 2147483647LL) throw std::invalid_argument(std::string(field) + ": not a whole number");
  return static_cast<int>(*v);
}

// One submission after trimming. It is not purely what was typed: handle_post later fills in a
// blank database password and replaces repo_path with the form used for storage.
struct SetupForm {
  std::string pg_host, pg_user, pg_password;
  int pg_port = 5432;
  std::string admin_username, admin_password, admin_password_confirm, admin_email;
  std::string smtp_server, smtp_user, smtp_password, email_from, email_to;
  int smtp_port = 25;
  std::string repo_path, repo_user, repo_password, pg_bin, seven_zip, pg_dumpall_path;
  // The priority stays text, since it is only checked and copied into the settings, where values
  // are stored as text.
  std::string gotify_url, gotify_token, gotify_priority;
  bool gotify_enabled = false, import_existing = false, generate_key = false;
  std::string master_key;
};

SetupForm read_form(const core::Request& req) {
  // The second argument applies only when the field is missing. A pg_user sent blank stays blank
  // and is refused later, while a form without that field gets "postgres".
  auto f = [&](const char* name, const char* absent = "") { return util::trim(req.form(name).value_or(absent)); };
  SetupForm s;
  s.pg_host = f("pg_host");
  s.pg_port = parse_port_field(req.form("pg_port"), "5432", "pg_port");
  s.pg_user = f("pg_user", "postgres");
  s.pg_password = f("pg_password");
  s.admin_username = f("admin_username", "admin");
  // Password and confirmation are trimmed alike, so a stray blank at the end of one of them does
  // not make the comparison fail.
  s.admin_password = f("admin_password");
  s.admin_password_confirm = f("admin_password_confirm");
  s.admin_email = f("admin_email");
  s.smtp_server = f("smtp_server");
  s.smtp_port = parse_port_field(req.form("smtp_port"), "25", "smtp_port");
  s.smtp_user = f("smtp_user");
  s.smtp_password = f("smtp_password");
  s.email_from = f("email_from");
  s.email_to = f("email_to");
  s.repo_path = f("repo_path");
  s.repo_user = f("repo_user");
  s.repo_password = f("repo_password");
  s.pg_bin = f("pg_bin");
  s.seven_zip = f("seven_zip");
  s.pg_dumpall_path = f("pg_dumpall_path");
  s.gotify_url = f("gotify_url");
  s.gotify_token = f("gotify_token");
  s.gotify_priority = f("gotify_priority");
  // Here a blank field gets the default as well as an absent one.
  if (s.gotify_priority.empty()) s.gotify_priority = "5";
  // Browsers leave an unticked checkbox out of the form, so absent means off. This comparison is
  // case-sensitive, while the import flag below is lowered first and also accepts "yes".
  const std::string ge = req.form("gotify_enabled").value_or("");
  s.gotify_enabled = ge == "on" || ge == "true" || ge == "1";
  const std::string imp = util::lower_ascii(f("import_existing_settings"));
  s.import_existing = imp == "1" || imp == "true" || imp == "yes" || imp == "on";
  s.master_key = f("master_encryption_key");
  const std::string gk = req.form("generate_master_encryption_key").value_or("");
  s.generate_key = gk == "1" || gk == "on" || gk == "true";
  return s;
}

bool whole_number(const std::string& s) {
  // Skips one leading sign. "+5" and "-3" pass, while "", "-" and "5.0" do not; the size test
  // below stops a lone sign from passing as a number.
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  return i < s.size() && util::is_all_digits(s.substr(i));
}

// The settings writer of one submission: each upsert in its own savepoint, so one failed write
// loses only itself and the transaction stays usable.
class SettingsWriter {
 public:
  // Holds only a reference, so the connection must outlive the writer. It must also be inside an
  // open transaction, because PostgreSQL accepts savepoints nowhere else.
  explicit SettingsWriter(md::db::Conn& c) : c_(c) {}
  // Seals the value and upserts it under category and key. With keep_existing a stored value wins
  // and the new one is dropped without an error, which is what the archive key and the session key
  // need.
  void save_setting(const std::string& category, const std::string& key, const std::string& value,
                    bool keep_existing = false) {
    // A blank value means "not given" and not "clear it": a setting stored earlier stays as it
    // was. The trimming is for this test only, and the value is saved as passed.
    if (util::trim(value).empty()) return;
    try {
      // Sealing comes before the savepoint, so a failure here leaves nothing to roll back. No key
      // is passed in, so the submission's key must be installed before the first setting is
      // written.
      const std::string token = md::seal_secret(value);
      c_.exec("SAVEPOINT setup_setting");
      try {
        c_.exec(keep_existing ? "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
                                "ON CONFLICT (category, key) DO NOTHING"
                              : "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
                                "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
                {md::db::txt(category), md::db::txt(key), md::db::bin(token)});
        c_.exec("RELEASE SAVEPOINT setup_setting");
      } catch (...) {
        // After a failed statement PostgreSQL refuses further commands in the transaction until it
        // is rolled back to a savepoint. Without this line the first bad setting would also lose
        // all the later writes.
        c_.exec("ROLLBACK TO SAVEPOINT setup_setting");
        throw;
      }
    } catch (const std::exception& e) {
      // The exception ends here as a warning, so the caller is not told and goes on with the next
      // setting.
      spdlog::warn("Błąd zapisywania ustawienia {}.{}: {}", category, key, e.what());
    }
  }

 private:
  md::db::Conn& c_;
};

// The first settings, the first repository and the administrator, in one transaction on the
// metadata database the process now points at. Throws on any failure (nothing is committed).
void write_setup_records(const core::Request& req, const SetupForm& form, const std::string& master_key,
                         bool import_flag, bool admin_exists, const std::string& lang,
                         const std::function<void()>& before_commit) {
  auto c = md::db::Conn::open(8);
  md::db::in_transaction(c, [&] {
    SettingsWriter w(c);
    // An import leaves the settings of the existing database alone. Only the typed key is offered
    // as the archive key, and when none was typed save_setting skips the blank value.
    if (import_flag) {
      spdlog::info(
          "Setup: import z istniejącej bazy (import_existing_settings) — pominięto zapis "
          "SMTP/Gotify/ścieżek/repozytorium z kreatora.");
      // An archive key stored before stays: replacing it would strand every backup made with it.
      w.save_setting("app", "backup_encryption_key", form.master_key, true);
    } else {
      w.save_setting("app", "smtp_server", form.smtp_server);
      // Port 0 is treated as not given, so it does not replace a stored port.
      if (form.smtp_port != 0) w.save_setting("app", "smtp_port", std::to_string(form.smtp_port));
      w.save_setting("app", "email_from", form.email_from);
      w.save_setting("app", "email_to", form.email_to);
      w.save_setting("app", "email_user", form.smtp_user);
      w.save_setting("app", "email_pass", form.smtp_password);
      w.save_setting("app", "gotify_url", form.gotify_url);
      w.save_setting("app", "gotify_token", form.gotify_token);
      // Text that is not a whole number is left out without an error, and a stored priority then
      // remains.
      if (whole_number(form.gotify_priority)) w.save_setting("app", "gotify_priority", form.gotify_priority);
      // Notifications are switched on only together with an address and a token, since sending
      // needs both.
      if (form.gotify_enabled && !form.gotify_url.empty() && !form.gotify_token.empty())
        w.save_setting("app", "gotify_enabled", "true");
      w.save_setting("app", "pg_bin", form.pg_bin);
      w.save_setting("app", "seven_zip", form.seven_zip);
      w.save_setting("app", "pg_dumpall_path", form.pg_dumpall_path);
      w.save_setting("app", "backup_encryption_key", master_key, true);
      if (!form.repo_path.empty()) {
        // Submitting the same path again reuses the repository with the lowest id instead of
        // adding a duplicate. The login and password of the row that is found are not changed.
        auto found = c.exec("SELECT id FROM repositories WHERE path = $1 ORDER BY id LIMIT 1",
                            {md::db::txt(form.repo_path)});
        std::string id;
        if (!found.empty() && found[0][0]) {
          id = *found[0][0];
        } else {
          // Starts as SQL NULL, so a repository without a password is stored as having none, not
          // as a sealed empty string.
          md::db::Param pw{std::nullopt, true};
          if (!form.repo_password.empty()) pw = md::db::bin(md::seal_secret(form.repo_password));
          auto ins = c.exec(
              "INSERT INTO repositories (name, path, username, password) VALUES ($1, $2, $3, $4) RETURNING id",
              {md::db::txt(t(lang, "Main repository")), md::db::txt(form.repo_path), md::db::txt(form.repo_user),
               pw});
          // at() throws if the insert returned no row, which rolls back the whole transaction
          // instead of leaving the active repository pointing nowhere.
          id = ins.at(0).at(0).value_or("");
        }
        w.save_setting("app", "active_repository_id", id);
      }
    }
    // Sessions of this run stay valid after the restart that reads the new configuration.
    if (base::env_text("KELTO_SECRET_KEY").empty())
      w.save_setting("app", "flask_secret_key", req.app().config().session_key, true);
    // handle_post looked this up before anything changed, while holding the setup lock. It decides
    // between updating the account and inserting a new one.
    if (admin_exists) {
      // A blank password keeps the existing hash. The role is raised to admin only along with a
      // new password, in the same statement.
      if (!form.admin_password.empty())
        c.exec("UPDATE users SET password_hash = $1, role = 'admin' WHERE username = $2",
               {md::db::txt(auth::hash_password(form.admin_password)), md::db::txt(form.admin_username)});
      if (!form.admin_email.empty())
        c.exec("UPDATE users SET email = $1 WHERE username = $2",
               {md::db::txt(form.admin_email), md::db::txt(form.admin_username)});
      spdlog::info("Setup zakończony pomyślnie. Konto {} już istniało — {}", form.admin_username,
                   form.admin_password.empty() ? "zachowano istniejące hasło" : "zaktualizowano hasło");
    } else {
      // handle_post has already required a password and checked its strength for a new account.
      // The language is "pl" only for a Polish wizard and "en" for any other.
      c.exec(
          "INSERT INTO users (username, password_hash, role, blocked, email, language) VALUES ($1, $2, 'admin', "
          "false, $3, $4)",
          {md::db::txt(form.admin_username), md::db::txt(auth::hash_password(form.admin_password)),
           md::db::txt(form.admin_email), md::db::txt(lang == "pl" ? "pl" : "en")});
      spdlog::info("Setup zakończony pomyślnie. Utworzono użytkownika admin: {}", form.admin_username);
    }
    // The files the next start reads, while the records can still be rolled back.
    before_commit();
  });
  // A commit that rolled back in silence must never read as success.
  auto check = c.exec("SELECT role FROM users WHERE username = $1", {md::db::txt(form.admin_username)});
  // Read back outside the transaction, so it sees what was really committed. The account must
  // exist in every case; its role may be something other than admin only on an import.
  if (check.empty() || !check[0][0] || (*check[0][0] != "admin" && !import_flag))
    throw std::runtime_error("the administrator account was not saved");
}

}  // namespace

Json _setup_collect_prefill() {
  // Reloaded first, so the form shows the values now in the database and not those from the last
  // load.
  md::load_runtime_settings();
  std::string admin = "admin", email;
  // Failing to read the users is not fatal: the form then shows "admin" and no address, and the
  // rest is still filled in.
  try {
    auto c = md::db::Conn::open(5);
    // With several administrators the one with the lowest id is shown, so the form offers the same
    // account each time.
    auto rows = c.exec("SELECT username, email FROM users WHERE role = $1 ORDER BY id LIMIT 1", {md::db::txt("admin")});
    if (!rows.empty()) {
      const std::string u = util::trim(rows[0][0].value_or(""));
      if (!u.empty()) admin = u;
      email = util::trim(rows[0][1].value_or(""));
    }
  } catch (const std::exception& e) {
    spdlog::debug("_setup_collect_prefill users: {}", e.what());
  }
  const auto server = md::db::metadata_server();
  auto opt = [](const char* k, const char* def = "") { return md::_opt(k).value_or(def); };
  std::string repo = md::_opt("backup_dir").value_or(base::base_config().BACKUP_DIR);
  // In a container the stored path is one from inside it, so it is turned into the path the user
  // knows on the host. handle_post maps it back with _repo_path_for_storage.
  if (in_docker_runtime()) {
    const std::string h = _docker_backup_host_path();
    repo = to_display_path(repo, h.empty() ? std::nullopt : std::optional<std::string>(h));
  }
  const std::string key = util::trim(md::process_master_key());
  // Secrets do not go into the page. The database password is sent blank with a flag saying
  // whether one is set, the encryption key is reduced to a flag, and the mail, repository and
  // Gotify secrets are left out.
  return Json{{"pg_host", server.host.empty() ? "127.0.0.1" : server.host},
              {"pg_port", server.port ? server.port : 5432},
              {"pg_user", server.user.empty() ? "postgres" : server.user},
              {"pg_password", ""},
              {"pg_password_configured", password_configured(server.password)},
              {"admin_username", admin},
              {"admin_email", email},
              {"smtp_server", opt("smtp_server")},
              {"smtp_port", md::_opt_int("smtp_port", 25)},
              {"smtp_user", opt("email_user")},
              {"email_from", opt("email_from")},
              {"email_to", opt("email_to")},
              {"gotify_url", opt("gotify_url")},
              {"gotify_priority", opt("gotify_priority", "5")},
              {"gotify_enabled", md::_opt_bool("gotify_enabled")},
              {"repo_path", repo},
              {"repo_user", opt("repo_user")},
              {"pg_bin", opt("pg_bin")},
              {"seven_zip", opt("seven_zip")},
              {"pg_dumpall_path", opt("pg_dumpall_path")},
              {"encryption_key_set", !key.empty() && key != base::UNSET_PLACEHOLDER}};
}

Json _setup_first_run_defaults() {
  const bool docker = in_docker_runtime();
  const auto server = md::db::metadata_server();
  std::string host = util::trim(server.host);
  // In a container the default is the host name "postgres", because handle_post refuses a loopback
  // address there.
  if (host.empty() || host == base::UNSET_PLACEHOLDER) host = docker ? "postgres" : "127.0.0.1";
  std::string repo;
  if (docker) {
    const std::string h = _docker_backup_host_path();
    repo = to_display_path(CONTAINER_BACKUP_ROOT, h.empty() ? std::nullopt : std::optional<std::string>(h));
    // When the mapping yields nothing, or just the container's own root, the host path is shown if
    // it is known and the container root otherwise, so the field does not start empty.
    if (repo.empty() || repo == CONTAINER_BACKUP_ROOT) repo = h.empty() ? CONTAINER_BACKUP_ROOT : h;
  } else {
    repo = util::trim(base::base_config().BACKUP_DIR);
  }
  // A password from the environment counts whatever its length, whereas the configured one must
  // pass the three-character rule.
  const bool pw_configured =
      !util::trim(base::env_text("KELTO_PGPASSWORD")).empty() || password_configured(util::trim(server.password));
  return Json{{"pg_host", host},
              {"pg_port", server.port ? server.port : 5432},
              {"pg_user", server.user},
              {"pg_password", ""},
              {"pg_password_configured", pw_configured},
              {"repo_path", repo},
              {"admin_username", "admin"},
              {"smtp_port", 25},
              {"gotify_priority", "5"}};
}

// Builds the page for GET and for every refused POST. The setup state decides which values may be
// shown, typed values are laid over them, and the caller's extra entries come last.
core::Response _render_setup_template(core::Request& req, const std::optional<std::string>& error,
                                      const Json& extra) {
  const SetupState state = setup_state();
  const bool configured = state == SetupState::ready;
  // A finished setup needs an unlocked session, a first run is open, and an unreachable database
  // counts as locked.
  const bool unlocked = configured ? _setup_reconfig_unlocked(req) : state == SetupState::needed;
  const std::string key = md::process_master_key();
  const bool install_key = base::preferred_install_fernet_key(key.empty() ? std::nullopt : std::optional<std::string>(key))
                               .has_value();
  // Stays null when the setup is locked or the database is unreachable, so no stored host, login
  // or address reaches a visitor who has not unlocked the page.
  Json prefill = nullptr;
  if (configured && unlocked) prefill = _setup_collect_prefill();
  if (state == SetupState::needed) prefill = _setup_first_run_defaults();
  // A refused submission shows the form as it was typed, every password and key left out.
  if (prefill.is_object() && req.method() == "POST") {
    // Reached only when there is a prefill object, so a locked page does not echo the form. Values
    // replaced here are strings, so after a refused POST the ports are text and not numbers.
    for (const char* k : {"pg_host", "pg_port", "pg_user", "admin_username", "admin_email", "smtp_server", "smtp_port",
                          "smtp_user", "email_from", "email_to", "gotify_url", "gotify_priority", "repo_path",
                          "repo_user", "pg_bin", "seven_zip", "pg_dumpall_path"})
      if (auto v = req.form(k)) prefill[k] = *v;
  }
  const std::string who = auth::session_user(req.session()).value_or("");
  const std::string host = _docker_backup_host_path();
  Json ctx{{"error", error ? Json(*error) : Json(nullptr)},
           {"setup_admin_signed_in", !who.empty() && auth::_effective_session_is_admin(req.session())},
           {"setup_configured", configured},
           {"setup_unlocked", unlocked},
           {"setup_gate_only", configured && !unlocked},
           {"setup_prefill", prefill},
           {"setup_in_docker", in_docker_runtime()},
           {"setup_backup_host_path", host},
           {"setup_install_key_present", install_key},
           {"setup_lock_initial_key", state == SetupState::needed && install_key},
           {"setup_unavailable", state == SetupState::unreachable},
           {"setup_trusted", setup_caller_trusted(req)},
           {"setup_token_given", util::trim(req.value("setup_token").value_or(""))}};
  // Written last, so a caller's entry replaces a built-in one of the same name.
  for (auto it = extra.begin(); it != extra.end(); ++it) ctx[it.key()] = it.value();
  return core::render_template(req, "setup.html", ctx);
}

namespace {

// The request is still the POST, so the renderer puts the typed values back into the form next to
// the message.
core::Response page_error(core::Request& req, const std::string& text) { return _render_setup_template(req, text); }

// Expects the caller to hold setup_mutex and to have passed the reconfiguration guard. It reads
// the form, checks login, database, key, password and source server, and only then switches the
// process, writes the records and redirects to the login page.
core::Response handle_post(core::Request& req, const std::string& lang) {
  SetupForm form;
  try {
    form = read_form(req);
  } catch (const std::exception& e) {
    spdlog::error("Błąd w kreatorze setup: {}", e.what());
    return page_error(req, t(lang, "Unexpected error: {details}", {{"details", e.what()}}));
  }
  // Taken before any switch, because it is compared with the submitted server both here and in the
  // key selection below.
  const auto current = md::db::metadata_server();
  // The password of the configured server is not sent to the browser; a blank field keeps it.
  if (form.pg_password.empty() && form.pg_host == current.host && form.pg_port == current.port &&
      form.pg_user == current.user && password_configured(current.password))
    form.pg_password = current.password;
  if (form.pg_host.empty() || form.pg_user.empty() || form.pg_password.empty())
    return page_error(req, t(lang, "Fill in all required PostgreSQL server fields."));
  if (form.admin_username.empty()) return page_error(req, t(lang, "Fill in administrator login and password."));
  // Refused before any connection is tried, since the bare connection error would not explain that
  // the address means the container itself.
  if (in_docker_runtime()) {
    if (form.pg_host == "127.0.0.1" || form.pg_host == "localhost" || form.pg_host == "::1")
      return page_error(req, t(lang,
                               "Inside the container, localhost is the container itself, not your PostgreSQL "
                               "server. For PostgreSQL on the same computer use host.docker.internal; for a "
                               "remote server use its LAN IP address; for the PostgreSQL container of the "
                               "container installation use postgres."));
    // From here on the form holds the path as seen from inside the container, which is the one
    // checked and stored below.
    auto [mapped, err] = _repo_path_for_storage(form.repo_path, lang);
    if (err) return page_error(req, *err);
    form.repo_path = mapped;
  }

  // Read once, before the changes, because it selects the final redirect and the state will be
  // different by then.
  const bool reconfiguring = setup_state() == SetupState::ready;
  const PgTarget target{form.pg_host, form.pg_port, form.pg_user, form.pg_password};
  // 1. Checks: nothing changes until every one has passed.
  if (auto err = probe_login(target, 5))
    return page_error(req, t(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", *err}}));
  TargetInspection ins;
  bool admin_exists = false;
  try {
    ins = inspect_target(target);
    admin_exists = target_user_exists(target, form.admin_username);
  } catch (const std::exception& e) {
    return page_error(req, t(lang, "Cannot inspect Brenmoor database: {details}",
                             {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  // The user is left out on purpose of the comparison: another login on the same host and port
  // still reaches the same metadata database. During a first run this is false even when the
  // address matches.
  const bool same_database = reconfiguring && current.host == target.host && current.port == target.port;
  // A database that already has administrators is treated like a reconfiguration even on a first
  // run, and the import flag is then dropped. With admin_rows 2 and the box ticked, import_flag is
  // false but the key must still be proven against that database.
  const bool reconfig_way = reconfiguring || ins.admin_rows > 0;
  bool import_flag = form.import_existing && !reconfig_way;
  const std::string invalid_key =
      t(lang, "Invalid encryption key. Use Generate or paste a valid Fernet/base64 key (32 bytes).");
  // An empty key is allowed through, as it means "use the one in place or choose one". A typed key
  // is checked for its form before it is tried on any data.
  if (!form.master_key.empty() && !base::validate_master_encryption_key(form.master_key))
    return page_error(req, invalid_key);
  std::string key;
  try {
    if (same_database) {
      // The stored secrets open with the key in use; another key is applied by re-sealing them.
      key = form.master_key.empty() ? md::process_master_key() : form.master_key;
    } else if (import_flag || reconfig_way) {
      auto [k, err] = _setup_resolve_import_fernet_key(target, form.master_key, lang);
      if (err) return page_error(req, *err);
      key = *k;
    } else {
      // For a new installation the choice is made from the typed key, the generate request and the
      // key already in memory. An existing installation key can win over the request to generate,
      // and the warning below records that.
      const std::string in_memory = md::process_master_key();
      auto [chosen, reused] = base::choose_initial_setup_fernet_key(
          form.master_key.empty() ? std::nullopt : std::optional<std::string>(form.master_key), form.generate_key,
          in_memory.empty() ? std::nullopt : std::optional<std::string>(in_memory));
      if (form.generate_key && reused)
        spdlog::warn(
            "Setup: zignorowano Generate key i użyto istniejącego klucza instalacyjnego, aby nie rozjechać .env / "
            "fernet.key / bazy.");
      // A key that does not open what the database already holds would make those values unreadable.
      if (prove_key(chosen, target) == KeyProof::does_not_open) {
        // Only a proven mismatch leads here; a database with nothing sealed in it lets the chosen
        // key stand. The resolver then either supplies another key or refuses the submission.
        auto [k, err] = _setup_resolve_import_fernet_key(target, form.master_key, lang);
        if (err) return page_error(req, *err);
        chosen = *k;
      }
      key = chosen;
    }
  } catch (const std::invalid_argument&) {
    // Has to precede the general handler, because invalid_argument is itself a std::exception and
    // would otherwise be reported as a database problem.
    return page_error(req, invalid_key);
  } catch (const std::exception& e) {
    return page_error(req, t(lang, "Cannot inspect Brenmoor database: {details}",
                             {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  // An existing account with a blank password skips these checks and keeps its password. A new
  // account, or a typed replacement, must pass all of them.
  if (!admin_exists || !form.admin_password.empty()) {
    if (!admin_exists && form.admin_password.empty())
      return page_error(req, t(lang, "Fill in administrator login and password."));
    if (form.admin_password != form.admin_password_confirm)
      return page_error(req, t(lang, "Password and confirmation must be identical."));
    auto [ok, why] = auth::validate_password_strength(form.admin_password);
    if (!ok) return page_error(req, t(lang, "Weak administrator password: {msg}", {{"msg", why}}));
  }

  // The first server to back up must take its login and the repository path must be usable, so a
  // typing mistake is said here instead of surfacing later as "Offline" or a failed first backup.
  if (!import_flag)
    if (auto refused = _setup_check_source_and_repository(req, form.repo_path, form.pg_password, lang))
      return page_error(req, *refused);

  // 2. Apply, in the order that can be undone.
  try {
    // Lives across the switch, the records and the files. Any way out before commit() abandons the
    // change, so nothing below may return early once commit() is due.
    MetadataSwitch sw;
    try {
      // The server and key are set before the records are written, because write_setup_records
      // opens its connection to the current metadata server and seals values without being given a
      // key.
      sw.switch_server(target, lang);
      sw.install_key(key);
    } catch (const std::invalid_argument& e) {
      // These messages are shown as they are. Errors of other types, and all those from the later
      // steps, reach the outer handler and get the "Error saving configuration" wording.
      return page_error(req, e.what());
    } catch (const std::runtime_error& e) {
      return page_error(req, e.what());
    }
    // The files are written as the last step inside the transaction. If that fails, the exception
    // rolls back the records and leaves the switch uncommitted, so database, files and process
    // stay in step.
    write_setup_records(req, form, key, import_flag, admin_exists, lang, [&] { sw.write_config_files(); });
    sw.commit();
  } catch (const std::exception& e) {
    spdlog::error("Błąd zapisywania konfiguracji: {}", e.what());
    return page_error(req, t(lang, "Error saving configuration: {details}", {{"details", e.what()}}));
  }
  md::load_runtime_settings();
  _insert_setup_backup_server_if_requested(req, import_flag);
  // Without this a cached answer could still say that setup is needed when the redirect arrives.
  clear_setup_state_cache();
  // Import and reconfiguration cannot both be true, because import_flag is cleared whenever
  // reconfiguring is set, so the order of these two tests does not matter.
  if (import_flag) return core::redirect(req.app().url_for("login") + "?setup=import_ok");
  if (reconfiguring) {
    // The unlock is used up by one successful reconfiguration; a refused submission returns
    // earlier and keeps it.
    req.session().erase(_SETUP_RECONFIG_SESSION_KEY);
    return core::redirect(req.app().url_for("login") + "?setup=reconfig_ok");
  }
  return core::redirect(req.app().url_for("login") + "?setup=ok");
}

}  // namespace

// GET only renders. POST passes the guard, waits for the lock, passes the guard again and then
// runs handle_post, so a submission that is not allowed is turned away without waiting.
core::Response setup(core::Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (req.method() != "POST") return _render_setup_template(req, std::nullopt);
  if (auto refused = _setup_guard_reconfig_message(req, lang)) {
    // Only this first refusal is audited. The one after the lock is a submission that was allowed
    // on arrival and was overtaken by another.
    auth::log_audit(std::nullopt, "setup_unlock_required", "POST /setup without Fernet unlock", false);
    return _render_setup_template(req, refused);
  }
  // The same mutex as in the import and unlock endpoints. It is held until this function returns,
  // including while an error page is rendered.
  std::unique_lock lock(setup_mutex());
  // Another submission may have finished while this one waited.
  if (auto refused = _setup_guard_reconfig_message(req, lang)) return _render_setup_template(req, refused);
  try {
    return handle_post(req, lang);
  } catch (const std::exception& e) {
    // The last resort for anything handle_post did not turn into a page itself, so the user gets
    // the form back with a message.
    spdlog::error("Błąd w kreatorze setup: {}", e.what());
    return _render_setup_template(req, t(lang, "Unexpected error: {details}", {{"details", e.what()}}));
  }
}

}  // namespace brenmoor::app::setup
