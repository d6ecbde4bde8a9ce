/*
 * Gives the restore code its common ground: one lock per target, checks of ids, names and dates,
 * psql and mysql commands run as child processes, scratch databases with a mark, load progress and
 * file removal. A caller typically turns its options into checked text, builds a key with
 * target_lock_key and holds a TargetLock on it while it works. Commands report a failure by
 * throwing, except run_psql_command, which hands the result back, and run_streaming_child, which
 * returns an exit code or -1 for a stop. The lock set is shared by the whole process under its own
 * mutex; LoadProgress and RemovalBeside each own a thread and join it when destroyed.
 */
#include "app/restore/restore_support.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "app/core/request_ids.h"
#include "app/jobs/registry.h"
#include "app/jobs/stage_progress.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/scratch_swap.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/script_guard.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {
// Guards g_targets, the keys held at this moment. The set lives in memory, so it keeps restores
// apart within this process only.
std::mutex g_targets_mu;
std::set<std::string> g_targets;
}  // namespace

db_engines::PgToolSettings pg_settings() {
  return db_engines::pg_tool_settings([](const std::string& k) { return metadata::_opt(k); });
}

// With an id, an unknown repository still gets a name: id 7 is shown as "Repo 7". Without one, the
// active repository is named and marked as such, or described in words when it has no name or
// there is none.
std::string repository_shown_name(const std::optional<std::string>& repository_id) {
  if (repository_id) return metadata::get_repository_name(*repository_id).value_or("Repo " + *repository_id);
  const auto active = repository_files::_effective_repository_id(std::nullopt);
  const auto name = active ? metadata::get_repository_name(std::to_string(*active)) : std::nullopt;
  if (!name || name->empty()) return jobs::_task_msg("the active repository");
  return jobs::_task_msg("{name} (the active repository)", {{"name", *name}});
}

// Two sources count as a stop: the flag in the current task status, and a request registered for
// this job. A missing or blank job id skips the second question, so then only the flag can stop
// the run.
bool stop_requested(const std::optional<std::string>& job_id) {
  const auto flag = jobs::task_status_get("cancel_requested");
  if (flag.is_boolean() && flag.get<bool>()) return true;
  const std::string id = util::trim(job_id.value_or(""));
  return !id.empty() && jobs::_backup_cancel_requested(id);
}

// Does not wait: insert reports whether the key was new, and `held_` keeps that answer. The owner
// has to look at it before touching the target.
TargetLock::TargetLock(std::string key) : key_(std::move(key)) {
  std::lock_guard lk(g_targets_mu);
  held_ = g_targets.insert(key_).second;
}

// A lock that was refused must leave the set alone, or it would release the target of the run that
// does hold it.
TargetLock::~TargetLock() {
  if (!held_) return;
  std::lock_guard lk(g_targets_mu);
  g_targets.erase(key_);
}

std::string server_identity(const std::string& host) {
  const std::string h = util::lower_ascii(util::trim(host));
  if (h.empty() || h.starts_with("/")) return "loopback";  // the local socket
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return h;
  std::vector<std::string> addrs;
  bool loopback = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback || (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    if (*buf) addrs.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  // One loopback address among several is enough to make the host the local one.
  if (loopback) return "loopback";
  if (addrs.empty()) return h;
  std::sort(addrs.begin(), addrs.end());
  return addrs.front();
}

std::string target_lock_key(const std::string& engine, const db_engines::Credentials& conn,
                            const std::string& db) {
  // A local PostgreSQL target named Sales gives "postgres|loopback:5432|sales"; an instance goes
  // between port and database after a backslash. Since the database name is lowered, names that
  // differ only in case share one lock, which at worst keeps two unrelated restores apart.
  std::string key = engine + "|" + server_identity(conn.host) + ":" + std::to_string(conn.port);
  if (!util::trim(conn.instance).empty()) key += "\\" + util::lower_ascii(util::trim(conn.instance));
  return key + "|" + util::lower_ascii(db);
}

// Null and blank text mean "not given" and return nothing; anything else must parse as an id or
// throws std::invalid_argument. The number is written out again, so the result is its plain
// decimal form whatever was typed around it.
std::optional<std::string> option_id_text(const nlohmann::json& v, std::string_view what) {
  if (v.is_null() || (v.is_string() && util::trim(v.get<std::string>()).empty())) return std::nullopt;
  const auto id = core::parse_id(v);
  if (!id) throw std::invalid_argument("Invalid " + (what.empty() ? "" : std::string(what) + " ") + "id: " + v.dump());
  return std::to_string(*id);
}

// Returns the name unchanged, never repaired: it either fits the engine's rules or throws with the
// reason in the message.
std::string validate_restore_db_name(const std::string& db, const std::string& engine) {
  if (const char* why = db_engines::db_name_refusal(db, engine))
    throw std::invalid_argument("Invalid database name: " + db + " (" + why + ")");
  return db;
}

// Throws nothing for a time-out or a non-zero exit; both are in the result for the caller to
// judge. The password travels in the child's environment, not in the arguments, where a process
// list would show it.
PsqlResult run_psql_command(const std::string& psql, const db_engines::Credentials& conn,
                            const std::string& db, const std::string& sql,
                            std::optional<std::chrono::milliseconds> timeout, bool tuples_only) {
  db_engines::ChildRequest req;
  req.argv.push_back(psql);
  for (auto& o : db_engines::psql_safe_options()) req.argv.push_back(std::move(o));
  for (auto& a : db_engines::pg_client_connection_args(conn, db)) req.argv.push_back(std::move(a));
  // Without headings and alignment the output is the bare value, which pg_scratch_state depends
  // on.
  if (tuples_only) req.argv.insert(req.argv.end(), {"-t", "-A"});
  req.argv.insert(req.argv.end(), {"-c", sql});
  req.env = db_engines::_pg_subprocess_env(conn.password);
  req.capture_stdout = true;
  req.timeout = timeout;
  const auto r = db_engines::run_child(req);
  return {r.exit_code, r.timed_out, r.stdout_text, r.stderr_text};
}

void psql_command_or_throw(const std::string& psql, const db_engines::Credentials& conn,
                           const std::string& db, const std::string& sql,
                           std::optional<std::chrono::milliseconds> timeout) {
  const auto r = run_psql_command(psql, conn, db, sql, timeout);
  // The time-out is tested first, because the exit code of a child that was ended for it says
  // nothing about the SQL.
  if (r.timed_out) throw std::runtime_error("psql: time-out");
  if (r.exit_code == 0) return;
  const std::string err = util::trim(r.stderr_text);
  throw std::runtime_error(err.empty() ? "psql exit code " + std::to_string(r.exit_code) : err);
}

// Like its psql counterpart, but it returns the output: no column names, one row per line, fields
// parted by tabs. Without `db` no database is selected.
std::string mysql_command_or_throw(const db_engines::Credentials& conn, const std::optional<std::string>& db,
                                   const std::string& sql, std::chrono::milliseconds timeout) {
  const auto program = db_engines::resolve_mysql_client();
  db_engines::ChildRequest req;
  req.argv = {program};
  for (auto& o : db_engines::mysql_safe_options(program)) req.argv.push_back(std::move(o));
  for (auto& a : db_engines::mysql_client_connection_args(conn)) req.argv.push_back(std::move(a));
  req.argv.insert(req.argv.end(), {"-N", "-B", "-e", sql});
  // After "--" the client takes the name as an operand, so a name starting with a dash is not read
  // as an option.
  if (db) req.argv.insert(req.argv.end(), {"--", db_engines::validate_mysql_db_name(*db)});
  req.env = db_engines::mysql_child_env(conn.password);
  req.capture_stdout = true;
  req.timeout = timeout;
  const auto r = db_engines::run_child(req);
  if (r.timed_out) throw std::runtime_error("mysql: time-out");
  if (r.exit_code != 0) {
    const std::string err = util::trim(r.stderr_text);
    throw std::runtime_error(err.empty() ? "mysql exit code " + std::to_string(r.exit_code) : err);
  }
  return r.stdout_text;
}

// DATABASE() is the `db` passed to the client. The type condition leaves views out.
std::vector<std::string> mysql_base_tables(const db_engines::Credentials& conn, const std::string& db) {
  const std::string names = mysql_command_or_throw(
      conn, db,
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = "
      "'BASE TABLE'");
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < names.size()) {
    auto end = names.find('\n', pos);
    // The last name may come without a line end; then the rest of the text is taken.
    if (end == std::string::npos) end = names.size();
    std::string n = names.substr(pos, end - pos);
    pos = end + 1;
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// A backtick inside the name is doubled: a`b becomes `a``b`.
std::string mysql_quoted_ident(const std::string& name) { return util::enclose_doubling(name, '`'); }

// Tells a database the panel made from somebody else's by the comment on it. The question goes to
// the "postgres" database, so it works when `db` does not exist.
ScratchState pg_scratch_state(const std::string& psql, const db_engines::Credentials& conn,
                              const std::string& db) {
  const auto mark = run_psql_command(
      psql, conn, "postgres",
      "SELECT coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = " +
          pg_literal(db),
      std::chrono::seconds(30), true);
  if (mark.timed_out) throw std::runtime_error("psql: time-out");
  if (mark.exit_code != 0) throw std::runtime_error(util::trim(mark.stderr_text));
  // Emptiness must be tested before trimming. No row prints nothing, while a database without a
  // comment gives an empty row, which is a lone line end. Trimmed first, an unmarked foreign
  // database would look absent.
  if (mark.stdout_text.empty()) return ScratchState::absent;
  return util::trim(mark.stdout_text) == TEST_DB_MARK ? ScratchState::panel_made : ScratchState::foreign;
}

// Drops whatever holds the name, without looking at its mark, so a caller has to know beforehand
// that the name may go. Each statement has its own psql call because PostgreSQL refuses CREATE and
// DROP DATABASE inside a transaction block, and several statements in one -c run as one
// transaction.
void pg_make_marked_database(const std::string& psql, const db_engines::Credentials& conn,
                             const std::string& db, std::optional<std::chrono::milliseconds> timeout) {
  psql_command_or_throw(psql, conn, "postgres",
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + pg_literal(db),
                        timeout);
  psql_command_or_throw(psql, conn, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(db), timeout);
  psql_command_or_throw(psql, conn, "postgres", "CREATE DATABASE " + pg_ident(db), timeout);
  // The panel's alone while it loads (pg_hand_over_test_database gives PUBLIC its way back in).
  psql_command_or_throw(psql, conn, "postgres", "REVOKE CONNECT, TEMPORARY ON DATABASE " + pg_ident(db) + " FROM PUBLIC",
                        timeout);
  // REVOKE does not end sessions that are already open, so those that came in between CREATE and
  // REVOKE are ended here.
  psql_command_or_throw(psql, conn, "postgres",
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
                            " AND pid <> pg_backend_pid()",
                        timeout);
  // The mark comes last, after the database was closed to PUBLIC. It is the text pg_scratch_state
  // compares with to answer panel_made.
  psql_command_or_throw(psql, conn, "postgres",
                        "COMMENT ON DATABASE " + pg_ident(db) + " IS " + pg_literal(TEST_DB_MARK), timeout);
}

void pg_hand_over_test_database(const std::string& psql, const db_engines::Credentials& conn, const std::string& db,
                                std::optional<std::chrono::milliseconds> timeout) {
  psql_command_or_throw(psql, conn, "postgres", "GRANT CONNECT, TEMPORARY ON DATABASE " + pg_ident(db) + " TO PUBLIC",
                        timeout);
}

// Blocks until the child ends or `stop` says so, and passes on its error output line by line,
// trimmed and without blank lines. A stop returns -1, so callers must keep that apart from real
// exit codes.
int run_streaming_child(const db_engines::ClientCommand& cmd,
                        const std::function<void(const std::string&)>& on_line,
                        const std::function<bool()>& stop, const std::optional<std::string>& job_id) {
  util::SubprocessOptions o;
  o.argv = cmd.argv;
  // The child inherits nothing from the panel's environment; it gets only the variables named in
  // the command.
  o.env = util::empty_environment();
  for (const auto& [k, v] : cmd.env) o.env.set(k, v);
  o.capture_stdout = false;  // psql -q and pg_restore speak on their error output
  o.terminate_grace = std::chrono::seconds(5);
  o.on_stderr_line = [on_line](std::string_view raw) {
    const std::string line = util::trim(raw);
    if (!line.empty()) on_line(line);
  };
  auto child = util::Subprocess::start(std::move(o));
  jobs::_register_cancelable_proc(child, job_id);
  // Takes the child out of the registry on every way out, also when wait throws, so that a later
  // stop does not reach for a process that has ended. It holds references and must not outlive
  // `child`.
  struct Unregister {
    const jobs::ProcHandle& p;
    const std::optional<std::string>& id;
    ~Unregister() { jobs::_unregister_cancelable_proc(p, id); }
  } unregister{child, job_id};
  const auto st = child->wait(std::nullopt, stop);
  // A stop of the job may end the child itself (the registry signals it): still a stop.
  if (!st || st->cancelled || (stop && stop())) {
    child->terminate(std::chrono::seconds(5));
    return -1;
  }
  return st->exit_code;
}

// Two decimals at most and one at least: 12.50 gives "12.5" and 12.00 gives "12.0", since the zero
// right after the point stays.
std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::round(seconds * 100.0) / 100.0);
  std::string t = buf;
  while (t.size() >= 2 && t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
  return t;
}

// 3725.4 seconds: 1 hour leaves 125.4, 2 minutes leave 5.4, so the text is "1h 2min 5s". Negative
// and non-finite values count as 0, which also keeps the casts to integers defined.
std::string elapsed_hms_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long long h = static_cast<long long>(seconds / 3600);
  const double rest = seconds - static_cast<double>(h) * 3600;
  const long long m = static_cast<long long>(rest / 60);
  const double s = rest - static_cast<double>(m) * 60;
  return std::to_string(h) + "h " + std::to_string(m) + "min " +
         std::to_string(static_cast<long long>(std::nearbyint(s))) + "s";
}

// Checks shape first, then the calendar. Because the digits are checked before std::stoi, it
// cannot throw here.
bool is_naming_date(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  const int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  if (y < 1900 || mo < 1 || mo > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes and 2023-02-29 does not; 1900 is divisible by 100 but not by 400, so its
  // February has 28 days.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

namespace {
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// `from` and `to` are the part of the whole progress bar this load may fill. With a sink the
// figures go there, without one to the task status.
LoadProgress::LoadProgress(std::string db, int from, int to, Sink sink)
    : db_(std::move(db)),
      lang_(jobs::_task_lang()),
      from_(from),
      to_(to),
      sink_(std::move(sink)),
      start_(seconds_now()) {
  const std::string first = line(0, 0);
  if (sink_)
    sink_(from_, first);
  else
    jobs::task_status_set({{"progress", from_}, {"message", first}, {"log", jobs::Record::array({first})}});
  // Started last, when all the values it reads are set. Once a second it repeats the line, so the
  // time-based figures move on even when no new bytes are told.
  pulse_ = std::thread([this] {
    while (!stop_.wait(1.0)) show();
  });
}

// The signal goes before the join: the thread wakes from its wait at once instead of the join
// waiting forever.
LoadProgress::~LoadProgress() {
  stop_.set();
  if (pulse_.joinable()) pulse_.join();
}

void LoadProgress::bytes(std::uint64_t sent, std::uint64_t size) {
  // Threads may tell their figures out of order: the shown count only grows.
  for (std::uint64_t seen = sent_; sent > seen && !sent_.compare_exchange_weak(seen, sent);) {
  }
  // Size is stored before `told_`, since show and the pulse begin to use both figures once `told_`
  // is set.
  size_ = size;
  told_ = true;
  show();
}

// A rough percentage for loads that cannot count bytes; once bytes were told it is ignored, so the
// two never compete. From 20 to 90, 50 percent gives 20 + 50 * 70 / 100 = 55.
void LoadProgress::share(int percent) {
  std::lock_guard lock(mu_);
  if (told_) return;
  const int bar = from_ + std::clamp(percent, 0, 100) * (to_ - from_) / 100;
  if (sink_)
    sink_(bar, line(0, 0));
  else
    jobs::task_status_set({{"progress", bar}});
}

namespace {
constexpr std::string_view kLoadMark = "📥 ";
}  // namespace

bool is_load_line(std::string_view line) { return line.substr(0, kLoadMark.size()) == kLoadMark; }

std::string LoadProgress::line(std::uint64_t sent, std::uint64_t size) const {
  const std::string mark(kLoadMark);
  // Without a size there is no percentage to give, and the division below would be by zero.
  if (size == 0) return mark + base::get_text(lang_, "Loading database: {db}", {{"db", db_}});
  return mark +
         base::get_text(lang_, "Loading database: {db} ({percent}%) — {progress}",
                        {{"db", db_},
                         {"percent", std::to_string(sent * 100 / size)},
                         {"progress", jobs::stage_progress_text(lang_, sent, size, seconds_now() - start_)}});
}

void LoadProgress::show() {
  if (!told_) return;
  std::lock_guard lock(mu_);  // one writer at a time, so the figures never step back
  const std::uint64_t sent = sent_;
  // More bytes sent than announced raises the size to match, so the bar ends at `to_` and the
  // percentage at 100. From 10 to 90 with 300 of 400 bytes: 10 + 300 * 80 / 400 = 70.
  const std::uint64_t size = std::max<std::uint64_t>(size_, sent);
  const int bar = size ? from_ + static_cast<int>(sent * static_cast<std::uint64_t>(to_ - from_) / size) : from_;
  if (sink_)
    sink_(bar, line(sent, size));
  else
    jobs::task_status_set({{"progress", bar}, {"message", line(sent, size)}});
}

// Goes on after a failure, which is only logged. A file that is already gone is no error to
// std::filesystem::remove.
void remove_files(const std::vector<std::string>& files) {
  for (const auto& p : files) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) spdlog::warn("run_restore: cannot remove temporary file {}: {}", p, ec.message());
  }
}

// The thread reads the member, not the parameter, so the list lives as long as the removal. The
// destructor waits for it.
RemovalBeside::RemovalBeside(std::vector<std::string> files) : files_(std::move(files)) {
  try {
    thread_ = std::thread([this] { remove_files(files_); });
  } catch (const std::system_error&) {
    remove_files(files_);  // no thread to be had: now, then
  }
}

RemovalBeside::~RemovalBeside() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace brenmoor::app::restore
