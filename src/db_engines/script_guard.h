#pragma once
// The early, readable refusal of a PostgreSQL script from a backup or an upload: psql's backslash
// commands (\!, \copy, \o, \i, \set ...) are refused with their line before anything is touched.
// The scan follows psql's lexer (quotes, dollar quotes, comments, COPY data). The safety does not
// rest on it: such scripts run only through the SQL executor (sql_executor.h), which has no client
// commands. (The mysql client is held by its options: --binary-mode turns its commands off,
// --local-infile=0 and --sandbox keep it off the host's files.)
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenmoor::db_engines {

//! A script refused before any client ran it; what() names the line.
class ScriptRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Streams through a script; feed() it in pieces, then finish(). Throws ScriptRefused.
class ScriptGuard {
 public:
  ScriptGuard() = default;
  void feed(std::string_view bytes);
  void finish();
  //! True at a line start outside any statement, string, comment or COPY data: a place where the
  //! script may be cut into pieces that psql would run the same way.
  bool at_top_level() const {
    return state_ == State::code && prev_ == '\n' && first_word_.empty() && word_.empty();
  }

 private:
  void step(unsigned char c);
  void code(unsigned char c);
  void end_word();
  [[noreturn]] void refuse(std::string_view why) const;

  enum class State {
    code,
    line_comment,
    block_comment,
    squote,
    squote_end,
    equote,
    equote_escape,
    dquote,
    dquote_end,
    dollar_tag,
    dollar_body,
    copy_rest,
    copy_data,
    meta_line,
  };
  State state_ = State::code;
  long long line_ = 1;
  unsigned char prev_ = '\n';       // previous byte in the code state (newline at a line start)
  unsigned char prev_prev_ = '\n';
  int comment_depth_ = 0;
  int backslashes_ = 0;             // run of backslashes inside a plain string
  std::string word_;                // the identifier or keyword being read
  std::string first_word_;          // of the current statement, lower case
  std::string last_word_;
  bool from_stdin_ = false;         // the statement holds "FROM STDIN"
  std::string tag_;                 // dollar-quote tag being read / in force
  std::string window_;              // the last bytes of a dollar-quoted body
  std::string copy_line_;           // start of the current COPY data line
  std::string meta_line_;           // a backslash line being read (only \restrict may pass)
  bool estring_ = false;            // the quote being read is an E'...' string
  unsigned char sprev_ = 0;         // previous byte inside a comment or an E'...' string
};

//! Scans the file at `path`. Throws ScriptRefused, or std::runtime_error when it cannot be read.
void check_psql_script_file(const std::filesystem::path& path);
//! Scans a script held in memory. Throws ScriptRefused.
void check_psql_script_text(std::string_view text);

}  // namespace brenmoor::db_engines
