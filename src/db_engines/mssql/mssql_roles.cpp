// The roles script of a SQL Server instance: export (logins, database users, role memberships,
// object permissions) and replay on another instance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <system_error>

#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_script_file.h"
#include "db_engines/preflight.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

std::string text(const odbc::Value& v) { return odbc::to_text(v); }
std::string field(const odbc::Row& r, std::size_t i) { return i < r.size() ? text(r[i]) : ""; }

long long count_of(const std::optional<odbc::Row>& row) {
  if (!row || row->empty() || odbc::is_null((*row)[0])) return 0;
  if (auto p = std::get_if<long long>(&(*row)[0])) return *p;
  try {
    return std::stoll(util::trim(text((*row)[0])));
  } catch (const std::exception&) {
    return 0;
  }
}

bool is_one(const odbc::Value& v) {
  if (auto p = std::get_if<long long>(&v)) return *p == 1;
  const std::string t = util::lower_ascii(util::trim(text(v)));
  return t == "1" || t == "true";
}

// The hash as "0x" and lower-case hex digits, or "" when the row has none.
std::string hash_literal(const odbc::Value& v) {
  if (auto b = std::get_if<odbc::Bytes>(&v)) return b->empty() ? "" : util::lower_ascii(odbc::to_text(v));
  std::string t = util::lower_ascii(util::trim(text(v)));
  if (t.rfind("0x", 0) != 0 || t.size() <= 2) return "";
  for (std::size_t i = 2; i < t.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return "";
  return t;
}

std::string esc(std::string_view s) { return MssqlAdapter::_sql_escape(s); }
std::string q(std::string_view s) { return MssqlAdapter::_q_ident(s); }

// The statement lines name objects in one line each; a name holding a line break is left out.
bool one_line(const std::vector<std::string>& names, std::string_view what, std::vector<std::string>& warnings) {
  for (const auto& n : names) {
    if (_has_line_boundary(n)) {
      warnings.push_back("Skipped " + std::string(what) + " " + quoted_form(n) + ": its name holds a line break.");
      return false;
    }
  }
  return true;
}

const char* const kLoginQuery =
    "SELECT sp.name, sp.type_desc, sl.password_hash, sp.is_disabled, sp.default_database_name, "
    "sl.is_policy_checked\n"
    "FROM sys.server_principals sp\n"
    "LEFT JOIN sys.sql_logins sl ON sl.principal_id = sp.principal_id\n"
    "WHERE sp.type IN ('S','U','G')\n"
    "AND sp.name NOT LIKE '##%##'\n"
    "AND sp.name NOT IN ('sa')\n"
    "AND sp.principal_id > 255\n"
    "ORDER BY sp.name";
const char* const kUnsupportedPrincipals =
    "SELECT COUNT(*)\n"
    "FROM sys.server_principals\n"
    "WHERE principal_id > 255\n"
    "AND type NOT IN ('S','U','G')";
const char* const kUserQuery =
    "SELECT dp.name, sp.name\n"
    "FROM sys.database_principals dp\n"
    "LEFT JOIN sys.server_principals sp ON sp.sid = dp.sid\n"
    "WHERE dp.type IN ('S','U','G')\n"
    "AND dp.principal_id > 4\n"
    "AND dp.name NOT IN ('dbo','guest','INFORMATION_SCHEMA','sys')\n"
    "ORDER BY dp.name";
const char* const kMembershipQuery =
    "SELECT r.name, m.name\n"
    "FROM sys.database_role_members drm\n"
    "JOIN sys.database_principals r ON r.principal_id = drm.role_principal_id\n"
    "JOIN sys.database_principals m ON m.principal_id = drm.member_principal_id\n"
    "WHERE r.principal_id > 0 AND m.principal_id > 4\n"
    "ORDER BY r.name, m.name";
const char* const kPermissionQuery =
    "SELECT pr.name, pe.state_desc, pe.permission_name, OBJECT_SCHEMA_NAME(pe.major_id), OBJECT_NAME(pe.major_id), "
    "pe.minor_id\n"
    "FROM sys.database_permissions pe\n"
    "JOIN sys.database_principals pr ON pr.principal_id = pe.grantee_principal_id\n"
    "WHERE pr.principal_id > 4\n"
    "AND pe.class = 1\n"
    "AND pe.major_id > 0\n"
    "ORDER BY pr.name, pe.permission_name";
const char* const kOtherPermissions =
    "SELECT COUNT(*)\n"
    "FROM sys.database_permissions pe\n"
    "JOIN sys.database_principals pr ON pr.principal_id = pe.grantee_principal_id\n"
    "WHERE pr.principal_id > 4\n"
    "AND (pe.class <> 1 OR pe.major_id <= 0)";

// Bytes that are not UTF-8 are dropped, as a text read with errors ignored.
std::string drop_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; good && k < len; ++k) good = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (good && len > 1) {
      const auto s = util::decode_utf8(in.substr(i, len));
      good = s.size() == 1 && s[0] != 0xFFFD;
    }
    if (good) out.append(in.substr(i, len));
    i += good ? len : 1;
  }
  return out;
}

std::string roles_preview(const std::string& batch) {
  const std::u32string folded = util::decode_utf8(_safe_err_preview(mask_password_hashes(batch), 1 << 30));
  return util::encode_utf8(folded.substr(0, std::min<std::size_t>(folded.size(), 220)));
}

// The error's text with password hashes masked; an ODBC error keeps its records as the cause.
[[noreturn]] void fail_batch(const std::string& batch) {
  std::string what = "unknown error";
  std::exception_ptr masked;
  try {
    throw;
  } catch (const odbc::OdbcError& e) {
    auto records = e.records();
    for (auto& r : records) r.message = mask_password_hashes(r.message);
    masked = std::make_exception_ptr(odbc::OdbcError(records));
    what = mask_password_hashes(e.what());
  } catch (const std::exception& e) {
    what = mask_password_hashes(e.what());
    masked = std::make_exception_ptr(std::runtime_error(what));
  } catch (...) {
  }
  const std::runtime_error outer("MS SQL import failed in roles batch: " + what + "; sql: " + roles_preview(batch));
  if (!masked) throw outer;
  try {
    std::rethrow_exception(masked);
  } catch (...) {
    std::throw_with_nested(outer);
  }
}

}  // namespace

std::vector<std::string> MssqlAdapter::export_roles_sql(const std::string& output_sql_path) {
  auto conn = _connect(std::string("master"));
  std::unique_ptr<odbc::OdbcCursor> cur;
  odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  std::vector<std::string> warnings;

  PrivateScript out(output_sql_path);
  out.line("SET NOCOUNT ON;");
  out.line("GO");
  out.line("");
  out.line("-- MS SQL logins/users/permissions export");

  cur->execute(kLoginQuery);
  const auto logins = cur->fetchall();
  cur->execute(kUnsupportedPrincipals);
  if (const long long n = count_of(cur->fetchone()); n > 0)
    warnings.push_back("Skipped " + std::to_string(n) + " server principals of unsupported types.");
  for (const auto& row : logins) {
    const std::string name = field(row, 0), type = field(row, 1);
    std::string default_db = field(row, 4);
    if (default_db.empty()) default_db = "master";
    const bool sql_login = type == "SQL_LOGIN";
    const bool windows = type == "WINDOWS_LOGIN" || type == "WINDOWS_GROUP";
    if (!sql_login && !windows) continue;
    if (!one_line({name, default_db}, "login", warnings)) continue;
    const std::string exists = "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'" + esc(name) + "') ";
    if (sql_login) {
      const std::string hash = row.size() > 2 ? hash_literal(row[2]) : "";
      if (hash.empty()) {
        // Without its hash the login cannot be recreated with its password; no login with a
        // password of our choosing is made instead.
        warnings.push_back("Skipped SQL login " + quoted_form(name) +
                           ": its password hash could not be read (the panel's login may lack the right).");
        continue;
      }
      const bool policy = row.size() > 5 && is_one(row[5]);
      out.line(exists + "CREATE LOGIN " + q(name) + " WITH PASSWORD = " + hash + " HASHED, CHECK_POLICY = " +
               (policy ? "ON" : "OFF") + ", DEFAULT_DATABASE = " + q(default_db) + ";");
    } else {
      out.line(exists + "CREATE LOGIN " + q(name) + " FROM WINDOWS;");
    }
    if (row.size() > 3 && is_one(row[3])) out.line("ALTER LOGIN " + q(name) + " DISABLE;");
  }
  out.line("GO");
  out.line("");

  static const std::regex permission_name(R"(^[A-Z][A-Z ]*$)");
  for (const auto& db : list_databases()) {
    if (!one_line({db}, "database", warnings)) continue;
    out.line("USE " + q(db) + ";");
    out.line("GO");
    cur->execute("USE " + q(db) + ";");
    cur->execute(kUserQuery);
    for (const auto& row : cur->fetchall()) {
      const std::string user = field(row, 0), login = field(row, 1);
      if (!one_line({user, login}, "database user", warnings)) continue;
      const std::string exists = "IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" + esc(user) + "') ";
      out.line(exists + "CREATE USER " + q(user) + (login.empty() ? " WITHOUT LOGIN;" : " FOR LOGIN " + q(login) + ";"));
    }
    cur->execute(kMembershipQuery);
    for (const auto& row : cur->fetchall()) {
      const std::string role = field(row, 0), member = field(row, 1);
      if (!one_line({role, member}, "role membership of", warnings)) continue;
      out.line("IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" + esc(role) +
               "') AND EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" + esc(member) + "') ALTER ROLE " +
               q(role) + " ADD MEMBER " + q(member) + ";");
    }
    cur->execute(kPermissionQuery);
    const auto perms = cur->fetchall();
    cur->execute(kOtherPermissions);
    if (const long long n = count_of(cur->fetchone()); n > 0)
      warnings.push_back("Database " + db + ": skipped " + std::to_string(n) +
                         " non-object permissions (class != OBJECT_OR_COLUMN).");
    long long column_level = 0, other_state = 0;
    for (const auto& row : perms) {
      const std::string grantee = field(row, 0), state = field(row, 1), perm = field(row, 2);
      const std::string schema = field(row, 3), object = field(row, 4);
      // A column grant written as an object grant would give more than the source does.
      if (row.size() > 5 && !odbc::is_null(row[5]) && field(row, 5) != "0") {
        ++column_level;
        continue;
      }
      if (state != "GRANT" && state != "GRANT_WITH_GRANT_OPTION" && state != "DENY") {
        ++other_state;
        continue;
      }
      if (!std::regex_match(perm, permission_name)) {
        warnings.push_back("Database " + db + ": skipped the permission " + quoted_form(perm) + " of " +
                           quoted_form(grantee) + " (not a permission name).");
        continue;
      }
      if (!one_line({grantee, schema, object}, "permission of", warnings)) continue;
      out.line(std::string(state == "DENY" ? "DENY" : "GRANT") + " " + perm + " ON " + q(schema) + "." + q(object) +
               " TO " + q(grantee) + (state == "GRANT_WITH_GRANT_OPTION" ? " WITH GRANT OPTION" : "") + ";");
    }
    if (column_level > 0)
      warnings.push_back("Database " + db + ": skipped " + std::to_string(column_level) +
                         " column-level permissions (they are not widened to whole-object grants).");
    if (other_state > 0)
      warnings.push_back("Database " + db + ": skipped " + std::to_string(other_state) +
                         " permissions in the state REVOKE (no faithful replay).");
    out.line("GO");
    out.line("");
  }
  out.close();
  if (!warnings.empty()) {
    PrivateScript tail(output_sql_path, true);
    tail.line("-- WARNINGS");
    for (const auto& w : warnings) tail.line("-- " + w);
    tail.close();
  }
  cur->close();
  conn->close();
  return warnings;
}

std::vector<std::string> MssqlAdapter::execute_roles_sql_file(const std::string& sql_path) {
  auto conn = _connect(std::string("master"));
  std::unique_ptr<odbc::OdbcCursor> cur;
  odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  std::vector<std::string> warnings;
  const auto batches = split_go_batches(drop_invalid_utf8(util::read_file(sql_path)));

  static const std::regex use_batch(R"(^\s*USE\s+\[([^\]]+)\]\s*;?\s*$)", std::regex::icase);
  bool skip_current_db = false;
  bool section_open = false;  // work of the current section not yet committed
  std::string last_batch;
  auto end_section = [&] {
    if (!section_open) return;
    try {
      conn->commit();
    } catch (...) {
      try {
        conn->rollback();
      } catch (...) {
      }
      fail_batch(last_batch);
    }
    section_open = false;
  };
  for (const auto& batch : batches) {
    std::smatch m;
    if (std::regex_match(batch, m, use_batch)) {
      end_section();
      const std::string name = util::trim(m[1].str());
      std::optional<odbc::Row> row;
      try {
        cur->execute("SELECT DB_ID(?)", {odbc::Value(name)});
        row = cur->fetchone();
        consume_odbc_results(cur.get());
      } catch (const std::exception&) {
        skip_current_db = true;
        warnings.push_back("Skipped database-scoped roles import: cannot verify target database '" + name + "'.");
        continue;
      }
      if (!row || row->empty() || odbc::is_null((*row)[0])) {
        skip_current_db = true;
        warnings.push_back("Skipped database-scoped roles import: target database '" + name + "' does not exist.");
        continue;
      }
      skip_current_db = false;
    }
    if (skip_current_db) continue;
    last_batch = batch;
    try {
      section_open = true;
      cur->execute(batch);
      // A statement of the batch that fails after the first results fails the batch.
      consume_odbc_results(cur.get());
    } catch (...) {
      try {
        conn->rollback();
      } catch (...) {
      }
      fail_batch(batch);
    }
  }
  end_section();
  cur->close();
  conn->close();
  return warnings;
}

}  // namespace brenmoor::db_engines
