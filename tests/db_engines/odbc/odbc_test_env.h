#pragma once
// A private odbcinst.ini for one test program: unixODBC reads it through ODBCSYSINI/ODBCINSTINI, so
// only the drivers the program registers are installed, under the names it chooses. unixODBC keeps
// the folder it read first for the life of the process, so there is one such file per process.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"

namespace brenmoor::testing {

//! The full path of a Debian ODBC driver library (psqlodbcw.so, libmaodbc.so, libtdsodbc.so), or "".
std::string debian_odbc_driver(const std::string& file);

//! Writes the process's odbcinst.ini on the first call (later calls must name the same drivers) and
//! removes it at exit.
void use_private_odbcinst(const std::vector<std::pair<std::string, std::string>>& drivers);

class PrivateOdbcInst {
 public:
  //! Each entry: driver name, library path.
  explicit PrivateOdbcInst(const std::vector<std::pair<std::string, std::string>>& drivers);
  ~PrivateOdbcInst();
  PrivateOdbcInst(const PrivateOdbcInst&) = delete;
  PrivateOdbcInst& operator=(const PrivateOdbcInst&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace brenmoor::testing
