#pragma once
// Pieces the restore runs and the test-database worker share: the stop check, the per-target lock,
// psql against the maintenance database, and the duration texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/dump_progress.h"
#include "db_engines/base.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/safe_clients.h"

namespace brenmoor::app::restore {

//! The panel's PostgreSQL client settings from the runtime options.
db_engines::PgToolSettings pg_settings();

//! The repository a run reads, as its monitor, history and report name it: the chosen one's name,
//! else the active repository's name marked as the active one, in the run's language.
std::string repository_shown_name(const std::optional<std::string>& repository_id);

//! True when the monitor's `cancel_requested` is set, or a stop was asked for the job `job_id`.
bool stop_requested(const std::optional<std::string>& job_id);

//! A load's line on the monitor, as the backup's compression shows its own: the database being
//! loaded, the share of the script, its bytes sent of the whole, the rate and the time left, with
//! the monitor's bar between `from` and `to`. The adapter tells the bytes from its threads; a pulse
//! keeps rate and time left current while one statement holds the load.
class LoadProgress {
 public:
  //! Where a line and its bar go instead of the monitor's shared status (a plan's job).
  using Sink = std::function<void(int bar, const std::string& line)>;
  //! Shows "Loading database: {db}" at once (the monitor's log starts again with it, unless a sink
  //! takes the lines).
  LoadProgress(std::string db, int from, int to, Sink sink = {});
  ~LoadProgress();
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;
  //! The script's bytes sent so far and its whole size (0 while unknown). Any thread.
  void bytes(std::uint64_t sent, std::uint64_t size);
  //! The adapter's own share, for a load that tells no bytes (sqlcmd reads the script itself).
  void share(int percent);

 private:
  std::string line(std::uint64_t sent, std::uint64_t size) const;
  void show();

  const std::string db_, lang_;
  const int from_, to_;
  const Sink sink_;
  const double start_;
  std::atomic<std::uint64_t> sent_{0}, size_{0};
  std::atomic<bool> told_{false};
  std::mutex mu_;
  archive::StopEvent stop_;
  std::thread pulse_;
};

//! True for a LoadProgress line: it refreshes the monitor and belongs in no log.
bool is_load_line(std::string_view line);

//! Holds the restore target `key` for one run; `held()` false when another run already holds it.
class TargetLock {
 public:
  explicit TargetLock(std::string key);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};
//! What identifies the server behind `host`: "loopback" for any local address or socket, else its
//! lowest resolved address; the host text itself when it does not resolve. May block on DNS.
std::string server_identity(const std::string& host);
//! "<engine>|<server identity>:<port>[\\<instance>]|<db, lower case>": one key per database on one
//! server, whichever name the server was registered under.
std::string target_lock_key(const std::string& engine, const db_engines::Credentials& conn,
                            const std::string& db);

//! The name a restore writes under, by the rule the backup run applies: what was backed up can be
//! restored under its own name (blanks inside, quotes, dots, letters of any script, a leading digit).
//! A run option's id as text: nullopt for null or a blank text; anything else must be an id as
//! core::parse_id reads it (from 1), else std::invalid_argument "Invalid <what> id: <json>"
//! ("Invalid id: <json>" with `what` empty).
std::optional<std::string> option_id_text(const nlohmann::json& v, std::string_view what = {});

//! Refuses (std::invalid_argument) an empty name, blanks around it, control characters, "/" or "\\",
//! "..", a leading "-", "=" or "://", a name longer than the engine allows, and for MySQL a backtick.
std::string validate_restore_db_name(const std::string& name, const std::string& engine);

//! psql -X -q -v ON_ERROR_STOP=1 <connection to `db`> [-t -A] -c `sql`, the password only in the
//! child's environment. Throws util::SubprocessError when psql cannot start.
struct PsqlResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string stdout_text, stderr_text;
};
PsqlResult run_psql_command(const std::string& psql, const db_engines::Credentials& conn,
                            const std::string& db, const std::string& sql,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                            bool tuples_only = false);
//! The same; throws std::runtime_error with psql's error text on a non-zero exit or a time-out.
void psql_command_or_throw(const std::string& psql, const db_engines::Credentials& conn,
                           const std::string& db, const std::string& sql,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

//! mysql (safe options, the connection) -N -B -e `sql` [-- `db`], the password only in the child's
//! environment. Returns its output; throws std::runtime_error with mysql's error text on a non-zero
//! exit or a time-out, util::SubprocessError when mysql cannot start.
std::string mysql_command_or_throw(const db_engines::Credentials& conn, const std::optional<std::string>& db,
                                   const std::string& sql,
                                   std::chrono::milliseconds timeout = std::chrono::minutes(10));

//! The base tables of the MySQL database `db`, one name per entry, as the server lists them.
std::vector<std::string> mysql_base_tables(const db_engines::Credentials& conn, const std::string& db);
//! `name` in backticks, inner backticks doubled.
std::string mysql_quoted_ident(const std::string& name);

// ---- databases the panel makes for tests ----

//! The comment a database made by the panel for a test carries; any other database of that name
//! is never dropped.
inline constexpr const char* TEST_DB_MARK = "brenmoor:test-database";

enum class ScratchState { absent, panel_made, foreign };
//! Whether `db` exists on the PostgreSQL server and carries TEST_DB_MARK. Throws on a psql failure.
ScratchState pg_scratch_state(const std::string& psql, const db_engines::Credentials& conn,
                              const std::string& db);
//! Ends the sessions of `db`, drops it when present, creates it without PUBLIC's CONNECT and
//! TEMPORARY (no one else may hold a session on it while it loads) and marks it (TEST_DB_MARK). The
//! caller has checked that it is absent or the panel's. Throws with psql's text.
void pg_make_marked_database(const std::string& psql, const db_engines::Credentials& conn,
                             const std::string& db,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
//! A test database that stays once loaded gets PUBLIC's CONNECT and TEMPORARY, as a new database
//! has them. Throws with psql's text.
void pg_hand_over_test_database(const std::string& psql, const db_engines::Credentials& conn, const std::string& db,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

//! Runs a client program whose error-output lines (trimmed, empty ones dropped) go to `on_line` as
//! they come. The child is registered with the job for its stop. Returns its exit code, or -1 when
//! `stop` asked for the end (terminated; killed after 5 s). Throws util::SubprocessError.
int run_streaming_child(const db_engines::ClientCommand& cmd,
                        const std::function<void(const std::string&)>& on_line,
                        const std::function<bool()>& stop, const std::optional<std::string>& job_id);

//! Seconds rounded to two decimals, shortest form with at least one decimal: 5.0, 12.3, 12.34.
std::string seconds_text(double seconds);
//! "{h}h {m}min {s}s", the seconds rounded half to even.
std::string elapsed_hms_text(double seconds);
//! A naming-format date (YYYY-MM-DD, a real calendar day).
bool is_naming_date(const std::string& text);

//! Removes `files`, logging those that will not go; never fails (after a good import a file that
//! will not go must not undo the restore).
void remove_files(const std::vector<std::string>& files);

//! `files` removed on a thread of their own, joined when this goes: freeing a dump's worth of pages
//! takes a core for a moment the count and the swap need not wait for.
class RemovalBeside {
 public:
  explicit RemovalBeside(std::vector<std::string> files);
  RemovalBeside(const RemovalBeside&) = delete;
  RemovalBeside& operator=(const RemovalBeside&) = delete;
  ~RemovalBeside();

 private:
  const std::vector<std::string> files_;
  std::thread thread_;
};

}  // namespace brenmoor::app::restore
