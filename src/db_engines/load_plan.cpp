#include "db_engines/load_plan.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "db_engines/engine_text.h"
#include "db_engines/load_rules.h"
#include "db_engines/script_guard.h"
#include "util/text.h"

namespace brenmoor::db_engines {

LoadPlacement load_placement(LoadEntryKind kind) {
  using K = LoadEntryKind;
  using L = LoadLogin;
  using S = LoadStage;
  switch (kind) {
    // The script's tables and rows: the load login, which owns the scratch and nothing else.
    case K::schema:
    case K::data:
      return {L::load, S::at_its_place};
    // Only a superuser may make them, and what follows in the script may use them.
    case K::extension:
    case K::untrusted_routine:
      return {L::registered, S::at_its_place};
    // What carries rights or code: once the data is in, so nothing of it runs while rows load; a
    // publication only a superuser may make, which nothing the load runs needs.
    case K::publication:
    case K::owner:
    case K::privilege:
    case K::default_privilege:
    case K::comment:
    case K::security_label:
    case K::force_row_security:
    case K::view:
    case K::routine:
    case K::trigger:
    case K::event:
      return {L::registered, S::after_data};
    // It would fire on the panel's own commands with the registered login's rights.
    case K::event_trigger:
      return {L::registered, S::after_hand_back};
    // The role a script would become is carried by what follows it: the owner of each object it
    // makes and the grantor of each grant, judged as OWNER TO is. A role membership the rules refuse.
    case K::session_authorization:
    case K::role_grant:
      return {L::nobody, S::never};
  }
  return {L::nobody, S::never};
}

namespace {

//! The rank of an entry after the data: what the others may use comes first.
int after_data_rank(LoadEntryKind kind) {
  switch (kind) {
    case LoadEntryKind::routine:
      return 0;
    case LoadEntryKind::view:
      return 1;
    case LoadEntryKind::trigger:
      return 2;
    case LoadEntryKind::event:
      return 3;
    default:
      return 4;  // held-back statements: they may name any object above
  }
}

//! `views` (script order) with each after the views of the list it reads; a cycle keeps script order.
std::vector<std::size_t> by_reads(const LoadPlan& plan, const std::vector<std::size_t>& views) {
  std::map<std::string, std::size_t> named;
  for (const std::size_t i : views) named.emplace(util::lower_ascii(plan.entries[i].object), i);
  std::vector<std::size_t> out;
  std::map<std::size_t, int> state;  // 1: being placed, 2: placed
  const auto place = [&](auto&& self, std::size_t i) -> void {
    if (state[i]) return;
    state[i] = 1;
    for (const auto& name : plan.entries[i].reads)
      if (const auto it = named.find(util::lower_ascii(name)); it != named.end() && it->second != i)
        self(self, it->second);
    state[i] = 2;
    out.push_back(i);
  };
  for (const std::size_t i : views) place(place, i);
  return out;
}

}  // namespace

std::vector<std::size_t> load_order(const LoadPlan& plan, LoadStage stage) {
  std::vector<std::size_t> in_stage;
  for (std::size_t i = 0; i < plan.entries.size(); ++i)
    if (load_placement(plan.entries[i].kind).stage == stage) in_stage.push_back(i);
  if (stage != LoadStage::after_data) return in_stage;
  std::stable_sort(in_stage.begin(), in_stage.end(), [&](std::size_t a, std::size_t b) {
    return after_data_rank(plan.entries[a].kind) < after_data_rank(plan.entries[b].kind);
  });
  const auto first = std::find_if(in_stage.begin(), in_stage.end(),
                                  [&](std::size_t i) { return plan.entries[i].kind == LoadEntryKind::view; });
  const auto last = std::find_if(first, in_stage.end(),
                                 [&](std::size_t i) { return plan.entries[i].kind != LoadEntryKind::view; });
  const auto views = by_reads(plan, std::vector<std::size_t>(first, last));
  std::copy(views.begin(), views.end(), first);
  return in_stage;
}

namespace {

//! The grantor a session authorization names, kept where the rules would keep that role as the
//! object's owner; else the grant is the owner's, and the note says so.
void rule_grantor(const LoadEntry& e, LoadRuling& r, const LoadFacts& facts,
                  const std::function<void(const std::string&)>& on_note) {
  if (e.kind != LoadEntryKind::privilege || e.authorization.empty() || r.verdict == LoadRuling::left_out) return;
  LoadEntry as_owner = e;
  as_owner.kind = LoadEntryKind::owner;
  as_owner.role = e.authorization;
  as_owner.role_keyword = false;
  as_owner.role_begin = 0;
  as_owner.role_end = e.authorization.size();
  if (rule_on(as_owner, e.authorization, facts).verdict == LoadRuling::apply) {
    r.grantor = e.authorization;
    return;
  }
  if (on_note)
    on_note(etext("The grant on {kind} {object} made by {role} is made by the object's owner instead: {role} would "
                  "not be kept as its owner either.",
                  {{"kind", e.object_kind}, {"object", e.object}, {"role", e.authorization}}));
}

}  // namespace

void rule_load_entry(LoadEntry& entry, const LoadFacts& facts,
                     const std::function<void(const std::string&)>& on_note) {
  if (entry.ruling) return;
  LoadRuling r = rule_on(entry, entry.statement, facts);
  if (r.verdict == LoadRuling::refused) throw ScriptRefused(r.note);
  // Every note the rules give is a change to what the file asked for: kept with the run's record.
  const auto note = [&](const std::string& text) {
    if (facts.changes) {
      const std::string object = entry.object.empty() ? "" : util::trim(entry.object_kind + " " + entry.object);
      facts.changes->add({object, entry.line, text});
    }
    if (on_note) on_note(text);
  };
  if (r.verdict != LoadRuling::apply) note(r.note);
  rule_grantor(entry, r, facts, note);
  entry.ruling = std::move(r);
}

LoadApplier::LoadApplier(const LoadFacts& facts, std::function<void(const std::string&)> on_note)
    : facts_(facts), on_note_(std::move(on_note)) {}

LoadApplier::~LoadApplier() = default;

bool LoadApplier::take(LoadEntry entry, LoadSession& session) {
  const LoadPlacement where = load_placement(entry.kind);
  if (where.login == LoadLogin::load) return false;
  rule_load_entry(entry, facts_, on_note_);
  plan_.entries.push_back(std::move(entry));
  ran_.push_back(false);
  if (where.stage == LoadStage::at_its_place) {
    const LoadEntry& e = plan_.entries.back();
    ran_.back() = true;
    if (e.ruling->verdict != LoadRuling::left_out) session.run(e, e.ruling->statement);
  }
  return true;
}

void LoadApplier::run(LoadStage stage, LoadSession& session) {
  if (stage == LoadStage::never) return;
  ran_.resize(plan_.entries.size(), false);
  std::vector<std::size_t> views;
  const auto run_one = [&](std::size_t i) {
    LoadEntry& e = plan_.entries[i];
    rule_load_entry(e, facts_, on_note_);
    if (e.ruling->verdict != LoadRuling::left_out) session.run(e, e.ruling->statement);
    ran_[i] = true;
  };
  // A view may read another the reader did not see it read: each round makes those whose
  // objects are there.
  const auto run_views = [&] {
    while (!views.empty()) {
      std::vector<std::size_t> later;
      std::exception_ptr last;
      for (const std::size_t i : views) {
        try {
          run_one(i);
        } catch (const ScriptRefused&) {
          throw;
        } catch (const std::exception&) {
          later.push_back(i);
          last = std::current_exception();
        }
      }
      if (later.size() == views.size()) std::rethrow_exception(last);
      views = std::move(later);
    }
  };
  for (const std::size_t i : load_order(plan_, stage)) {
    if (ran_[i]) continue;
    if (plan_.entries[i].kind == LoadEntryKind::view) {
      views.push_back(i);
      continue;
    }
    run_views();
    run_one(i);
  }
  run_views();
}

void LoadApplier::forget_from(std::size_t from) {
  ran_.resize(plan_.entries.size(), false);
  for (std::size_t i = plan_.entries.size(); i-- > from;)
    if (!ran_[i]) {
      plan_.entries.erase(plan_.entries.begin() + static_cast<std::ptrdiff_t>(i));
      ran_.erase(ran_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::size_t LoadApplier::waiting(LoadStage stage) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < plan_.entries.size(); ++i)
    if ((i >= ran_.size() || !ran_[i]) && load_placement(plan_.entries[i].kind).stage == stage &&
        !(plan_.entries[i].ruling && plan_.entries[i].ruling->verdict == LoadRuling::left_out))
      ++n;
  return n;
}

}  // namespace brenmoor::db_engines
