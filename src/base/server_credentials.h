#pragma once
// The connection record of one database server: what the catalogue returns and the engine adapters
// take. Kept in the base layer so the engines need not link the catalogue.
#include <string>

namespace brenmoor::base {

struct ServerCredentials {
  int id = 0;
  std::string name;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;  // decrypted; never logged
  std::string engine;    // "postgres", "mysql" or "mssql"
  std::string instance;
  std::string native_backup_path;
};

}  // namespace brenmoor::base
