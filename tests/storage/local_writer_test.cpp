// The local durable write: nothing stands under the target's name until commit(), a writer that
// is never committed leaves nothing behind, and a commit replaces the old file whole.
#include "storage/local_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/files.h"

namespace fs = std::filesystem;
using brenmoor::storage::LocalWriter;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalWriter, TheTargetAppearsOnlyAtCommitAndWhole) {
  auto dir = brenmoor::util::ScopedTempPath::folder();
  struct Case {
    const char* what;
    bool existing;  // an older file stands under the name
    bool commit;
  } cases[] = {
      {"new file, committed", false, true},
      {"new file, abandoned", false, false},
      {"older file, committed", true, true},
      {"older file, abandoned", true, false},
  };
  const std::string data(3 << 20, 'd');  // several writes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir.path() / "crm_2026-01-01_10-00-00.kvz";
    fs::remove(target);
    if (c.existing) std::ofstream(target, std::ios::binary) << "older backup";
    {
      LocalWriter w(target.string());
      const fs::path temp = w.temp_path();
      EXPECT_EQ(temp.parent_path(), target.parent_path()) << "same folder, so the rename is atomic";
      EXPECT_NE(temp.filename(), target.filename());
      EXPECT_EQ(temp.filename().string().rfind('.', 0), 0u) << "hidden, never a backup name";
      struct stat st {};
      ASSERT_EQ(::stat(temp.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      w.write_all(data.data(), data.size());
      // Before the commit the name holds nothing new: no file at all, or the older one unchanged.
      if (c.existing)
        EXPECT_EQ(slurp(target), "older backup");
      else
        EXPECT_FALSE(fs::exists(target)) << "the target is absent before commit()";
      if (c.commit) w.commit();
    }
    if (c.commit)
      EXPECT_EQ(slurp(target), data);
    else if (c.existing)
      EXPECT_EQ(slurp(target), "older backup");
    else
      EXPECT_FALSE(fs::exists(target));
    // No temporary file is left either way.
    const auto names = names_in(dir.path());
    const std::vector<std::string> expected =
        c.commit || c.existing ? std::vector<std::string>{target.filename().string()} : std::vector<std::string>{};
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
