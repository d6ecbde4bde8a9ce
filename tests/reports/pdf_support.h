#pragma once
// Shared by the PDF tests: a scratch program folder with the real font, a child-program runner for
// the poppler tools, and keeping documents for a look at them.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace brenmoor::reports::testing {

namespace fs = std::filesystem;

// A program folder with static/fonts/DejaVuSans.ttf (the real font) and optional logo files.
class BaseDir {
 public:
  explicit BaseDir(bool with_font = true) {
    path_ = fs::temp_directory_path() / ("brenmoor-reports-" + brenmoor::testing::unique_name("pdf"));
    fs::create_directories(path_ / "static" / "fonts");
    if (with_font)
      fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                    path_ / "static" / "fonts" / "DejaVuSans.ttf");
  }
  ~BaseDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(path_ / rel, std::ios::binary) << data;
  }

 private:
  fs::path path_;
};

inline std::string run(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  std::string out;
  FILE* f = popen((cmd + "2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = pclose(f);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline int pages(const fs::path& pdf) {
  const auto info = run({"pdfinfo", pdf.string()});
  const auto at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

// BRENMOOR_KEEP_REPORT_PDFS=<folder> keeps a copy of every document for a look at it.
inline fs::path save(const BaseDir& base, const std::string& name, const std::string& bytes) {
  const auto p = base.path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  if (const char* keep = std::getenv("BRENMOOR_KEEP_REPORT_PDFS"))
    fs::copy_file(p, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  return p;
}

}  // namespace brenmoor::reports::testing
