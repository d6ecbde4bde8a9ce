#pragma once
// A MariaDB script read as the mysql client (--binary-mode) cuts it into statements, before the
// client starts: a script may act on its own database only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/line_feed.h"

namespace brenmoor::db_engines {

struct MysqlScriptReading {
  //! The database the script names at its start (a `mysqldump --databases` header), if any.
  std::optional<std::string> own_database;
  //! Byte ranges, in order, the client gets as blanks (line ends kept): the `USE`, `CREATE DATABASE`
  //! and `DROP DATABASE` of the own database, and its name in an `ALTER DATABASE`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blanks;
  //! The script inserts rows (INSERT, REPLACE or LOAD DATA).
  bool writes_rows = false;
};

//! Reads a script in pieces; finish() gives the reading. Throws ScriptRefused, naming the line and
//! the statement, for a `USE`, `CREATE`/`DROP`/`ALTER DATABASE` (or SCHEMA) of another database, a
//! second database of its own, and for a client command (a backslash command, a DELIMITER after a
//! statement on the same line).
class MysqlScriptCheck {
 public:
  void feed(std::string_view block);
  MysqlScriptReading finish();

 private:
  enum class State { code, single_quote, double_quote, backtick, comment };
  struct Token {
    std::string text;  // a word as written, a quoted name without its quotes
    char quote = 0;    // 0 for a word or a symbol
    std::uint64_t begin = 0, end = 0;
  };
  void line(std::string_view l);
  void lex(std::string_view l, std::uint64_t at);
  void flush_word(std::uint64_t end);
  void statement_start(std::uint64_t at);
  void statement_end(std::uint64_t end);
  void add_token(Token t);
  [[noreturn]] void refuse(std::uint64_t line, std::string_view what) const;

  State state_ = State::code;
  bool exec_comment_ = false;  // inside /*! ... */: its text is SQL
  bool pending_ = false;       // statement text since the last delimiter
  std::string delimiter_ = ";";
  // The statement (or the part after a ';' inside a custom delimiter) being read.
  std::vector<Token> head_;
  bool head_open_ = false;
  bool first_segment_ = false;  // the head starts a client statement
  bool counting_ = false;       // head_ still takes tokens
  std::uint64_t stmt_begin_ = 0, stmt_line_ = 0;
  std::string quoted_;  // the current quoted text, while it is short
  std::string word_;    // the current word
  std::uint64_t word_begin_ = 0;
  std::uint64_t quote_begin_ = 0;
  bool any_statement_ = false;  // a statement other than SET came before
  MysqlScriptReading out_;
  struct PendingDrop {
    std::string name;
    std::uint64_t line = 0;
    std::string shown;
    std::pair<std::uint64_t, std::uint64_t> range;
  };
  std::optional<PendingDrop> pending_drop_;
  std::uint64_t size_ = 0, line_no_ = 0;
  util::LineFeed lines_;
};

//! The whole script file through MysqlScriptCheck. Throws ScriptRefused, std::runtime_error when
//! it cannot be read.
MysqlScriptReading read_mysql_script(const std::filesystem::path& script);

}  // namespace brenmoor::db_engines
