#pragma once
// Load of a mysqldump script over several mysql clients: the header's session settings and every
// table's structure first, in the script's order, on one client (or side by side, a table whose data
// is one block then made just before its data by the client that loads it); then the tables' data
// blocks (each with its table's triggers) side by side, each client starting from the same header; then the rest
// (views, events, routines, appended sections) in order on one client. Every byte still goes through
// the same client and options as a whole load, so values land exactly as they would there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/mariadb/mysql_script_check.h"

namespace brenmoor::db_engines {

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

//! Where a mysqldump script may be cut. Offsets are bytes of the script file.
struct MysqlDumpLayout {
  std::uint64_t header_end = 0;        // [0, header_end): session settings, replayed on every client
  std::vector<ByteRange> structures;   // table and temporary view structures, in order
  //! For each structure, its first statement when that is a DROP TABLE IF EXISTS of its own table
  //! (empty otherwise).
  std::vector<ByteRange> structure_drops;
  //! The structures may be made side by side: the header turns foreign key checks off and none is a
  //! sequence (a table's default may name one).
  bool structures_apart = false;
  //! The first INSERT of each table loaded in pieces, run after the structures on one client: the
  //! pieces then never start on an empty table.
  std::vector<ByteRange> first_inserts;
  //! One block per table, a large table's INSERTs in several pieces; large whole blocks first, the
  //! pieces of split tables spread over the load, small blocks last.
  std::vector<ByteRange> data;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  //! For each of `data`, the index in `structures` of its table's own when it is that table's
  //! whole block (the structure named as the block is, and no other so named); kNone otherwise.
  std::vector<std::size_t> data_structure;
  //! What follows the INSERTs of a table loaded in pieces (its keys enabled, its triggers), in
  //! order, once all the data is in.
  std::vector<ByteRange> after_data;
  //! The rows the data blocks' INSERTs carry, by table (its name as the server reads it), when each
  //! of the script's statements is one mysqldump writes and none but those adds or removes rows: a
  //! plain INSERT into its block's table either adds every row it carries or fails the load.
  //! Nothing when another statement is there (INSERT IGNORE, REPLACE, CREATE ... SELECT, DELETE, ...).
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> table_rows;
  std::uint64_t rest_begin = 0;        // [rest_begin, size): last, in order
  //! Why the rest loads in order, when a block began it ("from the block of `t` on: ...").
  std::string in_order;
  //! Tables large enough to go in pieces that load as one block instead, each with why ("table `t`
  //! loads in order: column `id` is filled by the server (AUTO_INCREMENT)").
  std::vector<std::string> kept_whole;
  std::uint64_t size = 0;
  std::uint64_t data_bytes = 0;
};

//! The layout of a script shaped exactly as mysqldump writes one database; nothing when it is not
//! (a USE or CREATE DATABASE in its header, a setting that calls something, an unclosed quote), or
//! when it holds fewer than two data blocks or less than `min_data_bytes` of data. Every block
//! before `rest_begin` means on a session that ran the header alone what it means in the script's
//! order: its statements are those mysqldump writes there, on its own table, and every setting it
//! changes it puts back from its own save; the first block that is not so, and all after it, are
//! the rest. A table's INSERTs above `piece_bytes` are cut into pieces of about that size (0: from
//! the data and the cores). Version comments are read as `server` reads them.
std::optional<MysqlDumpLayout> plan_mysqldump_import(const std::filesystem::path& script,
                                                     std::uint64_t min_data_bytes = 0, std::uint64_t piece_bytes = 0,
                                                     const MysqlServerKind& server = {});

//! The same of a script held in memory, fed in parts of `step` bytes (0: whole), as a file's blocks
//! would come.
std::optional<MysqlDumpLayout> plan_mysqldump_text(std::string_view script, std::size_t step = 0,
                                                   std::uint64_t min_data_bytes = 0,
                                                   std::uint64_t piece_bytes = 0,
                                                   const MysqlServerKind& server = {});

//! Every offset where the load cuts the script in `layout` (the ends of what each client gets), in
//! order: each must be a place where the client has no statement under way.
std::vector<std::uint64_t> mysqldump_layout_cuts(const MysqlDumpLayout& layout);

//! The script check's reading of a script and, where `parallel`, the layout a load may cut it by:
//! only one whose every cut that same reading holds (MysqlScriptReading::cuts_hold), so that each
//! client reads the statements the check read, with the settings it read them under. Throws as
//! read_mysql_script does.
struct MysqlLoadReading {
  MysqlScriptReading reading;
  std::optional<MysqlDumpLayout> layout;
};
MysqlLoadReading read_mysql_load(const std::filesystem::path& script, const std::optional<std::string>& restored_as,
                                 const MysqlSessionStart& start, bool parallel, std::uint64_t piece_bytes = 0);

//! Where data blocks written apart from mysqldump go in its script of structures (`--no-data`):
//! after the tables' structures, before the views, routines and footer, so that the load above
//! reads them as mysqldump's own. Nothing when the script is not shaped as mysqldump writes one.
std::optional<std::uint64_t> mysqldump_data_place(const std::filesystem::path& script);

struct MysqlImportOptions {
  Credentials creds;
  std::string database;
  int connections = 0;  // 0: the usable cores, 2 to 8
  std::function<bool()> stop;
  //! Share of the data blocks loaded, 0 to 1.
  std::function<void(double)> on_progress;
  //! Bytes of the script the clients took so far (the header, which each client gets, counted once)
  //! and the script's whole size, now and then while it loads.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_bytes;
  //! Bytes of the script the clients get as blanks, line ends kept (in order, not overlapping).
  std::vector<ByteRange> blanks;
  //! Bytes of the script the clients never get, but their line ends (in order, not overlapping):
  //! whole statements, so that a client keeping comments and blanks (--comments) holds nothing of
  //! them when a client command such as DELIMITER follows.
  std::vector<ByteRange> drops;
  //! The database held no table when the load began.
  bool into_empty = false;
  //! The load is ended as failed when its clients take none of the script for this long.
  std::optional<std::chrono::milliseconds> stall_limit;
};

struct MysqlImportResult {
  int code = 0;       // 0 loaded, -1 stopped, 1 a client failed
  std::string error;  // the first failing client's message
  int connections = 0;
  std::size_t blocks = 0;
  std::string stages;  // where the load's time went
};

//! Runs the script in its layout through the mysql client. Every client ends before it returns:
//! after a stop or another client's failure the rest are stopped at once.
//! The whole script through one client, with the same stop, blanks and stall limit.
MysqlImportResult import_mysql_script(const std::filesystem::path& script, const MysqlImportOptions& options);

MysqlImportResult import_mysqldump_parallel(const std::filesystem::path& script, const MysqlDumpLayout& layout,
                                            const MysqlImportOptions& options);

}  // namespace brenmoor::db_engines
