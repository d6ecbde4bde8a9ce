#include "app/restore/scratch_swap.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/postgres.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "util/background.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

const ScratchEngine& engine_of(const SwapServer& s) {
  const auto* e = scratch_engine_for(s.engine);
  if (!e) throw std::runtime_error("no scratch database for engine " + s.engine);
  return *e;
}

std::optional<Leftover> leftover_of(const std::string& name, const std::string& mark) {
  if (mark.starts_with(SCRATCH_MARK))
    return Leftover{name, "scratch", mark.substr(std::string_view(SCRATCH_MARK).size())};
  if (mark.starts_with(ASIDE_MARK))
    return Leftover{name, "aside", aside_mark_parts(mark.substr(std::string_view(ASIDE_MARK).size())).first};
  return std::nullopt;
}

//! A scratch database that is claimed or has a session is being loaded right now (by this panel or
//! another one on the server): a load has moments without any session, between its clients.
bool in_use(const SwapServer& s, const std::string& db) {
  const auto& e = engine_of(s);
  return e.claimed(s, db) || e.sessions_on(s, db) > 0;
}

// This process's claims, by scratch name (random, so one map serves every server).
std::mutex g_claims_mutex;
std::map<std::string, std::unique_ptr<ScratchClaim>> g_claims;

void keep_claim(const std::string& scratch, std::unique_ptr<ScratchClaim> claim) {
  if (!claim) return;
  std::lock_guard lock(g_claims_mutex);
  g_claims[scratch] = std::move(claim);
}

}  // namespace

std::string aside_mark_keeping(const std::string& target, const std::string& comment) {
  return std::string(ASIDE_MARK) + target + (comment.empty() ? "" : "\n" + comment);
}

std::pair<std::string, std::optional<std::string>> aside_mark_parts(const std::string& rest) {
  const auto cut = rest.find('\n');
  if (cut == std::string::npos) return {rest, std::nullopt};
  return {rest.substr(0, cut), rest.substr(cut + 1)};
}

void _release_scratch_claim(const std::string& scratch) {
  std::unique_ptr<ScratchClaim> gone;  // its connection closes outside the lock
  std::lock_guard lock(g_claims_mutex);
  if (auto it = g_claims.find(scratch); it != g_claims.end()) {
    gone = std::move(it->second);
    g_claims.erase(it);
  }
}

const ScratchEngine* scratch_engine_for(std::string_view engine) {
  if (engine == db_engines::PostgresAdapter::ENGINE) return &pg_scratch_engine();
  if (engine == db_engines::MysqlAdapter::ENGINE) return &mysql_scratch_engine();
  if (engine == db_engines::MssqlAdapter::ENGINE) return &mssql_scratch_engine();
  return nullptr;
}

std::string aside_name_for(const std::string& scratch) {
  const std::string suffix = scratch.substr(std::string_view(SCRATCH_PREFIX).size());
  return ASIDE_PREFIX + suffix;
}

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

namespace {
void create_claimed(const SwapServer& s, const std::string& scratch, const std::string& target,
                    const std::optional<db_engines::DatabaseProperties>& props, std::vector<std::string>& notes) {
  const auto& e = engine_of(s);
  // Claimed before it exists, so no sweep ever sees it unclaimed while this run lives.
  keep_claim(scratch, e.claim(s, scratch));
  try {
    // Properties of another engine (or none) give the server's defaults.
    const bool own = props && props->engine == s.engine;
    e.create_marked(s, scratch, std::string(SCRATCH_MARK) + target, target, own ? props : std::nullopt, notes);
  } catch (...) {
    _release_scratch_claim(scratch);
    throw;
  }
}
}  // namespace

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target) {
  std::vector<std::string> notes;
  create_claimed(s, scratch, target, std::nullopt, notes);
}

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target,
                             const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes) {
  create_claimed(s, scratch, target, props, notes);
}

bool drop_scratch_database(const SwapServer& s, const std::string& scratch, std::string& why) {
  bool gone = false;
  try {
    gone = engine_of(s).drop_if_marked(s, scratch, SCRATCH_MARK, why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Done with either way: a scratch that could not go is the next sweep's.
  _release_scratch_claim(scratch);
  return gone;
}

bool database_exists(const SwapServer& s, const std::string& db) { return engine_of(s).exists(s, db); }

std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) {
  return engine_of(s).count_tables_and_rows(s, db);
}

SwapResult swap_into_place(const SwapServer& s, const std::string& scratch, const std::string& target) {
  SwapResult out;
  const std::string aside = aside_name_for(scratch);
  const auto& e = engine_of(s);
  out.replaced_existing = e.swap(s, scratch, target, aside, std::string(ASIDE_MARK) + target);
  _release_scratch_claim(scratch);  // the scratch is the target now
  if (!out.replaced_existing) return out;
  if (s.drop_old_after_answer && e.drops_aside_later()) {
    out.aside_to_drop = aside;
    return out;
  }
  // The new content is in place; the old one goes now. A failure keeps it, named, for the leftovers.
  try {
    e.drop_aside(s, aside);
  } catch (const std::exception& ex) {
    spdlog::warn("restore: the old content of {} stays as {}: {}", target, aside, ex.what());
    out.aside_left = aside;
  }
  return out;
}

void drop_old_content_later(const SwapServer& s, const std::string& aside) {
  auto drop = [s, aside] {
    try {
      engine_of(s).drop_aside(s, aside);
    } catch (const std::exception& ex) {
      spdlog::warn("restore: the old content {} stays: {}", aside, ex.what());
    }
  };
  if (!util::background_work().start(drop)) drop();
}

std::vector<Leftover> find_leftovers(const SwapServer& s) {
  std::vector<Leftover> out;
  for (const auto& [name, mark] : engine_of(s).marked(s))
    if (auto l = leftover_of(name, mark)) out.push_back(*l);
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
  const auto* e = scratch_engine_for(s.engine);
  if (!e || !e->can_put_back())
    throw std::runtime_error("putting an old content back is built for PostgreSQL and MariaDB");
  return e->put_back(s, aside);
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
      s.engine = creds->engine;
      if (!scratch_engine_for(s.engine)) continue;
      s.conn = *creds;
      servers.emplace_back(creds->name.empty() ? "server " + id : creds->name, s);
    }
  } catch (const std::exception& e) {
    spdlog::warn("restore leftovers: the server list could not be read: {}", e.what());
  }
  std::vector<std::string> seen;
  for (auto& [label, s] : servers) {
    const std::string key = target_lock_key(s.engine, s.conn, "");
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    try {
      const auto& engine = engine_of(s);
      try {
        engine.settle_killed_runs(s);
      } catch (const std::exception& e) {
        spdlog::warn("restore leftovers on {}: killed runs not settled: {}", label, e.what());
      }
      for (auto& l : sweep_scratch_leftovers(s)) {
        spdlog::warn("restore leftovers on {}: {} database {} of {} kept{}", label, l.kind, l.name, l.target,
                     l.kind != "aside"        ? ""
                     : engine.can_put_back() ? " (the content it had before a restore; it can be put back)"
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
