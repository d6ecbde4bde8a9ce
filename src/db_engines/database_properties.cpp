/*
 * Reads a database's own properties from the server, stores them as one JSON comment line at the
 * end of its dump script, and gives them back to the database a restore makes. The readers fill a
 * DatabaseProperties, append_database_properties writes it, and find_database_properties parses it
 * again. On PostgreSQL the database is created first, since encoding and locale are set there, and
 * the rest is applied after the import; on MySQL the create statement carries it all. Other
 * functions judge from a script's first and last lines whether a pg_dump is whole. A mutex-guarded
 * map remembers, per server and database, what PUBLIC is still to be given at the hand-over.
 */
#include "db_engines/database_properties.h"

#include <mysql.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/script_guard.h"

namespace brenmoor::db_engines {

namespace {

// Starts with "-- ", so a SQL client reads the whole record as a comment. Scripts already written
// carry this exact text: with another marker their records are no longer found.
constexpr std::string_view kMarker = "-- brenmoor-database-properties: ";

// Always the escape form: the text stays one literal whatever standard_conforming_strings says.
std::string literal(std::string_view v) {
  std::string out = "E'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out += ch;
    out += ch;
  }
  return out + "'";
}

// Guards text that goes into SQL without quotes, such as a character set or a setting's name.
// Accepts 1 to 128 ASCII letters, digits and underscores plus whatever `extra` lists; the empty
// string fails, so a missing value is refused like a malformed one.
bool word(std::string_view v, std::string_view extra = "") {
  if (v.empty() || v.size() > 128) return false;
  for (char ch : v) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    extra.find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Locale names as servers spell them: en_US.UTF-8, C, pl-PL-x-icu, und-u-ks-level2.
bool locale_name(std::string_view v) { return word(v, ".-@=") ; }

// Any role name the server has, quoted: role names are not held to the database name rules.
std::string role_ident(const std::string& name) {
  // A NUL would end the statement's text early on its way to the server, so it is refused along
  // with the empty name. A double quote is doubled below: a"b becomes "a""b".
  if (name.empty() || name.find('\0') != std::string::npos) throw std::invalid_argument("empty role name");
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

bool pg_role_exists(pqxx::connection& conn, const std::string& role) {
  pqxx::nontransaction tx(conn);
  return !tx.exec_params("SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1::pg_catalog.text", role).empty();
}

// A nontransaction, because PostgreSQL refuses CREATE DATABASE inside a transaction block. Each
// statement therefore takes effect at once, and a later failure undoes none of the earlier ones.
// pqxx allows one open transaction object per connection, so the caller must hold none on `conn`
// here.
void run(pqxx::connection& conn, const std::string& sql) {
  pqxx::nontransaction tx(conn);
  tx.exec(sql);
}

// Privileges come from a script's record and enter the GRANT as bare words, so only the three a
// database has pass. Any other throws, which ends pg_apply_database_properties at that point.
std::string privilege_word(const std::string& p) {
  static const std::set<std::string> kKnown{"CREATE", "TEMPORARY", "CONNECT"};
  if (!kKnown.count(p)) throw std::invalid_argument("unknown database privilege: " + p);
  return p;
}

// The layout is what from_json reads from scripts written earlier, so key names and the order
// inside the small arrays must stay. A MySQL record stops after its few fields; any other engine
// value takes the PostgreSQL layout.
nlohmann::json to_json(const DatabaseProperties& p) {
  nlohmann::json j{{"engine", p.engine}};
  if (p.engine == "mysql") {
    j["charset"] = p.charset;
    j["collation"] = p.collation;
    if (p.comment) j["comment"] = *p.comment;
    return j;
  }
  j.update({{"encoding", p.encoding},
            {"collate", p.collate},
            {"ctype", p.ctype},
            {"locale_provider", p.locale_provider},
            {"icu_locale", p.icu_locale},
            {"owner", p.owner},
            {"comment", p.comment ? nlohmann::json(*p.comment) : nlohmann::json(nullptr)}});
  if (p.connection_limit) j["connection_limit"] = *p.connection_limit;
  // Null and an empty array mean different things: null is the server's default privileges, [] is
  // a list from which everything was revoked. A grant is written by position, as ["bob",
  // "CONNECT", false].
  if (p.acl) {
    j["acl"] = nlohmann::json::array();
    for (const auto& g : *p.acl) j["acl"].push_back({g.grantee, g.privilege, g.grantable});
  } else {
    j["acl"] = nullptr;
  }
  j["settings"] = nlohmann::json::array();
  for (const auto& s : p.settings) j["settings"].push_back({s.role, s.setting});
  if (p.extension_owners) {
    j["extension_owners"] = nlohmann::json::array();
    for (const auto& [name, owner] : *p.extension_owners) j["extension_owners"].push_back({name, owner});
  }
  return j;
}

// Fields read with at() are required and throw when absent; those read with value() or tested
// first may be missing, as in records written before they existed. find_database_properties turns
// each of these exceptions into "no record".
DatabaseProperties from_json(const nlohmann::json& j) {
  DatabaseProperties p;
  p.engine = j.at("engine").get<std::string>();
  if (p.engine == "mysql") {
    p.charset = j.at("charset").get<std::string>();
    p.collation = j.at("collation").get<std::string>();
    if (j.contains("comment") && j["comment"].is_string()) p.comment = j["comment"].get<std::string>();
    return p;
  }
  if (p.engine != "postgres") throw std::invalid_argument("engine");
  p.encoding = j.at("encoding").get<std::string>();
  p.collate = j.at("collate").get<std::string>();
  p.ctype = j.at("ctype").get<std::string>();
  p.locale_provider = j.value("locale_provider", "");
  p.icu_locale = j.value("icu_locale", "");
  p.owner = j.value("owner", "");
  if (j.contains("comment") && j["comment"].is_string()) p.comment = j["comment"].get<std::string>();
  if (j.contains("connection_limit") && j["connection_limit"].is_number_integer())
    p.connection_limit = j["connection_limit"].get<int>();
  // Only an array sets the list, even an empty one. Null or a missing key leaves nullopt, and the
  // privileges of the new database are then not touched.
  if (j.contains("acl") && j["acl"].is_array()) {
    p.acl.emplace();
    for (const auto& g : j["acl"])
      p.acl->push_back({g.at(0).get<std::string>(), g.at(1).get<std::string>(), g.at(2).get<bool>()});
  }
  if (j.contains("settings"))
    for (const auto& s : j["settings"]) p.settings.push_back({s.at(0).get<std::string>(), s.at(1).get<std::string>()});
  if (j.contains("extension_owners") && j["extension_owners"].is_array()) {
    p.extension_owners.emplace();
    for (const auto& e : j["extension_owners"])
      p.extension_owners->emplace_back(e.at(0).get<std::string>(), e.at(1).get<std::string>());
  }
  return p;
}

// The elements of a list setting as the server stores it: `"$user", public`.
std::vector<std::string> split_guc_list(const std::string& v) {
  // Splits at commas outside double quotes and drops the quotes, so "$user", public yields $user
  // and public. Inside quotes a doubled quote stands for one, and commas and blanks are kept;
  // unquoted items lose the blanks around them. Empty text yields no items.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string item;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size()) {
        if (v[i] == '"' && i + 1 < v.size() && v[i + 1] == '"') {
          item += '"';
          i += 2;
        } else if (v[i] == '"') {
          ++i;
          break;
        } else {
          item += v[i++];
        }
      }
      while (i < v.size() && v[i] != ',') ++i;
    } else {
      while (i < v.size() && v[i] != ',') item += v[i++];
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    }
    out.push_back(item);
    if (i < v.size() && v[i] == ',') ++i;
  }
  return out;
}

using MysqlConn = MysqlHandle;

// Escaping follows the connection's character set, so the handle must be open already. The buffer
// holds the worst case the client library asks for, every byte escaped plus a closing NUL: 3 bytes
// need 7. The resize then cuts it to the length really written.
std::string mysql_literal(MYSQL* m, const std::string& v) {
  std::string esc(v.size() * 2 + 1, '\0');
  esc.resize(mysql_real_escape_string(m, esc.data(), v.data(), v.size()));
  return "'" + esc + "'";
}

}  // namespace

// Needs two sessions: pg_database and the per-database settings are shared by the whole server and
// are read from the maintenance database, while pg_extension exists separately in each database
// and has to be read in `db` itself.
DatabaseProperties read_pg_database_properties(const Credentials& c, const std::string& db) {
  auto conn = pg_own_connection(c, PG_MAINTENANCE_DB);
  pqxx::nontransaction tx(*conn);
  const int version = conn->server_version();
  // pg_database has datlocprovider from version 15 on; older servers get the constant 'c'. The
  // locale column is daticulocale in 15 and 16 and datlocale from 17, so naming the wrong one
  // would fail the whole query.
  const std::string provider = version >= 150000 ? "d.datlocprovider::pg_catalog.text" : "'c'";
  const std::string icu = version >= 170000 ? "COALESCE(d.datlocale, '')"
                          : version >= 150000 ? "COALESCE(d.daticulocale, '')"
                                              : "''";
  const auto row = tx.exec_params(
      "SELECT pg_catalog.pg_encoding_to_char(d.encoding), d.datcollate, d.datctype, " + provider + ", " + icu +
          ", pg_catalog.pg_get_userbyid(d.datdba), pg_catalog.shobj_description(d.oid, 'pg_database'), "
          "d.datacl IS NOT NULL, d.datconnlimit "
          "FROM pg_catalog.pg_database d WHERE d.datname = $1::pg_catalog.text",
      db);
  if (row.empty()) throw std::runtime_error("database not found: " + db);
  DatabaseProperties p;
  p.engine = "postgres";
  p.encoding = row[0][0].c_str();
  p.collate = row[0][1].c_str();
  p.ctype = row[0][2].c_str();
  p.locale_provider = row[0][3].c_str();
  p.icu_locale = row[0][4].c_str();
  p.owner = row[0][5].c_str();
  if (!row[0][6].is_null()) p.comment = row[0][6].c_str();
  p.connection_limit = row[0][8].as<int>();
  // The flag keeps a NULL datacl apart from an empty one: NULL leaves `acl` at nullopt, while an
  // empty list gives an empty vector. Grantee 0 is PUBLIC and is stored as "".
  if (row[0][7].as<bool>()) {
    p.acl.emplace();
    for (const auto& g : tx.exec_params(
             "SELECT CASE WHEN a.grantee = 0 THEN '' ELSE pg_catalog.pg_get_userbyid(a.grantee) END, "
             "a.privilege_type, a.is_grantable FROM pg_catalog.pg_database d, pg_catalog.aclexplode(d.datacl) a "
             "WHERE d.datname = $1::pg_catalog.text ORDER BY 1, 2",
             db))
      p.acl->push_back({g[0].c_str(), g[1].c_str(), g[2].as<bool>()});
  }
  // One row for each "name=value" in setconfig. The join on setdatabase leaves out settings a role
  // has for all databases, and the WHERE drops entries whose role no longer exists.
  for (const auto& s : tx.exec_params(
           "SELECT CASE WHEN s.setrole = 0 THEN '' ELSE r.rolname END, c FROM pg_catalog.pg_db_role_setting s "
           "JOIN pg_catalog.pg_database d ON d.oid = s.setdatabase LEFT JOIN pg_catalog.pg_roles r ON r.oid = "
           "s.setrole, pg_catalog.unnest(s.setconfig) AS c WHERE d.datname = $1::pg_catalog.text AND (s.setrole = 0 "
           "OR r.rolname IS NOT NULL) "
           "ORDER BY 1",
           db))
    p.settings.push_back({s[0].c_str(), s[1].c_str()});
  // Whose each extension is, asked in the database itself.
  auto in_db = pg_own_connection(c, db);
  pqxx::nontransaction in_tx(*in_db);
  p.extension_owners.emplace();
  for (const auto& e : in_tx.exec("SELECT e.extname::pg_catalog.text, pg_catalog.pg_get_userbyid(e.extowner)::pg_catalog.text "
                                  "FROM pg_catalog.pg_extension e ORDER BY 1"))
    p.extension_owners->emplace_back(e[0].c_str(), e[1].c_str());
  return p;
}

DatabaseProperties read_mysql_database_properties(const Credentials& c, const std::string& db) {
  validate_mysql_db_name(db);
  auto m = open_mysql(c);
  // MariaDB keeps a database comment; MySQL has no such column.
  const std::string where = " FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + mysql_literal(m.get(), db);
  const std::string with_comment = "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, SCHEMA_COMMENT" + where;
  const std::string without = "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME, NULL" + where;
  // The query with SCHEMA_COMMENT is tried first. Only error 1054, an unknown column, leads to the
  // second query, which selects NULL in its place so that row[2] exists either way; any other
  // error is thrown with the server's text.
  if (mysql_real_query(m.get(), with_comment.data(), with_comment.size()) != 0 &&
      (mysql_errno(m.get()) != 1054 || mysql_real_query(m.get(), without.data(), without.size()) != 0))
    throw std::runtime_error(mysql_error(m.get()));
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m.get()), mysql_free_result);
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  if (!row || !row[0] || !row[1]) throw std::runtime_error("database not found: " + db);
  DatabaseProperties p;
  p.engine = "mysql";
  p.charset = row[0];
  p.collation = row[1];
  // An empty comment is the server's default: nothing to give back.
  if (row[2] && *row[2]) p.comment = row[2];
  return p;
}

void append_database_properties(const std::filesystem::path& sql, const DatabaseProperties& p) {
  std::ofstream out(sql, std::ios::binary | std::ios::app);
  // The leading newline puts the marker at the start of a line even when the script does not end
  // with one. The dump has no indentation and escapes non-ASCII characters and newlines, so a
  // comment of several lines still makes one ASCII line.
  out << "\n" << kMarker << to_json(p).dump(-1, ' ', true) << "\n";
  // Flushed before the test, so a write that fails only when the buffer goes out, on a full disk
  // for example, is reported as well.
  out.flush();
  if (!out) throw std::runtime_error("Cannot write database properties to " + sql.string());
}

namespace {
// The script's last kPropertiesTailBytes; nullopt when it cannot be read.
std::optional<std::string> script_tail(const std::filesystem::path& sql) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(sql, ec);
  if (ec) return std::nullopt;
  std::ifstream in(sql, std::ios::binary);
  // Scripts shorter than the limit are read from the start. For longer ones the first line of the
  // tail may begin in the middle of a line.
  const auto from = size > kPropertiesTailBytes ? size - kPropertiesTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  return tail;
}
}  // namespace

std::optional<DatabaseProperties> find_database_properties(const std::filesystem::path& sql) {
  auto read = script_tail(sql);
  if (!read) return std::nullopt;
  std::string& tail = *read;
  // Only the script's last line counts: a marker text inside the data is not one.
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  // Without a newline the whole tail is the last line. The record has to fit in the tail: if its
  // marker lies before the part that was read, the script counts as having none.
  const auto nl = tail.rfind('\n');
  const std::string_view last = std::string_view(tail).substr(nl == std::string::npos ? 0 : nl + 1);
  if (!last.starts_with(kMarker)) return std::nullopt;
  try {
    return from_json(nlohmann::json::parse(last.substr(kMarker.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks backwards line by line from the end, passing over only what may follow the closing line.
// The first other line, such as a statement or a row of data, ends the search with false, so the
// same words further up in the data do not count.
bool pg_dump_closing_line_present(const std::filesystem::path& sql) {
  const auto tail = script_tail(sql);
  if (!tail) return false;
  std::string_view rest(*tail);
  while (!rest.empty()) {
    // The final byte is left out of the search so that a line's own newline is not taken for the
    // one before it. With "a\nb\n" left, the newline at index 1 is found, the line is "b\n" and
    // "a\n" remains for the next turn.
    const auto nl = rest.substr(0, rest.size() - 1).rfind('\n');
    std::string_view line = rest.substr(nl == std::string_view::npos ? 0 : nl + 1);
    rest = rest.substr(0, nl == std::string_view::npos ? 0 : nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "-- PostgreSQL database dump complete") return true;
    if (!(line.empty() || line == "--" || line.starts_with("\\unrestrict ") || line.starts_with(kMarker))) return false;
  }
  return false;
}

bool pg_dump_header_present(const std::filesystem::path& sql) {
  std::ifstream in(sql, std::ios::binary);
  std::string head(kPgDumpHeaderBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view rest(head);
  // A UTF-8 byte order mark before the first "--" would keep that line from being taken as a
  // comment.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  // pg_dump opens with "--", "-- PostgreSQL database dump", "--": only comments and blank lines
  // come before that line.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // A line without its newline may have been cut by the byte limit, so it is not judged and the
    // header counts as absent.
    if (nl == std::string_view::npos) return false;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "-- PostgreSQL database dump") return true;
    if (!(line.empty() || line.starts_with("--"))) return false;
  }
  return false;
}

// Only a script with pg_dump's header has to have the closing line. Scripts written by hand or by
// other tools pass without a check of their end.
void check_pg_dump_whole(const std::filesystem::path& sql) {
  if (pg_dump_header_present(sql) && !pg_dump_closing_line_present(sql))
    throw ScriptRefused(
        "SQL script refused: its header says pg_dump wrote it, but it lacks pg_dump's closing line "
        "(\"-- PostgreSQL database dump complete\"): it was cut short and is not restored.");
}

std::vector<std::string> pg_script_owners_missing(const Credentials& c, const std::filesystem::path& sql) {
  std::ifstream in(sql, std::ios::binary);
  std::vector<std::string> owners;
  std::set<std::string> seen;
  std::string line;
  // The file is streamed line by line, so its size does not matter for memory. Reading stops after
  // 200 different owners, which also bounds the role queries below.
  while (owners.size() < 200 && std::getline(in, line)) {
    if (!line.starts_with("-- ")) continue;
    // The last match on the line is used, as an object's own name stands before it. In "-- Name:
    // t; Type: TABLE; Schema: public; Owner: bob" the name starts 9 characters after the match,
    // the length of "; Owner: ".
    const auto at = line.rfind("; Owner: ");
    if (at == std::string::npos) continue;
    std::string owner = line.substr(at + 9);
    while (!owner.empty() && owner.back() == '\r') owner.pop_back();
    // "-" is pg_dump's word for an entry without an owner (an extension's comment, a schema's ACL).
    if (!owner.empty() && owner != "-" && seen.insert(owner).second) owners.push_back(owner);
  }
  std::vector<std::string> missing;
  // A script that names no owner needs no connection, so an unreachable server raises no error
  // here.
  if (owners.empty()) return missing;
  auto conn = pg_connect(c, "postgres");
  for (const auto& o : owners)
    if (missing.size() < 20 && !pg_role_exists(*conn, o)) missing.push_back(o);
  return missing;
}

void pg_create_database_with(const Credentials& c, const std::string& name,
                             const std::optional<DatabaseProperties>& p, std::vector<std::string>& notes) {
  // The temporary connection lives until the end of this full expression, so it stays open for the
  // whole call.
  pg_create_database_with(*pg_connect(c, "postgres"), name, p, notes);
}

void pg_create_database_with(pqxx::connection& conn, const std::string& name,
                             const std::optional<DatabaseProperties>& p, std::vector<std::string>& notes) {
  const std::string base = _pg_psql_c_create_database(name);
  // Without a PostgreSQL record, and so also with a MySQL one, the database takes the encoding and
  // locale of the server's default template.
  if (!p || p->engine != "postgres") {
    run(conn, base);
    return;
  }
  // Checked before anything is sent. Unlike a locale, an encoding has no fallback: a bad one
  // throws. template0 is used because PostgreSQL lets a copy of it have another encoding and
  // locale than the template's.
  if (!word(p->encoding, "-")) throw std::invalid_argument("recorded encoding is not valid");
  const std::string enc = base + " TEMPLATE template0 ENCODING " + literal(p->encoding);
  // A locale spelled as no server here spells one (another system's "English_United States.1252").
  if (!locale_name(p->collate) || !locale_name(p->ctype)) {
    notes.push_back("locale of the source not available, created with C: " + p->collate);
    run(conn, enc + " LC_COLLATE 'C' LC_CTYPE 'C'");
    return;
  }
  // The provider clause is added only when the server is new enough and the recorded locale passes
  // the name check. Otherwise the database is created with LC_COLLATE and LC_CTYPE alone, and no
  // note is written.
  std::string full = enc + " LC_COLLATE " + literal(p->collate) + " LC_CTYPE " + literal(p->ctype);
  if (p->locale_provider == "i" && locale_name(p->icu_locale) && conn.server_version() >= 150000)
    full += " LOCALE_PROVIDER icu ICU_LOCALE " + literal(p->icu_locale);
  else if (p->locale_provider == "b" && locale_name(p->icu_locale) && conn.server_version() >= 170000)
    full += " LOCALE_PROVIDER builtin BUILTIN_LOCALE " + literal(p->icu_locale);
  try {
    run(conn, full);
  } catch (const pqxx::sql_error& e) {
    // The target may lack the source's locale: the encoding is what keeps the bytes.
    notes.push_back(std::string("locale of the source not available, created with C: ") + e.what());
    // The first statement may have been refused for something other than the locale, for example a
    // name already taken. This one then fails too, and its error reaches the caller.
    run(conn, enc + " LC_COLLATE 'C' LC_CTYPE 'C'");
  }
}

// Expects both identifiers quoted already; an empty role selects the ALTER DATABASE form. The
// setting is split at its first "=", so the value may hold more of them.
std::string pg_setting_statement(const std::string& quoted_db, const std::string& quoted_role,
                                 const std::string& setting) {
  const auto eq = setting.find('=');
  const std::string name = setting.substr(0, eq);
  if (eq == std::string::npos || !word(name, ".")) throw std::invalid_argument("not a setting: " + setting);
  const std::string value = setting.substr(eq + 1);
  static const std::set<std::string> kListSettings{"local_preload_libraries", "search_path",
                                                   "session_preload_libraries", "shared_preload_libraries",
                                                   "temp_tablespaces", "unix_socket_directories"};
  std::string rhs;
  // Each element of a list becomes a literal of its own: "$user", public gives E'$user',
  // E'public'. As a single literal, the server would take the whole text for one schema name. An
  // empty list is written as ''.
  if (kListSettings.count(name)) {
    for (const auto& item : split_guc_list(value)) rhs += (rhs.empty() ? "" : ", ") + literal(item);
    if (rhs.empty()) rhs = "''";
  } else {
    rhs = literal(value);
  }
  const std::string head = quoted_role.empty() ? "ALTER DATABASE " + quoted_db
                                               : "ALTER ROLE " + quoted_role + " IN DATABASE " + quoted_db;
  // The name passed the check above (letters, digits, "_", "."): as it is, dots and all.
  return head + " SET " + name + " TO " + rhs;
}

void pg_apply_database_properties(const Credentials& c, const std::string& name, const DatabaseProperties& p,
                                  std::vector<std::string>& notes, const PropertiesRule* rule) {
  if (p.engine != "postgres") return;
  pg_apply_database_properties(c, *pg_connect(c, "postgres"), name, p, notes, rule);
}

// The order matters: the owner is set first, so that the privileges are revoked and granted with
// the final owner in place. Each statement commits by itself, so an exception from the privilege
// part leaves what came before it applied and the settings not reached. `session` must have no
// transaction object open.
void pg_apply_database_properties(const Credentials& c, pqxx::connection& session, const std::string& name,
                                  const DatabaseProperties& p, std::vector<std::string>& notes,
                                  const PropertiesRule* rule) {
  if (p.engine != "postgres") return;
  pqxx::connection* const conn = &session;
  const std::string db = _pg_sql_quoted_ident(name);
  // With a rule, its owner stands in for the recorded one everywhere below, both when privileges
  // are revoked and when roles are compared.
  const std::string& owner = rule ? rule->owner : p.owner;
  const bool owner_here = !owner.empty() && pg_role_exists(*conn, owner);
  // A role the rule does not keep gets nothing of the line.
  const auto kept = [&](const std::string& role, const std::string& what) {
    // PUBLIC, recorded as the empty role, and the owner pass without asking the rule. If the rule
    // has no role_kept function, every other role is left out with a note.
    if (!rule || role.empty() || role == owner || (rule->role_kept && rule->role_kept(role))) return true;
    notes.push_back(what + " of role " + role + " not given: the database's owner " + owner + " could not have given it");
    return false;
  };
  // Only what any role may set for itself; never a setting only a superuser may make.
  const auto settable = [&](const std::string& setting) {
    if (!rule) return true;
    const std::string name_of = setting.substr(0, setting.find('='));
    pqxx::nontransaction tx(*conn);
    // The operator and function are named with their schema, so the session's search_path has no
    // part in what they resolve to. A name pg_settings does not list returns no row and is refused
    // like one with another context.
    const auto r = tx.exec_params("SELECT s.context FROM pg_catalog.pg_settings s WHERE s.name "
                                  "OPERATOR(pg_catalog.=) pg_catalog.lower($1::pg_catalog.text)",
                                  name_of);
    if (!r.empty() && std::string_view(r[0][0].c_str()) == "user") return true;
    notes.push_back("setting " + setting + " not set: not one any role may set for itself");
    return false;
  };
  if (rule) {
    if (!p.owner.empty() && p.owner != owner)
      notes.push_back("owner " + p.owner + " not set: " + owner + " owns the database");
  } else if (owner_here) {
    try {
      run(*conn, "ALTER DATABASE " + db + " OWNER TO " + role_ident(p.owner));
    } catch (const pqxx::sql_error& e) {
      notes.push_back("owner " + p.owner + " not set: " + e.what());
    }
  } else if (!p.owner.empty()) {
    notes.push_back("owner role " + p.owner + " does not exist on the target");
  }
  if (p.comment) {
    try {
      run(*conn, "COMMENT ON DATABASE " + db + " IS " + literal(*p.comment));
    } catch (const pqxx::sql_error& e) {
      notes.push_back(std::string("comment not set: ") + e.what());
    }
  }
  // -1 is PostgreSQL's value for no limit, which a new database has already, so nothing is sent
  // for it.
  if (p.connection_limit && *p.connection_limit != -1) {
    try {
      run(*conn, "ALTER DATABASE " + db + " CONNECTION LIMIT " + std::to_string(*p.connection_limit));
    } catch (const pqxx::sql_error& e) {
      notes.push_back(std::string("connection limit not set: ") + e.what());
    }
  }
  if (p.acl) {
    // The recorded list replaces the default one: what PUBLIC or the owner lost stays lost.
    run(*conn, "REVOKE ALL ON DATABASE " + db + " FROM PUBLIC");
    // The owner's default rights go as well, so that only those the record lists come back through
    // the grants below. A missing owner role is skipped, as REVOKE would fail on it.
    if (owner_here) run(*conn, "REVOKE ALL ON DATABASE " + db + " FROM " + role_ident(owner));
    // A database still the panel's gets PUBLIC's way in at its hand-over only.
    const bool held = pg_public_entry_held(c, name).has_value();
    // Puts what the record gives PUBLIC in place of what was held before. If PUBLIC has only
    // CONNECT in the record, the hand-over gives CONNECT and not TEMPORARY. Without a recorded
    // list this block is skipped and the held value stays as it was.
    if (held) pg_hold_public_entry(c, name, pg_public_entry(p.acl));
    for (const auto& g : *p.acl) {
      // Only these two wait for the hand-over; a CREATE recorded for PUBLIC is granted now.
      if (held && g.grantee.empty() && (g.privilege == "CONNECT" || g.privilege == "TEMPORARY")) continue;
      if (!g.grantee.empty() && !pg_role_exists(*conn, g.grantee)) {
        notes.push_back("privilege " + g.privilege + " of missing role " + g.grantee + " not granted");
        continue;
      }
      if (!kept(g.grantee, "privilege " + g.privilege)) continue;
      run(*conn, "GRANT " + privilege_word(g.privilege) + " ON DATABASE " + db + " TO " +
                     (g.grantee.empty() ? std::string("PUBLIC") : role_ident(g.grantee)) +
                     (g.grantable ? " WITH GRANT OPTION" : ""));
    }
  }
  for (const auto& s : p.settings) {
    if (!s.role.empty() && !pg_role_exists(*conn, s.role)) {
      notes.push_back("setting " + s.setting + " of missing role " + s.role + " not set");
      continue;
    }
    // The role is judged first and the setting only if the role is kept, so a setting that is left
    // out gets one note, not two.
    if (!kept(s.role, "setting " + s.setting) || !settable(s.setting)) continue;
    // Catches std::exception because pg_setting_statement throws std::invalid_argument for a
    // malformed setting, besides the server's own errors. One bad setting does not stop those
    // after it.
    try {
      run(*conn, pg_setting_statement(db, s.role.empty() ? "" : role_ident(s.role), s.setting));
    } catch (const std::exception& e) {
      notes.push_back("setting " + s.setting + " not set: " + e.what());
    }
  }
}

namespace {
// Guards g_held. Each function below locks it for itself and it is not recursive, so none of them
// may be called while it is held. The map lives in this process's memory and does not outlast it.
std::mutex g_held_mutex;
std::map<std::string, std::vector<std::string>> g_held;  // by server and database

// The host goes in as it is spelled, so holding, looking up and forgetting a database need
// credentials with the same host text and port.
std::string held_key(const Credentials& c, const std::string& db) {
  return c.host + ":" + std::to_string(c.port) + "/" + db;
}
}  // namespace

// The result has a fixed order and names each privilege once, however many entries PUBLIC has. An
// empty list gives an empty result, unlike nullopt; the grant option is not looked at.
std::vector<std::string> pg_public_entry(const std::optional<std::vector<DatabaseGrant>>& acl) {
  if (!acl) return {"CONNECT", "TEMPORARY"};
  std::vector<std::string> out;
  for (const char* p : {"CONNECT", "TEMPORARY"})
    for (const auto& g : *acl)
      if (g.grantee.empty() && g.privilege == p) {
        out.emplace_back(p);
        break;
      }
  return out;
}

// Replaces an earlier entry for the same database. An empty list is still an entry: the database
// counts as held, and PUBLIC gets neither privilege at the hand-over.
void pg_hold_public_entry(const Credentials& c, const std::string& db, std::vector<std::string> privileges) {
  std::lock_guard lock(g_held_mutex);
  g_held[held_key(c, db)] = std::move(privileges);
}

// Returns a copy, so the caller can use it after the lock is released and another thread may
// change the map meanwhile.
std::optional<std::vector<std::string>> pg_public_entry_held(const Credentials& c, const std::string& db) {
  std::lock_guard lock(g_held_mutex);
  const auto it = g_held.find(held_key(c, db));
  if (it == g_held.end()) return std::nullopt;
  return it->second;
}

void pg_forget_public_entry(const Credentials& c, const std::string& db) noexcept {
  std::lock_guard lock(g_held_mutex);
  g_held.erase(held_key(c, db));
}

// The name goes between backticks as it is, so it is validated before the statement is built. With
// IF NOT EXISTS, a database already there keeps its own character set, collation and comment, and
// the call still succeeds.
void mysql_create_database_with(const Credentials& c, const std::string& name,
                                const std::optional<DatabaseProperties>& p) {
  validate_mysql_db_name(name);
  std::string sql = "CREATE DATABASE IF NOT EXISTS `" + name + "`";
  if (p && p->engine == "mysql") {
    if (!word(p->charset) || !word(p->collation))
      throw std::invalid_argument("recorded character set or collation is not valid");
    sql += " CHARACTER SET " + p->charset + " COLLATE " + p->collation;
  }
  auto m = open_mysql(c);
  // Added only after connecting, because mysql_literal needs the open handle to escape the text.
  if (p && p->engine == "mysql" && p->comment) sql += " COMMENT " + mysql_literal(m.get(), *p->comment);
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m.get()));
}

// The comment is escaped through the open connection, while the name is only validated and then
// placed between backticks.
void mysql_set_database_comment(const Credentials& c, const std::string& name, const std::string& comment) {
  validate_mysql_db_name(name);
  auto m = open_mysql(c);
  const std::string sql = "ALTER DATABASE `" + name + "` COMMENT " + mysql_literal(m.get(), comment);
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m.get()));
}

}  // namespace brenmoor::db_engines
