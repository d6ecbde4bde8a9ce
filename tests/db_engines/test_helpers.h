#pragma once
// Small fixtures of the engine tests: scratch folders and fake client programs.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db_engines/base.h"
#include "support/test_env.h"

namespace brenmoor::db_engines::testing {

//! A scratch folder removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ::brenmoor::testing::unique_name("engines");
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

//! The engine's credentials of a test server.
inline Credentials creds_of(const ::brenmoor::testing::ServerParams& s) {
  Credentials c;
  c.host = s.host;
  c.port = s.port;
  c.username = s.user;
  c.password = s.password;
  return c;
}

//! `text` with every `from` put as `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

//! `text` as the file `name` of `dir`, byte for byte.
inline std::filesystem::path write_text(const ScratchDir& dir, const std::string& text,
                                        const std::string& name = "s.sql") {
  const std::filesystem::path p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

//! What checking and loading `script` into `db` through `adapter` said; "" when both went through.
template <class Adapter>
std::string load_error(Adapter& adapter, const std::string& db, const std::filesystem::path& script) {
  try {
    adapter.check_script_file(script.string());
    adapter.execute_sql_file(db, script.string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

//! Writes an executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

//! A fake client folder whose programs answer --version as PostgreSQL client `major`.
inline void fake_pg_bin(const std::filesystem::path& bin, int major, const std::string& suffix = "") {
  for (const char* tool : {"pg_dump", "psql", "pg_dumpall", "pg_restore"}) {
    write_script(bin / (std::string(tool) + suffix),
                 std::string("echo '") + tool + " (PostgreSQL) " + std::to_string(major) + ".3'");
  }
}

//! Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brenmoor::db_engines::testing
