#pragma once
// The record of every archive this panel's backup run wrote (its name, size and SHA-256, taken
// while it was written): what proves that a file in a repository is this panel's own. A file that
// no record proves is foreign, whatever stands beside it.
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::repository_files {

struct WrittenBackup {
  long long server_id = 0;  // 0: the default server
  std::optional<long long> repository_id;
  std::string db, file;
  long long size_bytes = 0;
  std::string sha256;  // lowercase hex
};

//! Stores the record of an archive the backup run wrote. Throws when it cannot be stored.
void record_written_backup(const WrittenBackup& w);

//! What the panel recorded of a stored file of that server, database and name.
struct WrittenRecords {
  std::vector<WrittenBackup> written;  // its write records (one per archive of that name)
  //! No write record, but an OK backup of that name in the backup metrics or the history, of the
  //! size found when they kept one: a backup this panel made before it kept write records.
  bool recorded_before = false;
};

//! The records of `file` (`size_bytes` as the repository has it). Throws when the metadata
//! database cannot tell; an unreadable history file counts as holding no line.
WrittenRecords written_records(long long server_id, const std::string& db, const std::string& file,
                               long long size_bytes);

//! The SHA-256 of every archive a backup run wrote of `size_bytes`, whatever its name, server or
//! database: a file whose bytes hash to one of them is this panel's own. Throws when the metadata
//! database cannot tell.
std::vector<std::string> written_hashes_of_size(long long size_bytes);

//! What the records say of a whole folder's files, by name and size (a list shows it; the load
//! checks the hash too).
struct RecordedFiles {
  std::vector<WrittenBackup> written;
  std::vector<std::pair<std::string, long long>> metrics;  // file, size in KiB (-1: none kept)
  std::vector<std::pair<std::string, long long>> history;  // file, size in bytes (-1: none kept)
  bool made_here(const std::string& file, long long size_bytes) const;
};
//! The records of one server's database. Throws when the metadata database cannot tell.
RecordedFiles recorded_files(long long server_id, const std::string& db);

//! The server id a path's server names ("3"); 0 for none or the default server.
long long written_server_id(const std::optional<std::string>& server_id);

}  // namespace brenmoor::app::repository_files
