#pragma once
// Metadata connections for this area, lent by the metadata pool and given back (or closed) on return.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/metadata_connection.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::auth {

namespace db = metadata::db;

using MetadataConnector = std::function<std::unique_ptr<pqxx::connection>()>;

//! A metadata connection from the pool (opened when none is idle), or from the test's connector;
//! throws db::Error on failure.
db::Conn open_metadata();
//! Replaces how connections are opened (tests point it at a scratch database); empty restores the default.
void set_metadata_connector_for_tests(MetadataConnector connector);

//! SQLSTATE class 42: syntax error or access rule violation (missing table or column).
bool is_class42(const db::Error& e);
//! SQLSTATE 42P01: the table does not exist.
bool is_undefined_table(const db::Error& e);

}  // namespace brenmoor::app::auth
