#pragma once
// The panel's own record of what it makes on a database server while it replaces a database: a
// scratch, an old content put aside, a swap, a put-back. A row is written before the thing is made
// and moves on step by step; after a crash these rows alone say what is the panel's, and a name or
// mark on a server is never a reason to act.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::app::restore {

inline constexpr const char* KIND_SCRATCH = "scratch";    // names: scratch
inline constexpr const char* KIND_SWAP = "swap";          // names: scratch, aside (when replacing)
inline constexpr const char* KIND_ASIDE = "aside";        // names: aside; saved: what a put-back remakes
inline constexpr const char* KIND_PUT_BACK = "put-back";  // names: from, aside (when replacing)
inline constexpr const char* KIND_LENT = "lent";          // names: database a load lends definers rights on
inline constexpr const char* KIND_NEW = "new";            // names: database (a new target loaded in place)
inline constexpr const char* KIND_LOGIN = "login";        // names: login, host (MariaDB), database it was given
inline constexpr const char* KIND_OWNER = "owner";        // names: owner, login (its name before), database

struct JournalRow {
  long long id = 0;
  std::string server_key, engine, kind, target, token, owner, step;
  long long process = 0;  // the panel process that owns its run (0: a panel from before the marks)
  std::string job;        // the job whose run opened it, "" when none
  nlohmann::json names = nlohmann::json::object();  // role -> the name it has on the server
  nlohmann::json saved;                             // null when the row saved nothing
  bool saved_intact = true;                         // false: the digest written with it does not match
  //! The name the row gives `role`, "" when none.
  std::string name(const std::string& role) const;
};

//! A row to open: written with step "planned".
struct NewJournalRow {
  std::string kind, target, token;
  nlohmann::json names = nlohmann::json::object();
  nlohmann::json saved;
};

//! The server's key in the journal: its engine and address.
std::string journal_server_key(const std::string& engine, const db_engines::Credentials& conn);

//! Opens a row on the server `key` of `engine`, owned by this process until it is closed. Throws.
long long journal_begin(const std::string& key, const std::string& engine, const NewJournalRow& row);
//! Records that row `id` passed `step`. Throws.
void journal_step(long long id, const std::string& step);
//! Records that row `id` passed `step` and names `names` besides what it named. Throws.
void journal_step_naming(long long id, const std::string& step, const nlohmann::json& names);
//! Closes the rows of `closes` at their steps and opens `opens`, in one transaction; the new rows'
//! ids in order. Throws, changing nothing.
std::vector<long long> journal_transition(const std::string& key, const std::string& engine,
                                          const std::vector<std::pair<long long, std::string>>& closes,
                                          const std::vector<NewJournalRow>& opens);
//! Closes row `id` at `step`. Throws.
void journal_close(long long id, const std::string& step);
//! The open rows of server `key`, oldest first. Throws.
std::vector<JournalRow> journal_open_rows(const std::string& key);
//! The open row `id`; nullopt when it is closed or unknown. Throws.
std::optional<JournalRow> journal_row(long long id);
//! Whether the run that owns `row` is gone: another process's whose mark is free (that process is
//! gone), or one of this process's that let go. Throws when the metadata server cannot be asked.
bool journal_run_gone(const JournalRow& row);
//! Lets go of this process's row `id`: the next settling takes it as a killed run's.
void journal_let_go(long long id);
//! The servers (journal keys) with an open row of another process that is gone (or of a panel from
//! before the marks), each with the ids of those rows. This process's own let-go rows are left to
//! the next restore of their target and the next start. Throws when the metadata server cannot be asked.
std::vector<std::pair<std::string, std::vector<long long>>> journal_keys_with_gone_runs();
//! Whether any open row of server `key` names `name`. Throws.
bool journal_names(const std::string& key, const std::string& name);

//! Held while the rows of server `key` are settled: another settling of them, in this process or in
//! another panel on the same metadata database, waits until this one lets go. Throws.
class JournalSettling {
 public:
  explicit JournalSettling(const std::string& key);
  ~JournalSettling();
  JournalSettling(const JournalSettling&) = delete;
  JournalSettling& operator=(const JournalSettling&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

//! Makes the engine layer write every load login and kept role in this journal before it makes it
//! (done once this file is linked in; the start-up calls it too).
void install_login_journal();

//! Lets go of this process's rows that name `name`, as a killed run would (tests).
void _journal_let_go_naming(const std::string& name);
//! Called before and after every journal write from now on (tests: a kill at each step); empty: none.
void _set_journal_hook(std::function<void()> hook);

}  // namespace brenmoor::app::restore
