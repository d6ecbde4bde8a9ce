/*
 * Holds one constant row of facts per engine and answers questions from those rows. Lookups go
 * through find_engine_traits, which reports an unknown name as nullptr, or through engine_traits,
 * which gives a default row instead, so the login helpers and the name rule need no null check.
 * The rows are compile-time constants that nothing changes, so threads can read them without a
 * lock.
 */
#include "db_engines/engine_traits.h"

#include <array>

#include "base/server_credentials.h"

namespace brenmoor::db_engines {

namespace {

// The row is a constant expression, so an engine missing from the login defaults stops the build
// rather than failing at run time.
constexpr EngineTraits kPostgres{
    .name = "postgres",
    .default_user = base::engine_login_defaults("postgres")->user,
    .default_port = base::engine_login_defaults("postgres")->port,
    .max_db_name_bytes = 63,
    .clients = ClientTools::pg,
    .dump_road = DumpRoad::pg_dump,
    .dump_done_key = "pg_dump finished: {db} ({size}) — starting LZMA compression...",
    .roles = RolesRoad::pg_dumpall,
    .roles_with_server = true,
};

constexpr EngineTraits kMysql{
    .name = "mysql",
    .default_user = base::engine_login_defaults("mysql")->user,
    .default_port = base::engine_login_defaults("mysql")->port,
    .max_db_name_bytes = 64,
    .backtick_refused = true,
    .clients = ClientTools::mysql,
    .dump_start_key = "Dumping MySQL database: {db}",
    .dump_done_key = "mysqldump finished: {db} ({size}) — starting LZMA compression...",
    .export_notes = ExportNotes::row_sizes,
    .copy_keeps_properties = true,
};

constexpr EngineTraits kMssql{
    .name = "mssql",
    .default_user = base::engine_login_defaults("mssql")->user,
    .default_port = base::engine_login_defaults("mssql")->port,
    .max_db_name_bytes = 128,
    .dump_start_key = "Dumping MS SQL database: {db}",
    .dump_done_key = "SQL Server export finished: {db} ({size}) — starting LZMA compression...",
    .small_dump_warning_bytes = 512,
    .export_notes = ExportNotes::logical_export,
    .roles = RolesRoad::mssql_script,
    .adapter_name_rule = true,
    .same_engine_copy = SameEngineCopy::direct,
    .native_backups = true,
};

// Lookups walk only this array, so a row left out of it counts as an unknown engine.
constexpr std::array<const EngineTraits*, 3> kRows{&kPostgres, &kMysql, &kMssql};

}  // namespace

std::span<const EngineTraits* const> all_engine_traits() { return kRows; }

const EngineTraits* find_engine_traits(std::string_view engine) {
  for (const auto* row : kRows)
    if (row->name == engine) return row;
  return nullptr;
}

const EngineTraits& engine_traits(std::string_view engine) {
  // Static, because the caller gets a reference that must outlive this call.
  static constexpr EngineTraits kUnknown{};
  const auto* row = find_engine_traits(engine);
  return row ? *row : kUnknown;
}

std::string login_user(std::string_view engine, const std::string& username) {
  return username.empty() ? std::string(engine_traits(engine).default_user) : username;
}

int login_port(std::string_view engine, int port) { return port > 0 ? port : engine_traits(engine).default_port; }

// The first rule that matches gives the reason, so "a/../b" is a "path separator" and not "..".
// The reasons are string literals, so the pointer stays valid.
const char* db_name_refusal(std::string_view db, std::string_view engine) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (db.empty() || blank(db.front()) || blank(db.back())) return "empty or surrounded by blanks";
  // Read as unsigned char because the bytes of non-ASCII letters may be negative as plain char and
  // would then fall below 0x20.
  for (unsigned char c : db)
    if (c < 0x20 || c == 0x7f) return "control character";
  if (db.find('/') != std::string_view::npos || db.find('\\') != std::string_view::npos) return "path separator";
  if (db.find("..") != std::string_view::npos || db == ".") return "\"..\"";
  if (db.front() == '-') return "leading \"-\"";
  if (db.find('=') != std::string_view::npos || db.find("://") != std::string_view::npos) return "connection string";
  const auto& traits = engine_traits(engine);
  if (traits.backtick_refused && db.find('`') != std::string_view::npos) return "backtick";
  // The limit counts bytes: 40 letters of two UTF-8 bytes each make 80, too long for the 63 of
  // postgres but within the 128 of mssql.
  if (db.size() > traits.max_db_name_bytes) return "too long";
  return nullptr;
}

}  // namespace brenmoor::db_engines
