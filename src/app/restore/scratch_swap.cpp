#include "app/restore/scratch_swap.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap_mssql.h"
#include "app/restore/scratch_swap_mysql.h"
#include "db_engines/pg_tool_selector.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

using namespace std::chrono_literals;

constexpr auto kDdlLimit = 60s;


std::string pg_psql(const SwapServer& s, const std::string& db, const std::string& sql,
                    std::chrono::milliseconds limit = kDdlLimit) {
  const auto res = run_psql_command(s.psql, s.conn, db, sql, limit, true);
  if (res.timed_out) throw std::runtime_error("psql: time-out");
  if (res.exit_code != 0) {
    const std::string err = util::trim(res.stderr_text);
    throw std::runtime_error(err.empty() ? "psql exit code " + std::to_string(res.exit_code) : err);
  }
  return res.stdout_text;
}

//! The comment of `db`; nullopt when there is no such database.
std::optional<std::string> pg_mark_of(const SwapServer& s, const std::string& db) {
  const std::string out = pg_psql(
      s, "postgres",
      "SELECT 'm:' || coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = " +
          pg_literal(db));
  if (out.empty()) return std::nullopt;
  std::string m = out;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m.substr(2);
}

std::string terminate_sql(const std::string& db) {
  return "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
         " AND pid <> pg_backend_pid();";
}

std::string aside_name_for(const std::string& scratch) {
  const std::string suffix = scratch.substr(std::string_view(SCRATCH_PREFIX).size());
  return ASIDE_PREFIX + suffix;
}

// Exact figures: every user table counted, summed in one statement.
constexpr const char* kPgExactCounts =
    "SELECT count(*) || '|' || COALESCE(sum((xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS "
    "c FROM %I.%I', n.nspname, c.relname), false, true, '')))[1]::text::bigint), 0) FROM pg_class c JOIN "
    "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg_toast%'";

std::optional<Leftover> leftover_of(const std::string& name, const std::string& mark) {
  for (const auto& [prefix, kind] :
       {std::pair{std::string(SCRATCH_MARK), "scratch"}, std::pair{std::string(ASIDE_MARK), "aside"}})
    if (mark.starts_with(prefix)) return Leftover{name, kind, mark.substr(prefix.size())};
  return std::nullopt;
}

//! A scratch database with a session is being loaded right now (by another panel on this server).
bool in_use(const SwapServer& s, const std::string& db) {
  if (s.engine == "mysql") return mysql_sessions_on(s.conn, db) > 0;
  if (s.engine == "mssql") return mssql_sessions_on(s.conn, db) > 0;
  return util::trim(pg_psql(s, "postgres",
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
                                " AND pid <> pg_backend_pid()")) != "0";
}

}  // namespace

std::string new_scratch_name() { return SCRATCH_PREFIX + util::hex_encode(util::random_bytes(6)); }

std::string pg_ident(const std::string& name) {
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid database name: " + name);
  return util::enclose_doubling(name, '"');
}

std::string pg_literal(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL in a text value");
  return util::enclose_doubling(text, '\'');
}

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target,
                             const std::string& pg_create_options) {
  if (s.engine == "mysql") {
    mysql_create_marked(s.conn, scratch, std::string(SCRATCH_MARK) + target, target);
    return;
  }
  if (s.engine == "mssql") {
    mssql_create_marked(s.conn, scratch, std::string(SCRATCH_MARK) + target);
    return;
  }
  if (s.engine != "postgres") throw std::runtime_error("no scratch database for engine " + s.engine);
  pg_psql(s, "postgres", "CREATE DATABASE " + pg_ident(scratch) + pg_create_options);
  // A kill between the two leaves an unmarked database of our prefix: named at start, never dropped.
  pg_psql(s, "postgres",
          "COMMENT ON DATABASE " + pg_ident(scratch) + " IS " + pg_literal(std::string(SCRATCH_MARK) + target));
}

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target,
                             const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes) {
  if (!props || props->engine != s.engine) {
    create_scratch_database(s, scratch, target);
    return;
  }
  if (s.engine == "mysql") {
    mysql_create_marked(s.conn, scratch, std::string(SCRATCH_MARK) + target, target, props->charset,
                        props->collation);
    return;
  }
  db_engines::pg_create_database_with(s.conn, scratch, props, notes);
  pg_psql(s, "postgres",
          "COMMENT ON DATABASE " + pg_ident(scratch) + " IS " + pg_literal(std::string(SCRATCH_MARK) + target));
}

bool drop_scratch_database(const SwapServer& s, const std::string& scratch, std::string& why) {
  try {
    if (s.engine == "mysql") return mysql_drop_if_marked(s.conn, scratch, SCRATCH_MARK);
    if (s.engine == "mssql") return mssql_drop_if_marked(s.conn, scratch, SCRATCH_MARK);
    const auto mark = pg_mark_of(s, scratch);
    if (!mark) return true;
    if (!mark->starts_with(SCRATCH_MARK)) {
      why = "database " + scratch + " does not carry the panel's scratch mark";
      return false;
    }
    pg_psql(s, "postgres", terminate_sql(scratch), 15s);
    pg_psql(s, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(scratch) + " WITH (FORCE)");
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

bool database_exists(const SwapServer& s, const std::string& db) {
  if (s.engine == "mysql") return mysql_schema_exists(s.conn, db);
  if (s.engine == "mssql") return mssql_database_exists(s.conn, db);
  return pg_mark_of(s, db).has_value();
}

std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) {
  if (s.engine == "mysql") return mysql_count_tables_and_rows(s.conn, db);
  if (s.engine == "mssql") return mssql_count_tables_and_rows(s.conn, db);
  const std::string line = util::trim(pg_psql(s, db, kPgExactCounts, std::chrono::hours(12)));
  const auto bar = line.find('|');
  if (bar == std::string::npos) throw std::runtime_error("unexpected count answer: " + line.substr(0, 80));
  return {std::stoll(line.substr(0, bar)), std::stoll(line.substr(bar + 1))};
}

SwapResult swap_into_place(const SwapServer& s, const std::string& scratch, const std::string& target) {
  SwapResult out;
  const std::string aside = aside_name_for(scratch);
  if (s.engine == "mssql") {
    out.replaced_existing = mssql_swap(s.conn, scratch, target, aside, std::string(ASIDE_MARK) + target);
    if (!out.replaced_existing) return out;
  } else if (s.engine == "mysql") {
    out.replaced_existing = mysql_schema_exists(s.conn, target);
    if (!out.replaced_existing) {
      mysql_move_into_new(s.conn, scratch, target);
      return out;
    }
    mysql_swap(s.conn, scratch, target, aside, std::string(ASIDE_MARK) + target);
  } else {
    const auto old_mark = pg_mark_of(s, target);
    out.replaced_existing = old_mark.has_value();
    const std::string keep_comment = old_mark && !old_mark->empty() ? pg_literal(*old_mark) : "NULL";
    std::string sql = "BEGIN;";
    if (out.replaced_existing)
      sql += terminate_sql(target) + "ALTER DATABASE " + pg_ident(target) + " RENAME TO " + pg_ident(aside) +
             ";COMMENT ON DATABASE " + pg_ident(aside) + " IS " + pg_literal(std::string(ASIDE_MARK) + target) +
             ";";
    sql += "ALTER DATABASE " + pg_ident(scratch) + " RENAME TO " + pg_ident(target) + ";COMMENT ON DATABASE " +
           pg_ident(target) + " IS " + keep_comment + ";COMMIT;";
    pg_psql(s, "postgres", sql);
    if (!out.replaced_existing) return out;
  }
  // The new content is in place; the old one goes now. A failure keeps it, named, for the leftovers.
  try {
    if (s.engine == "mysql") {
      mysql_drop_if_marked(s.conn, aside, ASIDE_MARK);
    } else if (s.engine == "mssql") {
      if (!mssql_drop_if_marked(s.conn, aside, ASIDE_MARK)) throw std::runtime_error("not marked");
    } else {
      pg_psql(s, "postgres", terminate_sql(aside), 15s);
      pg_psql(s, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(aside) + " WITH (FORCE)");
    }
  } catch (const std::exception& e) {
    spdlog::warn("restore: the old content of {} stays as {}: {}", target, aside, e.what());
    out.aside_left = aside;
  }
  return out;
}

std::vector<Leftover> find_leftovers(const SwapServer& s) {
  std::vector<Leftover> out;
  if (s.engine == "mysql" || s.engine == "mssql") {
    for (const auto& [name, mark] :
         s.engine == "mysql" ? mysql_marked_schemas(s.conn) : mssql_marked_databases(s.conn))
      if (auto l = leftover_of(name, mark)) out.push_back(*l);
    return out;
  }
  const std::string rows = pg_psql(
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
    if (auto l = leftover_of(*name, *mark)) out.push_back(*l);
  }
  return out;
}

std::vector<Leftover> sweep_scratch_leftovers(const SwapServer& s, const std::optional<std::string>& target) {
  std::vector<Leftover> kept;
  for (const auto& l : find_leftovers(s)) {
    if (l.kind == "scratch" && (!target || l.target == *target) && !in_use(s, l.name)) {
      std::string why;
      if (drop_scratch_database(s, l.name, why)) {
        spdlog::info("restore: removed the unfinished scratch database {} of {}", l.name, l.target);
        continue;
      }
      spdlog::warn("restore: cannot remove the scratch database {} of {}: {}", l.name, l.target, why);
    }
    kept.push_back(l);
  }
  std::stable_partition(kept.begin(), kept.end(), [](const Leftover& l) { return l.kind == "aside"; });
  return kept;
}

std::string put_aside_back(const SwapServer& s, const std::string& aside) {
  if (s.engine == "mysql") {
    std::optional<std::string> target;
    for (const auto& [name, mark] : mysql_marked_schemas(s.conn))
      if (name == aside && mark.starts_with(ASIDE_MARK)) target = mark.substr(std::string_view(ASIDE_MARK).size());
    if (!target || !aside.starts_with(ASIDE_PREFIX))
      throw std::runtime_error("database " + aside + " is not an old content the panel put aside");
    // What stands under the name now is kept aside in its turn: putting back destroys nothing.
    mysql_put_back(s.conn, aside, *target, aside_name_for(new_scratch_name()), std::string(ASIDE_MARK) + *target);
    return *target;
  }
  if (s.engine != "postgres") throw std::runtime_error("putting an old content back is built for PostgreSQL and MariaDB");
  const auto mark = pg_mark_of(s, aside);
  if (!mark || !mark->starts_with(ASIDE_MARK))
    throw std::runtime_error("database " + aside + " is not an old content the panel put aside");
  const std::string target = mark->substr(std::string_view(ASIDE_MARK).size());
  std::string sql = "BEGIN;";
  if (pg_mark_of(s, target)) {
    // What stands under the name now is kept aside in its turn: putting back destroys nothing.
    const std::string now_aside = aside_name_for(new_scratch_name());
    sql += terminate_sql(target) + "ALTER DATABASE " + pg_ident(target) + " RENAME TO " + pg_ident(now_aside) +
           ";COMMENT ON DATABASE " + pg_ident(now_aside) + " IS " + pg_literal(std::string(ASIDE_MARK) + target) +
           ";";
  }
  sql += terminate_sql(aside) + "ALTER DATABASE " + pg_ident(aside) + " RENAME TO " + pg_ident(target) +
         ";COMMENT ON DATABASE " + pg_ident(target) + " IS NULL;COMMIT;";
  pg_psql(s, "postgres", sql);
  return target;
}

std::vector<std::pair<std::string, Leftover>> sweep_leftovers_at_start() {
  std::vector<std::pair<std::string, Leftover>> kept;
  std::vector<std::pair<std::string, SwapServer>> servers;
  try {
    auto c = metadata::db::Conn::open(5);
    for (const auto& row : c.exec("SELECT id FROM db_servers ORDER BY id", {})) {
      const std::string id = row[0].value_or("");
      const auto creds = metadata::get_server_credentials(id);
      if (!creds) continue;
      SwapServer s;
      s.engine = db_engines::normalize_engine_name(creds->engine);
      if (s.engine.empty()) s.engine = "postgres";
      if (s.engine != "postgres" && s.engine != "mysql" && s.engine != "mssql") continue;
      s.conn = *creds;
      servers.emplace_back(creds->name.empty() ? "server " + id : creds->name, s);
    }
  } catch (const std::exception& e) {
    spdlog::warn("restore leftovers: the server list could not be read: {}", e.what());
  }
  SwapServer def;
  def.engine = "postgres";
  def.conn = default_server_conn();
  servers.emplace_back("default server", def);
  std::vector<std::string> seen;
  for (auto& [label, s] : servers) {
    const std::string key = target_lock_key(s.engine, s.conn, "");
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    try {
      if (s.engine == "postgres") s.psql = db_engines::_pg_executable(pg_settings(), "psql", s.conn);
      for (auto& l : sweep_scratch_leftovers(s)) {
        spdlog::warn("restore leftovers on {}: {} database {} of {} kept{}", label, l.kind, l.name, l.target,
                     l.kind != "aside"        ? ""
                     : s.engine != "mssql"    ? " (the content it had before a restore; it can be put back)"
                                              : " (the content it had before a restore; put it back by hand)");
        kept.emplace_back(label, std::move(l));
      }
    } catch (const std::exception& e) {
      spdlog::warn("restore leftovers on {}: not checked: {}", label, e.what());
    }
  }
  return kept;
}

}  // namespace brenmoor::app::restore
