/*
 * Finds installed driver libraries and points unixODBC, through environment variables, at a
 * temporary folder holding the registered drivers, which is removed when its owner is destroyed.
 */
#include "db_engines/odbc/odbc_test_env.h"

#include <fstream>

#include "support/test_env.h"

namespace brenmoor::testing {

namespace fs = std::filesystem;

std::string debian_odbc_driver(const std::string& file) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc"}) {
    std::error_code ec;
    // With an error code, a missing folder counts as "not here" instead of throwing.
    if (fs::is_regular_file(fs::path(dir) / file, ec)) return (fs::path(dir) / file).string();
  }
  return "";
}

PrivateOdbcInst::PrivateOdbcInst(const std::vector<std::pair<std::string, std::string>>& drivers) {
  dir_ = fs::temp_directory_path() / ("brenmoor-odbc-" + unique_name("i"));
  fs::create_directories(dir_);
  std::ofstream ini(dir_ / "odbcinst.ini");
  for (const auto& [name, lib] : drivers) ini << "[" << name << "]\nDriver=" << lib << "\nThreading=0\n\n";
  // Closing flushes the entries to disk before anything can read them.
  ini.close();
  std::ofstream(dir_ / "odbc.ini").close();
  env_.set("ODBCSYSINI", dir_.string());
  env_.set("ODBCINSTINI", std::optional<std::string>("odbcinst.ini"));
  env_.set("ODBCINI", (dir_ / "odbc.ini").string());
  env_.set("FREETDSCONF", (dir_ / "freetds.conf").string());
  env_.set("TDSDUMP", nullptr);
}

void use_private_odbcinst(const std::vector<std::pair<std::string, std::string>>& drivers) {
  // Both statics are initialised on the first call only; later calls merely compare their list
  // with it.
  static std::vector<std::pair<std::string, std::string>> first = drivers;
  static PrivateOdbcInst inst(drivers);
  if (drivers != first) ADD_FAILURE() << "one odbcinst.ini per test process";
}

PrivateOdbcInst::~PrivateOdbcInst() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace brenmoor::testing
