/*
 * Writes a server's roles to a dump file, replays such a dump on another server, and lists the
 * dumps found. dump_roles builds the script in the staging folder, seals it into an archive under
 * roles/, a dated folder and a server label, then writes an HMAC file beside it. restore_roles
 * goes the other way: it resolves the path against the allowed roots, checks the HMAC, opens the
 * archive, filters the script and runs it on the target. The engine's traits choose between the
 * SQL Server scripts and the PostgreSQL road. The shared state here is the replaceable SQL Server
 * factory, guarded by a mutex.
 */
#include "app/backup/roles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/core/answer_text.h"
#include "app/core/request_ids.h"
#include "app/core/staging.h"
#include "app/core/web.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/repository_files.h"
#include "app/restore/restore_support.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/base.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/sql_executor.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::backup {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Guards g_factory, which set_mssql_roles_factory_for_tests may swap while another thread dumps or
// restores.
std::mutex g_factory_mu;
MssqlRolesFactory g_factory;

std::unique_ptr<MssqlRolesScripts> mssql_roles(const base::ServerCredentials& creds) {
  MssqlRolesFactory f;
  {
    // The factory is copied under the lock and called after it is released. The mutex is not
    // recursive, so a factory that reached the setter while it was held would break.
    std::lock_guard lk(g_factory_mu);
    f = g_factory;
  }
  if (f) return f(creds);
  // The engine layer's own SQL Server adapter.
  struct AdapterScripts : MssqlRolesScripts {
    explicit AdapterScripts(const base::ServerCredentials& c) : adapter(c) {}
    std::vector<std::string> export_roles_sql(const std::string& path) override { return adapter.export_roles_sql(path); }
    std::vector<std::string> execute_roles_sql_file(const std::string& path) override {
      return adapter.execute_roles_sql_file(path);
    }
    db_engines::MssqlAdapter adapter;
  };
  return std::make_unique<AdapterScripts>(creds);
}

std::string local_time(const char* format, std::time_t t) {
  std::tm tm{};
  // localtime_r fills a local struct, so threads that format times at once do not share
  // localtime's static buffer.
  localtime_r(&t, &tm);
  // A format must expand to fewer than 64 characters: strftime leaves the buffer's content
  // undefined when the text does not fit. The longest one used here gives 19.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string now_local(const char* format) { return local_time(format, std::time(nullptr)); }

std::string replace_chars(std::string s, std::string_view chars, char with) {
  for (auto& c : s)
    if (chars.find(c) != std::string_view::npos) c = with;
  return s;
}

std::string default_backup_dir() {
  // A setting that holds only blanks counts as unset, and the configured folder is used instead.
  if (auto v = metadata::_opt("backup_dir"); v && !util::trim(*v).empty()) return *v;
  return base::base_config().BACKUP_DIR;
}

// A stored port of 0 means the PostgreSQL default, so 0 gives "5432" and 6000 gives "6000".
std::string port_text(const base::ServerCredentials& c) { return std::to_string(c.port ? c.port : 5432); }

// An empty string passes, so callers test for emptiness themselves. The loop variable is unsigned
// because isalnum is undefined for negative char values.
bool only_chars(const std::string& s, std::string_view extra) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

//! Connection values go on a client's command line: letters, digits and a few marks only.
void check_pg_connection_values(const base::ServerCredentials& c) {
  // A leading dash is refused because the client could read the value as an option. The colon is
  // allowed for IPv6 addresses, while a slash is not, so a socket folder cannot be given as a
  // host.
  if (c.host.empty() || !only_chars(c.host, "._:-") || c.host.front() == '-')
    throw std::invalid_argument("Invalid PostgreSQL host for roles restore");
  // Port 0 is accepted, since port_text turns it into the default.
  if (c.port < 0 || c.port > 65535) throw std::invalid_argument("Invalid PostgreSQL port for roles restore");
  if (c.username.empty() || !only_chars(c.username, "._$:-") || c.username.front() == '-')
    throw std::invalid_argument("Invalid PostgreSQL user for roles restore");
}

db_engines::ChildRequest pg_child(const std::string& password) {
  db_engines::ChildRequest req;
  req.env = db_engines::minimal_child_environment();
  // The password travels in the environment because command-line arguments show up in process
  // listings.
  req.env["PGPASSWORD"] = password;
  req.timeout = std::chrono::seconds(ROLES_CLIENT_TIMEOUT_SECONDS);
  return req;
}

std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  return l.is_string() && !l.get<std::string>().empty() ? l.get<std::string>() : base::DEFAULT_LANGUAGE;
}

//! `key` in the language of the request being served, else in the monitor's (plan runs).
std::string rtext(std::string_view key, const base::TextValues& values = {}) {
  if (core::current_request()) return core::ui_text(key, nlohmann::json(values));
  return base::get_text(monitor_lang(), key, values);
}

std::string child_failure(const std::string& program, const db_engines::ChildResult& res) {
  // The timeout is tested first, since the exit code of a child that ran out of time says nothing
  // useful. Otherwise stderr is preferred, then stdout, then a fixed text, cut to 2000 bytes.
  if (res.timed_out)
    return rtext("{program} ran out of time ({seconds} s)",
                 {{"program", program}, {"seconds", std::to_string(ROLES_CLIENT_TIMEOUT_SECONDS)}});
  std::string text = util::trim(res.stderr_text);
  if (text.empty()) text = util::trim(res.stdout_text);
  if (text.empty()) text = rtext("Unknown error");
  return rtext("{program} ended with code {code}: {text}",
               {{"program", program}, {"code", std::to_string(res.exit_code)}, {"text", text.substr(0, 2000)}});
}


//! A dump root must be a local folder: share and bucket roots have no roles folder here. An id that
//! names no usable row gives the backup folder.
std::string roles_root_for(const nlohmann::json& repository_id) {
  // The id may arrive as a JSON integer or as a string, so 7 and " 7 " both become "7". Null and
  // other types leave it empty, which leads to the backup folder.
  std::string rid;
  if (repository_id.is_number_integer()) rid = std::to_string(repository_id.get<long long>());
  if (repository_id.is_string()) rid = util::trim(repository_id.get<std::string>());
  std::optional<storage::Repository> repo;
  if (!rid.empty()) repo = storage::Repository::open(rid);
  if (!repo) repo = storage::Repository::at_root(default_backup_dir());
  try {
    // The refusal carries one of these two texts as an untranslated key. The handler below
    // translates it and fills in the path.
    return repo->local_root("A roles dump needs a local repository folder: {path}",
                            "A roles dump needs a local repository folder (S3 repository: {path})");
  } catch (const storage::WriteRefused& e) {
    // The root as the user stored it (a bucket's handle builds its own from the settings).
    const auto stored = repo->id() ? metadata::get_repository_path(rid) : std::nullopt;
    throw std::runtime_error(rtext(e.key(), {{"path", stored.value_or(repo->root())}}));
  }
}

std::string raw_server_label(std::optional<int> server_id) {
  if (server_id) {
    auto name = metadata::get_server_name(std::to_string(*server_id));
    if (name && !util::trim(*name).empty()) return *name;
    return "server_" + std::to_string(*server_id);
  }
  const std::string host =
      replace_chars(metadata::_opt("db_host").value_or(base::base_config().SERVER), ".:", '_');
  return host.empty() ? "default" : host;
}

std::optional<int> int_id(const nlohmann::json& v) {
  const auto id = core::parse_id(v, true);
  return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

//! Creates `path` empty and 0600 (replacing a leftover of a killed run).
void create_private_file(const fs::path& path) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something, even a symbolic link, has appeared at the path since
  // the unlink. The mode is set again through the descriptor because the umask can clear bits from
  // the one given here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw fs::filesystem_error("cannot create roles dump", path,
                               std::error_code(errno, std::generic_category()));
  ::fchmod(fd, 0600);
  ::close(fd);
}

// Derives a separate key for seals from the master key. Changing the label text or the master key
// makes the seals of existing dumps stop matching.
std::string seal_key() {
  return util::hmac_sha256(metadata::process_master_key(), "brenmoor roles dump seal v1");
}

std::string seal_of(const std::string& dump_path) {
  const std::string content = util::read_file(dump_path);
  // The file name is part of the sealed text, so a dump renamed together with its seal no longer
  // matches. The folder is not part of it: moving both files elsewhere under the same names keeps
  // the seal valid.
  return util::hex_encode(
      util::hmac_sha256(seal_key(), fs::path(dump_path).filename().string() + "\n" + content));
}

// Resolves links in the part of the path that exists and normalizes the rest. Dump paths and
// allowed roots both pass through here, so _resolve_roles_dump_path can compare them as plain
// text.
fs::path canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path c = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : c;
}

bool sealed_dump(const std::string& name) { return repository_files::is_sealed_roles_dump(name); }

bool dump_ending(const std::string& name) { return name.ends_with(".sql") || sealed_dump(name); }

bool name_rule(const std::string& name) { return name.rfind("roles_", 0) == 0 && dump_ending(name); }

// Recovers the label from a file name by dropping the first part and the last two, which are the
// date and the time. For roles_main_db_DATE_TIME.sql the parts are roles, main, db, DATE, TIME,
// and the result is main_db. With three parts the middle one is taken, and fewer give "default".
std::string server_name_from_file(std::string name) {
  if (sealed_dump(name)) name.erase(name.size() - 4);
  for (std::size_t p; (p = name.find(".sql")) != std::string::npos;) name.erase(p, 4);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto p = name.find('_', start);
    parts.push_back(name.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  if (parts.size() < 3) return "default";
  if (parts.size() == 3) return parts[1];
  std::string out;
  for (std::size_t i = 1; i + 2 < parts.size(); ++i) out += (i > 1 ? "_" : "") + parts[i];
  return out;
}

//! How pg_dumpall writes a role name: bare when it is a plain lower-case identifier, else quoted.
std::string pg_role_ident(const std::string& name) {
  bool plain = !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (unsigned char c : name)
    if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '$')) plain = false;
  if (plain) return name;
  std::string q = "\"";
  // A quote inside the name is doubled, as SQL asks: a"b becomes "a""b".
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

//! The dump without the statements that would change the role the panel signs in with on the
//! target (its password and attributes come from the source cluster otherwise, and the panel would
//! lose the server). Returns the number of statements left out.
std::size_t drop_own_role(const std::string& dump, const std::string& username, std::string& out) {
  // The closing semicolon and the trailing space end the name, so for user app the line "ALTER
  // ROLE app2 ..." is kept. For user Admin the heads are CREATE ROLE "Admin"; and ALTER ROLE
  // "Admin" followed by a space.
  const std::vector<std::string> heads = {"CREATE ROLE " + pg_role_ident(username) + ";",
                                          "ALTER ROLE " + pg_role_ident(username) + " "};
  std::size_t dropped = 0;
  std::size_t pos = 0;
  out.reserve(dump.size());
  while (pos < dump.size()) {
    // The newline stays with its line, so the kept lines are copied byte for byte. The last line
    // may lack one.
    auto end = dump.find('\n', pos);
    end = end == std::string::npos ? dump.size() : end + 1;
    const std::string_view line(dump.data() + pos, end - pos);
    bool own = false;
    for (const auto& h : heads)
      if (line.substr(0, h.size()) == h) own = true;
    if (own)
      ++dropped;
    else
      out.append(line);
    pos = end;
  }
  return dropped;
}

//! Whether `name` is one of the roles the panel makes: a load's login (a live one, or one a killed
//! run left) or an owner it kept for a restored database. Neither belongs to any other server.
bool load_login_name(const std::string& name) {
  // The comparison ignores case, so a quoted name in capitals is recognised as well.
  return util::lower_ascii(name).starts_with(db_engines::PG_PANEL_ROLE_PREFIX);
}

//! Whether `statement` of a roles dump names a load login: every bare and quoted name in it is read
//! (string literals and comments are not names).
bool names_load_login(std::string_view statement) {
  std::size_t i = 0;
  const auto n = statement.size();
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  while (i < n) {
    const char c = statement[i];
    if (c == '-' && i + 1 < n && statement[i + 1] == '-') {
      while (i < n && statement[i] != '\n') ++i;
    } else if (c == '\'' || ((c == 'E' || c == 'e') && i + 1 < n && statement[i + 1] == '\'' &&
                             (i == 0 || !word(statement[i - 1])))) {
      // In an E'' string a backslash hides the next character, so E'it\'s' is one literal. In a
      // plain string the backslash is ordinary text and only a doubled quote continues the
      // literal.
      const bool escapes = c != '\'';
      i += escapes ? 2 : 1;
      while (i < n) {
        if (escapes && statement[i] == '\\') {
          i += 2;
        } else if (statement[i] == '\'') {
          if (i + 1 < n && statement[i + 1] == '\'') {
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      std::string name;
      for (++i; i < n; ++i) {
        if (statement[i] == '"') {
          // Two quotes in a row stand for one quote inside the name, so the name is compared in
          // its unescaped form.
          if (i + 1 < n && statement[i + 1] == '"') {
            name += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          name += statement[i];
        }
      }
      if (load_login_name(name)) return true;
    } else if (word(c)) {
      // Keywords and numbers are read as words too. That does no harm, because only the panel's
      // prefix counts.
      const std::size_t start = i;
      while (i < n && word(statement[i])) ++i;
      if (load_login_name(std::string(statement.substr(start, i - start)))) return true;
    } else {
      ++i;
    }
  }
  return false;
}

//! The dump without any statement that names a panel role: a temporary login (its password hash,
//! its memberships) or a kept owner never leaves its server in a roles dump, nor reaches another in
//! a replay.
std::string drop_load_logins(const std::string& dump) {
  // Cuts the dump into statements at semicolons outside quotes and comments, then keeps or drops
  // each piece whole. Without a panel role in it, the text comes out unchanged. Working by
  // statement rather than by line matters because a quoted value may contain a newline or a
  // semicolon.
  std::string out;
  out.reserve(dump.size());
  std::size_t start = 0, i = 0;
  char quote = 0;  // the open quote, if any
  bool escapes = false, line_start = true;
  // Judges the piece from start up to end and moves start there. Each byte therefore belongs to
  // exactly one piece, and a comment above a statement is kept or dropped with it.
  const auto flush = [&](std::size_t end) {
    const std::string_view piece(dump.data() + start, end - start);
    if (!names_load_login(piece)) out.append(piece);
    start = end;
  };
  while (i < dump.size()) {
    const char c = dump[i];
    if (quote) {
      // Steps over the character after a backslash, so an escaped quote does not end the string.
      if (escapes && c == '\\' && quote == '\'') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      ++i;
      line_start = c == '\n';
      continue;
    }
    if (line_start && c == '\\') {
      // A client command line (psql's \restrict) stands alone.
      flush(i);
      // The command line becomes a piece of its own. It has no semicolon, so otherwise it would be
      // joined to the next statement and vanish if that one were dropped.
      const auto end = dump.find('\n', i);
      i = end == std::string::npos ? dump.size() : end + 1;
      flush(i);
      continue;
    }
    line_start = c == '\n';
    if (c == '-' && i + 1 < dump.size() && dump[i + 1] == '-') {
      // A comment is skipped up to its newline, since an apostrophe or semicolon in it must not
      // open a string or end the statement.
      const auto end = dump.find('\n', i);
      i = end == std::string::npos ? dump.size() : end;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Only a single-quoted string directly after E or e takes backslash escapes.
      escapes = c == '\'' && i > 0 && (dump[i - 1] == 'E' || dump[i - 1] == 'e');
    } else if (c == ';') {
      auto end = i + 1;
      // The newline after the semicolon goes with the statement, so a dropped one leaves no blank
      // line behind.
      if (end < dump.size() && dump[end] == '\n') ++end;
      i = end;
      line_start = true;
      flush(end);
      continue;
    }
    ++i;
  }
  // Text after the last semicolon is judged as a final piece of its own.
  flush(dump.size());
  return out;
}

}  // namespace

void set_mssql_roles_factory_for_tests(MssqlRolesFactory factory) {
  std::lock_guard lk(g_factory_mu);
  // An empty factory brings back the built-in adapter, since mssql_roles tests it before calling.
  g_factory = std::move(factory);
}

// Makes a label usable as one folder name. Each code point outside ASCII letters, digits, dash,
// underscore and dot becomes a single underscore, so "Łódź DB" gives "__d__DB". Slashes are
// replaced as well, so a server name cannot add a path level.
std::string sanitize_roles_label(const std::string& label) {
  std::string out;
  for (char32_t cp : util::decode_utf8(label)) {
    // The range test comes first because isalnum is undefined for values beyond unsigned char.
    const bool keep =
        (cp < 0x80 && std::isalnum(static_cast<int>(cp))) || cp == '-' || cp == '_' || cp == '.';
    out += keep ? static_cast<char>(cp) : '_';
  }
  // Never a hidden folder, "." or "..".
  for (auto& c : out) {
    // Only the leading dots are replaced: "..a.b" becomes "__a.b" and ".." becomes "__".
    if (c != '.') break;
    c = '_';
  }
  return out.empty() ? "default" : out;
}

std::string roles_file_label(std::optional<int> server_id) {
  // The label is pure ASCII after cleaning, so cutting at 50 bytes cannot split a character.
  // dump_roles cuts its file names the same way.
  return sanitize_roles_label(raw_server_label(server_id)).substr(0, 50);
}

std::string roles_seal_path(const std::string& dump_path) { return dump_path + ".hmac"; }

// The dump must already be complete under its final name, because the seal covers both its name
// and its bytes. Any later change to either needs a new seal.
void write_roles_seal(const std::string& dump_path) {
  util::atomic_write(roles_seal_path(dump_path), seal_of(dump_path) + "\n", 0600);
}

bool roles_seal_matches(const std::string& dump_path) {
  try {
    // The trim removes the newline that write_roles_seal adds. An empty seal file never matches,
    // and an exception while reading either file counts as a mismatch.
    const std::string stored = util::trim(util::read_file(roles_seal_path(dump_path)));
    return !stored.empty() && util::constant_time_equal(stored, seal_of(dump_path));
  } catch (const std::exception&) {
    return false;
  }
}

// Returns no value when the engine has no roles road or the script came out empty, and throws on
// every other failure. Callers therefore have to tell "nothing to dump" from an error. Warnings
// are filled only on the SQL Server road.
std::optional<RolesDumpResult> dump_roles(const nlohmann::json& server_id,
                                          const nlohmann::json& repository_id) {
  // Declared outside the try block so that the handler can remove a partial file.
  fs::path tmp;
  try {
    const std::string root = roles_root_for(repository_id);
    const std::optional<int> sid = int_id(server_id);
    base::ServerCredentials creds;
    if (sid) {
      auto c = metadata::get_server_credentials(*sid);
      if (!c) throw std::runtime_error(rtext("The settings of server id={id} cannot be loaded", {{"id", std::to_string(*sid)}}));
      creds = *c;
      creds.username = db_engines::login_user(creds.engine, creds.username);
    } else {
      // Only a registered server is dumped, never the panel's own metadata server.
      throw std::runtime_error(rtext("No server was chosen."));
    }
    const std::string label = sanitize_roles_label(raw_server_label(sid));
    // The folder carries the full label, while the file name below holds at most 50 characters of
    // it.
    const fs::path server_dir = fs::path(root) / "roles" / now_local("%Y-%m-%d") / label;
    fs::create_directories(server_dir);
    const std::string stem = "roles_" + label.substr(0, 50) + "_" + now_local("%Y-%m-%d_%H-%M-%S");
    // Both scripts carry password hashes (SQL Server login hashes, PostgreSQL SCRAM verifiers): they
    // are kept sealed like a backup, since file modes say nothing on a share or for whoever copies
    // the repository. The replay still reads the plain scripts older versions wrote.
    const bool seal = true;
    const fs::path file = server_dir / (stem + (seal ? std::string(repository_files::SEALED_ROLES_DUMP_SUFFIX) : ".sql"));
    // The archive is built under a .tmp name beside its final place, so an unfinished one does not
    // carry the name of a dump.
    tmp = file.string() + ".tmp";
    std::vector<std::string> warnings;
    util::ScopedTempPath plain;  // the script before sealing, in the staging folder

    const auto road = db_engines::engine_traits(creds.engine).roles;
    if (road == db_engines::RolesRoad::mssql_script) {
      fs::create_directories(core::_app_temp_root());
      plain = util::ScopedTempPath::file(core::_app_temp_root(), "roles_export_", ".sql");
      warnings = mssql_roles(creds)->export_roles_sql(plain.path().string());
    } else if (road != db_engines::RolesRoad::pg_dumpall) {
      spdlog::info("Pominięto kopię ról dla silnika {} (obsługiwany jest PostgreSQL i MS SQL).",
                   creds.engine);
      return std::nullopt;
    } else {
      check_pg_connection_values(creds);
      const auto settings =
          db_engines::pg_tool_settings([](const std::string& k) { return metadata::_opt(k); });
      // The returned line also serves as the error text below when no client fits the server's
      // version.
      const std::string line = db_engines::_log_pg_tool_selection(settings, creds, sid, monitor_lang());
      const auto sel = db_engines::_pg_tools(settings, creds, sid);
      if (sel.selection_reason == "no_compatible_client")
        throw std::runtime_error(
            !line.empty() ? line
                          : jobs::_task_msg("No compatible pg_dump for PostgreSQL server {srv}.x.",
                                            {{"srv", std::to_string(sel.server_major.value_or(0))}}));
      fs::create_directories(core::_app_temp_root());
      plain = util::ScopedTempPath::file(core::_app_temp_root(), "roles_export_", ".sql");
      auto req = pg_child(creds.password);
      req.argv = {db_engines::_pg_dumpall_executable(settings, creds, sid),
                  "--roles-only",
                  "-w",  // never wait for a password prompt
                  "-U",
                  creds.username,
                  "-h",
                  creds.host,
                  "-p",
                  port_text(creds),
                  "-f",
                  plain.path().string()};
      const auto res = db_engines::run_child(req);
      // A run that timed out is a failure whatever its exit code, so a cut-off script is never
      // sealed as a dump.
      if (res.exit_code != 0 || res.timed_out) {
        const std::string text = child_failure("pg_dumpall --roles-only", res);
        spdlog::error("❌ Błąd pg_dumpall --roles-only: {}", text);
        throw std::runtime_error(text);
      }
      // The panel's own roles are removed before sealing, so their password hashes do not reach
      // the repository.
      util::atomic_write(plain.path(), drop_load_logins(util::read_file(plain.path().string())), 0600);
    }

    std::error_code ec;
    const fs::path& written = seal ? plain.path() : tmp;
    // On an error file_size returns the largest value rather than 0, so the error code is tested
    // last to catch that case.
    if (!fs::is_regular_file(written, ec) || fs::file_size(written, ec) == 0 || ec) {
      spdlog::warn("⚠️ Plik zrzutu ról jest pusty: {}", file.string());
      fs::remove(tmp, ec);
      return std::nullopt;
    }
    if (seal) {
      // The private file exists before the archiver is given its path, so the target starts out
      // readable by its owner only.
      create_private_file(tmp);
      archive::create_archive(plain.path().string(), tmp.string(), metadata::_backup_encryption_key(),
                              archive::DEFAULT_PRESET, {}, std::nullopt, monitor_lang());
    }
    // The size is read now because the temporary name is gone after the commit.
    const auto size = fs::file_size(tmp);
    util::commit_file(tmp, file, 0600);
    // From here on the dump is in place, and an empty tmp keeps the handler from removing anything
    // if the sealing throws.
    tmp.clear();
    write_roles_seal(file.string());
    char kb[32];
    std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(size) / 1024.0);
    spdlog::info("✅ Zrzut ról zapisany: {} ({} KB)", file.string(), kb);
    return RolesDumpResult{file.string(), warnings, creds.engine};
  } catch (const std::exception& e) {
    // A partial dump never stays behind looking like a dump.
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    // A failed pg_dumpall run was already logged where it was detected, and its message carries
    // the program name. Other errors get their log line here.
    if (std::string_view(e.what()).find("pg_dumpall") == std::string_view::npos)
      spdlog::error("❌ Błąd zrzutu ról: {}", e.what());
    throw;
  }
}

// The default backup folder is always allowed, and each stored repository adds its own roles
// folder. When the metadata database cannot be read the list shrinks to the default, so a failure
// narrows access instead of widening it.
std::vector<std::string> _roles_dump_allowed_roots() {
  std::vector<std::string> roots{canonical_form(fs::path(default_backup_dir()) / "roles").string()};
  try {
    auto conn = metadata::db::Conn::open(5);
    for (const auto& row : conn.exec("SELECT path FROM repositories")) {
      const std::string p = util::trim(row[0].value_or(""));
      // A blank path is skipped, since it would otherwise resolve to a roles folder under the
      // working directory.
      if (!p.empty()) roots.push_back(canonical_form(fs::path(p) / "roles").string());
    }
  } catch (const std::exception& e) {
    spdlog::debug("roles dump roots: repositories unavailable: {}", e.what());
  }
  return roots;
}

// Returns the resolved path, and callers should use that one rather than the text they passed in.
// A wrong name or place throws RolesPathError, and a missing file RolesFileNotFound.
std::string _resolve_roles_dump_path(const std::optional<std::string>& roles_file_path) {
  const std::string requested = util::trim(roles_file_path.value_or(""));
  if (requested.empty()) throw RolesPathError(rtext("The path of the roles dump is missing."));
  const fs::path candidate = canonical_form(fs::path(requested).lexically_normal());
  // The name is tested after links are resolved, so a link called roles_x.sql is judged by the
  // file it points to.
  if (!name_rule(candidate.filename().string())) throw RolesPathError(rtext("Not a roles dump file"));
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec))
    throw RolesFileNotFound(rtext("The roles dump file does not exist: {path}", {{"path", candidate.string()}}));
  const std::string c = candidate.string();
  for (const auto& root : _roles_dump_allowed_roots()) {
    if (c == root ||
        (c.size() > root.size() + 1 && c.compare(0, root.size(), root) == 0 && c[root.size()] == '/'))
      return c;
  }
  throw RolesPathError(rtext("The roles dump file lies outside the allowed roles/ folders"));
}

// Replays a dump on a registered server and returns the warnings collected on the way. The path
// and the seal are checked before credentials are loaded or the archive is opened, so a file that
// fails either check never reaches the target.
RolesRestoreResult restore_roles(const std::string& roles_file_path, std::optional<int> target_server_id) {
  try {
    const std::string path = _resolve_roles_dump_path(roles_file_path);
    if (!roles_seal_matches(path))
      throw RolesPathError(
          rtext("The roles dump file was not written by the panel (its .hmac seal is missing or wrong)"));
    base::ServerCredentials target;
    // An id of 0 counts as no choice, the same as a missing one.
    const bool has_target = target_server_id && *target_server_id != 0;
    if (has_target) {
      auto c = metadata::get_server_credentials(*target_server_id);
      if (!c)
        throw std::runtime_error(rtext("The settings of server id={id} cannot be loaded",
                                       {{"id", std::to_string(*target_server_id)}}));
      target = *c;
      target.username = db_engines::login_user(target.engine, target.username);
    } else {
      throw std::runtime_error(rtext("No server was chosen."));
    }
    spdlog::info("Rozpoczynam przywracanie ról z pliku: {} na serwer: {}:{}", path, target.host,
                 port_text(target));
    // A sealed dump is opened into the staging folder; the opened script goes with this scope.
    util::ScopedTempPath opened;
    std::string script_path = path;
    // The name decides the format: a sealed dump is extracted first, and a plain .sql script is
    // read where it lies.
    if (sealed_dump(fs::path(path).filename().string())) {
      fs::create_directories(core::_app_temp_root());
      opened = util::ScopedTempPath::file(core::_app_temp_root(), "roles_open_", ".sql");
      archive::extract_archive(path, opened.path().string(), metadata::_backup_encryption_key());
      script_path = opened.path().string();
    }
    RolesRestoreResult result;
    result.engine = target.engine;
    const auto road = db_engines::engine_traits(target.engine).roles;
    if (road == db_engines::RolesRoad::mssql_script) {
      result.warnings = mssql_roles(target)->execute_roles_sql_file(script_path);
    } else if (road == db_engines::RolesRoad::pg_dumpall) {
      check_pg_connection_values(target);
      const std::optional<int> sid = has_target ? target_server_id : std::nullopt;
      const auto settings =
          db_engines::pg_tool_settings([](const std::string& k) { return metadata::_opt(k); });
      db_engines::_log_pg_tool_selection(settings, target, sid, monitor_lang());
      std::string script;
      // Panel roles are filtered again here, since a dump may hold some from its source. Then the
      // lines about the login used on this target are taken out. A dump with both a CREATE and an
      // ALTER line for it gives a count of 2 but a single warning.
      if (drop_own_role(drop_load_logins(util::read_file(script_path)), target.username, script) > 0)
        result.warnings.push_back(
            rtext("Skipped the role {role} that the panel signs in with on the target server (its password "
                  "and attributes were not changed).",
                  {{"role", target.username}}));
      fs::create_directories(core::_app_temp_root());
      auto replay = util::ScopedTempPath::file(core::_app_temp_root(), "roles_replay_", ".sql");
      // The filtered copy is what gets replayed, and the dump itself is left untouched, so its
      // seal still matches.
      util::atomic_write(replay.path(), script, 0600);
      // Through the SQL executor (libpq): the dump holds SQL only, and a line that is not SQL is
      // refused before the target sees a statement. A refused statement (a role that exists
      // already) does not stop the replay, but the caller sees each of them.
      db_engines::SqlExecOptions o;
      o.creds.host = target.host;
      o.creds.port = target.port;
      o.creds.username = target.username;
      o.creds.password = target.password;
      o.database = "postgres";
      o.application_name = "brenmoor-roles";
      o.stop_on_error = false;
      o.whole_server = true;  // a roles dump is the server's, not a database's
      o.time_limit = std::chrono::seconds(ROLES_CLIENT_TIMEOUT_SECONDS);
      o.on_line = [&result](const std::string& line) {
        // Refused statements are gathered as warnings, each cut to 300 bytes. The limit of 100
        // includes the skipped-role warning, so with that one present at most 99 error lines are
        // kept.
        if (line.find("ERROR:") != std::string::npos && result.warnings.size() < 100)
          result.warnings.push_back(line.substr(0, 300));
      };
      db_engines::SqlSource source;
      source.file = replay.path();
      const auto res = db_engines::execute_sql_script(source, o);
      // Refused statements alone are reported through the warnings. A nonzero code means the
      // replay as a whole failed, and code 4 is the time limit.
      if (res.code != 0) {
        const std::string text =
            res.code == 4 ? rtext("The roles restore ran out of time ({seconds} s)",
                                  {{"seconds", std::to_string(ROLES_CLIENT_TIMEOUT_SECONDS)}})
                          : rtext("The roles restore stopped: {error}", {{"error", res.first_error}});
        spdlog::error("❌ Błąd przywracania ról: {}", text);
        throw std::runtime_error(text);
      }
    } else {
      throw std::invalid_argument(
          rtext("Roles restore supports only PostgreSQL and MS SQL (engine: {engine})", {{"engine", target.engine}}));
    }
    spdlog::info("✅ Role przywrócone pomyślnie z pliku: {}", path);
    return result;
  } catch (const std::exception& e) {
    spdlog::error("❌ Błąd przywracania ról: {}", e.what());
    throw;
  }
}

// Lists the dumps of one repository, or of the default backup folder when the id is missing, 0 or
// has no stored path. Seals are not checked here, so being listed does not mean restore_roles will
// accept the file.
std::vector<nlohmann::ordered_json> list_role_dumps(std::optional<long long> repository_id) {
  std::vector<nlohmann::ordered_json> out;
  try {
    std::string root;
    if (repository_id && *repository_id != 0)
      if (auto p = metadata::get_repository_path(std::to_string(*repository_id));
          p && !util::trim(*p).empty())
        root = util::trim(*p);
    if (root.empty()) root = default_backup_dir();
    const fs::path roles = fs::path(root) / "roles";
    std::error_code ec;
    if (root.empty() || !fs::is_directory(roles, ec)) return out;
    // The walk uses error codes instead of exceptions. Folders without permission are skipped, and
    // any other error ends the walk with the entries found so far.
    for (auto it = fs::recursive_directory_iterator(roles, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Seal files end in .hmac and drop out here. The prefix may stand anywhere in the name,
      // which is looser than name_rule.
      if (!dump_ending(name) || name.find("roles_") == std::string::npos) continue;
      struct stat st {};
      // stat follows links, so a link to a regular file is listed with the size and time of its
      // target.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back({{"path", it->path().string()},
                     {"filename", name},
                     {"date", local_time("%Y-%m-%d %H:%M:%S", st.st_mtime)},
                     {"server_name", server_name_from_file(name)},
                     {"size", static_cast<long long>(st.st_size)}});
    }
    // The dates run from year down to second with fixed widths, so comparing them as text puts the
    // newest first. Equal times keep the order of the walk.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a["date"].template get<std::string>() > b["date"].template get<std::string>();
    });
  } catch (const std::exception& e) {
    spdlog::error("Błąd listowania zrzutów ról: {}", e.what());
    // An exception yields an empty list rather than a partial one in no particular order.
    out.clear();
  }
  return out;
}

}  // namespace brenmoor::app::backup
