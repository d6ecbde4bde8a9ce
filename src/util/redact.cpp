#include "util/redact.h"

#include <array>
#include <cctype>

namespace brenmoor::util {

namespace {

// Hand-written scans instead of std::regex: a regex backtracks over every start inside a run of name
// characters (quadratic) and recurses once per character (a stack overflow on long texts).

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '.' || c == '-';
}
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search for `needle` (lower case) in `hay`.
bool contains_icase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool starts_with_icase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (lower(text[at + k]) != prefix[k]) return false;
  return true;
}

// A signed URL's query: everything after "?" when it carries a signature or credential.
std::string redact_signed_queries(std::string_view in) {
  static constexpr std::array<std::string_view, 8> kMarkers = {
      "x-amz-signature", "x-amz-credential", "x-amz-security-token", "signature=",
      "sig=",            "awsaccesskeyid",   "token=",               "access_token="};
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t rest = std::string::npos;
    if (starts_with_icase(in, i, "http://")) rest = i + 7;
    else if (starts_with_icase(in, i, "https://")) rest = i + 8;
    if (rest == std::string::npos) {
      out += in[i++];
      continue;
    }
    std::size_t q = rest;
    while (q < in.size() && !is_space(in[q]) && in[q] != '?') ++q;
    if (q == rest || q >= in.size() || in[q] != '?') {
      out.append(in, i, q - i);
      i = q;
      continue;
    }
    std::size_t end = q + 1;
    while (end < in.size() && !is_space(in[end])) ++end;
    const std::string_view query = in.substr(q + 1, end - q - 1);
    bool signed_query = false;
    for (auto m : kMarkers) signed_query = signed_query || contains_icase(query, m);
    out.append(in, i, q + 1 - i);
    if (signed_query) out += "***";
    else out.append(query);
    i = end;
  }
  return out;
}

// scheme://user:password@host → scheme://user:***@host.
std::string redact_url_userinfo(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = in.find("://", pos)) != std::string_view::npos) {
    // The scheme before "://" must hold a letter where its run of scheme characters can start.
    std::size_t s = pos;
    bool letter = false;
    while (s > copied && is_scheme_char(in[s - 1])) {
      --s;
      if (std::isalpha(static_cast<unsigned char>(in[s])) != 0) letter = true;
    }
    const std::size_t user = pos + 3;
    std::size_t colon = user;
    while (colon < in.size() && !is_space(in[colon]) && in[colon] != '/' && in[colon] != ':' &&
           in[colon] != '@')
      ++colon;
    if (!letter || colon >= in.size() || in[colon] != ':') {
      pos = user;
      continue;
    }
    std::size_t at = colon + 1;
    while (at < in.size() && !is_space(in[at]) && in[at] != '/' && in[at] != '@') ++at;
    if (at >= in.size() || in[at] != '@') {
      pos = user;
      continue;
    }
    out.append(in, copied, colon + 1 - copied);
    out += "***@";
    copied = at + 1;
    pos = copied;
  }
  out.append(in, copied, std::string_view::npos);
  return out;
}

// key=value / key: value / "key": "value" where the key names a secret.
std::string redact_assignments(std::string_view in) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "password",   "passwd",     "pwd",        "secret",      "token",       "apikey",
      "api_key",    "api-key",    "accesskey",  "access_key",  "access-key",  "privatekey"};
  auto names_secret = [](std::string_view run) {
    for (auto k : kKeys)
      if (contains_icase(run, k)) return true;
    return contains_icase(run, "private_key") || contains_icase(run, "private-key");
  };
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (!is_name_char(in[i])) {
      out += in[i++];
      continue;
    }
    std::size_t end = i;
    while (end < in.size() && is_name_char(in[end])) ++end;
    std::size_t p = end;
    if (names_secret(in.substr(i, end - i))) {
      if (p < in.size() && (in[p] == '"' || in[p] == '\'')) ++p;
      while (p < in.size() && is_space(in[p])) ++p;
      if (p < in.size() && (in[p] == '=' || in[p] == ':')) {
        ++p;
        while (p < in.size() && is_space(in[p])) ++p;
        std::size_t v = p;
        char quote = 0;
        if (v < in.size() && (in[v] == '"' || in[v] == '\'')) {
          const std::size_t close = in.find(in[v], v + 1);
          if (close != std::string_view::npos) {
            quote = in[v];
            v = close + 1;
          }
        }
        if (quote == 0) {
          while (v < in.size() && !is_space(in[v]) && in[v] != ',' && in[v] != ';' && in[v] != '&' &&
                 in[v] != ')' && in[v] != '}' && in[v] != ']')
            ++v;
          if (v > p && (in[p] == '"' || in[p] == '\'')) quote = in[p];
        }
        if (v > p) {
          out.append(in, i, p - i);
          if (quote != 0) out.append(1, quote).append("***").append(1, quote);
          else out += "***";
          i = v;
          continue;
        }
      }
    }
    out.append(in, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // A message longer than this (a server's echo of a huge line) is cut, at a character boundary,
  // before it is read: nothing past the cut leaves the panel.
  constexpr std::size_t kLimit = 8192;
  std::string_view kept = text;
  bool cut = false;
  if (text.size() > kLimit) {
    std::size_t at = kLimit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    kept = text.substr(0, at);
    cut = true;
  }
  std::string out = redact_assignments(redact_url_userinfo(redact_signed_queries(kept)));
  if (cut) out += " …";
  return out;
}

std::string redact_paths(const std::string& text) {
  std::string_view in = text;
  bool cut = false;
  if (in.size() > 4096) {
    std::size_t n = 4096;
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
    in = in.substr(0, n);
    cut = true;
  }
  // A path begins with "/" or "\\" and runs to a blank, a colon, a quote, a comma or ")".
  auto in_path = [](char c) { return !is_space(c) && c != ':' && c != '\'' && c != '"' && c != ',' && c != ')'; };
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t lead = 0;
    if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '\\') lead = 2;
    else if (in[i] == '/') lead = 1;
    if (lead == 0 || i + lead >= in.size() || !in_path(in[i + lead])) {
      out += in[i++];
      continue;
    }
    std::size_t end = i + lead;
    while (end < in.size() && in_path(in[end])) ++end;
    out += "…";
    i = end;
  }
  if (cut) out += " …";
  return out;
}

}  // namespace brenmoor::util
