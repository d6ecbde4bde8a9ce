/*
 * Keeps already signed-in libpq sessions per user and database and lends them out in place of new
 * connections. A SessionBank registers itself in a global map; open_session looks the connection
 * string's user and database up there, takes an idle session and resets it, or connects afresh
 * when no bank is registered. close_session returns a lent session to its bank or closes it. One
 * mutex guards both maps and the banks' idle lists, and is not held during server round trips.
 */
#include "db_engines/postgres/pg_session_bank.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace brenmoor::db_engines::pq {

namespace {

std::mutex g_mutex;
std::map<std::pair<std::string, std::string>, SessionBank*> g_banks;  // by user and database
std::map<PGconn*, SessionBank*> g_out;                                 // sessions handed out

struct Wanted {
  std::string user, database, application_name;
  std::vector<std::pair<std::string, std::string>> settings;  // the "-c name=value" start-up options
};

// Values are copied out before PQconninfoFree releases the array they point into. Throws when
// libpq cannot parse the string.
Wanted read_conninfo(const std::string& conninfo) {
  Wanted w;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string why = err ? err : "invalid connection string";
    PQfreemem(err);
    throw std::runtime_error(why);
  }
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string k = o->keyword;
    if (k == "user") w.user = o->val;
    if (k == "dbname") w.database = o->val;
    if (k == "application_name") w.application_name = o->val;
    if (k == "options") options = o->val;
  }
  PQconninfoFree(opts);
  // The panel writes its options as "-c name=value" words (no blanks inside a value).
  std::size_t i = 0;
  // "-c a=1 -c b=2" gives a=1 from offset 3 up to the blank at 6, then the search resumes there
  // and finds b=2.
  while ((i = options.find("-c ", i)) != std::string::npos) {
    i += 3;
    const std::size_t end = options.find(' ', i);
    const std::string kv = options.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (const auto eq = kv.find('='); eq != std::string::npos) w.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    if (end == std::string::npos) break;
    i = end;
  }
  return w;
}

bool run(PGconn* c, const char* sql, int n = 0, const char* const* values = nullptr) {
  PGresult* r = PQexecParams(c, sql, n, nullptr, values, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

}  // namespace

SessionBank::SessionBank(std::string user, std::string database, std::vector<PGconn*> sessions)
    : user_(std::move(user)), database_(std::move(database)), idle_(std::move(sessions)) {
  for (PGconn* c : idle_) pids_.push_back(PQbackendPID(c));
  std::lock_guard lock(g_mutex);
  g_banks[{user_, database_}] = this;
}

SessionBank::~SessionBank() {
  std::vector<PGconn*> closing;
  {
    std::lock_guard lock(g_mutex);
    // A later bank for the same user and database overwrites the entry, so only the bank still
    // registered may remove it.
    if (const auto it = g_banks.find({user_, database_}); it != g_banks.end() && it->second == this) g_banks.erase(it);
    // Sessions still lent out stay open: with their entry gone, close_session finishes them and
    // never touches the destroyed bank.
    for (auto it = g_out.begin(); it != g_out.end();) it = it->second == this ? g_out.erase(it) : std::next(it);
    closing.swap(idle_);
  }
  for (PGconn* c : closing) PQfinish(c);
}

PGconn* open_session(const std::string& conninfo) {
  const Wanted w = read_conninfo(conninfo);
  PGconn* c = nullptr;
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_banks.find({w.user, w.database});
    if (it == g_banks.end()) {
      c = nullptr;
    } else if (it->second->idle_.empty()) {
      // A registered bank with nothing idle fails the call; it does not fall back to a new
      // connection.
      throw std::runtime_error("every session of the load's login is in use");
    } else {
      c = it->second->idle_.back();
      it->second->idle_.pop_back();
      g_out[c] = it->second;
    }
  }
  // The result is unchecked here, so the caller must test PQstatus.
  if (!c) return PQconnectdb(conninfo.c_str());
  // As a fresh sign-in with these options would start.
  bool ok = run(c, "DISCARD ALL");
  if (!w.application_name.empty()) {
    const char* v[] = {"application_name", w.application_name.c_str()};
    ok = ok && run(c, "SELECT pg_catalog.set_config($1, $2, false)", 2, v);
  }
  for (const auto& [name, value] : w.settings) {
    const char* v[] = {name.c_str(), value.c_str()};
    ok = ok && run(c, "SELECT pg_catalog.set_config($1, $2, false)", 2, v);
  }
  if (!ok) {
    // Copied first, since close_session may free the connection or hand it to another thread.
    const std::string why = PQerrorMessage(c);
    close_session(c);
    throw std::runtime_error(why);
  }
  return c;
}

void close_session(PGconn* conn) {
  if (!conn) return;
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_out.find(conn);
    if (it != g_out.end()) {
      SessionBank* bank = it->second;
      g_out.erase(it);
      // Only a whole, idle session goes back; any other is closed (the bank has one fewer).
      if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        bank->idle_.push_back(conn);
        return;
      }
    }
  }
  PQfinish(conn);
}

}  // namespace brenmoor::db_engines::pq
