// The PostgreSQL side of the scratch-then-swap replacement: the mark is the database's comment, the
// swap two renames in one transaction.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <pqxx/pqxx>

#include "app/restore/scratch_engine.h"
#include "base/pg_limits.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

using namespace std::chrono_literals;

constexpr auto kDdlLimit = 60s;

std::unique_ptr<pqxx::connection> pg_open(const SwapServer& s, const std::string& db,
                                          std::chrono::milliseconds limit = kDdlLimit) {
  base::PgLimits limits = base::transfer_limits();
  limits.statement_timeout_ms = static_cast<int>(limit.count());
  return db_engines::pg_connect(s.conn, db, limits);
}

// The statements of one step over one libpq connection, answered as `psql -t -A` prints them (a
// row a line, fields joined by "|"). A psql process for each would cost tens of milliseconds of
// start-up and sign-in, several times in every restore.
std::string pg_sql(pqxx::connection& conn, const std::string& sql) {
  pqxx::result rows;
  try {
    pqxx::nontransaction tx(conn);
    rows = tx.exec(sql);
  } catch (const pqxx::sql_error& e) {
    throw std::runtime_error(util::trim(e.what()));
  }
  std::string out;
  for (const auto& row : rows) {
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
      if (i > 0) out += '|';
      if (!row[i].is_null()) out += row[i].c_str();
    }
    out += '\n';
  }
  return out;
}

std::string pg_sql(const SwapServer& s, const std::string& db, const std::string& sql,
                   std::chrono::milliseconds limit = kDdlLimit) {
  return pg_sql(*pg_open(s, db, limit), sql);
}

//! The comment of `db`; nullopt when there is no such database.
std::optional<std::string> pg_mark_of(pqxx::connection& conn, const std::string& db) {
  const std::string out = pg_sql(
      conn,
      "SELECT 'm:' || coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = " +
          pg_literal(db));
  if (out.empty()) return std::nullopt;
  std::string m = out;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m.substr(2);
}

std::optional<std::string> pg_mark_of(const SwapServer& s, const std::string& db) {
  return pg_mark_of(*pg_open(s, "postgres"), db);
}

std::string terminate_sql(const std::string& db) {
  return "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
         " AND pid <> pg_backend_pid();";
}

//! Counts the sessions on `db` other than the asking one. An autovacuum worker is not one: a freshly
//! loaded database draws one within seconds, it holds no load, and a rename or drop ends it itself.
std::string sessions_sql(const std::string& db) {
  return "SELECT count(*) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
         " AND pid <> pg_backend_pid() AND backend_type <> 'autovacuum worker'";
}

//! Waits, up to `limit`, until no session but ours is on `db`. A rename or drop finding a session
//! still on its way out sleeps a tenth of a second before it looks again; a closed connection's
//! backend is gone within milliseconds.
void wait_for_sessions_to_end(pqxx::connection& conn, const std::string& db, std::chrono::milliseconds limit = 1s) {
  const std::string sql = sessions_sql(db);
  const auto until = std::chrono::steady_clock::now() + limit;
  pqxx::nontransaction tx(conn);
  // Each statement its own transaction, so each sees the sessions as they are now.
  while (tx.exec(sql)[0][0].as<long long>() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
}

//! The advisory lock key of a scratch: its 12 random hex digits (48 bits), else a hash of its name.
long long claim_key(const std::string& scratch) {
  const std::string_view prefix = SCRATCH_PREFIX;
  const std::string tail = scratch.starts_with(prefix) ? scratch.substr(prefix.size()) : std::string();
  if (tail.size() == 12 && tail.find_first_not_of("0123456789abcdef") == std::string::npos)
    return std::stoll(tail, nullptr, 16);
  unsigned long long h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : scratch) h = (h ^ c) * 1099511628211ULL;
  return static_cast<long long>(h >> 16);
}

// A session that holds the scratch's advisory lock, on the maintenance database so it never stands in
// the way of the scratch's own drop or rename. pg_locks shows it to a session in any database.
class PgClaim : public ScratchClaim {
 public:
  explicit PgClaim(std::unique_ptr<pqxx::connection> c) : conn_(std::move(c)) {}

 private:
  std::unique_ptr<pqxx::connection> conn_;
};

class PgScratch : public ScratchEngine {
 public:
  std::unique_ptr<ScratchClaim> claim(const SwapServer& s, const std::string& scratch) const override {
    auto c = db_engines::pg_connect(s.conn, "postgres");
    pqxx::nontransaction tx(*c);
    if (!tx.exec("SELECT pg_try_advisory_lock(" + std::to_string(claim_key(scratch)) + ")")[0][0].as<bool>())
      throw std::runtime_error("the scratch database " + scratch + " is claimed by another session");
    tx.commit();
    return std::make_unique<PgClaim>(std::move(c));
  }

  bool claimed(const SwapServer& s, const std::string& scratch) const override {
    const auto key = static_cast<unsigned long long>(claim_key(scratch));
    const std::string n = util::trim(pg_sql(
        s, "postgres",
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 AND classid = " +
            std::to_string(key >> 32) + " AND objid = " + std::to_string(key & 0xffffffffULL)));
    return n != "0";  // only a sure 0 lets a scratch database go
  }

  long long sessions_on(const SwapServer& s, const std::string& db) const override {
    const std::string n = util::trim(pg_sql(s, "postgres", sessions_sql(db)));
    // Only a sure 0 lets a scratch database go.
    return n == "0" ? 0 : !n.empty() && n.size() < 10 && util::is_all_digits(n) ? std::stoll(n) : 1;
  }

  void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark, const std::string&,
                     const std::optional<db_engines::DatabaseProperties>& props,
                     std::vector<std::string>& notes) const override {
    // The login every load into it signs in as, made first: a server that cannot confine the load
    // refuses it before anything exists.
    auto login = std::make_shared<db_engines::PgLoadLogin>(s.conn);
    // One sign-in for both: under a decoder that fills every core, each costs tens of milliseconds.
    const auto conn = pg_open(s, "postgres");
    db_engines::pg_create_database_with(*conn, scratch, props, notes);
    login->own(*conn, scratch);
    db_engines::keep_pg_load_login(scratch, std::move(login));
    // A kill between the two leaves an unmarked database of our prefix: named at start, never dropped.
    pg_sql(*conn, "COMMENT ON DATABASE " + pg_ident(scratch) + " IS " + pg_literal(mark));
  }

  bool drop_if_marked(const SwapServer& s, const std::string& name, const std::string& mark_prefix,
                      std::string& why) const override {
    const auto mark = pg_mark_of(s, name);
    if (!mark) {
      db_engines::forget_pg_load_login(s.conn, name);
      return true;
    }
    if (!mark->starts_with(mark_prefix)) {
      why = "database " + name + " does not carry the panel's scratch mark";
      return false;
    }
    pg_sql(s, "postgres", terminate_sql(name), 15s);
    pg_sql(s, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(name) + " WITH (FORCE)");
    db_engines::forget_pg_load_login(s.conn, name);  // its login goes with it
    return true;
  }

  bool exists(const SwapServer& s, const std::string& db) const override { return pg_mark_of(s, db).has_value(); }

  std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const override {
    // Each table counted exactly, the tables side by side.
    return db_engines::count_pg_tables_and_rows(s.conn, db);
  }

  bool swap(const SwapServer& s, const std::string& scratch, const std::string& target, const std::string& aside,
            const std::string& aside_mark) const override {
    // A copy that loaded no script (one from another engine) never finished the scratch's login:
    // it goes before the scratch takes the target's name, so no road leaves it owning the database.
    if (const auto login = db_engines::pg_load_login_of(s.conn, scratch); login && !login->dropped())
      login->finish(scratch);
    const auto conn = pg_open(s, "postgres");  // one sign-in for the whole swap
    const auto old_mark = pg_mark_of(*conn, target);
    const bool replaced = old_mark.has_value();
    wait_for_sessions_to_end(*conn, scratch);  // the load's and the count's connections, just closed
    if (replaced) {
      pg_sql(*conn, terminate_sql(target));
      wait_for_sessions_to_end(*conn, target, 250ms);  // a client that reconnects at once is left to the rename's own wait
    }
    const std::string keep_comment = old_mark && !old_mark->empty() ? pg_literal(*old_mark) : "NULL";
    std::string sql = "BEGIN;";
    // The old content's own comment goes with its mark, so putting it back restores it.
    if (replaced)
      sql += terminate_sql(target) + "ALTER DATABASE " + pg_ident(target) + " RENAME TO " + pg_ident(aside) +
             ";COMMENT ON DATABASE " + pg_ident(aside) + " IS " +
             pg_literal(aside_mark + (old_mark->empty() ? "" : "\n" + *old_mark)) + ";";
    sql += "ALTER DATABASE " + pg_ident(scratch) + " RENAME TO " + pg_ident(target) + ";COMMENT ON DATABASE " +
           pg_ident(target) + " IS " + keep_comment + ";COMMIT;";
    pg_sql(*conn, sql);
    db_engines::forget_pg_load_login(s.conn, scratch);
    return replaced;
  }

  bool drops_aside_later() const override { return true; }

  void settle_killed_runs(const SwapServer& s) const override { db_engines::sweep_pg_load_logins(s.conn); }

  void drop_aside(const SwapServer& s, const std::string& aside) const override {
    pg_sql(s, "postgres", terminate_sql(aside), 15s);
    pg_sql(s, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(aside) + " WITH (FORCE)");
  }

  std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const override {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string rows = pg_sql(
        s, "postgres",
        "SELECT encode(convert_to(datname, 'UTF8'), 'hex') || ' ' || encode(convert_to(coalesce(shobj_description("
        "oid, 'pg_database'), ''), 'UTF8'), 'hex') FROM pg_database WHERE datname LIKE 'brenmoor\\_%' ORDER BY 1");
    std::size_t pos = 0;
    while (pos < rows.size()) {
      auto end = rows.find('\n', pos);
      if (end == std::string::npos) end = rows.size();
      const std::string line = rows.substr(pos, end - pos);
      pos = end + 1;
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const auto name = util::hex_decode(util::trim(line.substr(0, sp)));
      const auto mark = util::hex_decode(util::trim(line.substr(sp + 1)));
      if (!name || !mark) continue;
      out.emplace_back(*name, *mark);
    }
    return out;
  }

  std::string put_back(const SwapServer& s, const std::string& aside) const override {
    const auto mark = pg_mark_of(s, aside);
    if (!mark || !mark->starts_with(ASIDE_MARK))
      throw std::runtime_error("database " + aside + " is not an old content the panel put aside");
    const auto [target, kept] = aside_mark_parts(mark->substr(std::string_view(ASIDE_MARK).size()));
    std::string sql = "BEGIN;";
    if (const auto standing = pg_mark_of(s, target)) {
      // What stands under the name now is kept aside in its turn, its comment with it: putting back
      // destroys nothing.
      const std::string now_aside = aside_name_for(new_scratch_name());
      sql += terminate_sql(target) + "ALTER DATABASE " + pg_ident(target) + " RENAME TO " + pg_ident(now_aside) +
             ";COMMENT ON DATABASE " + pg_ident(now_aside) + " IS " +
             pg_literal(aside_mark_keeping(target, *standing)) + ";";
    }
    sql += terminate_sql(aside) + "ALTER DATABASE " + pg_ident(aside) + " RENAME TO " + pg_ident(target) +
           ";COMMENT ON DATABASE " + pg_ident(target) + " IS " + (kept ? pg_literal(*kept) : "NULL") + ";COMMIT;";
    pg_sql(s, "postgres", sql);
    return target;
  }
};

}  // namespace

const ScratchEngine& pg_scratch_engine() {
  static const PgScratch e;
  return e;
}

}  // namespace brenmoor::app::restore
