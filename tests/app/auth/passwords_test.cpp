/*
 * Checks the password rule, then hashing and hash checking. The rule runs over a table that
 * compares both the verdict and the exact message. Hashing is first checked against itself, then
 * against Python's bcrypt in both directions, through a helper that hands two inputs to a script
 * in files and returns what it prints. That last test needs /usr/bin/python3 with the bcrypt
 * module.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/auth/passwords.h"
#include "util/files.h"

namespace auth = brenmoor::app::auth;

TEST(AuthPasswordRule, Table) {
  // Missing kinds are named in this fixed order and those present drop out: "abcdefgh" has its
  // lower-case letter, so the other three remain. Eight spaces get this full text, so a space
  // counts towards the length but is no special character.
  const std::string all_four =
      "The password must contain: an upper-case letter, a lower-case letter, a digit, a special character (!@#$%^&*()_+-=[]{}|;:,.<>?)";
  struct Case {
    std::optional<std::string_view> pw;
    bool ok;
    std::string message;
  } cases[] = {
      {std::nullopt, false, "The password cannot be empty."},
      {"", false, "The password cannot be empty."},
      {"Ab1!xyz", false, "The password must have at least 8 characters."},
      {"        ", false, all_four},
      {"abcdefgh", false,
       "The password must contain: an upper-case letter, a digit, a special character (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"ABCDEF1!", false, "The password must contain: a lower-case letter"},
      {"Abcdef1!", true, ""},
      {"Żółćab1!", true, ""},   // 8 code points, 12 bytes
      {"Abcdefg²!", true, ""},  // superscript two is a digit
      {"ŻÓŁĆżółć1?", true, ""},
      {"Abcdefg1~`'\"/\\ ", false, "The password must contain: a special character (!@#$%^&*()_+-=[]{}|;:,.<>?)"},
      {"ǅabcdefg1!", false, "The password must contain: an upper-case letter"},  // title case is not upper case
  };
  for (const auto& c : cases) {
    auto [ok, msg] = auth::validate_password_strength(c.pw);
    EXPECT_EQ(ok, c.ok) << (c.pw ? std::string(*c.pw) : "<none>");
    EXPECT_EQ(msg, c.message) << (c.pw ? std::string(*c.pw) : "<none>");
  }
}

TEST(AuthBcrypt, HashAndCheck) {
  auto h = auth::hash_password("Zażółć1!");
  EXPECT_EQ(h.substr(0, 7), "$2b$12$");
  // The 7 characters of version and cost are followed by 22 of salt and 31 of digest, 60 in all.
  EXPECT_EQ(h.size(), 60u);
  EXPECT_TRUE(auth::check_password("Zażółć1!", h));
  EXPECT_FALSE(auth::check_password("Zażółć1?", h));
  EXPECT_NE(auth::hash_password("Zażółć1!"), h);  // fresh salt
  // Text that is no bcrypt hash throws instead of returning false, so callers must expect an
  // exception besides a plain mismatch.
  EXPECT_THROW(auth::check_password("x", "not-a-hash"), std::runtime_error);
  EXPECT_THROW(auth::check_password("x", "$6$saltsalt$abcdef"), std::runtime_error);
}

namespace {
// Runs Debian's python3-bcrypt on arguments passed through files (no secret on a command line).
std::string run_python(const std::string& script, const std::string& in1, const std::string& in2) {
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "bcrypt-");
  // Each stream is a temporary that closes at its semicolon, so the files are complete before
  // Python opens them.
  std::ofstream(dir.path() / "a", std::ios::binary) << in1;
  std::ofstream(dir.path() / "b", std::ios::binary) << in2;
  std::ofstream(dir.path() / "s.py") << script;
  std::string cmd = "/usr/bin/python3 " + (dir.path() / "s.py").string() + " " + dir.path().string();
  std::string out;
  // Only standard output is read; a Python error goes to standard error, and the empty result then
  // fails the caller's comparison.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
}  // namespace

TEST(AuthBcrypt, InteropWithPythonBcrypt) {
  const std::string pw = "Hasło-Żółw#42";
  const char* read_args =
      "import sys, bcrypt, os\nd = sys.argv[1]\na = open(os.path.join(d, 'a'), 'rb').read()\n"
      "b = open(os.path.join(d, 'b'), 'rb').read()\n";
  // Ours checked by python.
  auto ours = auth::hash_password(pw);
  EXPECT_EQ(run_python(std::string(read_args) + "print(bcrypt.checkpw(a, b))\n", pw, ours), "True");
  EXPECT_EQ(run_python(std::string(read_args) + "print(bcrypt.checkpw(a, b))\n", pw + "x", ours), "False");
  // Python's checked by ours.
  auto theirs = run_python(
      std::string(read_args) + "print(bcrypt.hashpw(a, bcrypt.gensalt(rounds=4)).decode())\n", pw, "");
  // Stops before check_password, which throws on text that is no hash. Python used cost 4, so a
  // match below shows that the cost comes from the hash and is not assumed to be 12.
  ASSERT_EQ(theirs.substr(0, 4), "$2b$") << theirs;
  EXPECT_TRUE(auth::check_password(pw, theirs));
  EXPECT_FALSE(auth::check_password(pw + " ", theirs));
}
