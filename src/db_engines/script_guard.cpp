#include "db_engines/script_guard.h"

#include "db_engines/database_properties.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace brenmoor::db_engines {

namespace {

bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
char ascii_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// "\restrict KEY" or "\unrestrict KEY" with an alphanumeric key, as pg_dump writes them.
bool restrict_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (std::string_view cmd : {"\\restrict ", "\\unrestrict "}) {
    if (line.rfind(cmd, 0) != 0) continue;
    const std::string key = line.substr(cmd.size());
    if (key.empty()) return false;
    for (char k : key)
      if (!((k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9'))) return false;
    return true;
  }
  return false;
}

// The refusal's name for a backslash line: its first bytes, printable.
std::string client_command(const std::string& line) {
  std::string shown;
  for (char c : line.substr(0, 40)) shown += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  return "client command " + shown;
}

}  // namespace

void ScriptGuard::refuse(std::string_view why) const {
  throw ScriptRefused("SQL script refused (line " + std::to_string(line_) + "): " + std::string(why) +
                      ". Scripts from backups and uploads may hold SQL only.");
}

void ScriptGuard::end_word() {
  if (word_.empty()) return;
  if (first_word_.empty()) first_word_ = word_;
  if (last_word_ == "from" && word_ == "stdin") from_stdin_ = true;
  last_word_ = std::move(word_);
  word_.clear();
}

void ScriptGuard::feed(std::string_view bytes) {
  const char* const data = bytes.data();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Past its first four bytes a COPY data line cannot end the data: jump to its line end. Dumps
    // are mostly COPY data, so this keeps the scan at memory speed.
    if (state_ == State::copy_data && copy_line_.size() >= 4) {
      const void* nl = std::memchr(data + i, '\n', bytes.size() - i);
      if (!nl) return;
      i = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    }
    const auto c = static_cast<unsigned char>(data[i++]);
    step(c);
    if (c == '\n') ++line_;
  }
}

void ScriptGuard::finish() {
  // An unterminated string or comment at the end runs nothing more; psql ends there too.
  if (state_ == State::meta_line && !restrict_line(meta_line_)) refuse(client_command(meta_line_));
  if (state_ == State::dollar_tag) {
    const std::string t = std::move(tag_);
    tag_.clear();
    state_ = State::code;
    for (char ch : t) code(static_cast<unsigned char>(ch));
  }
}

void ScriptGuard::code(unsigned char c) {
  // psql interpolates :name, :'name' and :"name" (psql's own variables are upper case) and
  // lexes the value again; "::" is a cast.
  if (prev_ == ':' && prev_prev_ != ':' && (c == '\'' || c == '"' || (c >= 'A' && c <= 'Z')))
    refuse("psql variable interpolation");
  if (c == '\\') {
    // pg_dump opens and closes its scripts with \restrict / \unrestrict KEY, which turn every
    // other backslash command off in between; those two lines alone may pass.
    if (prev_ != '\n') refuse("client command (backslash in SQL text)");
    state_ = State::meta_line;
    meta_line_ = "\\";
    return;
  }
  if (c == '-' && prev_ == '-') {
    word_.clear();
    state_ = State::line_comment;
    return;
  }
  if (c == '*' && prev_ == '/') {
    end_word();
    state_ = State::block_comment;
    comment_depth_ = 1;
    sprev_ = 0;
    return;
  }
  if (c == '\'') {
    estring_ = word_ == "e";  // E'...' / e'...': backslash escapes
    if (estring_) word_.clear();
    end_word();
    state_ = estring_ ? State::equote : State::squote;
    backslashes_ = 0;
    sprev_ = 0;
    return;
  }
  if (c == '"') {
    end_word();
    state_ = State::dquote;
    return;
  }
  if (c == '$' && word_.empty()) {
    state_ = State::dollar_tag;
    tag_.clear();
    return;
  }
  if (ident_char(c)) {
    if (word_.size() <= 64) word_ += ascii_lower(c);  // longer than any keyword it looks for
  } else {
    end_word();
  }
  if (c == ';') {
    const bool copy_in = first_word_ == "copy" && from_stdin_;
    first_word_.clear();
    last_word_.clear();
    from_stdin_ = false;
    if (copy_in) state_ = State::copy_rest;
  }
  prev_prev_ = prev_;
  prev_ = c;
}

void ScriptGuard::step(unsigned char c) {
  switch (state_) {
    case State::code:
      code(c);
      return;
    case State::line_comment:
      if (c == '\n') {
        state_ = State::code;
        prev_prev_ = prev_ = '\n';
      }
      return;
    case State::block_comment:  // nested, as PostgreSQL's
      if (sprev_ == '/' && c == '*') {
        ++comment_depth_;
        sprev_ = 0;
      } else if (sprev_ == '*' && c == '/') {
        sprev_ = 0;
        if (--comment_depth_ == 0) {
          state_ = State::code;
          prev_prev_ = prev_ = ' ';
        }
      } else {
        sprev_ = c;
      }
      return;
    case State::squote:
      // With standard_conforming_strings on a backslash is plain text; a script may turn it off,
      // and then a quote after an odd run of backslashes would not end the string. Such a quote
      // is the one place where the two readings part, so it is refused.
      if (c == '\\') {
        ++backslashes_;
      } else if (c == '\'') {
        if (backslashes_ % 2 == 1) refuse("backslash before a quote in a string (ambiguous)");
        state_ = State::squote_end;
      } else {
        backslashes_ = 0;
      }
      return;
    case State::equote:
      if (c == '\\') {
        // In a multi-byte client encoding the byte before could swallow the backslash.
        if (sprev_ >= 0x80) refuse("backslash after a non-ASCII byte in an E'' string (ambiguous)");
        state_ = State::equote_escape;
      } else if (c == '\'') {
        state_ = State::squote_end;
      }
      sprev_ = c;
      return;
    case State::equote_escape:
      state_ = State::equote;
      sprev_ = 0;
      return;
    case State::squote_end:
      if (c == '\'') {  // a doubled quote stays in the string
        state_ = estring_ ? State::equote : State::squote;
        backslashes_ = 0;
        sprev_ = 0;
        return;
      }
      state_ = State::code;
      prev_prev_ = ' ';
      prev_ = '\'';
      code(c);
      return;
    case State::dquote:
      if (c == '"') state_ = State::dquote_end;
      return;
    case State::dquote_end:
      if (c == '"') {
        state_ = State::dquote;
        return;
      }
      state_ = State::code;
      prev_prev_ = ' ';
      prev_ = '"';
      code(c);
      return;
    case State::dollar_tag:
      if (c == '$') {
        state_ = State::dollar_body;
        window_.clear();
        return;
      }
      if (ident_start(c) || (!tag_.empty() && c >= '0' && c <= '9')) {
        tag_ += static_cast<char>(c);
        return;
      }
      {
        // Not a dollar quote ($1, a lone $): psql reads the "$" alone and the rest again.
        const std::string t = std::move(tag_);
        tag_.clear();
        state_ = State::code;
        prev_prev_ = prev_;
        prev_ = '$';
        for (char ch : t) code(static_cast<unsigned char>(ch));
        code(c);
      }
      return;
    case State::dollar_body: {
      window_ += static_cast<char>(c);
      const std::size_t need = tag_.size() + 2;
      if (window_.size() > need) window_.erase(0, window_.size() - need);
      if (c == '$' && window_.size() == need && window_.front() == '$' &&
          window_.compare(1, tag_.size(), tag_) == 0) {
        state_ = State::code;
        prev_prev_ = prev_ = ' ';
      }
      return;
    }
    case State::copy_rest:
      // psql reads the data from the next line; text after the statement would be read later.
      if (c == '\n') {
        state_ = State::copy_data;
        copy_line_.clear();
      } else if (c != ' ' && c != '\t' && c != '\r') {
        refuse("text after COPY ... FROM stdin on its line");
      }
      return;
    case State::meta_line:
      if (c != '\n') {
        if (meta_line_.size() > 200) refuse(client_command(meta_line_));
        meta_line_ += static_cast<char>(c);
        return;
      }
      if (!restrict_line(meta_line_)) refuse(client_command(meta_line_));
      state_ = State::code;
      prev_prev_ = prev_ = '\n';
      return;
    case State::copy_data:
      if (c == '\n') {
        if (copy_line_ == "\\." || copy_line_ == "\\.\r") {
          state_ = State::code;
          prev_prev_ = prev_ = '\n';
        }
        copy_line_.clear();
      } else if (copy_line_.size() < 4) {
        copy_line_ += static_cast<char>(c);
      }
      return;
  }
}

void check_psql_script_text(std::string_view text) {
  ScriptGuard guard;
  guard.feed(text);
  guard.finish();
}

void check_psql_script_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + path.string());
  ScriptGuard guard;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) guard.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + path.string());
  guard.finish();
  check_pg_dump_whole(path);
}

}  // namespace brenmoor::db_engines
