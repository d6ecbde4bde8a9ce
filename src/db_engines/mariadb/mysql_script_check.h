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

//! The server a script is read for, as far as its version comments go: `version` as
//! mysql_get_server_version gives it (0: not known, every version comment read as code, as the
//! client reads it), and whether it is MariaDB (which alone reads `/*M!`).
struct MysqlServerKind {
  unsigned long version = 0;
  bool mariadb = true;
};
//! The kind of the server whose VERSION() is `version` ("10.11.6-MariaDB-…", "8.0.36").
MysqlServerKind mysql_server_kind(std::string_view version);

//! How the server reads a comment opening at the start of `text` ("/*…"): a plain comment, or a
//! version comment whose text is code (its number, 5 digits or 6, not above the server's and, in
//! MariaDB, a MySQL-only `/*!` number from 50700 to 99999 excepted) or skipped like a comment.
//! `length`: the bytes of its opening ("/*", or "/*!"/"/*M!" and the number's digits).
struct MysqlCommentOpening {
  enum Kind { plain, code, skipped } kind = plain;
  std::size_t length = 2;
};
MysqlCommentOpening mysql_comment_opening(std::string_view text, const MysqlServerKind& server);

struct MysqlScriptReading {
  //! The database the script names at its start (a `mysqldump --databases` header), if any.
  std::optional<std::string> own_database;
  //! The name the script's qualifiers and kept calls were read for: own_database, else the one its
  //! header names.
  std::optional<std::string> qualified_name;
  //! Byte ranges, in order, the client gets as blanks (line ends kept): the `USE`, `CREATE DATABASE`
  //! and `DROP DATABASE` of the own database, and its name in an `ALTER DATABASE`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blanks;
  //! The script inserts rows (INSERT, REPLACE or LOAD DATA).
  bool writes_rows = false;
  //! Where the own database's name qualifies another name (`db`.x): its name and the dot, which
  //! `blanks` also holds, so that the name means the database the script is loaded into.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> qualifiers;
  //! The own name and dot before a call of a function named like a built-in one (`db`.`concat`(1)):
  //! left as written (unqualified it would call the built-in); only a restore under the same name
  //! takes them (see MysqlScriptCheck::restored_as).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept_calls;
  //! Each client statement (never one inside a routine's body) whose first word is CREATE, SET,
  //! LOCK or UNLOCK and that its delimiter ends, in order: [begin, body_end) its text, [body_end,
  //! end) the delimiter.
  struct Statement {
    std::uint64_t begin = 0, body_end = 0, end = 0;
    std::string word;  // that first word, upper-case
    bool no_backslash_escapes = false;  // the session's sql_mode it is read under
  };
  std::vector<Statement> creates_and_sets;
  //! The client statements that write a table's rows, as runs of statements of one table and kind
  //! in a row (a CREATE TRIGGER ends a run), in order: what a trigger made before them fires for.
  struct RowWrites {
    std::string table;                  // as written, unqualified
    char kind = 'I';                    // 'I' INSERT, 'R' REPLACE, 'U' UPDATE, 'D' DELETE
    std::uint64_t begin = 0, line = 0;  // of the run's first statement
    std::uint64_t statements = 0;
  };
  std::vector<RowWrites> row_writes;
  //! The server it was read for: the objects' statements are read for it too.
  MysqlServerKind server;
  //! Every place the load cuts the script at (see MysqlScriptCheck::load_cuts) is a line's start
  //! where no statement is under way, the delimiter is ';' and the session reads quotes plainly
  //! (neither NO_BACKSLASH_ESCAPES nor ANSI_QUOTES, from the script's start to the last cut), with the
  //! character set of the first cut.
  bool cuts_hold = true;
};

//! What a session of the server the script is loaded on starts with: a client's session takes the
//! server's global values.
struct MysqlSessionStart {
  std::string sql_mode;              // @@GLOBAL.sql_mode
  std::string character_set_client;  // @@GLOBAL.character_set_client (what DEFAULT gives)
  MysqlServerKind server;            // which version comments it runs
};

//! Reads a script in pieces; finish() gives the reading. Throws ScriptRefused, naming the line and
//! the statement, for a `USE`, `CREATE`/`DROP`/`ALTER DATABASE` (or SCHEMA) of another database, a
//! second database of its own, and for a client command (a backslash command, a DELIMITER after a
//! statement on the same line, one with quotes or a backslash). The own database is the one the
//! script names at its start (its `USE`, or else mysqldump's "-- Host: … Database: …" header line).
//! Strings and names are read as the client (with --comments) and the server read them: by the
//! session's sql_mode (NO_BACKSLASH_ESCAPES, ANSI_QUOTES), from the server's global one as the
//! script's SET statements change it; a SET of it (or of the client character set) to anything but
//! a plain string, a name, DEFAULT, another such setting or a user variable holding one is refused,
//! and so is a variable the script may have changed elsewhere (SELECT @v := …, CALL, EXECUTE). A
//! character set whose characters may end in a quote's or a backslash's byte (gbk, big5, sjis,
//! cp932, gb18030), by name or by number, is refused. A stored routine's, trigger's or event's body
//! is stored, not run.
class MysqlScriptCheck {
 public:
  MysqlScriptCheck() = default;
  //! A check that takes `own` for the script's own database from the start; `own_table`: that
  //! database holds a table or view of its own name.
  explicit MysqlScriptCheck(std::string own, bool own_table = false)
      : fixed_own_(std::move(own)), own_table_(own_table) {}
  //! The database the script will be restored as: under its own name, a call of its own function
  //! named like a built-in keeps its qualifier; under another, such a call is refused.
  void restored_as(std::string target) { target_ = std::move(target); }
  //! The session's settings before the script's first statement (else an empty sql_mode and the
  //! client's own character set). Throws ScriptRefused when the server's sql_mode cannot be read.
  void session_start(const MysqlSessionStart& start);
  //! The offsets, in order, where a load sends what follows to another client than what precedes:
  //! the reading says whether the client reads the same statements there (cuts_hold).
  void load_cuts(std::vector<std::uint64_t> cuts) { cuts_ = std::move(cuts); }
  void feed(std::string_view block);
  MysqlScriptReading finish();

 private:
  // The longest name or value the check keeps the text of; a longer one is read but not kept.
  static constexpr std::size_t kNameBytes = 256;
  enum class State { code, single_quote, double_quote, backtick, comment };
  struct Modes {
    bool no_backslash_escapes = false, ansi_quotes = false;
  };
  struct Token {
    std::string text;  // a word as written, a quoted name without its quotes
    char quote = 0;    // 0 for a word or a symbol
    std::uint64_t begin = 0, end = 0;
  };
  void line(std::string_view l);
  void lex(std::string_view l, std::uint64_t at);
  //! A client statement whose first word is `w0` ended: a row write joins out_.row_writes.
  void note_row_write(const std::string& w0);
  void flush_word(std::uint64_t end);
  void statement_start(std::uint64_t at);
  void statement_end(std::uint64_t end);
  void add_token(Token t);
  [[noreturn]] void refuse(std::uint64_t line, std::string_view what) const;
  bool delimiter_line(std::string_view body);
  void settings();
  void dynamic_statement(const std::string& w0);
  void own_named(const std::string& name);
  void body_word(const std::string& u);
  // The own database's name as a qualifier (see MysqlScriptReading::qualifiers).
  enum class Kind { own, name, dot, open, at, table_word, other };
  struct Seen {
    Kind kind = Kind::other;
    std::uint64_t begin = 0, end = 0;
  };
  const std::string* own_name() const;
  void see(Kind kind, std::uint64_t begin, std::uint64_t end, std::string_view text = {});
  void see_word(std::string_view text, bool whole, std::uint64_t begin, std::uint64_t end);
  void see_quoted(char quote, std::uint64_t begin, std::uint64_t end);
  void settle_qualifiers();

  State state_ = State::code;
  bool exec_comment_ = false;       // inside /*! ... */: the client reads its text as SQL
  bool skipped_ = false;            // … and the server skips it as a comment
  unsigned long exec_version_ = 0;  // the version that comment names (0: none)
  MysqlServerKind server_;          // the server the script is read for
  Modes modes_;                     // the session's, as the client and the server follow it
  Modes global_;                    // the server's global sql_mode (what DEFAULT gives)
  std::string global_charset_;      // the server's global client character set
  bool settings_changed_ = false;   // by a statement of the client statement under way
  struct Value {
    bool mode = false;  // a sql_mode saved whole (@@sql_mode), else a text
    Modes modes;
    std::string text;
  };
  std::vector<std::pair<std::string, Value>> variables_;  // user variables the script set
  // User variables the statement under way names (lower-case; "" for one whose name was not kept),
  // and how many times: a SET's assignments and plain reads are its own, any other may change them.
  std::vector<std::pair<std::string, int>> mentions_;
  bool after_at_ = false, after_two_ats_ = false;  // the last token was '@' (after another one)
  bool compound_ = false;  // the statement under way starts as a compound statement (BEGIN NOT ATOMIC, IF…)
  bool compound_relevant_ = false;  // … and names a setting or a dynamic statement
  void mentioned(const std::string& name, int handled);
  void forget_variables();
  std::optional<std::string> target_;
  // A stored body (CREATE PROCEDURE, FUNCTION, TRIGGER, EVENT): its compound statements' depth.
  bool stored_ = false, body_closed_ = false;
  int body_depth_ = 0, paren_depth_ = 0;
  std::string last_word_;  // the statement's last token, upper-cased (a symbol as itself)
  bool begin_pending_ = false;
  std::size_t tokens_ = 0;  // of the statement under way
  bool set_stmt_ = false, set_relevant_ = false, head_cut_ = false;
  unsigned long stmt_version_ = 0;  // the version comment the statement starts in
  std::string charset_;             // the client character set a SET gave (empty: the client's own)
  std::optional<int> table_list_;   // the depth of a FROM (JOIN, UPDATE, ...) list under way
  std::uint64_t quote_line_ = 0;
  bool pending_ = false;  // statement text since the last delimiter
  std::string delimiter_ = ";";
  // The statement (or the part after a ';' inside a custom delimiter) being read.
  std::vector<Token> head_;
  bool head_open_ = false;
  bool run_closed_ = false;     // a CREATE TRIGGER came after the last row write
  bool first_segment_ = false;  // the head starts a client statement
  bool counting_ = false;       // head_ still takes tokens
  std::uint64_t stmt_begin_ = 0, stmt_line_ = 0;
  std::string quoted_;  // the current quoted text, while it is short
  std::string word_;    // the current word (its first bytes, when word_cut_)
  bool word_cut_ = false;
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
  std::optional<MysqlScriptReading::Statement> client_;  // a CREATE or SET under way
  std::uint64_t size_ = 0, line_no_ = 0;
  std::vector<std::uint64_t> cuts_;
  std::size_t next_cut_ = 0;
  std::string cut_charset_;  // the client character set at the first cut
  void cut_at(std::uint64_t at);
  util::LineFeed lines_;
  std::optional<std::string> fixed_own_, header_own_;
  Seen seen_[3];  // the last three tokens of the statement, latest last
  struct Qualifier {
    Seen name, dot;
    bool table_place = false;  // after FROM, JOIN, INTO, ...: a table's place
    std::string object;        // the name it qualifies
  };
  void take(const Qualifier& q);
  std::optional<Qualifier> open_;  // `db` `.` x, waiting for what follows x
  std::vector<Qualifier> unsure_;  // `db`.x where `db`.x might be a table's column
  bool bare_own_ = false;          // the statement names something else `db`
  bool own_table_ = false;         // the script makes a table or view named `db`
};

//! `sql` (one statement as SHOW CREATE gives it) without `db` where it qualifies a name, read as the
//! load reads a script; unchanged when the check would refuse it.
std::string without_own_qualifier(std::string_view sql, const std::string& db, bool own_table = false);

//! `sql` with `db` replaced by `as` where it qualifies a name, calls of functions named like
//! built-ins included; unchanged when `as` is `db` or the check would refuse it.
std::string own_qualifier_as(std::string_view sql, const std::string& db, const std::string& as,
                             bool own_table = false);

//! `name` spelled as `written` (a name's token as a text wrote it) is: in its backquotes or double
//! quotes, bare where `written` is bare and `name` can be, else in backquotes.
std::string mysql_name_spelled_as(std::string_view written, const std::string& name);

//! `sql` (one statement as SHOW CREATE gives it, made under `sql_mode`) with `db` replaced by `as`
//! where it qualifies a name or precedes a call of its own function named like a built-in, each in
//! the spelling it had (mysql_name_spelled_as); unchanged when `as` is `db` or the check would refuse it.
std::string own_name_as(std::string_view sql, const std::string& db, const std::string& as,
                        const std::string& sql_mode = {});

//! The whole script file through MysqlScriptCheck. Throws ScriptRefused, std::runtime_error when
//! it cannot be read.
MysqlScriptReading read_mysql_script(const std::filesystem::path& script,
                                     const std::optional<std::string>& restored_as = std::nullopt,
                                     const MysqlSessionStart& start = {},
                                     const std::vector<std::uint64_t>& load_cuts = {});

}  // namespace brenmoor::db_engines
