#pragma once
// The connection record of one database server: what the catalogue returns and the engine adapters
// take. Kept in the base layer so the engines need not link the catalogue.
#include <optional>
#include <string>
#include <string_view>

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
  // SQL Server: accept the server's certificate unverified; allow a legacy driver that cannot
  // encrypt (the login then crosses the network in clear). Both off until the server record says.
  bool trust_server_certificate = false;
  bool allow_unencrypted_driver = false;
};

//! The engine of a server record or a form: trimmed, lower case, and "postgres" when absent or
//! blank. The one reading of a stored engine; the catalogue applies it as it loads a record.
std::string normalize_engine_name(std::optional<std::string_view> engine);

}  // namespace brenmoor::base
