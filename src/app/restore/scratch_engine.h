#pragma once
// One engine's side of the scratch-then-swap replacement: how it marks, finds, counts, drops and
// renames databases. scratch_swap.cpp calls these and never names an engine; a new engine adds its
// own side and one line in scratch_engine_for.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/restore/scratch_swap.h"

namespace brenmoor::app::restore {

//! Held by the process that works on a scratch database, released when destroyed (or when the
//! process dies): a sweep by any panel leaves a claimed scratch alone, even between its sessions.
class ScratchClaim {
 public:
  virtual ~ScratchClaim() = default;
};

class ScratchEngine {
 public:
  virtual ~ScratchEngine() = default;
  //! Claims `scratch` for this process; nullptr where the engine has no claims. Throws.
  virtual std::unique_ptr<ScratchClaim> claim(const SwapServer&, const std::string&) const { return nullptr; }
  //! Whether a live session holds the claim on `scratch`. Throws.
  virtual bool claimed(const SwapServer&, const std::string&) const { return false; }
  //! How many sessions other than the asking one use `db`. Throws.
  virtual long long sessions_on(const SwapServer& s, const std::string& db) const = 0;
  //! Creates `scratch` empty and marked `mark`: with `props` (the engine's own recorded properties)
  //! when given, else the server's defaults (MySQL: the settings of `like` when it exists); what could
  //! not be kept goes into `notes`. Throws.
  virtual void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark,
                             const std::string& like, const std::optional<db_engines::DatabaseProperties>& props,
                             std::vector<std::string>& notes) const = 0;
  //! Drops `name` when its mark starts with `mark_prefix`; true when it is gone (or was never there),
  //! false (with `why` where the engine says it) when it stands without the mark. Throws.
  virtual bool drop_if_marked(const SwapServer& s, const std::string& name, const std::string& mark_prefix,
                              std::string& why) const = 0;
  virtual bool exists(const SwapServer& s, const std::string& db) const = 0;
  virtual std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const = 0;
  //! `scratch` into `target`'s place, an existing target kept as `aside` marked `aside_mark`; true
  //! when a target was replaced. Throws with the target as it was.
  virtual bool swap(const SwapServer& s, const std::string& scratch, const std::string& target,
                    const std::string& aside, const std::string& aside_mark) const = 0;
  //! Whether the old content may be dropped after the swap's caller has answered.
  virtual bool drops_aside_later() const { return false; }
  //! Drops the old content `aside` after a swap. Throws.
  virtual void drop_aside(const SwapServer& s, const std::string& aside) const = 0;
  //! (name, mark or "") of the databases whose name starts with "brenmoor_". Throws.
  virtual std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const = 0;
  //! At start: what a killed run left besides its databases (MariaDB: the load's login, a swap cut
  //! short, which is undone). Throws.
  virtual void settle_killed_runs(const SwapServer&) const {}
  //! Whether put_back is built for the engine (else the old content goes back by hand).
  virtual bool can_put_back() const { return true; }
  //! Puts the aside database `aside` back under the name its mark names and returns that name; what
  //! stands there now is put aside in its turn (and kept). Throws, changing nothing, when it cannot.
  virtual std::string put_back(const SwapServer& s, const std::string& aside) const = 0;
};

//! ASIDE_PREFIX and the random part of `scratch`.
std::string aside_name_for(const std::string& scratch);

//! The engine's side; nullptr for an engine without one.
const ScratchEngine* scratch_engine_for(std::string_view engine);

const ScratchEngine& pg_scratch_engine();
const ScratchEngine& mysql_scratch_engine();
const ScratchEngine& mssql_scratch_engine();

}  // namespace brenmoor::app::restore
