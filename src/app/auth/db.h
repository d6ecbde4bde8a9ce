#pragma once
// Metadata connections for this area, lent by the metadata pool and given back (or closed) on return.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "base/metadata_connection.h"

namespace brenmoor::app::auth {

using MetadataConnector = std::function<std::unique_ptr<pqxx::connection>()>;

//! A metadata connection from the pool (opened when none is idle); throws on failure
//! (pqxx::broken_connection and the like).
base::PooledConnection open_metadata();
//! Replaces how connections are opened (tests point it at a scratch database); empty restores the default.
void set_metadata_connector(MetadataConnector connector);

//! A text parameter that is SQL NULL when absent (libpqxx 6 binds a null char pointer as NULL).
inline const char* nullable(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

//! SQLSTATE class 42: syntax error or access rule violation (missing table or column).
bool is_class42(const pqxx::sql_error& e);

}  // namespace brenmoor::app::auth
