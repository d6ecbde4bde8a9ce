#pragma once
// The one reading of a plain pg_dump script: the checks and the places it may be cut, in one pass
// over blocks fed in order. A scan may hand out what may already run while the script is still
// being written.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/postgres/pg_parallel_import.h"

namespace brenmoor::db_engines {

//! What a scan hands out before the script's end, each only after the checks passed every line
//! of it. Called on the scanning thread.
class PgDumpStream {
 public:
  virtual ~PgDumpStream() = default;
  //! [0, schema_end) may run: the script is cut-safe up to its first data entry. `settings`: the
  //! session settings in force at schema_end.
  virtual void schema(std::uint64_t schema_end, std::vector<std::string> settings) = 0;
  //! A piece of a COPY's data.
  virtual void piece(CopyPiece piece) = 0;
  //! The COPY of `table` ended: every piece of it was handed out.
  virtual void table_done(const std::string& table) = 0;
  //! Empty when the rows of `copy` (a data entry's COPY statement) may go in pieces, else why they
  //! load in the script's order (see PgLoadOrder::condition). Asked before any piece of it; may wait
  //! until the schema ran.
  //! `settings`: the setting lines in force where it stands.
  virtual std::string order(std::string_view copy, const std::vector<std::string>& settings) {
    (void)copy;
    (void)settings;
    return {};
  }
};

class PgDumpScan {
 public:
  //! `stream`, when given, hears the schema and the COPY pieces as the scan passes them. With the
  //! size of a script being written, its last pieces are smaller.
  explicit PgDumpScan(std::uint64_t piece_bytes, PgDumpStream* stream = nullptr, std::uint64_t script_size = 0);
  ~PgDumpScan();
  PgDumpScan(const PgDumpScan&) = delete;
  PgDumpScan& operator=(const PgDumpScan&) = delete;
  //! The next block of the script; lines may span blocks. Throws ScriptRefused.
  void feed(std::string_view block);
  //! The end of the script: throws ScriptRefused; the layout when the whole script may be cut.
  std::optional<PgDumpLayout> finish(std::uint64_t min_copy_bytes);

  //! The schema was handed out (and pieces after it).
  bool streamed() const;
  //! Every data entry was handed out and the layout holds: only the entries after the data are
  //! left, as the layout says.
  bool stream_whole() const;
  //! What first made the script not cut, for the log; empty while it may be.
  const std::string& why() const;
  //! Where what was not handed out begins; it runs after the handed-out parts, in order.
  std::uint64_t resume() const;
  //! Parts of handed-out data entries that are not COPY data (sequence values, large objects),
  //! to run in order after the pieces.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& others() const;
  //! The SET lines in force before `offset`.
  std::vector<std::string> settings_at(std::uint64_t offset) const;
  //! The SET lines at offsets in [from, to), in order.
  std::vector<std::string> settings_between(std::uint64_t from, std::uint64_t to) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! pg_dump's plainest primary or unique key, "ALTER TABLE ONLY t\n    ADD CONSTRAINT k PRIMARY KEY
//! (a, b);" (or UNIQUE), as the build of its index under the key's name, which takes only the lock
//! a CREATE INDEX takes, and the statement that then makes that index the key. Nothing for any
//! other shape (more clauses, other spacing).
std::optional<std::pair<std::string, std::string>> split_key_constraint(std::string_view statement);

//! The table and the table it refers to of pg_dump's plainest foreign key, "ALTER TABLE ONLY t\n
//! ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES p(id);" with only the clauses the server writes of
//! one (MATCH FULL, ON UPDATE / ON DELETE actions, DEFERRABLE, NOT VALID). Nothing for any other
//! shape.
std::optional<std::pair<std::string, std::string>> split_foreign_key(std::string_view statement);

//! The parameter a session setting line sets, lower case ("datestyle" of "SET DateStyle = 'ISO';",
//! "search_path" of "SELECT pg_catalog.set_config('search_path', '', false);"), or empty when the
//! line is not of those plain shapes.
std::string pg_setting_name(std::string_view line);

//! Bytes of COPY data a piece holds in a script of `script_size` bytes loaded over the usual
//! connections.
std::uint64_t pg_piece_bytes(std::uint64_t script_size);

}  // namespace brenmoor::db_engines
