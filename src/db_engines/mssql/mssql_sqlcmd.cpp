// The script import through sqlcmd: the script is copied line by line into a wrapper that sets the
// session up, after a filter that lets only T-SQL through (sqlcmd's own commands reach files and the
// shell of the panel host), and sqlcmd runs it as a child of the job, with the password only in its
// environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "db_engines/engine_traits.h"
#include "db_engines/child_process.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_script_file.h"
#include "db_engines/script_guard.h"
#include "util/files.h"
#include "util/subprocess.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

// Valid UTF-8 sequences only; every byte that does not belong to one is left out.
void append_valid_utf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                                                                            : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
             (c == 0xF4 && c1 >= 0x90));
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
}

// A script read line by line in blocks: CR LF and a lone CR end a line as LF does, a byte-order
// mark at the start is dropped, bytes that are not UTF-8 are left out.
class ScriptLines {
 public:
  explicit ScriptLines(const std::string& path) : blocks_(path) {}

  //! The next line without its end; `ended` tells whether a line end followed it.
  bool next(std::string& line, bool& ended) {
    while (true) {
      for (std::size_t i = at_; i < buf_.size(); ++i) {
        const char c = buf_[i];
        if (c != '\n' && c != '\r') continue;
        if (c == '\r' && i + 1 == buf_.size() && !eof_) break;  // an LF may follow in the next block
        line.clear();
        append_valid_utf8(line, std::string_view(buf_).substr(at_, i - at_));
        at_ = i + ((c == '\r' && i + 1 < buf_.size() && buf_[i + 1] == '\n') ? 2 : 1);
        ended = true;
        ++number_;
        return true;
      }
      if (eof_) {
        if (at_ >= buf_.size()) return false;
        line.clear();
        append_valid_utf8(line, std::string_view(buf_).substr(at_));
        at_ = buf_.size();
        ended = false;
        ++number_;
        return true;
      }
      fill();
    }
  }
  long long number() const { return number_; }

 private:
  void fill() {
    buf_.erase(0, at_);
    at_ = 0;
    if (!blocks_.append_to(buf_, kBlock)) eof_ = true;
  }
  static constexpr std::size_t kBlock = 1 << 20;
  ScriptBlocks blocks_;
  std::string buf_;
  std::size_t at_ = 0;
  bool eof_ = false;
  long long number_ = 0;
};

bool is_use_line(std::string_view line) { return util::upper_ascii(util::trim(line)).rfind("USE ", 0) == 0; }

// The first word of a line (letters only), upper-cased.
std::string first_word(std::string_view trimmed) {
  std::size_t n = 0;
  while (n < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[n]))) ++n;
  return util::upper_ascii(std::string(trimmed.substr(0, n)));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Byte length of a blank at `at` that sqlcmd may skip before a command: every C0 control, every
// Unicode White_Space character and the zero-width spaces; 0 for anything else.
std::size_t blank_at(std::string_view s, std::size_t at) {
  // A byte past the end matches nothing, so a character cut at the line's end is no blank.
  const auto b = [&](std::size_t k) {
    return at + k < s.size() ? static_cast<unsigned>(static_cast<unsigned char>(s[at + k])) : 0x100u;
  };
  if (at >= s.size()) return 0;
  if ((b(0) >= 0x01 && b(0) <= 0x1F) || b(0) == ' ') return 1;
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                    // U+0085, U+00A0
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                      // U+1680
  if (b(0) == 0xE1 && b(1) == 0xA0 && b(2) == 0x8E) return 3;                      // U+180E
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8D || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                                      // U+2000-200D, U+2028/9, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && (b(2) == 0x9F || b(2) == 0xA0)) return 3;    // U+205F, U+2060
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                      // U+3000
  return 0;
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (const std::size_t n = blank_at(s, at)) at += n;
  return at;
}

// The next place from `from` where some reader may see a line end (form feed, vertical tab, NEL,
// U+2028, U+2029) and its byte length; (size, 0) when there is none.
std::pair<std::size_t, std::size_t> next_line_break(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\f' || c == '\v') return {i, 1};
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return {i, 2};
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      return {i, 3};
  }
  return {s.size(), 0};
}

bool word_char(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

// One line (or piece of one) judged as sqlcmd would read its start.
template <typename Refuse>
void check_sqlcmd_piece(std::string_view piece, const Refuse& refuse) {
  const std::string_view t = piece.substr(skip_blanks(piece, 0));
  if (t.rfind("!!", 0) == 0) refuse("the sqlcmd command '!!'");
  if (!t.empty() && t[0] == ':') {
    const std::size_t k = skip_blanks(t, 1);
    if (k < t.size() && (std::isalpha(static_cast<unsigned char>(t[k])) || t[k] == '!')) {
      std::size_t n = k;
      while (n < t.size() && !blank_at(t, n)) ++n;
      refuse("the sqlcmd command '" + std::string(t.substr(0, n)) + "'");
    }
  }
  const std::string word = first_word(t);
  if (word.empty() || (word.size() < t.size() && word_char(t[word.size()]))) return;  // a longer name
  const std::string_view rest = t.substr(skip_blanks(t, word.size()));
  // An early end, with or without a value or a comment: the rest of the script would be left out
  // while the run still reports success.
  if (word == "EXIT" || word == "QUIT") refuse("the sqlcmd command '" + word + "'");
  // Alone on its line or ended there: a column named "ed" in a column list is T-SQL.
  if ((word == "ED" || word == "RESET") &&
      (rest.empty() || rest[0] == ';' || rest[0] == '(' || rest.rfind("--", 0) == 0 || rest.rfind("/*", 0) == 0))
    refuse("the sqlcmd command '" + word + "'");
  // "GO 5" (or "GO +5", "GO5") runs its batch again and again in sqlcmd (the ODBC road reads it as text).
  if (word == "GO" && !rest.empty()) {
    const auto c = static_cast<unsigned char>(rest[0]);
    if (std::isdigit(c) || c == '+' || c == '-' || c == ';' || c >= 0x80)
      refuse("the sqlcmd command 'GO " + std::string(rest) + "'");
  }
}

// Seconds of the whole sqlcmd run; 0 for no limit.
long long sqlcmd_time_limit_seconds() {
  const auto v = base::env_int(SQLCMD_TIMEOUT_VARIABLE);
  if (!v) return SQLCMD_DEFAULT_TIMEOUT_SECONDS;
  if (*v < 0) throw std::invalid_argument(std::string(SQLCMD_TIMEOUT_VARIABLE) + " must be 0 or more seconds");
  return *v;
}

// What a sqlcmd child needs of our environment, the ODBC driver configuration included.
std::map<std::string, std::string> sqlcmd_child_env(const std::string& password) {
  auto env = minimal_child_environment();
  for (const char* name : {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI"})
    if (auto v = base::env_get(name)) env[name] = *v;
  env["SQLCMDPASSWORD"] = password;
  return env;
}

}  // namespace

void check_sqlcmd_script_file(const std::string& path) {
  // The very lines the import copies for sqlcmd: the same reader, the same decoding, whole lines.
  ScriptLines lines(path);
  std::string line;
  bool ended = false;
  while (lines.next(line, ended)) check_sqlcmd_script_line(line, lines.number());
}

void check_sqlcmd_script_line(std::string_view line, long long line_number) {
  auto refuse = [&](const std::string& what) {
    throw ScriptRefused("SQL script refused: line " + std::to_string(line_number) + " holds " + what +
                        "; only T-SQL is imported (sqlcmd commands reach the panel host's files and shell)");
  };
  if (line.find('\0') != std::string_view::npos) refuse("a NUL byte");
  if (line.find(kByteOrderMark) != std::string_view::npos) refuse("a byte-order mark");
  // The whole line as sqlcmd reads it, with every control and Unicode space as a blank; and, since
  // a reader may end a line at a form feed, vertical tab, NEL or U+2028/9, every piece as well.
  check_sqlcmd_piece(line, refuse);
  if (next_line_break(line, 0).first == line.size()) return;  // one piece: the line just judged
  std::size_t from = 0;
  while (true) {
    const auto [at, len] = next_line_break(line, from);
    check_sqlcmd_piece(line.substr(from, at - from), refuse);
    if (at == line.size()) break;
    from = at + len;
  }
}

std::string MssqlAdapter::_sqlcmd_server_arg() const {
  std::string host = util::trim(credentials.host);
  if (host.empty()) host = "127.0.0.1";
  const int port = login_port("mssql", credentials.port);
  return "tcp:" + host + "," + std::to_string(port);
}

bool MssqlAdapter::_sql_file_needs_use_strip(const std::string& sql_path) {
  ScriptLines lines(sql_path);
  std::string line;
  bool ended = false;
  while (lines.next(line, ended))
    if (is_use_line(line)) return true;
  return false;
}

void MssqlAdapter::_write_sql_without_use(const std::string& src_path, const std::string& dest_path) {
  ScriptLines lines(src_path);
  PrivateScript out(dest_path);
  std::string line;
  bool ended = false;
  while (lines.next(line, ended)) {
    if (is_use_line(line)) continue;
    out.line(line);
  }
  out.close();
}

std::vector<std::string> MssqlAdapter::_sqlcmd_argv(const std::string& program, const std::string& database,
                                                    const std::string& wrapper_path) const {
  std::vector<std::string> argv = {program, "-S", _sqlcmd_server_arg(), "-U",
                                   login_user(ENGINE, credentials.username),
                                   "-d", database, "-i", wrapper_path, "-b"};
  if (credentials.trust_server_certificate) argv.emplace_back("-C");
  // -X: no start-up script, no shell or editor commands; -x: "$(...)" in the data stays as it is.
  argv.insert(argv.end(), {"-I", "-X", "-x"});
  return argv;
}

void MssqlAdapter::_execute_sql_file_sqlcmd(const std::string& database, const std::string& sql_path,
                                            const ProgressFn& progress_callback, bool force_database,
                                            const CancelFn& cancel_check) {
  const auto program = resolve_sqlcmd();
  if (!program) throw std::runtime_error("sqlcmd not found");
  if (database.empty() || database[0] == '-' || _has_line_boundary(database))
    throw std::invalid_argument("Invalid database name for sqlcmd");
  const long long limit_s = sqlcmd_time_limit_seconds();

  // The wrapper lies beside the script (the staging folder), never in a shared temporary folder:
  // it holds the same data.
  const fs::path dir = fs::path(sql_path).parent_path();
  std::error_code ec;
  const auto size = fs::file_size(sql_path, ec);
  if (ec) throw std::system_error(ec, "cannot read " + sql_path);
  const double size_mib = std::max(0.001, static_cast<double>(size) / 1048576.0);
  const double estimate_s = std::max(30.0, size_mib / 3.0);
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", size_mib);
  const std::string message = std::string("MS SQL import via sqlcmd (") + mib + " MB)";
  if (progress_callback) progress_callback(2, message);

  // One pass: USE lines dropped (with force_database), every line checked, the rest copied.
  auto wrapper = util::ScopedTempPath::file(dir, "qz_mssql_sqlcmd_", ".sql");
  {
    PrivateScript out(wrapper.path().string());
    out.line("SET NOCOUNT ON;");
    out.line("SET DATEFORMAT ymd;");
    out.line("GO");
    ScriptLines lines(sql_path);
    std::string line;
    bool ended = false;
    while (lines.next(line, ended)) {
      if (force_database && is_use_line(line)) continue;
      check_sqlcmd_script_line(line, lines.number());
      out.line(line);
    }
    out.close();
  }

  util::SubprocessOptions opts;
  opts.argv = _sqlcmd_argv(*program, database, wrapper.path().string());
  const auto env = sqlcmd_child_env(credentials.password);
  opts.env = util::empty_environment({env.begin(), env.end()});
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  opts.terminate_grace = std::chrono::milliseconds(2000);
  auto child = util::Subprocess::start(std::move(opts));
  bool registered = false;
  auto unregister = [&] {
    if (registered && _unregister_proc) {
      registered = false;
      try {
        _unregister_proc(child);
      } catch (...) {
      }
    }
  };
  std::optional<util::ExitStatus> status;
  try {
    if (_register_proc) {
      _register_proc(child);
      registered = true;
    }
    const auto started = std::chrono::steady_clock::now();
    while (true) {
      if (cancel_check && cancel_check()) {
        child->terminate();
        throw util::Stopped();
      }
      status = child->wait(std::chrono::milliseconds(1000), cancel_check);
      if (status) break;
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (limit_s > 0 && elapsed >= static_cast<double>(limit_s)) {
        child->terminate();
        throw std::runtime_error("sqlcmd did not finish within " + std::to_string(limit_s) + " seconds (" +
                                 SQLCMD_TIMEOUT_VARIABLE + ")");
      }
      if (progress_callback) progress_callback(static_cast<int>(std::min(95.0, 2.0 + 93.0 * elapsed / estimate_s)), message);
    }
  } catch (...) {
    unregister();
    throw;
  }
  unregister();
  // A stop of the job ends the child's group from outside (SIGTERM, then SIGKILL): that is a stop,
  // not a failure to fall back from.
  if (status->cancelled || (cancel_check && cancel_check()) ||
      (status->signaled && (status->signal == SIGTERM || status->signal == SIGKILL)))
    throw util::Stopped();
  if (status->exit_code != 0) {
    // A stream that holds anything is the one reported, even when that is only white space.
    std::string text = utf8_replace_invalid(child->stderr_text());
    if (text.empty()) text = utf8_replace_invalid(child->stdout_text());
    std::string err = _safe_err_preview(util::trim(text), 2000);
    if (err.empty()) err = "sqlcmd exit " + std::to_string(status->exit_code);
    throw std::runtime_error(err);
  }
  if (progress_callback) progress_callback(100, "MS SQL import done (sqlcmd)");
}

}  // namespace brenmoor::db_engines
