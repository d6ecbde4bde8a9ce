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

//! The login and port a server of an engine is reached with when its record names none. The one
//! table of them: the engine rows and the catalogue both read it.
struct EngineLoginDefaults {
  std::string_view engine;  // normalised name
  std::string_view user;
  int port = 0;
};
inline constexpr EngineLoginDefaults ENGINE_LOGIN_DEFAULTS[] = {
    {"postgres", "postgres", 5432}, {"mysql", "root", 3306}, {"mssql", "sa", 1433}};
//! The row of a normalised engine name; nullptr for an engine the panel does not serve.
constexpr const EngineLoginDefaults* engine_login_defaults(std::string_view engine) {
  for (const auto& d : ENGINE_LOGIN_DEFAULTS)
    if (d.engine == engine) return &d;
  return nullptr;
}

}  // namespace brenmoor::base
