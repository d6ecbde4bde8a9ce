#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

//! True when `get_adapter` can make an adapter for the (normalised) name.
bool is_supported_engine(std::string_view normalized_engine);

//! A new adapter for the engine, owned by the caller. No connection is made. Throws
//! std::invalid_argument "Unsupported database engine: <engine as passed>" for an unknown name.
std::unique_ptr<DatabaseAdapter> get_adapter(std::optional<std::string_view> engine,
                                             const Credentials& credentials);

//! Tests only: while set, `get_adapter` asks `make` first and uses what it returns (nullptr: the
//! real adapter). An empty function puts the real ones back.
using AdapterMaker = std::function<std::unique_ptr<DatabaseAdapter>(const std::string& engine, const Credentials&)>;
void set_adapter_maker_for_tests(AdapterMaker make);

//! Whether a server of `engine` takes the two database names for one: SQL Server's usual collations
//! ignore case ("Shop" is "shop"); the other engines compare them exactly.
bool same_database_name(std::string_view engine, std::string_view a, std::string_view b);

//! The engine's default port from its row (PostgreSQL's for an unknown or blank name). Never throws.
int default_port_for_engine(std::optional<std::string_view> engine);

}  // namespace brenmoor::db_engines
