// Static files and file answers: the static and vendor roots, downloads, byte ranges.
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "app/core/web_internal.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;
using namespace detail;

// Records only the path and headers; no content is read here. The error_code form of the check
// does not throw, so a path that cannot be examined ends in the same 404 as a missing one. An
// empty download_name leaves Content-Disposition out.
Response send_file(const fs::path& path, std::string_view download_name, std::string content_type) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return text("Not Found", 404);
  Response r;
  r.file = path;
  r.content_type = std::move(content_type);
  if (!download_name.empty()) {
    std::string ascii;
    // A quote, backslash or control byte would break the quoted filename, so `a"b.txt` is sent as
    // `a_b.txt` there, while filename* carries the real name percent-encoded. Without the unsigned
    // cast, UTF-8 bytes could be negative and be replaced too.
    for (char c : download_name)
      ascii += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    r.set_header("Content-Disposition", "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
                                            percent_encode(std::string(download_name)));
  }
  return r;
}


Response WebApp::Impl::static_file(Request& req) const {
  auto rel = req.param("filename").value_or("");
  std::optional<fs::path> p;
  static const char* vendor_roots[] = {"bootstrap/dist/", "bootstrap-icons/font/", "chart.js/dist/"};
  if (rel.rfind("vendor/", 0) == 0) {
    std::string sub = rel.substr(7);
    bool allowed = std::any_of(std::begin(vendor_roots), std::end(vendor_roots),
                               [&](const char* root) { return sub.rfind(root, 0) == 0; });
    // For any other vendor folder p stays empty and the request ends in the 404 below.
    if (allowed) p = safe_join(config.vendor_dir, sub);
  } else {
    p = safe_join(config.static_dir, rel);
  }
  std::error_code ec;
  if (!p || !fs::is_regular_file(*p, ec)) return text("Not Found", 404);
  Response r = send_file(*p, {}, content_type_for(*p));
  r.set_header("Cache-Control", "public, max-age=3600");
  return r;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits stay below 2^64, so the value cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12a" stops at the "a" and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Each early return leaves the answer as the whole file, with only Accept-Ranges added.
void apply_range(const std::optional<std::string>& range, std::uint64_t size, WireAnswer& w) {
  w.headers.emplace_back("Accept-Ranges", "bytes");
  if (!range) return;
  std::string_view v = util::trim_view(*range);
  if (v.rfind("bytes=", 0) != 0) return;
  v.remove_prefix(6);
  // Several ranges would need a multipart answer; the whole file is a correct answer too.
  if (v.find(',') != std::string_view::npos) return;
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return;
  auto first_text = util::trim_view(v.substr(0, dash));
  auto last_text = util::trim_view(v.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (first_text.empty()) {  // suffix: the last N bytes
    auto n = parse_u64(last_text);
    if (!n) return;
    if (*n == 0 || size == 0) {
      w.status = 416;
    } else {
      // With size 1000, "bytes=-200" gives 800 to 999; a suffix of 1000 or more starts at 0.
      first = *n >= size ? 0 : size - *n;
      last = size - 1;
    }
  } else {
    auto f = parse_u64(first_text);
    if (!f) return;
    // An open range starting at or past the end cannot be met: 416, never the whole file.
    std::optional<std::uint64_t> l = last_text.empty() ? std::optional<std::uint64_t>(std::max(*f, size ? size - 1 : 0))
                                                       : parse_u64(last_text);
    // For size 1000, "bytes=2000-" gets 2000 as its end, so it passes here and reaches the 416;
    // "bytes=9-5" is ignored.
    if (!l || *l < *f) return;
    // An empty file always lands here, so size - 1 below cannot wrap.
    if (*f >= size) {
      w.status = 416;
    } else {
      first = *f;
      last = std::min(*l, size - 1);
    }
  }
  if (w.status == 416) {
    ::close(w.file_fd);
    w.file_fd = -1;
    w.file_length = 0;
    w.body.clear();
    // The refusal carries no file, so it must not be offered as a download.
    w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                   [](const auto& h) { return util::lower_ascii(h.first) == "content-disposition"; }),
                    w.headers.end());
    w.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  w.status = 206;
  w.file_offset = first;
  // Both ends are inclusive: 800 to 999 is 200 bytes.
  w.file_length = last - first + 1;
  w.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
}

}  // namespace brenmoor::app::core
