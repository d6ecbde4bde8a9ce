#pragma once
// One engine's side of the scratch-then-swap replacement: how it marks, finds, counts, drops and
// renames databases. scratch_swap.cpp calls these and never names an engine; a new engine adds its
// own side and one line in scratch_engine_for.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"

namespace brenmoor::app::restore {

//! One exchange of contents under a name: `from`'s content goes into `target`, and what `target`
//! holds (when `replaced`) into the new `aside`. A swap brings a scratch in, a put-back an aside.
//! `incoming` and `outgoing` are what the engine keeps of each side to remake it (read_side); the
//! journal holds them, so a cut exchange is finished or undone from them alone.
struct Exchange {
  std::string from, target, aside;
  bool replaced = false;
  bool put_back = false;
  //! A put-back of a database no journal row named: only its tables move, and `from` keeps what did not.
  bool unrecorded = false;
  nlohmann::json incoming, outgoing;
};

//! Whether an exchange's move happened, as the server shows exactly its names.
enum class Moved { no, yes, unclear };

class ScratchEngine {
 public:
  virtual ~ScratchEngine() = default;
  //! Creates `scratch` empty and marked `mark`: with `props` (the engine's own recorded properties)
  //! when given, else the server's defaults (MySQL: the settings of `like` when it exists); what could
  //! not be kept goes into `notes`. Throws.
  virtual void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark,
                             const std::string& like, const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes) const = 0;
  //! Drops `name` (a name the journal holds), its sessions ended first; gone already is fine. Throws.
  virtual void drop(const SwapServer& s, const std::string& name) const = 0;
  //! Takes back from each account of `from` what it was lent on exactly database `name` (MariaDB
  //! definers), those rights alone. Throws.
  virtual void take_back_lent(const SwapServer&, const std::string&,
                              const std::vector<db_engines::LentRight>&) const {}
  //! A name for a new scratch of `target` whose scratch and aside are the panel's alone (see
  //! own_scratch_name). Throws db_engines::PreflightError naming who reaches them.
  virtual std::string own_name(const SwapServer&, const std::string&) const { return new_scratch_name(); }
  //! Throws db_engines::PreflightError naming them when an account besides the panel's and the
  //! server's administrators reaches `name`, a name of the panel's own (a scratch of `target`, or its
  //! aside), before anything is made, kept or put back there.
  virtual void refuse_others_in_own(const SwapServer&, const std::string&, const std::string&) const {}
  virtual bool exists(const SwapServer& s, const std::string& db) const = 0;
  virtual std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const = 0;

  // The exchange, step by step; the shared driver journals each step and settles a cut one.
  //! What must be kept of `db`'s content to remake it under `as` (MariaDB: its tables and objects'
  //! text; PostgreSQL: its comment). Throws, also for a content that cannot be moved.
  virtual nlohmann::json read_side(const SwapServer&, const std::string&, const std::string&) const { return {}; }
  //! What moves of `db`, a database no journal row names, when the administrator puts it back as
  //! `target`: its tables alone, no saved text of it ever run. Throws for one that cannot move so.
  virtual nlohmann::json read_unrecorded_side(const SwapServer&, const std::string&, const std::string&) const {
    return {};
  }
  //! Makes what must stand before the move (MariaDB: the aside, or the new target). Throws.
  virtual void make_room(const SwapServer&, const Exchange&) const {}
  //! The move itself. Throws; `s.stop` is asked while it waits for the target.
  virtual void move(const SwapServer& s, const Exchange& x) const = 0;
  virtual Moved moved(const SwapServer& s, const Exchange& x) const = 0;
  //! After the move: the incoming content whole in the target, `from` gone. May run again. Throws.
  virtual void complete(const SwapServer&, const Exchange&) const {}
  //! After a move whose completion failed in the run itself: both contents back where they were. Throws
  //! (by default: an engine without it only ever finishes a move, at the next settling).
  virtual void undo_moved(const SwapServer&, const Exchange&) const;
  //! Before the move: the target as it was, the room gone (`room_made`: the journal says it was made).
  //! May run again. Throws.
  virtual void undo_unmoved(const SwapServer&, const Exchange&, bool) const {}

  //! Whether the old content may be dropped after the swap's caller has answered.
  virtual bool drops_aside_later() const { return false; }
  //! (name, mark or "") of the databases whose name starts with "brenmoor_". Throws.
  virtual std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const = 0;
  //! What `name` holds, in a few words for the leftovers list (its tables). Throws.
  virtual std::string holds(const SwapServer& s, const std::string& name) const = 0;
  //! Ends and drops the load login of journal row `r` (a run that is gone), with `database` when it
  //! still owns that one ("" for none). Throws, keeping it, when it owns what the journal does not name.
  virtual void drop_left_login(const SwapServer&, const JournalRow&, const std::string&) const {}
  //! The role journal row `r` kept as an owner: dropped when it owns nothing; true when it is gone. Throws.
  virtual bool settle_owner(const SwapServer&, const JournalRow&) const { return true; }
  //! (name, what it holds) of every login or role whose name carries the panel's prefix. Throws.
  virtual std::vector<std::pair<std::string, std::string>> panel_named_logins(const SwapServer&) const { return {}; }
  //! Whether putting back is built for the engine (else the old content goes back by hand).
  virtual bool can_put_back() const { return true; }
};

//! The aside name of the shape of `scratch`, with its random part.
std::string aside_name_for(const std::string& scratch);

//! The engine's side; nullptr for an engine without one.
const ScratchEngine* scratch_engine_for(std::string_view engine);

const ScratchEngine& pg_scratch_engine();
const ScratchEngine& mysql_scratch_engine();
const ScratchEngine& mssql_scratch_engine();

}  // namespace brenmoor::app::restore
