// The bounded tails the log viewer reads.
#include <gtest/gtest.h>

#include <fstream>

#include "app/info/info_routes.h"
#include "util/files.h"

namespace info = brenmoor::app::info;
namespace fs = std::filesystem;

namespace {

class LogTail : public ::testing::Test {
 protected:
  // Binary mode keeps the line ends exactly as given, which the CRLF cases depend on.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  brenmoor::util::ScopedTempPath dir_ = brenmoor::util::ScopedTempPath::folder({}, "tail-");
};

TEST_F(LogTail, CharactersFromTheEnd) {
  std::string text;
  for (int i = 0; i < 12000; ++i) text += static_cast<char>('a' + i % 26);
  // 12000 characters less the last 5000 leaves the tail starting at 7000.
  EXPECT_EQ(info::tail_chars(write("a.log", text), 5000), text.substr(7000));
  // Characters, not bytes: 6000 two-byte letters keep 5000 of them whole.
  std::string wide;
  for (int i = 0; i < 6000; ++i) wide += "ż";
  // Each letter takes two bytes in UTF-8, so 5000 whole letters make 10000 bytes; a cut by bytes
  // would give 5000.
  EXPECT_EQ(info::tail_chars(write("b.log", wide), 5000)->size(), 10000u);
  // CRLF and a lone CR both become a newline, and the two bytes that are not valid UTF-8 are
  // dropped.
  EXPECT_EQ(info::tail_chars(write("c.log", "x\r\ny\rz\xff\xfe!"), 5000), "x\ny\nz!");
  EXPECT_EQ(info::tail_chars(dir_.path() / "missing.log", 5000), "");
  EXPECT_EQ(info::tail_chars(write("empty.log", ""), 5000), "");
}

TEST_F(LogTail, LinesFromTheEnd) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\n";
  // The last 200 of 250 lines are 51 to 250. The final newline does not count as one more, empty
  // line.
  const auto tail = info::tail_lines(write("app.log", text), 200);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->rfind("line 51\n", 0), 0u);
  EXPECT_EQ(tail->substr(tail->size() - 9), "line 250\n");

  // One huge line is cut; the read never goes further back than its bound.
  const std::string huge(3 * 1024 * 1024, 'h');
  // The file has only three lines, far below the limit of 200, so "first" can be missing only
  // because of the bound on the read.
  const auto cut = info::tail_lines(write("huge.log", "first\n" + huge + "\nlast"), 200);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->find("first"), std::string::npos);
  EXPECT_EQ(cut->substr(cut->size() - 4), "last");
  EXPECT_LT(cut->size(), 2 * info::kLogLineChars + 100);

  EXPECT_EQ(info::tail_lines(write("few.log", "a\r\nb"), 200), "a\nb");
  EXPECT_EQ(info::tail_lines(dir_.path() / "missing.log", 200), "");
}

// A folder at the log's path exists but cannot be read as a file. That gives std::nullopt, while a
// missing file gives an empty text, so a caller can tell the two apart.
TEST_F(LogTail, UnreadableFileIsNotEmpty) {
  const fs::path folder = dir_.path() / "a-folder.log";
  fs::create_directory(folder);
  EXPECT_EQ(info::tail_lines(folder, 200), std::nullopt);
}

}  // namespace
