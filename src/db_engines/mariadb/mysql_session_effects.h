#pragma once
// What the SET statements of a script do to the session that runs them, as far as a load that
// runs the script's blocks on several sessions must know to prove each block sees what the one
// session of the plain client would.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/mariadb/mysql_script_check.h"

namespace brenmoor::db_engines {

//! One assignment of a SET statement, names in lower case.
struct MysqlSetAssignment {
  bool user = false;  // to a user variable (@name), else to a session setting
  std::string name;
  //! The value: one session setting read (@@x), one user variable read (@v), a value that reads
  //! user variables among other things, or one that reads none.
  enum Value { setting, variable, reads, plain } value = plain;
  std::string read;  // the setting or variable of `setting` and `variable`
};

//! The assignments of `text`, a whole SET statement (version comments the server runs read as
//! code), in order; nothing when it is any other form (NAMES, CHARACTER SET, GLOBAL, STATEMENT …
//! FOR, a call, a quoted variable name, a version comment `server` skips, a comment the server
//! and the client end in different places).
std::optional<std::vector<MysqlSetAssignment>> read_mysql_set(std::string_view text,
                                                              const MysqlServerKind& server);

//! The user variables a SET statement of any form reads and writes (names in lower case), in the
//! order the server evaluates them; nothing when its text cannot be read plainly (see read_mysql_set).
struct MysqlSetVariables {
  std::set<std::string> reads, writes;
};
std::optional<MysqlSetVariables> mysql_set_variables(std::string_view text, const MysqlServerKind& server);

//! The settings one block of a script changes, followed statement by statement: the block leaves
//! the session as it found it when each setting it changed is put back from a user variable it
//! saved that setting in (SET @s = @@x … SET x = … SET x = @s), and the only user variables it
//! writes are such saves, each taken before the block changed its setting.
class MysqlSessionBalance {
 public:
  //! Follows one SET statement; false when its effect cannot be followed so.
  bool set(const std::vector<MysqlSetAssignment>& assignments);
  //! Every setting the block changed is back as the block found it.
  bool balanced() const { return changed_.empty(); }
  //! The user variables the block wrote.
  const std::set<std::string>& written() const { return written_; }

 private:
  std::map<std::string, std::string> saved_;  // user variable -> the setting whose starting value it holds
  std::set<std::string> changed_;
  std::set<std::string> written_;
};

}  // namespace brenmoor::db_engines
