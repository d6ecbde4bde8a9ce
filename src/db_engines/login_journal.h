#pragma once
// Where a load login or a role the panel keeps is written before it is made on a server: the
// panel's journal in its metadata database (installed by the restore layer). After a crash only
// those rows say which login or role is the panel's; a name on a server never does.
#include <nlohmann/json.hpp>

#include <string>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

inline constexpr const char* JOURNAL_LOGIN = "login";  // names: login (and host, database once it owns one)
inline constexpr const char* JOURNAL_OWNER = "owner";  // names: owner, login (its name before), database

class LoginJournal {
 public:
  virtual ~LoginJournal() = default;
  //! Opens a row of `kind` for the server `admin` reaches, owned by this process's run. Its id. Throws.
  virtual long long open(const std::string& engine, const Credentials& admin, const std::string& kind,
                         const std::string& target, const nlohmann::json& names) const = 0;
  //! Row `id` passed `step` and now also names `names`. Throws.
  virtual void step(long long id, const std::string& step, const nlohmann::json& names) const = 0;
  //! Closes row `id` at `step`. Throws.
  virtual void close(long long id, const std::string& step) const = 0;
  //! The run lets go of row `id` without knowing what the server holds: the next settling takes it
  //! as a killed run's. Never throws.
  virtual void let_go(long long id) const noexcept = 0;
  //! Closes `id` at `step` and opens a row of `kind` in one go: what stays on the server once the
  //! run has ended. The new row's id. Throws, changing nothing.
  virtual long long pass_on(long long id, const std::string& step, const std::string& engine,
                            const Credentials& admin, const std::string& kind, const std::string& target,
                            const nlohmann::json& names) const = 0;
};

//! The journal logins and roles are written to; null: none (the engine layer alone, in its tests).
const LoginJournal* login_journal();
void set_login_journal(const LoginJournal* journal);

}  // namespace brenmoor::db_engines
