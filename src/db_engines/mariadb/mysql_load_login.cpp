#include "db_engines/mariadb/mysql_load_login.h"

#include <mysql.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/engine_text.h"
#include "db_engines/login_journal.h"
#include "db_engines/mariadb/mysql_query.h"
#include "util/crypto.h"

namespace brenmoor::db_engines {

namespace {

std::string literal(MYSQL* m, const std::string& v) {
  std::string out(v.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(m, out.data(), v.data(), static_cast<unsigned long>(v.size())));
  return "'" + out + "'";
}

std::string quoted(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Over TCP as the load's clients connect (no host: 127.0.0.1, never the local socket), so the
// server names the same host for this session as for theirs.
MysqlHandle admin_connection(const Credentials& c) {
  MysqlConnectOptions o;
  o.connect_timeout_sec = 10;
  Credentials tcp = c;
  if (tcp.host.empty()) tcp.host = "127.0.0.1";
  return open_mysql(tcp, o);
}

std::string sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  return std::string(reinterpret_cast<const char*>(out), len);
}

//! The mysql_native_password hash of `password` ("*" and the upper-case hex of SHA1(SHA1(password))),
//! computed on this side: the server, and its general log, never see the password itself.
std::string native_password_hash(const std::string& password) {
  std::string hex = util::hex_encode(sha1(sha1(password)));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "*" + hex;
}

std::mutex g_observer_mutex;
std::function<void(const std::string&)> g_observer;

}  // namespace

void _observe_mysql_load_logins(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

MysqlLoadLogin::MysqlLoadLogin(const Credentials& admin, const std::string& database,
                               const std::vector<std::pair<std::string, std::string>>& referenced)
    : admin_(admin) {
  const std::string name = std::string(LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  const std::string password = util::hex_encode(util::random_bytes(24));
  const char* missing = LOAD_LOGIN_NOT_MADE;
  std::string refused;  // a refusal with the server's words, when there is one
  try {
    held_ = admin_connection(admin);
    MYSQL* m = held_.get();
    // A load may run for hours; the lock lives as long as this session.
    mysql_exec(m, "SET SESSION wait_timeout = 31536000");
    const auto got = mysql_text_rows(m, "SELECT GET_LOCK(" + literal(m, name) + ", 0)");
    if (got.empty() || got[0][0] != "1") throw std::runtime_error("the login's lock is taken");
    // The host the server sees this panel connect from: the clients connect the same way.
    const auto who = mysql_text_rows(m, "SELECT SUBSTRING_INDEX(USER(), '@', -1)");
    // Never any host in its place.
    if (who.empty() || who[0].empty() || who[0][0].value_or("").empty()) {
      missing = LOAD_LOGIN_NO_HOST;
      throw std::runtime_error("the server named no host");
    }
    const std::string& host = *who[0][0];
    account_ = literal(m, name) + "@" + literal(m, host);
    missing = LOAD_LOGIN_NO_CREATE_USER;
    {
      std::lock_guard lock(g_observer_mutex);
      if (g_observer) g_observer(name);
    }
    // Written before the account exists: whatever a kill leaves of it, the journal names it.
    if (const auto* j = login_journal()) journal_id_ = j->open("mysql", admin, JOURNAL_LOGIN, database, {{"login", name}, {"host", host}});
    mysql_exec(m, "CREATE USER " + account_ + " IDENTIFIED BY PASSWORD " +
                      literal(m, native_password_hash(password)));
    try {
      missing = LOAD_LOGIN_NO_GRANT;
      mysql_exec(m, "GRANT ALL PRIVILEGES ON " + mysql_grant_db(database) + ".* TO " + account_);
      // A table's name in a grant is no pattern.
      for (const auto& [db, table] : referenced) {
        try {
          mysql_exec(m, "GRANT REFERENCES ON " + quoted(db) + "." + quoted(table) + " TO " + account_);
        } catch (const std::exception& e) {
          // The login could grant: the server's own reason is the one to give (a table that is gone).
          refused = etext(LOAD_LOGIN_NO_REFERENCE, {{"table", db + "." + table}, {"details", e.what()}});
          throw;
        }
      }
    } catch (const std::exception&) {
      drop();
      throw;
    }
  } catch (const std::exception& e) {
    spdlog::warn("mysql load into {}: no load login ({})", database, e.what());
    // Made or not, the settling finds out from the server.
    if (const auto* j = login_journal(); j && journal_id_) j->let_go(std::exchange(journal_id_, 0));
    account_.clear();
    held_.reset();
    throw std::runtime_error(refused.empty() ? std::string(missing) : refused);
  }
  Credentials c = admin;
  c.username = name;
  c.password = password;
  login_ = std::move(c);
}

void check_mysql_load_login(const Credentials& admin) {
  const MysqlLoadLogin probe(admin, "brenmoor_load_check_" + util::hex_encode(util::random_bytes(4)));
}

void MysqlLoadLogin::drop() {
  if (account_.empty()) return;
  const std::string sql = "DROP USER IF EXISTS " + account_;
  bool dropped = true;
  try {
    mysql_exec(held_.get(), sql);
  } catch (const std::exception&) {
    try {
      // The held session may have been lost during a long load: a fresh one drops it.
      auto m = admin_connection(admin_);
      mysql_exec(m.get(), sql);
    } catch (const std::exception& e) {
      spdlog::warn("mysql load login {} not dropped (the next settling drops it): {}", account_, e.what());
      dropped = false;
    }
  }
  account_.clear();
  if (const auto* j = login_journal(); j && journal_id_) {
    const long long id = std::exchange(journal_id_, 0);
    if (!dropped) return j->let_go(id);
    try {
      j->close(id, "dropped");
    } catch (const std::exception& e) {
      spdlog::warn("mysql load login: its journal row stays open for the next start: {}", e.what());
    }
  }
}

MysqlLoadLogin::~MysqlLoadLogin() {
  drop();
  held_.reset();
}

void drop_left_mysql_load_login(const Credentials& admin, const std::string& user, const std::string& host) {
  auto conn = admin_connection(admin);
  MYSQL* m = conn.get();
  const std::string account = literal(m, user) + "@" + literal(m, host);
  if (mysql_text_rows(m, "SELECT 1 FROM mysql.user WHERE User = " + literal(m, user) + " AND Host = " +
                             literal(m, host))
          .empty())
    return;
  // Locked first, so no new session signs in; then every session it has is ended.
  mysql_exec(m, "ALTER USER " + account + " ACCOUNT LOCK");
  for (const auto& r : mysql_text_rows(m, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = " +
                                              literal(m, user) + " AND ID <> CONNECTION_ID()"))
    try {
      mysql_exec(m, "KILL CONNECTION " + std::to_string(std::stoull(r[0].value_or("0"))));
    } catch (const std::exception&) {
      // Ended by itself meanwhile.
    }
  mysql_exec(m, "DROP USER IF EXISTS " + account);
  spdlog::info("mysql: removed the load login {} a stopped run left", user);
}

std::vector<std::pair<std::string, std::string>> mysql_panel_named_accounts(const Credentials& admin) {
  auto conn = admin_connection(admin);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : mysql_text_rows(conn.get(), "SELECT User, Host FROM mysql.user WHERE User LIKE 'brenmoor\\_%' "
                                                   "ORDER BY User, Host"))
    out.emplace_back(r[0].value_or(""), r[1].value_or(""));
  return out;
}

}  // namespace brenmoor::db_engines
