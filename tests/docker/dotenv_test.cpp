// The compose .env editor: one line changed, every other byte kept, protected keys refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "util/dotenv_file.h"
#include "util/files.h"

namespace u = brenmoor::util;
namespace fs = std::filesystem;

namespace {
// Each instance gets its own folder from the process id and a running count, so several can live
// in one test. dir must stay declared before file, whose initializer uses it.
struct TempEnvFile {
  fs::path dir =
      fs::temp_directory_path() / ("dotenv-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  fs::path file = dir / ".env";
  static inline int count = 0;
  explicit TempEnvFile(const std::string& text) {
    fs::create_directories(dir);
    if (!text.empty() || true) u::atomic_write(file, text, 0640);
  }
  ~TempEnvFile() { fs::remove_all(dir); }
  std::string text() const { return u::read_file(file); }
};
}  // namespace

TEST(Dotenv, SetsOneLineAndKeepsTheRest) {
  struct Case {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  // Only the first matching line changes. Its indentation stays, but the old quotes and trailing
  // note go, as in the first row. Lines with export, a leading # or a space before the equals sign
  // do not match, so the key is appended. An appended line starts on a line of its own and ends
  // with a newline, while a replaced last line without one stays so. A byte order mark is dropped
  // and CR or CRLF become LF, even on untouched lines. The A.B row shows that the key is compared
  // as plain text, not as a pattern.
  const Case cases[] = {
      {"A=1\n  KELTO_IMAGE='old' # note\nB=2\n", "KELTO_IMAGE", "new", "A=1\n  KELTO_IMAGE=new\nB=2\n"},
      {"KELTO_IMAGE=a\nKELTO_IMAGE=b\n", "  KELTO_IMAGE ", "new", "KELTO_IMAGE=new\nKELTO_IMAGE=b\n"},
      {"export KELTO_IMAGE=old\n", "KELTO_IMAGE", "new", "export KELTO_IMAGE=old\nKELTO_IMAGE=new\n"},
      {"# KELTO_IMAGE=old", "KELTO_IMAGE", "new", "# KELTO_IMAGE=old\nKELTO_IMAGE=new\n"},
      {"KELTO_IMAGE = old\n", "KELTO_IMAGE", "new", "KELTO_IMAGE = old\nKELTO_IMAGE=new\n"},
      {"KELTO_IMAGE_TAG=x\n", "KELTO_IMAGE", "new", "KELTO_IMAGE_TAG=x\nKELTO_IMAGE=new\n"},
      {"AxB=1\n", "A.B", "2", "AxB=1\nA.B=2\n"},
      {"A=1", "KELTO_IMAGE", "new", "A=1\nKELTO_IMAGE=new\n"},
      {"A=1\nKELTO_IMAGE=old", "KELTO_IMAGE", "new", "A=1\nKELTO_IMAGE=new"},
      {"", "KELTO_IMAGE", "new", "KELTO_IMAGE=new\n"},
      {"\n\n  \tK=1\n", "K", "2", "\n\n  \tK=2\n"},
      {"\xEF\xBB\xBF"
       "A=1\r\nK=1\r\nB=2\r\n",
       "K", "2", "A=1\nK=2\nB=2\n"},
      {"A=1\rK=1\r", "K", "2", "A=1\nK=2\n"},
      // Values that compose would read differently bare are written in single quotes.
      {"K=1\n", "K", "127.0.0.1:5000/brenmoor:1.2", "K=127.0.0.1:5000/brenmoor:1.2\n"},
      {"K=1\n", "K", "D:/My Backups", "K='D:/My Backups'\n"},
      {"K=1\n", "K", "a\\b$c#d\\n", "K='a\\b$c#d\\n'\n"},
      {"K=1\n", "K", "", "K=\n"},
  };
  for (const auto& c : cases) {
    TempEnvFile f(c.before);
    u::set_dotenv_value(f.file, c.key, c.value);
    EXPECT_EQ(f.text(), c.after) << c.before;
  }
}

TEST(Dotenv, RefusesBeforeTouchingTheFile) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
    const char* reason;
  };
  // Keys are trimmed before they are checked: "   " counts as empty and " KELTO_PG_PASSWORD " as
  // protected. Only the protected rows carry a reason key; the others leave it empty.
  const Case cases[] = {
      {"", "x", "empty env key", ""},
      {"   ", "x", "empty env key", ""},
      {"KELTO_FERNET_KEY", "x", "Refusing to change protected key KELTO_FERNET_KEY during update.",
       "update_env_protected"},
      {" KELTO_PG_PASSWORD ", "x", "Refusing to change protected key KELTO_PG_PASSWORD during update.",
       "update_env_protected"},
      // A line break would add a line (a second KELTO_FERNET_KEY, say) to the file.
      {"KELTO_BACKUP_DIR", "/x\nKELTO_FERNET_KEY=evil", "the value holds a control character", ""},
      {"KELTO_BACKUP_DIR", "/x\r", "the value holds a control character", ""},
      {"KELTO_BACKUP_DIR", "it's here", "the value holds a quote together with characters that need quoting",
       ""},
  };
  const std::string before = "KELTO_FERNET_KEY=k\nKELTO_BACKUP_DIR=/old\n";
  for (const auto& c : cases) {
    TempEnvFile f(before);
    try {
      u::set_dotenv_value(f.file, c.key, c.value);
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const u::DotenvError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason_key(), c.reason);
    }
    // The right message is not enough: a check made only after writing would show up here as a
    // changed file.
    EXPECT_EQ(f.text(), before);
  }
  // The lower-case name is another key.
  TempEnvFile f(before);
  u::set_dotenv_value(f.file, "kelto_fernet_key", "x");
  EXPECT_EQ(f.text(), before + "kelto_fernet_key=x\n");
}

TEST(Dotenv, MissingFileIsNeverCreatedAndModeIsKept) {
  const fs::path missing = fs::temp_directory_path() / "no-such-dir-dotenv" / ".env";
  try {
    u::set_dotenv_value(missing, "K", "v");
    ADD_FAILURE();
  } catch (const u::DotenvError& e) {
    EXPECT_EQ(std::string(e.what()), "missing .env: " + missing.string());
  }
  EXPECT_FALSE(fs::exists(missing));
  {
    // With a folder in place of the file, the edit must fail as a DotenvError too, not as a bare
    // file system error.
    TempEnvFile f("");
    fs::remove(f.file);
    fs::create_directory(f.file);
    EXPECT_THROW(u::set_dotenv_value(f.file, "K", "v"), u::DotenvError);
  }
  TempEnvFile f("A=1\n");
  ::chmod(f.file.c_str(), 0644);
  u::set_dotenv_value(f.file, "K", "v");
  // 0644 differs from the 0640 that TempEnvFile writes, so this shows that the edit took over the
  // mode the file had at that moment.
  EXPECT_EQ(u::file_mode(f.file), 0644);
  EXPECT_FALSE(fs::exists(f.file.string() + ".tmp"));
  // A linked .env is changed behind the link, and the link stays a link.
  const fs::path link = f.dir / "link.env";
  fs::create_symlink(f.file, link);
  u::set_dotenv_value(link, "L", "1");
  EXPECT_TRUE(fs::is_symlink(link));
  // Read through f.file, the link's target; K=v from the edit above must still be there.
  EXPECT_EQ(f.text(), "A=1\nK=v\nL=1\n");
  // Protected keys are refused even when the file is missing.
  try {
    u::set_dotenv_value(missing, "KELTO_FERNET_KEY", "v");
  } catch (const u::DotenvError& e) {
    EXPECT_EQ(e.reason_key(), "update_env_protected");
  }
}

// If two edits read the same text, the later write would drop the key the earlier one added. Eight
// threads each set their own key to 0 through 9, so at the end K0=9 to K7=9 must be present, in
// whichever order they were added.
TEST(Dotenv, ParallelEditsLoseNoKey) {
  TempEnvFile f("KELTO_FERNET_KEY=k\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string key = std::string(1, 'K').append(std::to_string(i));
      for (int n = 0; n < 10; ++n) u::set_dotenv_value(f.file, key, std::to_string(n));
    });
  // The threads hold f by reference, so they are joined before the text is read and f goes away.
  for (auto& t : threads) t.join();
  const std::string text = f.text();
  EXPECT_EQ(text.rfind("KELTO_FERNET_KEY=k\n", 0), 0u);
  for (int i = 0; i < 8; ++i)
    EXPECT_NE(text.find(std::string(1, 'K').append(std::to_string(i)).append("=9\n")), std::string::npos)
        << text;
}
