#pragma once
#include <string>

namespace brenmoor::metadata {

//! One database server's connection record, as the catalogue returns it and adapters take it.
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

}  // namespace brenmoor::metadata
