#pragma once
// Whether a table's rows may go in pieces, beside other tables' rows: only where the stored result
// cannot depend on the order or the grouping they come in. The one list of conditions of the
// PostgreSQL load; every road asks it before it cuts, and logs the condition that made it load in
// the script's order instead.
#include <libpq-fe.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::db_engines {

//! What the server fills or runs as rows go into each table, read once the schema ran.
class PgLoadOrder {
 public:
  //! Reads it on `session` (the script's own, under whatever path it set). Throws with the server's
  //! message.
  static PgLoadOrder read(PGconn* session);

  //! Empty when the rows of `copy` ("COPY t (a, b) FROM stdin;" of the data) may go in pieces beside
  //! other tables' rows; else why not, as "table public.t loads in order: column id is filled by the
  //! server (nextval(...))". A column the COPY leaves out that the server fills (identity, a default
  //! that is not a constant, a domain's such default), a trigger or rule that runs on an insert (on
  //! the table or, for a partitioned one, a partition) and a foreign key that reads another table's
  //! rows are conditions, and so is a table that is not found or not named plainly.
  //! `settings`: the setting lines in force where the COPY stands, in order (its search_path finds an
  //! unqualified table as the server does; where it cannot be read, the one table of that name).
  std::string condition(std::string_view copy, const std::vector<std::string>& settings = {}) const;

  struct Table {
    //! Columns the server fills when a row leaves them out, each with what fills it.
    std::vector<std::pair<std::string, std::string>> filled;
    //! What runs with every row inserted ("trigger x runs on its rows"); empty: nothing.
    std::string runs;
  };
  //! For tests: the facts themselves, by (schema, name).
  std::map<std::pair<std::string, std::string>, Table> tables;
};

//! The table and columns of a data statement's head: "COPY s.t (a, \"B\") FROM stdin;" gives
//! {"s", "t"} and {"a", "B"} (plain names folded to lower case); nothing when not read plainly.
struct PgCopyHead {
  std::vector<std::string> name;     // its parts, one or two
  std::vector<std::string> columns;  // empty: every column
  bool listed = false;               // it names its columns
};
bool pg_read_copy_head(std::string_view statement, PgCopyHead& out);

//! The schemas of the search_path the last of `settings` that sets it gives (a SET or
//! set_config line), in order; {"public"} where none sets it (the server's "$user", public, as a
//! load login owns no schema of its name); nothing where the value is not read plainly.
std::optional<std::vector<std::string>> pg_search_path_of(const std::vector<std::string>& settings);

//! Reads an INSERT of the data from its first line on, line by line, as the server reads its text:
//! plain() while it is `INSERT INTO t [(cols)] [OVERRIDING ... VALUE] VALUES (...)[, (...)];` with
//! literals alone (numbers, strings, NULL, TRUE, FALSE). A function call, a cast, DEFAULT, a
//! subquery, SELECT, ON CONFLICT, RETURNING, a backslash in a string the session may read either way:
//! not plain, as anything else it cannot read plainly. Such an INSERT may store another result when it
//! runs at another moment than the script's order gives it.
class PgInsertValues {
 public:
  void feed(std::string_view line);
  //! Read plainly to its end: a statement the reader did not see end (a string it thinks still
  //! open) is not plain.
  bool plain() const { return plain_ && quote_ == 0 && at_ == At::done; }
  //! The table it names, as written.
  const std::string& table() const { return table_; }

 private:
  void word(const std::string& w);
  enum class At { insert, into, name, after_name, columns, overriding, values, tuple, after_tuple, done };
  At at_ = At::insert;
  bool plain_ = true;
  int depth_ = 0;
  char quote_ = 0;        // inside '...' or "..."
  bool escapes_ = false;  // an E'...' string
  bool escaped_ = false;  // the character after a backslash of it
  bool item_ = false;     // a value of the tuple under way was read
  std::string word_;
  std::string table_;
  int overriding_ = 0;
};

}  // namespace brenmoor::db_engines
