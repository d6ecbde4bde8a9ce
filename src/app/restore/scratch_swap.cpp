#include "app/restore/scratch_swap.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_settings.h"
#include "app/restore/lent_rights.h"
#include "app/restore/new_database_load.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "app/restore/swap_journal.h"
#include "base/translations.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
#include "metadata/metadata_db.h"
#include "metadata/process_mark.h"
#include "metadata/servers.h"
#include "util/background.h"
#include "util/crypto.h"
#include "util/stage_clock.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

const ScratchEngine& engine_of(const SwapServer& s) {
  const auto* e = scratch_engine_for(s.engine);
  if (!e) throw std::runtime_error("no scratch database for engine " + s.engine);
  return *e;
}

std::string key_of(const SwapServer& s) { return journal_server_key(s.engine, s.conn); }

//! The open row of `kind` that names `name` as `role`.
std::optional<JournalRow> row_naming(const SwapServer& s, const char* kind, const char* role,
                                     const std::string& name) {
  for (auto& r : journal_open_rows(key_of(s)))
    if (r.kind == kind && r.name(role) == name) return r;
  return std::nullopt;
}

//! The random part of a name the panel makes.
std::string token_of(const std::string& name) { return name.size() >= 12 ? name.substr(name.size() - 12) : name; }

//! The exchange a swap or put-back row describes.
Exchange exchange_of(const JournalRow& r) {
  Exchange x;
  x.target = r.target;
  x.from = r.kind == KIND_SWAP ? r.name("scratch") : r.name("from");
  x.aside = r.name("aside");
  x.put_back = r.kind == KIND_PUT_BACK;
  x.unrecorded = r.saved.value("unrecorded", false);
  x.replaced = r.saved.value("replaced", false);
  x.incoming = r.saved.value("incoming", nlohmann::json());
  x.outgoing = r.saved.value("outgoing", nlohmann::json());
  return x;
}

//! The rows an exchange that went to its end leaves: the swap or put-back closed with what it used
//! up (the scratch's row, the aside put back), the old content of the target a new aside row.
void close_whole(const SwapServer& s, const JournalRow& r, const Exchange& x) {
  std::vector<std::pair<long long, std::string>> closes{{r.id, r.kind == KIND_SWAP ? "whole" : "put back"}};
  if (const auto used = r.saved.value("used_row", 0LL); used > 0)
    closes.emplace_back(used, r.kind == KIND_SWAP ? "swapped" : "put back");
  std::vector<NewJournalRow> opens;
  if (x.replaced) opens.push_back({KIND_ASIDE, x.target, token_of(x.aside), {{"aside", x.aside}}, {{"side", x.outgoing}}});
  journal_transition(key_of(s), s.engine, closes, opens);
}

enum class Settled { finished, undone, left };

//! The rows an exchange moved back after its move leaves. Whatever was written to the incoming
//! content while it stood in the target went back with it: a swap's scratch is kept as an aside of
//! the target (never dropped as an unfinished copy); a put-back's aside keeps its own row. A swap
//! into a name that held nothing before had no content to keep: its scratch stays its run's to drop.
void close_moved_back(const SwapServer& s, const JournalRow& r, const Exchange& x) {
  std::vector<std::pair<long long, std::string>> closes{{r.id, "undone"}};
  std::vector<NewJournalRow> opens;
  if (r.kind == KIND_SWAP && x.replaced) {
    if (const auto used = r.saved.value("used_row", 0LL); used > 0) closes.emplace_back(used, "kept");
    opens.push_back({KIND_ASIDE, x.target, token_of(x.from), {{"aside", x.from}}, {{"side", x.incoming}}});
  }
  journal_transition(key_of(s), s.engine, closes, opens);
}

//! A swap or put-back whose run is gone (or that failed), from its journal row and what the server
//! shows for exactly its names: after the move it is finished, before it undone. A run that failed
//! itself (`failed_here`) and cannot finish moves both contents back where the engine can, keeping
//! what was written to the new one meanwhile; after a kill the new content is live and is only ever
//! finished.
Settled settle_exchange(const SwapServer& s, const ScratchEngine& e, const JournalRow& r, bool failed_here = false) {
  const Exchange x = exchange_of(r);
  if (!r.saved_intact) {
    spdlog::warn("restore: the journal's record of the {} into {} does not match its digest; nothing is changed",
                 r.kind, r.target);
    return Settled::left;
  }
  const Moved m = r.step == "swapped" ? Moved::yes : e.moved(s, x);
  if (m == Moved::unclear) {
    spdlog::warn("restore: the {} into {} stands neither before nor after its move on the server; nothing is changed",
                 r.kind, r.target);
    return Settled::left;
  }
  if (m == Moved::yes) {
    journal_step(r.id, "swapped");
    try {
      e.complete(s, x);
    } catch (const std::exception&) {
      if (!failed_here) throw;
      e.undo_moved(s, x);
      close_moved_back(s, r, x);
      return Settled::undone;
    }
    close_whole(s, r, x);
    return Settled::finished;
  }
  const bool room_made = r.step == "made" || r.step == "undoing";
  journal_step(r.id, "undoing");
  e.undo_unmoved(s, x, room_made);
  journal_close(r.id, "undone");
  return Settled::undone;
}

//! Refuses a new exchange into `target` while an earlier one stays open in the journal: settling that
//! one later would finish it over what the new one brought.
void refuse_unsettled_exchange(const SwapServer& s, const std::string& target) {
  for (const auto& r : journal_open_rows(key_of(s)))
    if ((r.kind == KIND_SWAP || r.kind == KIND_PUT_BACK) && r.target == target)
      throw std::runtime_error(jobs::_task_msg(
          "An earlier replacement of {db} was cut short and is not settled yet, so {db} is not replaced now; "
          "nothing was changed. It is settled at the next start, or by the next restore into {db} once what "
          "stopped it is gone.",
          {{"db", target}}));
}

//! The exchange `x` under the open row `id`, each step journaled as it passes. A failure settles it
//! as a kill at that step would be: finished after the move (nothing to pass on), else undone and
//! passed on.
void run_exchange(const SwapServer& s, const ScratchEngine& e, long long id, const Exchange& x) {
  try {
    e.make_room(s, x);
    journal_step(id, "made");
    e.move(s, x);
    journal_step(id, "swapped");
    e.complete(s, x);
    close_whole(s, *journal_row(id), x);
  } catch (...) {
    try {
      if (const auto row = journal_row(id); row && settle_exchange(s, e, *row, true) == Settled::finished) return;
    } catch (const std::exception& undo) {
      spdlog::warn("restore: the {} into {} stays for the next settling: {}", x.put_back ? "put-back" : "swap",
                   x.target, undo.what());
      journal_let_go(id);
    }
    throw;
  }
}

//! Drops a scratch the journal names, its row closed.
void drop_journaled_scratch(const SwapServer& s, const JournalRow& r) {
  journal_step(r.id, "dropping");
  engine_of(s).drop(s, r.name("scratch"));
  journal_close(r.id, "dropped");
}

//! The roles the journal kept as owners, of runs that are gone, dropped once they own nothing (a
//! swap's old content was the last thing one owned). One that cannot be asked stays for the next try.
void settle_owners(const SwapServer& s) {
  for (const auto& r : journal_open_rows(key_of(s))) {
    if (r.kind != KIND_OWNER) continue;
    try {
      if (!journal_run_gone(r) || !engine_of(s).settle_owner(s, r)) continue;
      journal_close(r.id, "dropped");
      spdlog::info("restore: the role {} kept as the owner of {} owned nothing any more and was dropped",
                   r.name("owner"), r.target);
    } catch (const std::exception& ex) {
      spdlog::warn("restore: the role {} kept as an owner stays: {}", r.name("owner"), ex.what());
    }
  }
}

void drop_journaled_aside(const SwapServer& s, const JournalRow& r) {
  journal_step(r.id, "dropping");
  try {
    engine_of(s).drop(s, r.name("aside"));
    journal_close(r.id, "dropped");
  } catch (...) {
    journal_let_go(r.id);  // half dropped: the next settling finishes it
    throw;
  }
  settle_owners(s);
}

//! Whether an open row of a run under way names `name`.
bool live_row_names(const SwapServer& s, const std::string& name, long long except) {
  for (const auto& r : journal_open_rows(key_of(s))) {
    if (r.id == except) continue;
    for (const auto& [role, v] : r.names.items())
      if (v.is_string() && v.get<std::string>() == name && !journal_run_gone(r)) return true;
  }
  return false;
}

//! What became of the database of a killed run, in its job's record: the start-up's settling of
//! the journal row `r` is all there is to say it. (A run's own failure says it in its own words.)
thread_local bool t_at_start = false;  // the start-up's settling: its outcomes get reports too

void tell_job(const SwapServer& s, const JournalRow& r, const char* outcome) {
  if (r.job.empty()) return;
  const std::string said = base::get_text(reporting::_get_report_language(), outcome, {{"db", r.target}});
  // A gone process's job may be open still (the live settling closes it on its timer): closed
  // first, so that what is added to it is not lost. Its History line follows on that timer.
  if (!t_at_start && r.process != metadata::this_process()) jobs::_finalize_stale_running_operation_jobs();
  // Kept by its key too: every reader of the job's record reads it in their own language.
  jobs::_add_to_finished_job(r.job, said, outcome, {{"db", r.target}});
  // A killed run's report: one the start-up settled, or one of another process that is gone (this
  // process's own failed runs filed theirs).
  if (t_at_start || r.process != metadata::this_process())
    _note_killed_run_outcome({r.job, r.target, s.conn.host, said});
}

constexpr const char* kOldKept = "After the restart: {db}: old content kept.";
constexpr const char* kNewWhole = "After the restart: {db}: new content whole.";
constexpr const char* kCopyRemoved = "After the restart: {db}: the copy was removed.";

//! The order a settling takes rows in: exchanges, then what they used (scratches, asides, new
//! databases, lent rights), then the logins and roles that owned those.
int settling_pass(const std::string& kind) {
  if (kind == KIND_SWAP || kind == KIND_PUT_BACK) return 0;
  if (kind == KIND_LOGIN || kind == KIND_OWNER) return 2;
  return 1;
}

//! Settles every open row of `s` whose run is gone (of `target` only when given): exchanges first,
//! then the scratches and the asides being dropped. Each row on its own: one that cannot be settled
//! stays for the next try. Throws when the settling lock cannot be had.
void settle_journal(const SwapServer& s, const std::optional<std::string>& target) {
  const auto& e = engine_of(s);
  // One settling at a time: a second one reads the rows once the first has closed what it settled.
  JournalSettling settling(key_of(s));
  const long long self = metadata::this_process();
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& r : journal_open_rows(key_of(s))) {
      // Before a run touches the server, whatever a gone process left there is settled too; this
      // process's own let-go rows only for the run's target.
      if (settling_pass(r.kind) != pass || (target && r.target != *target && r.process == self) ||
          !journal_run_gone(r))
        continue;
      try {
        if (pass == 0) {
          const Settled settled = settle_exchange(s, e, r);
          if (settled == Settled::left) continue;
          // Undone, a put-back leaves the target as it stood; a swap, the old content or none.
          const bool replaced = r.saved.value("replaced", false);
          const char* said = settled == Settled::finished         ? kNewWhole
                             : r.kind == KIND_PUT_BACK || replaced ? kOldKept
                                                                   : kCopyRemoved;
          tell_job(s, r, said);
          spdlog::warn("restore: the {} into {} that a kill cut short was settled: {}", r.kind, r.target,
                       settled == Settled::finished ? "new content whole" : replaced ? "old content kept" : "the copy was removed");
        } else if (r.kind == KIND_SCRATCH) {
          drop_journaled_scratch(s, r);
          const bool kept_old = e.exists(s, r.target);
          tell_job(s, r, kept_old ? kOldKept : kCopyRemoved);
          spdlog::info("restore: removed the unfinished scratch database {} of {} ({})", r.name("scratch"), r.target,
                       kept_old ? "old content kept" : "the copy was removed");
        } else if (r.kind == KIND_ASIDE && r.step == "dropping") {
          drop_journaled_aside(s, r);
          spdlog::info("restore: dropped the old content {} of {} that a kill left half dropped", r.name("aside"),
                       r.target);
        } else if (r.kind == KIND_LENT) {
          const auto lent = lent_accounts(r);
          if (lent.empty())
            spdlog::warn(
                "restore: the journal's row of rights lent on {} names no account; nothing is taken back "
                "by the database's name",
                r.name("database"));
          e.take_back_lent(s, r.name("database"), lent);
          journal_close(r.id, lent.empty() ? "none named" : "taken back");
          spdlog::info("restore: took back what a cut load lent on {} from the {} account(s) its row names",
                       r.name("database"), lent.size());
        } else if (r.kind == KIND_NEW) {
          settle_new_database(s, r);
          tell_job(s, r, kCopyRemoved);
        } else if (r.kind == KIND_LOGIN) {
          // The database it was given goes with it, unless a run under way names that database.
          const std::string given = r.name("database");
          e.drop_left_login(s, r, given.empty() || live_row_names(s, given, r.id) ? "" : given);
          journal_close(r.id, "dropped");
          spdlog::info("restore: removed the load login {} of a run that was cut", r.name("login"));
        } else if (r.kind == KIND_OWNER) {
          if (!e.settle_owner(s, r)) continue;
          journal_close(r.id, "dropped");
          spdlog::info("restore: the role {} kept as the owner of {} owned nothing any more and was dropped",
                       r.name("owner"), r.target);
        }
      } catch (const std::exception& ex) {
        // Not under way any more: a later settling of this process (the next restore's) tries again.
        journal_let_go(r.id);
        spdlog::warn("restore: the {} of {} stays for the next start: {}", r.kind, r.target, ex.what());
      }
    }
  }
}

}  // namespace

void _release_scratch_claim(const std::string& scratch) { _journal_let_go_naming(scratch); }

const ScratchEngine* scratch_engine_for(std::string_view engine) {
  if (engine == db_engines::PostgresAdapter::ENGINE) return &pg_scratch_engine();
  if (engine == db_engines::MysqlAdapter::ENGINE) return &mysql_scratch_engine();
  if (engine == db_engines::MssqlAdapter::ENGINE) return &mssql_scratch_engine();
  return nullptr;
}

void ScratchEngine::undo_moved(const SwapServer&, const Exchange& x) const {
  throw std::runtime_error("the move into " + x.target + " is only ever finished");
}

std::string aside_name_for(const std::string& scratch) {
  for (const auto& shape : OWN_NAME_SHAPES)
    if (scratch.starts_with(shape.scratch)) return shape.aside + token_of(scratch);
  return ASIDE_PREFIX + token_of(scratch);
}

std::string new_scratch_name(std::size_t shape) {
  return OWN_NAME_SHAPES[shape < std::size(OWN_NAME_SHAPES) ? shape : 0].scratch +
         util::hex_encode(util::random_bytes(6));
}

bool own_name_shaped(const std::string& name) {
  const auto hex = [](std::string_view t) {
    return t.size() == 12 && std::all_of(t.begin(), t.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  for (const auto& shape : OWN_NAME_SHAPES)
    for (const char* start : {shape.scratch, shape.aside})
      if (name.starts_with(start) && hex(std::string_view(name).substr(std::string_view(start).size())))
        return true;
  return false;
}

std::string own_scratch_name(const SwapServer& s, const std::string& target) {
  return engine_of(s).own_name(s, target);
}

std::string pg_ident(const std::string& name) {
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid database name: " + name);
  return util::enclose_doubling(name, '"');
}

std::string pg_literal(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL in a text value");
  return util::enclose_doubling(text, '\'');
}

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target) {
  std::vector<std::string> notes;
  create_scratch_database(s, scratch, target, std::nullopt, notes);
}

void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target,
                             const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes) {
  const auto& e = engine_of(s);
  // Nobody but the panel and the server's administrators may reach what it loads: asked before anything.
  e.refuse_others_in_own(s, scratch, target);
  // Written before the scratch exists: whatever a kill leaves of it, the journal names it.
  const long long id =
      journal_begin(key_of(s), s.engine, {KIND_SCRATCH, target, token_of(scratch), {{"scratch", scratch}}, {}});
  try {
    // Properties of another engine (or none) give the server's defaults.
    const bool own = props && props->engine == s.engine;
    e.create_marked(s, scratch, std::string(SCRATCH_MARK) + target, target, own ? props : std::nullopt, notes);
  } catch (...) {
    try {
      drop_journaled_scratch(s, *journal_row(id));
    } catch (const std::exception& ex) {
      spdlog::warn("restore: the scratch database {} stays for the next start: {}", scratch, ex.what());
    }
    throw;
  }
  journal_step(id, "made");
}

bool drop_scratch_database(const SwapServer& s, const std::string& scratch, std::string& why) {
  try {
    const auto row = row_naming(s, KIND_SCRATCH, "scratch", scratch);
    if (!row) {
      if (!engine_of(s).exists(s, scratch)) return true;  // never made
      why = row_naming(s, KIND_ASIDE, "aside", scratch)
                ? "database " + scratch + " held the new content while it was in place and is kept aside with " +
                      "what was written to it meanwhile; it can be put back from the restore page"
                : "database " + scratch + " is not a scratch database the panel's journal names";
      return false;
    }
    drop_journaled_scratch(s, *row);
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    _journal_let_go_naming(scratch);  // the next sweep's
    return false;
  }
}

bool database_exists(const SwapServer& s, const std::string& db) { return engine_of(s).exists(s, db); }

std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) {
  return engine_of(s).count_tables_and_rows(s, db);
}

SwapResult swap_into_place(const SwapServer& s, const std::string& scratch, const std::string& target) {
  SwapResult out;
  const auto& e = engine_of(s);
  const auto scratch_row = row_naming(s, KIND_SCRATCH, "scratch", scratch);
  if (!scratch_row) throw std::runtime_error("database " + scratch + " is not a scratch database of this run");
  refuse_unsettled_exchange(s, target);
  Exchange x;
  x.from = scratch;
  x.target = target;
  x.aside = aside_name_for(scratch);
  util::StageClock clock;
  x.replaced = e.exists(s, target);
  // Asked again before the copy is kept: someone given rights on its name meanwhile may have written
  // it, and the old content goes where nobody else reaches either.
  e.refuse_others_in_own(s, scratch, target);
  if (x.replaced) e.refuse_others_in_own(s, x.aside, target);
  x.incoming = e.read_side(s, scratch, target);
  clock.mark("the new content read");
  if (x.replaced) x.outgoing = e.read_side(s, target, target);
  clock.mark("the old content read");
  NewJournalRow row{KIND_SWAP, target, token_of(scratch), {{"scratch", scratch}}, {}};
  if (x.replaced) row.names["aside"] = x.aside;
  row.saved = {{"replaced", x.replaced}, {"incoming", x.incoming}, {"outgoing", x.outgoing}, {"used_row", scratch_row->id}};
  const long long id = journal_begin(key_of(s), s.engine, row);
  clock.mark("journalled");
  run_exchange(s, e, id, x);
  clock.mark("exchanged");
  spdlog::info("restore {}: swap stages: {}", target, clock.text());
  out.replaced_existing = x.replaced;
  if (!out.replaced_existing) return out;
  if (s.drop_old_after_answer && e.drops_aside_later()) {
    out.aside_to_drop = x.aside;
    return out;
  }
  // The new content is in place; the old one goes now. A failure keeps it, named, for the leftovers.
  try {
    drop_journaled_aside(s, *row_naming(s, KIND_ASIDE, "aside", x.aside));
  } catch (const std::exception& ex) {
    spdlog::warn("restore: the old content of {} stays as {}: {}", target, x.aside, ex.what());
    out.aside_left = x.aside;
  }
  return out;
}

void drop_old_content_later(const SwapServer& s, const std::string& aside) {
  auto drop = [s, aside] {
    try {
      if (const auto row = row_naming(s, KIND_ASIDE, "aside", aside)) drop_journaled_aside(s, *row);
    } catch (const std::exception& ex) {
      spdlog::warn("restore: the old content {} stays: {}", aside, ex.what());
    }
  };
  if (!util::background_work().start(drop)) drop();
}

std::vector<Leftover> find_leftovers(const SwapServer& s) {
  const auto& e = engine_of(s);
  std::vector<Leftover> out;
  std::vector<std::string> named;
  const auto rows = journal_open_rows(key_of(s));
  for (const auto& r : rows) {
    for (const auto& [role, v] : r.names.items())
      if (v.is_string()) named.push_back(v.get<std::string>());
    if (r.kind == KIND_ASIDE) {
      Leftover l{r.name("aside"), "aside", r.target, "", ""};
      if (!r.saved_intact)
        l.problem = "digest";
      else if (!e.exists(s, l.name))
        l.problem = "missing";
      out.push_back(std::move(l));
    } else if (r.kind == KIND_SCRATCH && journal_run_gone(r)) {
      out.push_back({r.name("scratch"), "scratch", r.target, "", ""});
    } else if (r.kind == KIND_NEW && journal_run_gone(r)) {
      out.push_back({r.name("database"), "scratch", r.target, "", ""});
    }
  }
  for (const auto& [name, mark] : e.marked(s)) {
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    std::string claimed;
    for (const char* m : {SCRATCH_MARK, ASIDE_MARK})
      if (mark.starts_with(m)) claimed = mark.substr(std::string_view(m).size(), mark.find('\n') - std::string_view(m).size());
    std::string holds;
    try {
      holds = e.holds(s, name);
    } catch (const std::exception&) {
      // Another run's database dropped since the listing is no leftover; any other failure is.
      if (!e.exists(s, name)) continue;
      throw;
    }
    out.push_back({name, "unrecorded", claimed, "", holds, mark == ASIDE_MARK + claimed && !claimed.empty()});
  }
  return out;
}

std::vector<Leftover> sweep_scratch_leftovers(const SwapServer& s, const std::optional<std::string>& target) {
  settle_journal(s, target);
  auto kept = find_leftovers(s);
  std::stable_partition(kept.begin(), kept.end(), [](const Leftover& l) { return l.kind == "aside"; });
  return kept;
}

namespace {

const ScratchEngine& put_back_engine(const SwapServer& s) {
  const auto* e = scratch_engine_for(s.engine);
  if (!e || !e->can_put_back())
    throw std::runtime_error("putting an old content back is built for PostgreSQL and MariaDB");
  return *e;
}

//! The put-back `x` (its outgoing side read here), journaled before anything moves.
void put_back_exchange(const SwapServer& s, const ScratchEngine& e, Exchange& x, long long used_row) {
  refuse_unsettled_exchange(s, x.target);
  x.put_back = true;
  x.replaced = e.exists(s, x.target);
  // What stands there now goes aside under a name nobody else reaches.
  x.aside = aside_name_for(x.replaced ? e.own_name(s, x.target) : new_scratch_name());
  if (x.replaced) x.outgoing = e.read_side(s, x.target, x.target);
  NewJournalRow next{KIND_PUT_BACK, x.target, token_of(x.aside), {{"from", x.from}}, {}};
  if (x.replaced) next.names["aside"] = x.aside;
  next.saved = {{"replaced", x.replaced}, {"incoming", x.incoming}, {"outgoing", x.outgoing}, {"used_row", used_row}};
  if (x.unrecorded) next.saved["unrecorded"] = true;
  const long long id = journal_begin(key_of(s), s.engine, next);
  run_exchange(s, e, id, x);
}

}  // namespace

std::string put_aside_back(const SwapServer& s, const std::string& aside) {
  const auto* e = &put_back_engine(s);
  const auto row = row_naming(s, KIND_ASIDE, "aside", aside);
  if (!row) throw std::runtime_error("database " + aside + " is not an old content the panel's journal names");
  // The server and the journal must agree before anything moves.
  if (!row->saved_intact)
    throw std::runtime_error("the journal's record of " + aside + " does not match its digest; nothing was changed");
  if (!e->exists(s, aside))
    throw std::runtime_error("database " + aside + " is not on the server any more; nothing was changed");
  // What waited there is put back only where nobody else could have written it meanwhile.
  e->refuse_others_in_own(s, aside, row->target);
  Exchange x;
  x.from = aside;
  x.target = row->target;
  x.incoming = row->saved.value("side", nlohmann::json());
  put_back_exchange(s, *e, x, row->id);
  return x.target;
}

std::string put_unrecorded_back(const SwapServer& s, const std::string& name, const std::string& target) {
  const auto& e = put_back_engine(s);
  std::optional<Leftover> found;
  for (auto& l : find_leftovers(s))
    if (l.name == name && l.kind == "unrecorded") found = std::move(l);
  if (!found) throw std::runtime_error("database " + name + " is not a leftover the panel's journal does not name");
  // The mark is the server's word: it must still say what the administrator was shown, and may not
  // hand a system database or a name of the panel's own to whoever made it.
  if (!found->claims_aside || found->target != target)
    throw std::runtime_error("the mark of " + name + " does not name " + target + " as the database it was put aside from; nothing was changed");
  const auto& system = db_engines::_PROTECTED_DB_NAMES;
  if (target.starts_with("brenmoor_") || target == db_engines::APP_METADATA_DB() ||
      std::find(system.begin(), system.end(), util::lower_ascii(target)) != system.end() ||
      journal_names(key_of(s), target))
    throw std::runtime_error("database " + target + " is not one a leftover can be put back as; nothing was changed");
  Exchange x;
  x.from = name;
  x.target = target;
  x.unrecorded = true;
  x.incoming = e.read_unrecorded_side(s, name, target);
  put_back_exchange(s, e, x, 0);
  return target;
}

std::vector<UnrecordedLogin> find_unrecorded_logins(const SwapServer& s) {
  std::vector<std::string> named;
  for (const auto& r : journal_open_rows(key_of(s)))
    for (const char* role : {"login", "owner"})
      if (!r.name(role).empty()) named.push_back(r.name(role));
  std::vector<UnrecordedLogin> out;
  for (auto& [name, holds] : engine_of(s).panel_named_logins(s))
    if (std::find(named.begin(), named.end(), name) == named.end()) out.push_back({name, holds});
  return out;
}

void drop_unrecorded(const SwapServer& s, const std::string& name) {
  const auto& e = engine_of(s);
  bool found = false;
  for (const auto& l : find_leftovers(s)) found = found || (l.name == name && l.kind == "unrecorded");
  if (!found) throw std::runtime_error("database " + name + " is not a leftover the panel's journal does not name");
  e.drop(s, name);
}

namespace {
//! Every registered server a journal can name, with its label for the log.
std::vector<std::pair<std::string, SwapServer>> journal_servers() {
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
  return servers;
}
}  // namespace

void settle_gone_runs() {
  // Rows a settling could not settle are tried again once others join them, or after a while: a
  // round every few seconds must not retry (and log) the same failure each time.
  static std::mutex tried_mu;
  static std::map<std::string, std::pair<std::vector<long long>, std::chrono::steady_clock::time_point>>
      tried;
  constexpr auto kRetryAfter = std::chrono::minutes(5);
  try {
    const auto keys = journal_keys_with_gone_runs();
    if (keys.empty()) return;
    std::vector<std::string> seen;
    for (const auto& [label, s] : journal_servers()) {
      const std::string key = key_of(s);
      const auto found =
          std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
      if (found == keys.end() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(tried_mu);
        const auto it = tried.find(key);
        if (it != tried.end() && it->second.first == found->second && now - it->second.second < kRetryAfter)
          continue;
        tried[key] = {found->second, now};
      }
      try {
        settle_journal(s, std::nullopt);
      } catch (const std::exception& e) {
        spdlog::warn("restore: what a gone run left on {} stays for the next try: {}", label, e.what());
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("restore: the journal could not be read for gone runs: {}", e.what());
  }
}

std::vector<std::pair<std::string, Leftover>> sweep_leftovers_at_start() {
  t_at_start = true;
  struct AtStart {
    ~AtStart() { t_at_start = false; }
  } at_start;
  std::vector<std::pair<std::string, Leftover>> kept;
  const auto servers = journal_servers();
  std::vector<std::string> seen;
  for (auto& [label, s] : servers) {
    const std::string key = key_of(s);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    try {
      const auto& engine = engine_of(s);
      const auto kept_here = sweep_scratch_leftovers(s);
      try {
        for (const auto& l : find_unrecorded_logins(s))
          spdlog::warn("restore leftovers on {}: login {} carries the panel's name, but no journal row names it "
                       "({}); it is left alone",
                       label, l.name, l.holds);
      } catch (const std::exception& e) {
        spdlog::warn("restore leftovers on {}: the logins were not listed: {}", label, e.what());
      }
      for (auto l : kept_here) {
        if (l.kind == "unrecorded")
          spdlog::warn("restore leftovers on {}: database {} was not made by this panel ({}); it is left alone",
                       label, l.name, l.holds);
        else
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
