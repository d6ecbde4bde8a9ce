// A migration between servers of different engines: the table copy handed to the cross-engine
// copier into a marked scratch database, every table's rows proven, the scratch swapped into the
// target's place, then the run's outcome.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/auth/audit.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_changes.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "app/restore/scratch_swap.h"
#include "base/served_text.h"
#include "base/translations.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate.h"
#include "reports/report_metrics.h"

namespace brenmoor::app::migration::detail {

namespace {

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

//! "Not carried between engines …: views: a, b; triggers: t (items)." in `lang`, then a sentence
//! for each other kind of thing left behind, each named; empty when nothing was left.
std::string not_carried_text(const std::string& lang, const db_engines::cross_engine::NotCarried& n) {
  std::string what;
  const auto add = [&](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
  for (const auto& [key, names] : {std::pair<const char*, const std::vector<std::string>*>{"views: {names}", &n.views},
                                   {"routines: {names}", &n.routines},
                                   {"triggers: {names}", &n.triggers}})
    if (!names->empty()) add(base::get_text(lang, key, {{"names", joined(*names)}}));
  for (const auto& [key, count] : {std::pair<const char*, long long>{"keys and constraints: {n}", n.keys},
                                   {"indexes: {n}", n.indexes}})
    if (count > 0) add(base::get_text(lang, key, {{"n", std::to_string(count)}}));
  std::string out;
  if (!what.empty())
    out = base::get_text(lang, "Not carried between engines, to be made on the target by hand: {what}.",
                         {{"what", what}});
  for (const auto& [key, names] :
       {std::pair<const char*, const std::vector<std::string>*>{
            "Tables without their primary key on the target: {tables}.", &n.keyless},
        {"System-versioned tables arrived with their current rows only; their history was not carried: {tables}.",
         &n.versioned},
        {"Sequences not carried: {tables}.", &n.sequences},
        {"Sequences whose numbering jumps: the source keeps only the value after its cache, so the target goes on "
         "from that value: {tables}.",
         &n.jumped_sequences},
        {"Columns left without their default, which drew from a sequence not carried: {tables}.", &n.lost_defaults},
        {"Columns whose numbering (AUTO_INCREMENT or identity) the target does not keep: {tables}.",
         &n.lost_numbering},
        {"Owners not carried (every copied object belongs to the target server's login): {tables}.", &n.owners},
        {"Grants not carried: {tables}.", &n.grants},
        {"Definers of the objects not carried: {tables}.", &n.definers}})
    if (!names->empty())
      out += (out.empty() ? "" : " ") + base::get_text(lang, key, {{"tables", joined(*names)}});
  return out;
}

//! Each thing the copy left behind, as a change of the run naming its object, in the language the
//! run's texts are said in: a run that left something out ends "with changes", and they are its changes.
void record_left_out(db_engines::LoadChanges& changes, const db_engines::cross_engine::NotCarried& n,
                     const std::vector<std::string>& skipped_tables, const std::string& database) {
  const auto add = [&changes](const std::string& object, const std::string& text) {
    changes.add({object, 0, text});
  };
  const std::string by_hand = base::served_text("Not carried between engines; to be made on the target by hand.");
  for (const auto& t : skipped_tables) add("TABLE " + t, base::served_text("Has no columns; not made on the target."));
  for (const auto& [kind, names] : {std::pair<const char*, const std::vector<std::string>*>{"VIEW ", &n.views},
                                    {"ROUTINE ", &n.routines},
                                    {"TRIGGER ", &n.triggers},
                                    {"SEQUENCE ", &n.sequences},
                                    {"GRANTS TO ", &n.grants},
                                    {"DEFINER ", &n.definers}})
    for (const auto& name : *names) add(kind + name, by_hand);
  // The primary keys lost are counted among the keys, and each is a change of its own table below.
  const long long other_keys = n.keys - static_cast<long long>(n.keyless.size());
  if (other_keys > 0)
    add("DATABASE " + database,
        base::served_text("Other keys and constraints not carried between engines: {n}; to be made on the target "
                          "by hand.",
                          {{"n", std::to_string(other_keys)}}));
  if (n.indexes > 0)
    add("DATABASE " + database,
        base::served_text("Indexes other than its keys' not carried between engines: {n}; to be made on the target "
                          "by hand.",
                          {{"n", std::to_string(n.indexes)}}));
  for (const auto& [kind, names, key] :
       {std::tuple<const char*, const std::vector<std::string>*, const char*>{
            "TABLE ", &n.keyless, "Arrived without its primary key."},
        {"TABLE ", &n.versioned, "Arrived with its current rows only; its history was not carried."},
        {"SEQUENCE ", &n.jumped_sequences,
         "Its numbering jumps: the source keeps only the value after its cache, so the target goes on from that "
         "value."},
        {"COLUMN ", &n.lost_defaults, "Left without its default, which drew from a sequence not carried."},
        {"COLUMN ", &n.lost_numbering, "Its numbering (AUTO_INCREMENT or identity) is not kept on the target."},
        {"ROLE ", &n.owners,
         "Owns objects of the source; on the target every copied object belongs to the target server's login."}})
    for (const auto& name : *names) add(kind + name, base::served_text(key));
}

}  // namespace

void _cross_progress(double percent, const std::string& message) {
  const int p = std::isfinite(percent) ? static_cast<int>(percent) : 0;
  jobs::task_status_set({{"progress", std::min(99, std::max(30, p))}});
  if (!message.empty()) {
    jobs::task_status_set({{"message", message}});
    append_log(message);
  }
}


namespace {

//! Whether the target's engine takes a scratch database and a swap (every engine the copier writes to).
bool swaps_into_target(const Run& r) { return restore::scratch_engine_for(r.tgt_engine) != nullptr; }

db_engines::cross_engine::RowCounts copy_tables(Run& r, const std::string& into) {
  jobs::task_status_set(
      {{"message", "🔄 " + tmsg("Migration: {source_db} ({source_name}) → {target_db_name} ({target_name})",
                                {{"source_db", r.source_db},
                                 {"source_name", r.source_name},
                                 {"target_db_name", r.target_db_name},
                                 {"target_name", r.target_name}})}});
  jobs::task_status_set({{"progress", 40}});
  // The copy's refusals and row lines speak the monitor's language, as every line of this run does.
  db_engines::cross_engine::set_text_language([] {
    const auto l = jobs::task_status_get("lang");
    return l.is_string() ? l.get<std::string>() : std::string();
  });
  return db_engines::cross_engine::migrate_cross_engine(r.src_engine, r.tgt_engine, r.src_creds, r.tgt_creds,
                                                        r.source_db, into, _cross_progress,
                                                        [&r] { return r.stop(); });
}

//! The copy into a marked scratch database, proven and counted, then swapped into the target's
//! place. A failure or a stop removes the scratch alone: the target stays as it was.
db_engines::cross_engine::RowCounts copy_through_scratch(Run& r, bool existed) {
  db_engines::cross_engine::RowCounts counts;
  load_through_scratch(r, existed, [&](const restore::SwapServer& sw) {
    r.scratch = restore::own_scratch_name(sw, r.target_db_name);
    restore::create_scratch_database(sw, r.scratch, r.target_db_name);
    counts = copy_tables(r, r.scratch);
    if (r.stop()) throw Stopped(false);
    // The copier counted every table on both sides; a shortfall never takes the target's place.
    verify_row_counts(counts);
  });
  return counts;
}

}  // namespace

void cross_engine_branch(Run& r) {
  const bool existed = target_exists(r);
  if (existed && !r.replace_if_exists) {
    refuse_existing_target(r);
    return;
  }
  jobs::task_status_set({{"message", "📥 " + tmsg("Preparing database {name} on {server}...",
                                                  {{"name", r.target_db_name}, {"server", r.target_name}})}});
  jobs::task_status_set({{"progress", 30}});
  db_engines::cross_engine::RowCounts counts;
  if (swaps_into_target(r)) {
    counts = copy_through_scratch(r, existed);
  } else {
    prepare_target(r);
    counts = copy_tables(r, r.target_db_name);
    if (r.stop()) throw Stopped(true);
    // The copier proves its rows; a shortfall that reached us anyway fails the run with its figures.
    verify_row_counts(counts);
  }

  r.succeeded = true;
  long long src_rows = 0, tgt_rows = 0, skipped = 0;
  std::string skipped_names;
  std::vector<std::string> skipped_tables;
  for (const auto& [table, c] : counts) {
    src_rows += c.source_rows;
    tgt_rows += c.target_rows;
    if (c.skipped) {
      ++skipped;
      skipped_names += (skipped_names.empty() ? "" : ", ") + table;
      skipped_tables.push_back(table);
    }
  }
  // A table without columns has nothing a MySQL or SQL Server table could hold: said, not hidden.
  const std::string skipped_note =
      skipped_names.empty() ? ""
                            : "⚠️ " + tmsg("Tables without columns skipped (not created on the target): {tables}",
                                           {{"tables", skipped_names}});
  if (!skipped_note.empty()) append_log(skipped_note);
  // What the table copy leaves behind in this database is named, never left to the README.
  const auto left =
      db_engines::cross_engine::count_not_carried(r.src_engine, r.src_creds, r.source_db, r.tgt_engine,
                                                  r.tgt_creds.username);
  const std::string left_text = left && left->any() ? not_carried_text(jobs::_task_lang(), *left) : std::string();
  if (!left_text.empty()) append_log("⚠️ " + left_text);
  record_left_out(*r.changes, left.value_or(db_engines::cross_engine::NotCarried{}), skipped_tables,
                  r.target_db_name);
  const auto changes = reporting::change_entries(r.target_db_name, r.changes->list());
  const double elapsed = r.mark_end();
  const std::string secs = elapsed_text(elapsed);
  // What was left out is the run's changes: its last word says "with changes", then names them.
  std::string done = reporting::with_changes_said(
      "✅ " + tmsg("Migration completed: {source_db} → {target_db_name} ({target_name}) in {elapsed}s",
                  {{"source_db", r.source_db},
                   {"target_db_name", r.target_db_name},
                   {"target_name", r.target_name},
                   {"elapsed", secs}}),
      changes.size());
  if (!skipped_names.empty())
    done += " " + tmsg("Tables without columns skipped (not created on the target): {tables}",
                       {{"tables", skipped_names}});
  if (!left_text.empty()) done += " " + left_text;
  r.outcome = {"ok", done, changes.size()};
  jobs::task_status_set(
      {{"message", r.outcome.message},
       {"running", false},
       {"progress", 100},
       {"cancel_requested", false}});
  jobs::task_status_update([&](jobs::Record& ts) {
    if (!ts.contains("log") || !ts["log"].is_array()) ts["log"] = jobs::Record::array();
    ts["log"].push_back("Cross-engine row check: source=" + grouped(src_rows) + ", target=" + grouped(tgt_rows));
  });
  const auto tables = static_cast<long long>(counts.size()) - skipped;
  auth::log_audit(r.user, "migrate",
                  "Cross-engine migration " + r.src_engine + "→" + r.tgt_engine + ": " + r.source_db + " (" +
                      r.source_name + ") → " + r.target_db_name + " (" + r.target_name + "), " +
                      std::to_string(tables) + " tables, " + std::to_string(tgt_rows) + " rows, " + secs + "s",
                  true);
  reporting::record_run_changes(std::nullopt, r.user, "migrate", r.target_db_name, changes);
  nlohmann::ordered_json meta = {{"source_server_id", r.source_server_id},
                                 {"target_server_id", r.target_server_id},
                                 {"tables", tables},
                                 {"rows", tgt_rows}};
  if (left && left->any()) meta["not_carried"] = not_carried_text(reporting::_get_report_language(), *left);
  file_report(r, true, reports::format_int(tables), reports::format_int(tgt_rows), "", meta);
}

}  // namespace brenmoor::app::migration::detail
