#pragma once
// A load's figures from its COPY tags: what each COPY said it stored, by table, and whether those
// tags still add up to every table's rows once the load is over.
#include <libpq-fe.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "db_engines/base.h"
#include "db_engines/postgres/sql_executor.h"

namespace brenmoor::db_engines {

class PgCopyCounts {
 public:
  //! Asked on the script's session once the schema ran and before any data: no trigger and no
  //! rule on a table (either could send a row elsewhere or add one), and every table still empty
  //! (so its tags are all it holds). Best effort: when the question fails, the tags are not used.
  void data_starts(PGconn* session);
  //! The rows a COPY's tag ("COPY n") says it stored, added to its table's (as the script spells
  //! it; empty when the COPY was not read plainly).
  void copied(const std::string& table, const char* tag);
  //! A statement the script runs in its order after the data: one that may write rows ends the
  //! tags' use.
  void sent_after_data(std::string_view statement);
  //! The figures from the tags into `into`, on a session of the load's login: false when they are
  //! not exact (see the definition), and the caller counts every table.
  bool count(const Credentials& creds, const std::string& database, SqlExecResult& into);

  //! Whether a statement sent after the data is of a kind pg_dump writes there that stores no row
  //! in a table loaded by COPY (their checks and defaults are looked at in count).
  static bool writes_no_rows(std::string_view statement);

 private:
  std::mutex mu_;
  std::map<std::string, long long> rows_;  // the COPY tags' rows, by table as the script spells it
  bool exact_ = true;                      // no piece without a table or a tag, nothing on the tables
};

}  // namespace brenmoor::db_engines
