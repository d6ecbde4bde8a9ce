#include "util/redact.h"

#include <regex>

namespace brenmoor::util {

namespace {

// Built once: std::regex construction is slow and the patterns never change.
struct Patterns {
  // scheme://user:password@host → scheme://user:***@host (also a bare user@ with a password).
  std::regex url_userinfo{R"(([A-Za-z][A-Za-z0-9+.\-]*://)([^/\s:@]*):([^/\s@]*)@)"};
  // A signed URL's query: everything after "?" when it carries a signature or credential.
  std::regex signed_query{
      R"((https?://[^\s?]+)\?([^\s]*(X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token|Signature=|sig=|AWSAccessKeyId|token=|access_token=)[^\s]*))",
      std::regex::icase};
  // key=value / key: value / "key": "value" where the key names a secret.
  std::regex assignment{
      R"((["']?[A-Za-z0-9_\-]*(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key)[A-Za-z0-9_\-]*["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;&)}\]]+))",
      std::regex::icase};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const auto& p = patterns();
  // std::regex recurses once per character it repeats over: a long text would overflow the stack.
  // A message longer than this is cut (at a character boundary) before it is read at all.
  constexpr std::size_t kLimit = 8192;
  std::string out;
  if (text.size() > kLimit) {
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out = std::string(text.substr(0, cut)) + " …";
  } else {
    out = std::string(text);
  }
  out = std::regex_replace(out, p.signed_query, "$1?***");
  out = std::regex_replace(out, p.url_userinfo, "$1$2:***@");
  std::string result;
  result.reserve(out.size());
  auto begin = std::sregex_iterator(out.begin(), out.end(), p.assignment);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    result.append(out, last, static_cast<std::size_t>(m.position(0)) - last);
    result += m.str(1);
    const std::string value = m.str(2);
    if (!value.empty() && (value.front() == '"' || value.front() == '\''))
      result += std::string(1, value.front()) + "***" + std::string(1, value.front());
    else
      result += "***";
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  result.append(out, last, std::string::npos);
  return result;
}

}  // namespace brenmoor::util
