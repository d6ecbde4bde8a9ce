#pragma once
// What the server fills as a row goes into a MariaDB table, read from the table's CREATE TABLE as
// mysqldump writes it: a table whose rows leave such a column to the server stores other values
// when its INSERTs go in pieces side by side, and one whose default reaches other tables (a
// sequence, a stored function) depends on what other tables' rows went in before. The dump layout
// planner asks it of every data block (mysql_dump_layout.cpp), the one place that decides whether a
// block may be cut or loaded beside the others.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::db_engines {

struct MysqlColumn {
  std::string name;
  bool invisible = false;  // left out of an INSERT without a column list
  //! What fills it when a row leaves it out ("AUTO_INCREMENT", "DEFAULT current_timestamp()");
  //! empty: a constant (its default, or NULL).
  std::string left_filled;
  //! What fills it when a row gives it NULL (AUTO_INCREMENT, a TIMESTAMP that takes no NULL);
  //! empty: NULL is stored.
  std::string null_filled;
  //! AUTO_INCREMENT: 0 takes the next number unless the session's sql_mode has NO_AUTO_VALUE_ON_ZERO.
  bool zero_fills = false;
  //! Its default calls something that may read or change other tables (NEXTVAL, a stored function,
  //! anything not known to read nothing): a row that leaves it to the server loads in order.
  bool reaches_out = false;

  //! Whether a row can leave it to the server at all.
  bool watched() const { return !left_filled.empty() || !null_filled.empty() || zero_fills; }
};

//! The columns of `create` ("CREATE TABLE `t` (\n  `id` int NOT NULL AUTO_INCREMENT,\n ...) ENGINE=..."),
//! in order; nothing when it is not read plainly (then every row of the table is taken as leaving
//! columns to the server).
std::optional<std::vector<MysqlColumn>> mysql_table_columns(std::string_view create);

//! The column list of an INSERT's text after its table's name (" (`a`, `b`) VALUES (1, 2)..."):
//! the names, with `list` false where it names none (" VALUES (...)"); nothing when the text is not
//! "[ (names)] VALUES" on that line.
struct MysqlInsertHead {
  bool list = false;
  std::vector<std::string> columns;
};
std::optional<MysqlInsertHead> mysql_insert_head(std::string_view after_name);

//! How one value of an INSERT's row reads, from its first characters: what the server makes of it
//! in a column it may fill.
class MysqlValueKind {
 public:
  //! The next character of code (not inside a string) of the value.
  void code(char c);
  //! Whether the value gives `column` what a row means it to hold, the server filling nothing
  //! (`no_auto_zero`: NO_AUTO_VALUE_ON_ZERO is in force).
  bool gives(const MysqlColumn& column, bool no_auto_zero) const;
  //! The DEFAULT keyword.
  bool is_default() const { return kind_ == Kind::word && word_ == "default"; }

 private:
  enum class Kind { none, zero, number, string, word, other } kind_ = Kind::none;
  std::string word_;
};

}  // namespace brenmoor::db_engines
