// One plan and one applier for every engine's load: which login makes each kind of entry and when,
// the order the entries after the data run in, and the rules of the code objects' definers.
#include "db_engines/load_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_engines/load_rules.h"
#include "db_engines/script_guard.h"

namespace brenmoor::db_engines {
namespace {

using K = LoadEntryKind;
using L = LoadLogin;
using S = LoadStage;

TEST(LoadPlan, EachKindIsMadeByOneLoginAtOneStage) {
  struct Case {
    K kind;
    LoadPlacement placement;
  } const cases[] = {
      {K::schema, {L::load, S::at_its_place}},
      {K::data, {L::load, S::at_its_place}},
      {K::extension, {L::registered, S::at_its_place}},
      {K::untrusted_routine, {L::registered, S::at_its_place}},
      {K::owner, {L::registered, S::after_data}},
      {K::privilege, {L::registered, S::after_data}},
      {K::default_privilege, {L::registered, S::after_data}},
      {K::comment, {L::registered, S::after_data}},
      {K::security_label, {L::registered, S::after_data}},
      {K::force_row_security, {L::registered, S::after_data}},
      {K::view, {L::registered, S::after_data}},
      {K::routine, {L::registered, S::after_data}},
      {K::trigger, {L::registered, S::after_data}},
      {K::event, {L::registered, S::after_data}},
      {K::event_trigger, {L::registered, S::after_hand_back}},
      {K::session_authorization, {L::nobody, S::never}},
      {K::role_grant, {L::nobody, S::never}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(load_placement(c.kind), c.placement);
  }
}

LoadEntry entry(K kind, std::string object, std::vector<std::string> reads = {}) {
  LoadEntry e;
  e.kind = kind;
  e.object = std::move(object);
  e.statement = "make " + e.object;
  e.reads = std::move(reads);
  return e;
}

std::vector<std::string> objects_in(const LoadPlan& plan, S stage) {
  std::vector<std::string> out;
  for (const auto i : load_order(plan, stage)) out.push_back(plan.entries[i].object);
  return out;
}

// Routines, then views after the views they read (a view read by an earlier one, a chain, a
// cycle), then triggers and events in script order, held-back statements in script order after
// the objects they may name; event triggers alone and last.
TEST(LoadPlan, TheOrderRule) {
  LoadPlan plan;
  plan.entries = {entry(K::owner, "own1"),
                  entry(K::view, "v1", {"V3"}),
                  entry(K::trigger, "t1"),
                  entry(K::routine, "r1"),
                  entry(K::view, "v2"),
                  entry(K::event, "e1"),
                  entry(K::view, "v3", {"v2", "v3"}),
                  entry(K::event_trigger, "et"),
                  entry(K::privilege, "grant1"),
                  entry(K::schema, "table1"),
                  entry(K::trigger, "t2"),
                  entry(K::view, "c1", {"c2"}),
                  entry(K::view, "c2", {"c1"}),
                  entry(K::routine, "r2"),
                  entry(K::extension, "x1"),
                  entry(K::session_authorization, "sa")};
  EXPECT_EQ(objects_in(plan, S::after_data),
            (std::vector<std::string>{"r1", "r2", "v2", "v3", "v1", "c2", "c1", "t1", "t2", "e1", "own1",
                                      "grant1"}));
  EXPECT_EQ(objects_in(plan, S::after_hand_back), std::vector<std::string>{"et"});
  EXPECT_EQ(objects_in(plan, S::at_its_place), (std::vector<std::string>{"table1", "x1"}));
  EXPECT_EQ(objects_in(plan, S::never), std::vector<std::string>{"sa"});
}

//! A server in miniature: what it made, in order; a view is made only once the views it names are.
class FakeSession : public LoadSession {
 public:
  std::vector<std::string> ran;
  std::set<std::string> made;
  std::map<std::string, std::string> needs;  // view -> the view it names
  std::set<std::string> broken;              // objects the server refuses

  void run(const LoadEntry& e, const std::string& statement) override {
    if (broken.contains(e.object)) throw std::runtime_error("cannot make " + e.object);
    if (const auto it = needs.find(e.object); it != needs.end() && !made.contains(it->second))
      throw std::runtime_error(e.object + " reads a missing " + it->second);
    ran.push_back(statement);
    made.insert(e.object);
  }
};

LoadFacts plain_server() {
  LoadFacts f;
  f.owner = "tenant";
  f.server_own = [](const std::string& name, bool) -> std::optional<bool> { return name == "pg_catalog"; };
  f.owner_could = [](const std::string& role) { return role == "bob"; };
  return f;
}

LoadEntry owner_to(const std::string& object, const std::string& role) {
  LoadEntry e = entry(K::owner, object);
  e.object_kind = "TABLE";
  e.schema = "public";
  e.statement = "ALTER TABLE public." + object + " OWNER TO " + role + ";";
  e.role = role;
  e.role_begin = e.statement.size() - role.size() - 1;
  e.role_end = e.statement.size() - 1;
  return e;
}

// What the load runs itself is never kept; a superuser-only object runs at once; what is held back
// waits for its stage and runs once, as the rules gave it; what the rules leave out or never runs
// does not reach the server; a refusal throws before anything of it runs.
TEST(LoadApplier, EachEntryRunsOnceAtItsStageAsRuled) {
  LoadFacts facts = plain_server();
  facts.proven = true;
  facts.role_exists = [](const std::string& role) { return role != "gone"; };
  std::vector<std::string> notes;
  LoadApplier applier(facts, [&](const std::string& n) { notes.push_back(n); });
  FakeSession server;
  EXPECT_FALSE(applier.take(entry(K::schema, "table1"), server));
  EXPECT_FALSE(applier.take(entry(K::data, "rows1"), server));
  LoadEntry ext = entry(K::extension, "dblink");
  ext.object_kind = "EXTENSION";
  EXPECT_TRUE(applier.take(ext, server));
  EXPECT_EQ(server.ran, std::vector<std::string>{"make dblink"})
      << "an extension is made where the script has it";
  EXPECT_TRUE(applier.take(owner_to("t", "postgres"), server));
  LoadEntry grant = entry(K::privilege, "t");
  grant.object_kind = "TABLE";
  grant.schema = "public";
  grant.grantee = "gone";
  EXPECT_TRUE(applier.take(grant, server));
  EXPECT_TRUE(applier.take(entry(K::event_trigger, "et"), server));
  EXPECT_TRUE(applier.take(entry(K::comment, "c"), server));
  EXPECT_TRUE(applier.take(entry(K::session_authorization, "sa"), server));
  EXPECT_THROW(applier.take(entry(K::role_grant, "pg_read_server_files"), server), ScriptRefused);
  LoadEntry catalog = owner_to("pg_authid", "tenant");
  catalog.schema = "pg_catalog";
  try {
    applier.take(catalog, server);
    ADD_FAILURE() << "an owner change in the server's own schema was kept";
  } catch (const ScriptRefused& e) {
    EXPECT_NE(std::string(e.what()).find("is the server's own"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.ran.size(), 1u) << "nothing held back ran before its stage";
  EXPECT_EQ(applier.waiting(S::after_data), 2u);
  EXPECT_EQ(notes.size(), 1u) << "the grant to a role the target lacks is left out";

  applier.run(S::after_data, server);
  EXPECT_EQ(server.ran,
            (std::vector<std::string>{"make dblink", "ALTER TABLE public.t OWNER TO postgres;", "make c"}));
  applier.run(S::after_data, server);
  EXPECT_EQ(server.ran.size(), 3u) << "a stage runs its entries once";
  EXPECT_EQ(applier.waiting(S::after_hand_back), 1u);
  applier.run(S::after_hand_back, server);
  EXPECT_EQ(server.ran.back(), "make et");
  applier.run(S::never, server);
  EXPECT_EQ(server.ran.size(), 4u);

  // A file the panel did not make: an owner the database's owner could not give is its owner instead, and a
  // superuser-only object is refused before it is made.
  const LoadFacts foreign = plain_server();
  notes.clear();
  LoadApplier other(foreign, [&](const std::string& n) { notes.push_back(n); });
  FakeSession second;
  EXPECT_THROW(other.take(ext, second), ScriptRefused);
  EXPECT_THROW(other.take(entry(K::event_trigger, "et"), second), ScriptRefused);
  EXPECT_TRUE(other.take(owner_to("t", "postgres"), second));
  EXPECT_TRUE(other.take(owner_to("u", "bob"), second));
  other.run(S::after_data, second);
  EXPECT_EQ(second.ran, (std::vector<std::string>{"ALTER TABLE public.t OWNER TO \"tenant\";",
                                                  "ALTER TABLE public.u OWNER TO bob;"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("tenant owns it instead"), std::string::npos) << notes[0];
}

// A view that reads one the reader did not see it read is tried again after the others of its
// round; a view the server never takes throws its failure, and so does any other entry, at once.
TEST(LoadApplier, AViewWaitsForTheViewsItReadsAndAFailureStopsTheStage) {
  const LoadFacts facts;
  {
    LoadApplier applier(facts, nullptr);
    applier.plan().entries = {entry(K::view, "a"), entry(K::view, "b"), entry(K::view, "c"),
                              entry(K::trigger, "t")};
    for (auto& e : applier.plan().entries) e.ruling = LoadRuling{LoadRuling::apply, e.statement, {}};
    FakeSession server;
    server.needs = {{"a", "b"}, {"b", "c"}};
    applier.run(S::after_data, server);
    EXPECT_EQ(server.ran, (std::vector<std::string>{"make c", "make b", "make a", "make t"}));
  }
  struct Case {
    const char* label;
    std::set<std::string> broken;
    std::string error;
    std::vector<std::string> ran;
  } const cases[] = {
      {"a view never made", {"c"}, "cannot make c", {"make r"}},
      {"a routine", {"r"}, "cannot make r", {}},
      {"a trigger", {"t"}, "cannot make t", {"make r", "make c", "make b", "make a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoadApplier applier(facts, nullptr);
    applier.plan().entries = {entry(K::view, "a"),    entry(K::view, "b"),    entry(K::view, "c"),
                              entry(K::trigger, "t"), entry(K::routine, "r"), entry(K::event, "e")};
    for (auto& e : applier.plan().entries) e.ruling = LoadRuling{LoadRuling::apply, e.statement, {}};
    FakeSession server;
    server.needs = {{"a", "b"}, {"b", "c"}};
    server.broken = c.broken;
    try {
      applier.run(S::after_data, server);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.ran, c.ran);
  }
}

// A code object keeps its definer only from a proven file or as an existing account whose rights
// stay inside the database and that is not the registered login; else a view or routine runs as
// its caller (listed with its line) and a trigger or event is refused (naming its line).
TEST(LoadRules, OnlyAProvenFileOrAnAccountInsideItsDatabaseKeepsItsDefiner) {
  using V = LoadRuling::Verdict;
  struct Case {
    const char* label;
    DefinerAccount a;
    V view, trigger;
  };
  const Case cases[] = {
      {"proven, named", {true, true, false, true, true}, V::apply, V::apply},
      {"proven, none written", {true, false, false, false, false}, V::invoker, V::refused},
      {"foreign, inside the database", {false, true, true, false, false}, V::apply, V::apply},
      {"foreign, beyond the database", {false, true, true, false, true}, V::invoker, V::refused},
      {"foreign, the registered login", {false, true, true, true, false}, V::invoker, V::refused},
      {"foreign, no such account", {false, true, false, false, false}, V::invoker, V::refused},
      {"foreign, none written", {false, false, false, false, false}, V::invoker, V::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoadFacts facts;
    facts.definer = [&](const LoadEntry&) { return c.a; };
    for (const K kind : {K::view, K::routine, K::trigger, K::event}) {
      LoadEntry e = entry(kind, "obj");
      e.object_kind = kind == K::view      ? "VIEW"
                      : kind == K::routine ? "FUNCTION"
                      : kind == K::trigger ? "TRIGGER"
                                           : "EVENT";
      e.line = 42;
      e.definer_named = c.a.named;
      e.definer_user = "u";
      e.definer_host = "%";
      const V want = kind == K::view || kind == K::routine ? c.view : c.trigger;
      const auto r = rule_on(e, e.statement, facts);
      EXPECT_EQ(r.verdict, want) << e.object_kind;
      if (want != V::apply) {
        EXPECT_NE(r.note.find("line 42"), std::string::npos) << r.note;
      }
      if (want == V::refused) {
        EXPECT_THROW(rule_load_entry(e, facts, nullptr), ScriptRefused);
      }
    }
  }
  // Without the server's answer, only a proven file's named definer is kept.
  LoadFacts unknown;
  LoadEntry e = entry(K::trigger, "t");
  e.definer_named = true;
  EXPECT_EQ(rule_on(e, e.statement, unknown).verdict, V::refused);
  unknown.proven = true;
  EXPECT_EQ(rule_on(e, e.statement, unknown).verdict, V::apply);
}

}  // namespace
}  // namespace brenmoor::db_engines
