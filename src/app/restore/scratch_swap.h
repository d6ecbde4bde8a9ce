#pragma once
// Replacing a database without destroying it first: the new content loads into a scratch database
// the panel makes and marks, is counted, and only then takes the target's place; the old content
// goes last. Every scratch, aside, swap and put-back is written in the panel's journal before it is
// made; after a crash only the journal says what is the panel's (a mark on a server is for people).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/database_properties.h"

namespace brenmoor::app::restore {

inline constexpr const char* SCRATCH_PREFIX = "brenmoor_scratch_";
inline constexpr const char* ASIDE_PREFIX = "brenmoor_aside_";
inline constexpr const char* SCRATCH_MARK = "brenmoor:restore-scratch:";  // + the target's name
inline constexpr const char* ASIDE_MARK = "brenmoor:restore-aside:";      // + the target's name

//! The server a scratch database lives on.
struct SwapServer {
  std::string engine;  // "postgres" or "mysql"
  db_engines::Credentials conn;
  //! Asked while a MariaDB swap waits for the target's locks: a stop then ends the swap with the
  //! target as it was (util::Stopped).
  std::function<bool()> stop;
  //! The caller drops the old content itself once its job has answered (drop_old_content_later),
  //! where the engine allows it (PostgreSQL, MariaDB): its swap then ends when the new content is in.
  bool drop_old_after_answer = false;
};

//! The shapes of the names the panel gives its own databases: a scratch's beginning and its aside's,
//! 12 random hex digits after it (plain ASCII, short enough for every engine). The first is the usual
//! one; the others are for a server whose grants reach it.
struct OwnNameShape {
  const char* scratch;
  const char* aside;
};
inline constexpr OwnNameShape OWN_NAME_SHAPES[] = {{"brenmoor_scratch_", "brenmoor_aside_"},
                                                   {"brenmoorscratch", "brenmooraside"},
                                                   {"scratch_brenmoor_", "aside_brenmoor_"},
                                                   {"scratchbrenmoor", "asidebrenmoor"}};

//! A scratch name of shape `shape` (OWN_NAME_SHAPES) with a fresh random part.
std::string new_scratch_name(std::size_t shape = 0);
//! Whether `name` has the shape of a scratch or an aside the panel names: not a user's database.
bool own_name_shaped(const std::string& name);
//! A name for a new scratch of `target` on `s` that nobody but the panel and the server's
//! administrators (accounts with rights on every database) reaches, nor the aside of that name
//! (MariaDB, where grants are patterns over names: the usual one where nobody else reaches it, else
//! another shape). Throws db_engines::PreflightError naming the accounts and the grants that reach
//! them where none can be found: nothing is made.
std::string own_scratch_name(const SwapServer& s, const std::string& target);

//! `name` as a PostgreSQL identifier / string literal, whatever characters it holds (no NUL, at
//! most 63 bytes). Throws std::invalid_argument otherwise.
std::string pg_ident(const std::string& name);
std::string pg_literal(const std::string& text);

//! Creates `scratch` empty and marks it as the scratch of `target`, its journal row written first and
//! owned by this run until drop_scratch_database or swap_into_place. PostgreSQL: the server's
//! defaults; MySQL: the character set and collation of `target` when it exists. The one place that
//! makes a scratch database. Throws.
void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target);

//! As above, with the engine's own recorded properties (PostgreSQL encoding and locale, MySQL
//! character set and collation; another engine's are ignored); what could not be kept goes into
//! `notes`. Throws.
void create_scratch_database(const SwapServer& s, const std::string& scratch, const std::string& target,
                             const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes);

//! Drops `scratch` when the journal names it as a scratch of this panel (any other database is left
//! alone); true when it is gone. False with `why` when it could not be dropped. Never throws.
bool drop_scratch_database(const SwapServer& s, const std::string& scratch, std::string& why);

//! Whether `db` exists, asked of the server itself. Throws when the answer is unknown.
bool database_exists(const SwapServer& s, const std::string& db);

//! (tables, rows) of `db`, every table counted exactly. Throws.
std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db);

struct SwapResult {
  bool replaced_existing = false;         // an old `target` was there and went
  std::optional<std::string> aside_left;  // the old content, still under this name: its drop failed
  std::optional<std::string> aside_to_drop;  // the old content, for drop_old_content_later
};
//! Puts `scratch` in the place of `target`. PostgreSQL: one transaction ends the target's sessions,
//! renames it aside and the scratch in (a kill leaves either state whole); MySQL: the tables move
//! in one RENAME TABLE, views, routines, events and triggers are re-created from the scratch. The
//! old content is dropped last. Throws with the target as it was when the swap cannot be made.
SwapResult swap_into_place(const SwapServer& s, const std::string& scratch, const std::string& target);

//! Drops the old content `aside` a swap left for its caller, on a thread of the process's background
//! work (at once when none can be had). A failure keeps it, marked, for the leftovers list.
void drop_old_content_later(const SwapServer& s, const std::string& aside);

struct Leftover {
  std::string name;    // the database's own name
  //! "scratch" (an unfinished run of the journal), "aside" (an old content the journal put aside) or
  //! "unrecorded" (a database of the panel's prefix no journal row names: never acted on by itself)
  std::string kind;
  std::string target;   // the database it belongs to (for "unrecorded": what its mark claims, unproven)
  std::string problem;  // an aside the server and the journal disagree on: "missing" or "digest"
  std::string holds;    // what it holds, in a few words ("unrecorded" only)
  bool claims_aside = false;  // "unrecorded" with the mark of an old content put aside for `target`
};
//! The journal's scratch and aside databases on the server, then the databases of the panel's
//! prefix that no journal row names. Throws when they cannot be listed.
std::vector<Leftover> find_leftovers(const SwapServer& s);
//! Settles the journal rows of this server (only those of `target` when given) whose run is gone: a
//! cut swap or put-back finished or undone, an unfinished scratch dropped; returns the leftovers that
//! remain, aside databases first among them. Throws when they cannot be listed.
std::vector<Leftover> sweep_scratch_leftovers(const SwapServer& s,
                                              const std::optional<std::string>& target = std::nullopt);
//! Puts the journal's aside database `aside` back under its target's name; what stands there now is
//! put aside in its turn (and kept). PostgreSQL and MySQL. Throws, changing nothing, when it cannot
//! (also when the server and the journal disagree on it).
std::string put_aside_back(const SwapServer& s, const std::string& aside);
//! Puts `name`, a database no journal row names whose mark says it is the old content of `target`,
//! back under that name on the administrator's explicit choice: its tables move into `target` (what
//! stands there is put aside and kept, as by put_aside_back), no saved text of it is run, and what
//! did not move stays in `name`. Throws, changing nothing, when the mark names another database or a
//! system one, or `name` holds what cannot move without running its text.
std::string put_unrecorded_back(const SwapServer& s, const std::string& name, const std::string& target);
//! A login or role whose name carries the panel's prefix that no open journal row names: listed for
//! people, never dropped, renamed or handed anything by the panel.
struct UnrecordedLogin {
  std::string name;   // MariaDB: the user name
  std::string holds;  // what it can do and owns, in a few words
};
//! Those of the server. Throws when they cannot be listed.
std::vector<UnrecordedLogin> find_unrecorded_logins(const SwapServer& s);
//! Drops `name`, a database of the panel's prefix that no journal row names, on the administrator's
//! explicit choice. Throws when a journal row names it or it is no such database.
void drop_unrecorded(const SwapServer& s, const std::string& name);

//! Lets go of this process's journal rows that name `scratch`, as a killed run would (tests).
void _release_scratch_claim(const std::string& scratch);

//! What a settling found became of the database of a run a kill cut short (at the start-up, or of
//! another panel process that is gone).
struct KilledRunOutcome {
  std::string job, database, server;
  std::string said;  // the line its job's record got, in the report language
};
void _note_killed_run_outcome(KilledRunOutcome o);
//! The outcomes noted since the last call (each handed out once).
std::vector<KilledRunOutcome> _take_killed_run_outcomes();
//! Files a restore report, with its mail, for each job whose run the start-up settled, saying what
//! became of its databases. Never throws.
void report_killed_runs();

//! On every registered server where an open journal row's run is gone (another panel process that
//! died, or a run of this one that let go), settles those rows as the start-up would, without
//! waiting for a start; their jobs' records say what became of their databases and the next
//! report_killed_runs files their reports. Cheap when nothing is gone: one read of the journal.
//! Never throws.
void settle_gone_runs();

//! Start-up: on every registered PostgreSQL, MySQL and SQL Server server settles the journal rows a
//! killed run left and names every leftover in the log, a database the journal does not name as
//! "not made by this panel". Returns the leftovers kept. Never throws; an unreachable server is logged.
std::vector<std::pair<std::string, Leftover>> sweep_leftovers_at_start();

}  // namespace brenmoor::app::restore
