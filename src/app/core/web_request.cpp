// Requests: header, cookie, query, form and JSON access; the text helpers of the web layer; the
// streaming multipart reader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <stdexcept>

#include "app/core/web_internal.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;

namespace detail {

// Gives handlers their view of one request: look-ups in multimaps of headers, query and form
// values, a JSON body parsed on first use, and the client's address as reported by trusted
// proxies. The free helpers underneath decode and split the raw text, and the accessors mostly
// combine one of them with a field of the shared Impl. Uploads take another path: MultipartReader
// is fed body pieces, writes file parts to temporary files and puts text fields into the form map.
// Its finish() has to follow the last feed(), and the Request destructor deletes the temporary
// files.
std::string json_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Looks at the start of the text and parses nothing, so callers have to pass an address text. The
// dot belongs to the prefix, and the third test covers IPv4 loopback written as an IPv6-mapped
// address.
bool is_loopback(std::string_view addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// Nullopt means the name is absent; a name sent without a value is present and gives an empty
// string.
std::optional<std::string> first_of(const Multi& m, std::string_view name) {
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// A multimap keeps equal keys in insertion order, so the values come back in the order in which
// they were received.
std::vector<std::string> all_of(const Multi& m, std::string_view name) {
  std::vector<std::string> out;
  auto [b, e] = m.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::string percent_encode(std::string_view s) { return util::percent_encode(s, "-_.!~*'()"); }

std::string percent_decode(std::string_view s, bool plus_is_space) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both hex digits must lie inside the text, so "%4" at the end is copied as it stands. A
    // decoded character skips the plus rule below: with plus_is_space, "a%2Bb+c" becomes "a+b c".
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays part of its key or value.
// "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty items are dropped, and only the first "="
// separates. Entries are added to what `out` already holds.
void parse_urlencoded(std::string_view text, Multi& out) {
  while (!text.empty()) {
    auto amp = text.find('&');
    auto item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = percent_decode(item.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
}

// Works on the text alone and rebuilds the path segment by segment, so "css//./a.css" becomes
// root/css/a.css. Refusing a leading slash matters because joining an absolute path with operator/
// would discard the root.
std::optional<fs::path> safe_join(const fs::path& root, std::string_view rel) {
  if (root.empty() || rel.empty() || rel.find('\0') != std::string_view::npos || rel.front() == '/')
    return std::nullopt;
  fs::path p;
  std::string part;
  std::stringstream ss{std::string(rel)};
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos) return std::nullopt;
    p /= part;
  }
  // Input made only of blank or "." segments, such as "./", names nothing below the root and is
  // refused.
  if (p.empty()) return std::nullopt;
  return root / p;
}

const char* content_type_for(const fs::path& p) {
  static const std::map<std::string, const char*> types = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".csv", "text/csv; charset=utf-8"},
  };
  // The table's keys are lower case, so ".PNG" finds its entry only after folding. Unlisted or
  // missing extensions fall back to the generic binary type.
  auto it = types.find(util::lower_ascii(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Brackets inside strings do not count, hence the string tracking. With max_depth 2, "[[1]]"
// passes, while "[[[" returns true at its third bracket without reading further.
bool json_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and throw off the bracket
      // count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json_bounded(std::string_view text, int max_depth) {
  // Depth is counted on the text first, so a deep document is refused before any tree is built.
  if (json_too_deep(text, max_depth)) return std::nullopt;
  // The last argument turns exceptions off; a syntax error then shows as a discarded value, which
  // becomes nullopt.
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// ---- multipart ----

namespace {
constexpr size_t kPartHeaderLimit = 16 * 1024;
constexpr size_t kFieldLimit = 16 * 1024 * 1024;
constexpr size_t kPartLimit = 1000;

// The value of `key="..."` (or key=token) in a header value.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Goes through the items between semicolons and skips those without "=", such as the leading
  // "form-data". Item names are lower-cased before the comparison, so `key` must be passed in
  // lower case.
  size_t pos = 0;
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    auto item = util::trim_view(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? value.size() : semi + 1;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::lower_ascii(util::trim_view(item.substr(0, eq))) != key) continue;
    auto v = util::trim_view(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}
}  // namespace

// Parser position kept between feed() calls. The phases run preamble, after_delim, headers, data,
// then back to after_delim for each further part, until a closing delimiter leads to done. `buf`
// holds the bytes that no phase has consumed yet. `files` and `form` point to the caller's
// containers, which must outlive the reader.
struct MultipartReader::State {
  enum Phase { preamble, after_delim, headers, data, done } phase = preamble;
  std::string delim;  // "\r\n--" + boundary
  fs::path upload_dir;
  size_t limit = 0;
  size_t total = 0;
  size_t parts = 0;
  std::vector<UploadedFile>* files = nullptr;
  Multi* form = nullptr;
  std::string buf;
  std::string field_name;
  std::string field_value;
  bool is_file = false;
  int fd = -1;
};

MultipartReader::MultipartReader(std::string boundary, fs::path upload_dir, size_t limit,
                                 std::vector<UploadedFile>& files, Multi& form)
    : s_(std::make_unique<State>()) {
  s_->delim = "\r\n--" + boundary;
  s_->upload_dir = std::move(upload_dir);
  s_->limit = limit;
  s_->files = &files;
  s_->form = &form;
  s_->buf = "\r\n";  // the first delimiter has no line break before it
}

// Closes the descriptor of a part that was cut off midway. The temporary file itself stays, since
// its path is already in the caller's file list.
MultipartReader::~MultipartReader() {
  if (s_->fd >= 0) ::close(s_->fd);
}

std::optional<std::string> MultipartReader::boundary_of(std::string_view content_type) {
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

// Runs the phases in a loop: `break` goes on to the next phase with the bytes at hand, while
// `return true` means that more input is needed. The first error is kept, and every later call
// returns false at once.
bool MultipartReader::feed(std::string_view data) {
  auto& s = *s_;
  if (!error_.empty()) return false;
  s.total += data.size();
  // The total counts whole body bytes, delimiters and part headers included. A limit of 0 means no
  // limit, and a body of exactly `limit` bytes still passes.
  if (s.limit && s.total > s.limit) {
    error_ = "too large";
    return false;
  }
  s.buf.append(data);
  auto fail = [&](const char* why) {
    error_ = why;
    return false;
  };
  // Sends part content to its destination: the open file for uploads, memory for text fields.
  // write() may take fewer bytes than offered, so the loop continues with the rest.
  auto emit = [&](std::string_view bytes) -> bool {
    if (bytes.empty()) return true;
    if (s.is_file) {
      while (!bytes.empty()) {
        auto n = ::write(s.fd, bytes.data(), bytes.size());
        if (n <= 0) return fail("cannot write upload");
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    if (s.field_value.size() + bytes.size() > kFieldLimit) return fail("too large");
    s.field_value.append(bytes);
    return true;
  };
  // Closes the current part and resets the per-part state for the next one. The size is read after
  // the close, when the whole content has been written. A text field without a name is dropped.
  auto end_part = [&]() -> bool {
    if (s.is_file) {
      // A failing close can be the first report of a write error, so it fails the upload. The
      // descriptor is set to -1 on both paths, which keeps the destructor from closing it a second
      // time.
      if (s.fd >= 0 && ::close(s.fd) != 0) {
        s.fd = -1;
        return fail("cannot write upload");
      }
      s.fd = -1;
      std::error_code ec;
      s.files->back().size = fs::file_size(s.files->back().path, ec);
    } else if (!s.field_name.empty()) {
      s.form->emplace(s.field_name, s.field_value);
    }
    s.field_name.clear();
    s.field_value.clear();
    s.is_file = false;
    return true;
  };
  for (;;) {
    switch (s.phase) {
      case State::preamble: {
        auto pos = s.buf.find(s.delim);
        if (pos == std::string::npos) {
          // Discards text before the first delimiter but keeps a tail as long as the delimiter,
          // because one may be split between two calls.
          if (s.buf.size() > s.delim.size()) s.buf.erase(0, s.buf.size() - s.delim.size());
          return true;
        }
        s.buf.erase(0, pos + s.delim.size());
        s.phase = State::after_delim;
        break;
      }
      case State::after_delim: {
        // Two bytes are needed to tell the closing "--" from a line break or padding.
        if (s.buf.size() < 2) return true;
        if (s.buf.compare(0, 2, "--") == 0) {
          s.phase = State::done;
          s.buf.clear();
          return true;
        }
        // Transport padding (blanks) may follow a delimiter before its line break.
        auto eol = s.buf.find("\r\n");
        if (eol == std::string::npos) {
          // Caps the padding, so a delimiter line that never ends cannot make the buffer grow with
          // the body.
          if (s.buf.size() > 256) return fail("malformed multipart body");
          return true;
        }
        if (!util::trim_view(std::string_view(s.buf).substr(0, eol)).empty()) return fail("malformed multipart body");
        s.buf.erase(0, eol + 2);
        s.phase = State::headers;
        break;
      }
      case State::headers: {
        auto end = s.buf.find("\r\n\r\n");
        std::string_view block;
        // Right after the delimiter line, an immediate line break is already the blank line that
        // ends the headers. The search for a double line break would miss it or hit one inside the
        // content.
        if (s.buf.compare(0, 2, "\r\n") == 0) {
          end = 0;  // a part without header lines
          block = {};
        } else if (end == std::string::npos) {
          if (s.buf.size() > kPartHeaderLimit) return fail("malformed multipart body");
          return true;
        } else {
          block = std::string_view(s.buf).substr(0, end);
        }
        // Counts parts before anything is created for them: the 1001st fails, which bounds the
        // number of temporary files and form entries.
        if (++s.parts > kPartLimit) return fail("too large");
        std::string disposition, ctype;
        size_t pos = 0;
        while (pos < block.size()) {
          auto eol = block.find("\r\n", pos);
          auto line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
          pos = eol == std::string_view::npos ? block.size() : eol + 2;
          auto colon = line.find(':');
          if (colon == std::string_view::npos) return fail("malformed multipart body");
          auto name = util::lower_ascii(util::trim_view(line.substr(0, colon)));
          auto value = std::string(util::trim_view(line.substr(colon + 1)));
          if (name == "content-disposition") disposition = value;
          if (name == "content-type") ctype = value;
        }
        // Removes the header block with its four-byte terminator, or just the two-byte blank line
        // when there were no headers. `block` points into this buffer, so it must not be used from
        // here on.
        s.buf.erase(0, end == 0 ? 2 : end + 4);
        s.field_name = header_param(disposition, "name").value_or("");
        auto filename = header_param(disposition, "filename");
        // Browsers send an empty filename for a file input left blank. Such a part is handled as a
        // text field, so no temporary file is made for it.
        s.is_file = filename.has_value() && !filename->empty();
        if (s.is_file) {
          util::ScopedTempPath tmp;
          try {
            tmp = util::ScopedTempPath::file(s.upload_dir, "upload-", ".part");
          } catch (const std::exception&) {
            return fail("cannot write upload");
          }
          UploadedFile f;
          f.field = s.field_name;
          f.filename = *filename;
          f.content_type = ctype;
          f.path = tmp.release();  // owned by the request from now on
          // Listed before the file is opened: if open() fails, the path is still in the list and
          // gets cleaned up with the others.
          s.files->push_back(f);
          s.fd = ::open(f.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          if (s.fd < 0) return fail("cannot write upload");
        }
        s.phase = State::data;
        break;
      }
      case State::data: {
        auto pos = s.buf.find(s.delim);
        if (pos == std::string::npos) {
          // Up to delim.size() - 1 trailing bytes could be the start of a delimiter, so they are
          // held back. With boundary "XYZ" the delimiter has 7 bytes: of 10 buffered bytes without
          // a match, 4 are written and 6 wait for the next call.
          const size_t keep = s.delim.size() - 1;
          if (s.buf.size() > keep) {
            if (!emit(std::string_view(s.buf).substr(0, s.buf.size() - keep))) return false;
            s.buf.erase(0, s.buf.size() - keep);
          }
          return true;
        }
        // The delimiter begins with the line break before the dashes, so that line break is not
        // written as part of the content.
        if (!emit(std::string_view(s.buf).substr(0, pos))) return false;
        s.buf.erase(0, pos + s.delim.size());
        if (!end_part()) return false;
        s.phase = State::after_delim;
        break;
      }
      case State::done:
        s.buf.clear();  // epilogue is ignored
        return true;
    }
  }
}

// Only the closing delimiter leads to the done phase, so a body cut off between or inside parts is
// reported here even though every feed() succeeded.
bool MultipartReader::finish() {
  if (!error_.empty()) return false;
  if (s_->phase != State::done) {
    error_ = "malformed multipart body";
    return false;
  }
  return true;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Request

Request::Request() : impl_(std::make_unique<Impl>()) {}
// Deletes the uploads with the request; a handler that wants to keep one must move or copy it
// before that. The error code overload keeps a file that cannot be removed from throwing out of
// the destructor.
Request::~Request() {
  for (const auto& f : impl_->files) {
    std::error_code ec;
    fs::remove(f.path, ec);
  }
}

const std::string& Request::method() const { return impl_->method; }
const std::string& Request::path() const { return impl_->path; }
const std::string& Request::endpoint() const { return impl_->endpoint; }

// Header names are stored in lower case, so the lower-cased argument makes the look-up independent
// of case.
std::optional<std::string> Request::header(std::string_view name) const {
  return first_of(impl_->headers, util::lower_ascii(name));
}

std::vector<std::string> Request::header_list(std::string_view name) const {
  return all_of(impl_->headers, util::lower_ascii(name));
}

// Searches the Cookie header lines in order and returns the first match. Names are compared with
// case, and the value loses one pair of surrounding quotes but is not percent-decoded.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& raw : all_of(impl_->headers, "cookie")) {
    std::string_view rest = raw;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto item = util::trim_view(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (util::trim_view(item.substr(0, eq)) == name) {
        auto v = util::trim_view(item.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = impl_->params.find(std::string(name));
  if (it == impl_->params.end()) return std::nullopt;
  return it->second;
}

// Nullopt stands both for a missing parameter and for text that parse_whole does not accept;
// query_int and form_int work the same way.
std::optional<long long> Request::param_int(std::string_view name) const {
  auto v = param(name);
  if (!v) return std::nullopt;
  return util::parse_whole(*v);
}

std::optional<std::string> Request::query(std::string_view name) const { return first_of(impl_->query, name); }
std::vector<std::string> Request::query_list(std::string_view name) const { return all_of(impl_->query, name); }
std::optional<long long> Request::query_int(std::string_view name) const {
  auto v = query(name);
  if (!v) return std::nullopt;
  return util::parse_whole(*v);
}

std::optional<std::string> Request::form(std::string_view name) const { return first_of(impl_->form, name); }
std::vector<std::string> Request::form_list(std::string_view name) const { return all_of(impl_->form, name); }
std::optional<long long> Request::form_int(std::string_view name) const {
  auto v = form(name);
  if (!v) return std::nullopt;
  return util::parse_whole(*v);
}
// A form field wins over the query as soon as it is present, even when its value is empty.
std::optional<std::string> Request::value(std::string_view name) const {
  if (auto f = form(name)) return f;
  return query(name);
}

// The flag is set before parsing, so a body that fails is not parsed again on the next call. Null
// means an empty, malformed or too deeply nested body, while the JSON text "null" gives a pointer
// to a null value. The cache is filled without a lock and never refreshed: the body must be
// complete before the first call.
const Json* Request::json() const {
  if (!impl_->json_parsed) {
    impl_->json_parsed = true;
    if (!impl_->body.empty()) impl_->json_cache = parse_json_bounded(impl_->body, kJsonDepthLimit);
  }
  return impl_->json_cache ? &*impl_->json_cache : nullptr;
}

const std::string& Request::body() const { return impl_->body; }
const std::vector<UploadedFile>& Request::files() const { return impl_->files; }
// Returns the first upload of that field, as a pointer into the request's own list; it must not be
// kept beyond the request.
const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : impl_->files)
    if (f.field == field) return &f;
  return nullptr;
}

const std::string& Request::remote_addr() const { return impl_->remote_addr; }

std::string Request::client_address() const {
  bool unread = false;
  return forwarded_client(unread);
}

std::string Request::forwarded_client(bool& unread) const {
  unread = false;
  const auto* app = impl_->app;
  // The header counts only when the direct peer is a trusted proxy; from any other peer the
  // connection's own address is the answer.
  if (!app || !app->impl().is_trusted_proxy(impl_->remote_addr)) return impl_->remote_addr;
  // Each proxy appends the address it saw: from the right, the first that is no trusted proxy is
  // the client; what lies left of it is the client's own text.
  std::vector<std::string> entries;
  // Several header lines are read as one list in the order received. An empty item stays as an
  // entry and is not skipped, so the positions of the hops remain intact.
  for (const auto& line : header_list("X-Forwarded-For")) {
    std::string_view rest = line;
    while (true) {
      const auto comma = rest.find(',');
      entries.emplace_back(util::trim_view(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // Example with trusted proxies A (the peer) and B and the header "X, C, B": B is trusted, so the
  // walk goes on; C is not, so it stops and C is returned. X is never looked at. If every entry is
  // a trusted proxy, the leftmost one is returned.
  std::string nearest = impl_->remote_addr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto a = app->impl().normal_ip(*it);
    if (!a) {
      unread = true;
      break;
    }
    nearest = *a;
    if (!app->impl().is_trusted_proxy(*a)) break;
  }
  return nearest;
}

bool Request::local_client() const {
  // A walk that ended at text which is no address found no client: the hop before it (a local
  // proxy) never stands for this machine.
  bool unread = false;
  if (!is_loopback(forwarded_client(unread)) || unread) return false;
  const bool trusted = impl_->app && impl_->app->impl().is_trusted_proxy(impl_->remote_addr);
  // A loopback peer that is not a trusted proxy but sends X-Forwarded-For is passing on someone
  // else's request, so it does not count as local.
  return trusted || header_list("X-Forwarded-For").empty();
}

bool Request::forwarded_https() const {
  if (!impl_->app || !impl_->app->impl().is_trusted_proxy(impl_->remote_addr)) return false;
  // Takes the last item of the last line, the one added nearest to this server: "http, https"
  // gives "https". A missing header gives an empty string, which matches neither test.
  auto last = [&](std::string_view name) {
    auto lines = header_list(name);
    if (lines.empty()) return std::string();
    std::string_view v = lines.back();
    const auto comma = v.rfind(',');
    return util::lower_ascii(util::trim_view(comma == std::string_view::npos ? v : v.substr(comma + 1)));
  };
  return last("X-Forwarded-Proto") == "https" || last("X-Forwarded-Ssl") == "on";
}

std::string Request::host() const {
  auto h = util::lower_ascii(util::trim_view(header("Host").value_or("")));
  // Only the default HTTP port is dropped, so "Example.org:80" and "example.org" compare equal,
  // while other ports stay in the result. A missing header gives an empty string.
  if (h.size() > 3 && h.compare(h.size() - 3, 3, ":80") == 0) h.resize(h.size() - 3);
  return h;
}

bool Request::wants_json() const {
  if (header("X-Requested-With").value_or("") == "XMLHttpRequest") return true;
  // A plain substring search: weights and the order of the accepted types play no part.
  return header("Accept").value_or("").find("application/json") != std::string::npos;
}

Json& Request::session() { return impl_->session; }
const Json& Request::session() const { return impl_->session; }

// The session value is used only if it is one of the two listed languages; a missing, non-string
// or other value falls back to "en".
std::string Request::lang() const {
  auto it = impl_->session.find("lang");
  if (it != impl_->session.end() && it->is_string()) {
    auto v = it->get<std::string>();
    if (v == "en" || v == "pl") return v;
  }
  return "en";
}

// Without an application there is no translation to look up, so the placeholders are filled into
// the key itself.
std::string Request::t(std::string_view key, const Json& values) const {
  if (!impl_->app) return fill_placeholders(key, values);
  return impl_->app->translate(lang(), key, values);
}

// The indexing creates a null entry on first use, which the next line turns into an array. The
// messages live in the session until take_flashes() removes them.
void Request::flash(std::string message, std::string category) {
  auto& list = impl_->session["_flashes"];
  if (!list.is_array()) list = Json::array();
  list.push_back(Json{{"category", std::move(category)}, {"message", std::move(message)}});
}

// Reads and erases in one step, so each message is handed out once. Entries that are not objects
// are skipped, and a missing category becomes "info".
std::vector<Flash> Request::take_flashes() {
  std::vector<Flash> out;
  auto it = impl_->session.find("_flashes");
  if (it == impl_->session.end()) return out;
  if (it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      out.push_back({f.value("category", std::string("info")), f.value("message", std::string())});
    }
  }
  impl_->session.erase("_flashes");
  return out;
}

void Request::after_answer(std::function<void()> fn) { impl_->after.push_back(std::move(fn)); }

// Throws for a request that has no application, whereas t() and the proxy checks accept that state
// and fall back.
const WebApp& Request::app() const {
  if (!impl_->app) throw std::logic_error("request without application");
  return *impl_->app;
}

}  // namespace brenmoor::app::core
