#pragma once
// What a script will make, in what order and under which login, for every engine: each engine's
// reader turns its script into the entries of one plan (pg_held_entry, find_mysql_code_objects),
// and the one applier below runs them. Read load_plan.cpp's placement table to answer "which login
// makes this object, and when"; the rules that rewrite or refuse an entry are in load_rules.h.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::db_engines {

//! What one statement of a script is, as the engine's reader read it.
enum class LoadEntryKind {
  schema,                 // the load runs it (any statement not read as one of the kinds below)
  data,                   // rows: the load runs them
  owner,                  // ALTER <object> ... OWNER TO <role>
  privilege,              // GRANT/REVOKE ... ON <object> ... TO/FROM <role>
  default_privilege,      // ALTER DEFAULT PRIVILEGES FOR ROLE ...
  session_authorization,  // SET/RESET SESSION AUTHORIZATION
  comment,                // COMMENT ON EXTENSION/FUNCTION/PROCEDURE/AGGREGATE ...
  security_label,         // SECURITY LABEL FOR <provider> ON <object> ...
  force_row_security,     // ALTER TABLE ONLY <table> FORCE ROW LEVEL SECURITY
  role_grant,             // GRANT <role> TO <role>: a script may change no role
  extension,              // superuser-only: CREATE EXTENSION of one only a superuser may create
  untrusted_routine,      // superuser-only: CREATE FUNCTION/PROCEDURE in an untrusted language
  publication,            // superuser-only: a publication FOR ALL TABLES or of a schema's tables
  view,                   // code objects: made with a definer, run code
  routine,
  trigger,
  event,
  event_trigger,  // fires on the commands that follow it
};

//! Who runs an entry.
enum class LoadLogin { load, registered, nobody };
//! When it runs.
enum class LoadStage {
  at_its_place,     // as the script reaches it (what follows may use it)
  after_data,       // once the load is over, in the order rule of load_order
  after_hand_back,  // once the panel runs nothing more in the database
  never,            // taken out of the load and run by nobody
};

struct LoadPlacement {
  LoadLogin login;
  LoadStage stage;
  bool operator==(const LoadPlacement&) const = default;
};

//! Which login makes an entry of `kind`, and when: the one table. Pure.
LoadPlacement load_placement(LoadEntryKind kind);

//! What the rules decided of an entry (load_rules.h).
struct LoadRuling {
  enum Verdict {
    apply,      // as written
    rewritten,  // `statement` is its rewritten form (a role the rules put in place of another)
    invoker,    // a code object made to run as its caller, under an account with no rights
    left_out,   // not applied
    refused,    // the load is refused
  } verdict = apply;
  std::string statement;  // what is applied
  std::string note;       // rewritten, invoker, left out: the change for the run's report; refused: why
  //! A privilege: the role it is granted as, its grantor kept (empty: the registered login, for
  //! which the server records the object's owner).
  std::string grantor = {};
};

//! One entry of a plan: one statement of the script and what it names.
struct LoadEntry {
  LoadEntryKind kind = LoadEntryKind::schema;
  std::string object_kind;  // the form's kind words: "TABLE", "FUNCTION", "IN SCHEMA", "VIEW", "EVENT", ...
  std::string object;       // the object's name as written (PostgreSQL) or as the server reads it (MariaDB)
  //! The schema the name is qualified with (a SCHEMA's or a LANGUAGE's own name), as the server
  //! reads it; empty when none is written.
  std::string schema;
  //! The objects of this plan it reads (a view's views, by name): made before it.
  std::vector<std::string> reads;
  //! The role it names (OWNER TO, FOR ROLE) as the server reads it; role_keyword: CURRENT_USER,
  //! SESSION_USER or CURRENT_ROLE, the applying session's own login. [role_begin, role_end): its
  //! bytes in `statement`, for a rewrite.
  std::string role;
  bool role_keyword = false;
  std::size_t role_begin = 0, role_end = 0;
  std::string grantee;  // a GRANT's or REVOKE's role (empty: PUBLIC or none)
  //! The role a SET SESSION AUTHORIZATION before it made the script's session (empty: none), as the
  //! server reads it: a privilege's grantor.
  std::string authorization;
  std::string detail;   // an untrusted routine's language, an extension's name
  //! The definer a code object names ('user'@'host' as written); named: not CURRENT_USER, not none.
  bool definer_named = false;
  std::string definer_user, definer_host;
  std::string statement;  // as the script wrote it (PostgreSQL: without its leading comment lines)
  //! The session state it needs: how many of the plan's settings come before it, the database's
  //! character set and collation it was made under (empty: the database's own), and whether its
  //! strings are read with backslashes as plain characters.
  std::size_t session = 0;
  std::string charset, collation;
  bool no_backslash_escapes = false;
  std::uint64_t begin = 0;           // where the statement starts in the script
  std::uint64_t line = 0;            // its line in the script; 0: not known here
  std::optional<LoadRuling> ruling;  // once the rules were asked
};

//! A script's plan: its entries in script order and the session settings they refer to.
struct LoadPlan {
  std::vector<LoadEntry> entries;
  std::vector<std::string> settings;  // MariaDB: sql_mode, character sets, ...; PostgreSQL: none
};

//! The entries of `plan` placed in `stage`, as indexes in the order they run: routines, then views
//! in the order they read each other (script order otherwise), then triggers and events each in
//! script order, then the held-back statements in script order; every other stage in script order.
std::vector<std::size_t> load_order(const LoadPlan& plan, LoadStage stage);

//! An engine's session through the registered login, on the database loaded.
class LoadSession {
 public:
  virtual ~LoadSession() = default;
  //! Runs `statement` (the entry's as ruled) under the entry's session state. Throws with the
  //! server's message.
  virtual void run(const LoadEntry& entry, const std::string& statement) = 0;
};

struct LoadFacts;

//! The one applier: keeps a plan's entries as the load reaches them and runs each at its stage.
//! Not thread-safe (the caller serialises).
class LoadApplier {
 public:
  //! `facts` for the rules; `on_note` gets each rewritten, invoker or left-out entry's note.
  LoadApplier(const LoadFacts& facts, std::function<void(const std::string&)> on_note);
  ~LoadApplier();
  //! Asks the rules of `entry` (unless already asked) and keeps it; one placed at its place runs at
  //! once through `session`. False, and nothing kept, for what the load runs itself. Throws
  //! ScriptRefused with the reason (and line where known) for a refused entry, or the session's error.
  bool take(LoadEntry entry, LoadSession& session);
  //! Runs the kept entries of `stage` in load_order, each once, through `session`. A view that
  //! fails is tried again after the others of its round; a round that makes none throws its last
  //! failure; any other failure throws at once.
  void run(LoadStage stage, LoadSession& session);
  //! Forgets the kept entries from the `from`-th on that have not run: the script's transaction
  //! that held them was rolled back, which undoes them where the script is loaded by hand.
  void forget_from(std::size_t from);
  //! How many kept entries of `stage` (but those left out) have not run yet.
  std::size_t waiting(LoadStage stage) const;
  //! The plan as kept so far; an engine that ruled its entries before the load may fill it itself.
  const LoadPlan& plan() const { return plan_; }
  LoadPlan& plan() { return plan_; }

 private:
  const LoadFacts& facts_;
  std::function<void(const std::string&)> on_note_;
  LoadPlan plan_;
  std::vector<bool> ran_;
};

//! Asks the rules of `entry` once and keeps the ruling on it; the note of a rewritten, invoker or
//! left-out entry goes to `on_note`. Throws ScriptRefused with the reason for a refused one.
void rule_load_entry(LoadEntry& entry, const LoadFacts& facts,
                     const std::function<void(const std::string&)>& on_note);

}  // namespace brenmoor::db_engines
