/*
 * Builds T-SQL text for BACKUP and RESTORE and runs it on connections to master. The free
 * functions turn names, paths, times and header rows into text or values and need no connection.
 * The MssqlNative operations build on them: fix the kind, build the statement, open a Session,
 * execute, then drain the results, because the server can still report an error after the first
 * messages. A backup ends by reading its own file header over the same connection. A restore may
 * first list the backup's files to work out MOVE targets, and builds its statement before it
 * touches the existing database.
 */
#include "db_engines/mssql/mssql_native.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "db_engines/mssql/mssql.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// Judges single bytes, so each byte of a multi-byte UTF-8 letter is refused. The dot is kept here
// but not in word_or_dash: "shop.eu" stays as it is in a backup name and becomes "shop_eu" in a
// data file name.
bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Word characters of every script: ASCII letters, digits and "_", and the letters beyond ASCII
// (the Latin-1 and general punctuation and the ideographic punctuation blocks excepted).
bool word_or_dash(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  // These three are the letters in this part of Latin-1: the two ordinal indicators and the micro
  // sign.
  if (c >= 0x80 && c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;
  // The multiplication and division signs sit among the accented letters.
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  return true;
}

// Takes effect just for an empty or blank name. A name made of punctuation alone has already
// become "_" and keeps that.
std::string safe_or_db(std::string s) { return s.empty() ? "db" : s; }

// Gives both path styles one form for comparison: "D:\Backup\" becomes "D:/Backup". A bare "/"
// becomes empty, which map_sql_path_to_host treats as no mapping.
std::string norm_slashes(std::string_view v) {
  std::string s(v);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Owns one connection and the cursor on it, and closes the cursor first, also when an exception
// leaves the operation.
struct Session {
  std::unique_ptr<odbc::OdbcConnection> conn;
  std::unique_ptr<odbc::OdbcCursor> cur;
  Session() = default;
  // The declared destructor suppresses the implicit move, which open_master needs to return a
  // Session. A moved-from Session holds null pointers, so its destructor closes nothing.
  Session(Session&&) = default;
  ~Session() { close(); }
  // Runs from the destructor, where an escaping exception would end the program. The two try
  // blocks are separate so that a cursor that fails to close does not keep the connection open.
  void close() noexcept {
    try {
      if (cur) cur->close();
    } catch (...) {
    }
    try {
      if (conn) conn->close();
    } catch (...) {
    }
    conn.reset();
  }
};

// Connects to master rather than to the target, so this session does not itself occupy the
// database a RESTORE needs for itself. Callers ask for autocommit because SQL Server refuses
// BACKUP and RESTORE inside a transaction.
Session open_master(const MssqlAdapter& a, int timeout, bool autocommit) {
  Session s;
  s.conn = a._connect(std::string("master"), timeout);
  if (autocommit) s.conn->set_autocommit(true);
  return s;
}

// Callers take the names before they fetch and drain, while the cursor still describes the result
// set they belong to.
std::vector<std::string> column_names(odbc::OdbcCursor& cur) {
  std::vector<std::string> out;
  for (const auto& c : cur.description()) out.push_back(c.name);
  return out;
}

// Splits at either separator, because the path is the server's and may be in Windows or Linux
// form.
std::string base_name(std::string_view p) {
  const auto at = p.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

void report(const ProgressFn& cb, int pct, const std::string& msg) {
  if (cb) cb(pct, msg);
}

}  // namespace

// Without the doubling, a "]" inside the name would end the identifier early: "a]b" has to become
// "[a]]b]".
std::string quote_mssql_ident(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out.push_back(c);
    if (c == ']') out.push_back(']');
  }
  return out + "]";
}

std::string quote_mssql_string(std::string_view value) {
  std::string out = "N'";
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// The fallback applies to a zero-length kind only. A kind of blanks trims to "", which
// build_backup_sql then rejects.
std::string normalize_backup_type(std::string_view backup_type, std::string_view fallback) {
  if (backup_type.empty()) return std::string(fallback);
  return util::lower_ascii(util::trim(backup_type));
}

std::string native_file_suffix(std::string_view backup_type) {
  const std::string k = normalize_backup_type(backup_type, "");
  if (k == "full") return ".bak";
  if (k == "diff") return ".diff";
  if (k == "log") return ".trn";
  return ".bak";
}

// Parses by position in three steps: date with hours and minutes, then optional seconds, then an
// optional fraction. Missing seconds become "00".
std::string normalize_stop_at(std::string_view stop_at) {
  const std::string s = util::trim(stop_at);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  char sep = 0;
  const auto bad = [&] { return std::invalid_argument("Invalid stop_at time: " + s); };
  // %2d is content with one digit, so the count of characters read is checked too: 10 for the
  // date, 1 for the separator and 5 for the time make 16. A month written "3" gives 15 and is
  // rejected.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &used) != 6 ||
      (sep != ' ' && sep != 'T') || used != 16)
    throw bad();
  std::string rest = s.substr(16);
  if (!rest.empty()) {
    int n2 = 0;
    if (std::sscanf(rest.c_str(), ":%2d%n", &sec, &n2) != 1 || n2 != 3) throw bad();
    rest = rest.substr(3);
  }
  std::string frac;
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || !util::is_all_digits(rest.substr(1))) throw bad();
    // Digits after the third are cut, not rounded: ".1239" gives "123".
    frac = rest.substr(1, 3);
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested before mdays is indexed with it. The table allows 29 days in
  // February, so the leap test is separate: 2000 passes and 1900 does not. Year 1753 is the first
  // that SQL Server's datetime can hold.
  if (y < 1753 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || sec > 59)
    throw bad();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, sec);
  return frac.empty() ? std::string(buf) : std::string(buf) + "." + frac;
}

// A differential backup with the defaults ends in "WITH DIFFERENTIAL, INIT, COMPRESSION, STATS =
// 10;". The kind is checked before any text is built, and the error quotes it as the caller passed
// it.
std::string build_backup_sql(std::string_view database, std::string_view backup_type, std::string_view disk_path,
                             bool compression, bool copy_only, bool init) {
  const std::string kind = normalize_backup_type(backup_type);
  if (kind != "full" && kind != "diff" && kind != "log")
    throw std::invalid_argument("Unsupported backup_type: " + std::string(backup_type));
  std::string sql = "BACKUP " + std::string(kind == "log" ? "LOG" : "DATABASE") + " " + quote_mssql_ident(database) +
                    " TO DISK = " + quote_mssql_string(disk_path) + " WITH ";
  std::vector<std::string> opts;
  if (kind == "diff") opts.push_back("DIFFERENTIAL");
  // COPY_ONLY is dropped without an error for diff and log.
  if (copy_only && kind == "full") opts.push_back("COPY_ONLY");
  // INIT overwrites the backup sets already in the file, while NOINIT appends to them.
  opts.push_back(init ? "INIT" : "NOINIT");
  if (compression) opts.push_back("COMPRESSION");
  opts.push_back("STATS = 10");
  for (std::size_t i = 0; i < opts.size(); ++i) sql += (i ? ", " : "") + opts[i];
  return sql + ";";
}

// Full and diff both restore as DATABASE; "log" alone selects LOG. NORECOVERY leaves the database
// restoring so that further backups can be applied, so the last step of a chain needs RECOVERY.
std::string build_restore_sql(std::string_view database, std::string_view disk_path, std::string_view backup_type,
                              bool norecovery, bool replace, const std::optional<std::string>& stop_at,
                              const MoveList& move_list) {
  const std::string kind = normalize_backup_type(backup_type);
  const bool log = kind == "log";
  std::string sql = "RESTORE " + std::string(log ? "LOG" : "DATABASE") + " " + quote_mssql_ident(database) +
                    " FROM DISK = " + quote_mssql_string(disk_path) + " WITH ";
  std::vector<std::string> opts;
  opts.push_back(norecovery ? "NORECOVERY" : "RECOVERY");
  if (replace && !log) opts.push_back("REPLACE");
  // For other kinds stop_at is ignored and not even parsed. For a log, a malformed time throws
  // from here.
  if (stop_at && !stop_at->empty() && log) opts.push_back("STOPAT = " + quote_mssql_string(normalize_stop_at(*stop_at)));
  for (const auto& [logical, physical] : move_list)
    opts.push_back("MOVE " + quote_mssql_string(logical) + " TO " + quote_mssql_string(physical));
  opts.push_back("STATS = 10");
  for (std::size_t i = 0; i < opts.size(); ++i) sql += (i ? ", " : "") + opts[i];
  return sql + ";";
}

std::string suggest_native_filename(std::string_view database, std::string_view backup_type,
                                    std::optional<std::chrono::system_clock::time_point> when) {
  const auto t = std::chrono::system_clock::to_time_t(when.value_or(std::chrono::system_clock::now()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  // Hyphens stand in the time because Windows file names cannot contain a colon.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  std::string safe;
  bool in_run = false;
  // Each run of refused bytes becomes one "_", so "Sales & Co" gives "Sales_Co" rather than a row
  // of underscores.
  for (char c : util::trim(database)) {
    if (kept_in_file_name(c)) {
      safe.push_back(c);
      in_run = false;
    } else if (!in_run) {
      safe.push_back('_');
      in_run = true;
    }
  }
  // The kind is not checked here: an unknown one appears in the name as given and gets ".bak".
  const std::string kind = normalize_backup_type(backup_type);
  return safe_or_db(safe) + "_" + kind + "_" + stamp + native_file_suffix(kind);
}

// Overwrites the fixed bits of 16 random bytes. Byte 6 gets the version in its high half (0xAB
// becomes 0x4B), and byte 8 gets the variant in its top two bits (0xFF becomes 0xBF). The 32 hex
// digits are then cut 8-4-4-4-12.
std::string new_backup_set_id() {
  std::string b = util::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = util::lower_ascii(util::hex_encode(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// For target "Shop" with types D, D, L, L the names are Shop.mdf, Shop_1.ndf, Shop_log.ldf and
// Shop_log1.ldf. The separate counters keep the targets distinct, and the output keeps the input
// order.
MoveList suggest_restore_move_paths(const std::vector<std::pair<std::string, std::string>>& logical_files,
                                    std::string_view target_database, std::string_view data_dir) {
  std::u32string safe;
  bool in_run = false;
  // Decoded to code points first, so that a letter of several bytes is judged as a whole.
  for (char32_t c : util::decode_utf8(util::trim(target_database))) {
    if (word_or_dash(c)) {
      safe.push_back(c);
      in_run = false;
    } else if (!in_run) {
      safe.push_back(U'_');
      in_run = true;
    }
  }
  const std::string name = safe_or_db(util::encode_utf8(safe));
  std::string root(data_dir.empty() ? std::string_view("/var/opt/mssql/data") : data_dir);
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  // Any "/" left in the folder selects "/": "D:/data" keeps forward slashes and "D:\data" gets a
  // backslash.
  const std::string sep = root.find('/') != std::string::npos ? "/" : "\\";
  int data = 0, logs = 0;
  MoveList out;
  for (const auto& [logical, type] : logical_files) {
    std::string suffix;
    // Type "L" is a log file; every other type is numbered with the data files.
    if (util::lower_ascii(util::trim(type)) == "l") {
      suffix = "_log";
      if (logs > 0) suffix += std::to_string(logs);
      suffix += ".ldf";
      ++logs;
    } else {
      if (data == 0) {
        suffix = ".mdf";
      } else {
        suffix = std::string(1, '_');
        suffix += std::to_string(data);
        suffix += ".ndf";
      }
      ++data;
    }
    out.emplace_back(logical, root + sep + name + suffix);
  }
  return out;
}

// With root "/data/bak" and host root "/srv/b", "/data/bak/x/A.bak" maps to "/srv/b/x/A.bak". An
// empty argument or a path outside the root returns the input with its own slashes.
std::string map_sql_path_to_host(std::string_view sql_disk_path, std::string_view sql_root,
                                 std::string_view host_root) {
  const std::string p = norm_slashes(sql_disk_path), r = norm_slashes(sql_root), h = norm_slashes(host_root);
  if (p.empty() || r.empty() || h.empty()) return std::string(sql_disk_path);
  const std::string lp = util::lower_ascii(p), lr = util::lower_ascii(r);
  // The added "/" keeps root "/data/bak" from matching "/data/bak2". Letter case is ignored for
  // the comparison, but the remainder is cut from p, so the file name keeps its case.
  if (lp != lr && !lp.starts_with(lr + "/")) return std::string(sql_disk_path);
  std::string rel = p.substr(r.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? h : h + "/" + rel;
}

std::string staging_root_from_env() {
  const char* v = std::getenv("KELTO_MSSQL_NATIVE_STAGING");
  return v ? util::trim(v) : std::string();
}

NativeBackupHeader parse_headeronly_row(const std::vector<std::string>& columns, const odbc::Row& row) {
  NativeBackupHeader h;
  h.present = true;
  // Names and values are paired by position, and a surplus on either side is ignored.
  const std::size_t n = std::min(columns.size(), row.size());
  std::vector<std::pair<std::string, odbc::Value>> cols;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = util::trim(columns[i]);
    bool replaced = false;
    for (auto& c : cols)
      if (c.first == name) {
        c.second = row[i];  // a repeated name: the later column counts
        replaced = true;
      }
    if (!replaced) cols.emplace_back(name, row[i]);
  }
  // Tries the names in order and ignores letter case. The first column found decides even when its
  // value is null, so BackupSetGUID is used only if there is no FamilyGUID column.
  const auto pick = [&](std::initializer_list<std::string_view> names) -> odbc::Value {
    for (auto want : names)
      for (const auto& [name, value] : cols)
        if (!name.empty() && util::lower_ascii(name) == util::lower_ascii(want)) return value;
    return {};
  };
  h.backup_type_code = pick({"BackupType"});
  h.first_lsn = pick({"FirstLSN"});
  h.last_lsn = pick({"LastLSN"});
  h.checkpoint_lsn = pick({"CheckpointLSN"});
  h.database_backup_lsn = pick({"DatabaseBackupLSN"});
  h.backup_start_date = pick({"BackupStartDate"});
  h.backup_finish_date = pick({"BackupFinishDate"});
  h.database_name = pick({"DatabaseName"});
  h.family_guid = pick({"FamilyGUID", "BackupSetGUID"});
  h.compressed = pick({"Compressed"});
  for (auto& c : cols)
    if (!c.first.empty()) h.raw.push_back(c);
  return h;
}

// Drivers may deliver the code as an integer, a floating-point number or text, so 2, 2.0 and " 2 "
// all give 2.
std::optional<long long> header_code_int(const odbc::Value& code) {
  if (const auto* i = std::get_if<long long>(&code)) return *i;
  if (const auto* d = std::get_if<double>(&code)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return static_cast<long long>(std::trunc(*d));
  }
  if (const auto* s = std::get_if<std::string>(&code)) {
    std::string t = util::trim(*s);
    std::string digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
    // Eighteen digits always fit a long long, so stoll below cannot overflow.
    if (digits.empty() || !util::is_all_digits(digits) || digits.size() > 18) return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

std::string backup_type_from_header_code(const odbc::Value& code) {
  const auto c = header_code_int(code);
  if (!c) return "full";
  if (*c == 2) return "log";
  if (*c == 5 || *c == 6) return "diff";
  return "full";
}

// Stricter than backup_type_from_header_code: code 4 is "full" there but false here. A null code
// passes, while a code that is present but unreadable does not.
bool header_code_is_database_full(const odbc::Value& code) {
  if (odbc::is_null(code)) return true;
  const auto c = header_code_int(code);
  return c && *c == 1;
}

// ---- operations -------------------------------------------------------------------------------------

std::string MssqlNative::get_recovery_model(const std::string& database) const {
  Session s;
  s.conn = a_._connect(std::string("master"));
  s.cur = s.conn->cursor();
  // The name is bound as a parameter, so it needs no quoting. With no matching row the result is
  // "UNKNOWN", which native_backup refuses for a log backup.
  s.cur->execute("SELECT recovery_model_desc FROM sys.databases WHERE name = ?", {odbc::Value(database)});
  const auto row = s.cur->fetchone();
  std::string model = row && !row->empty() ? util::trim(odbc::to_text((*row)[0])) : std::string();
  for (auto& c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return model.empty() ? "UNKNOWN" : model;
}

NativeBackupResult MssqlNative::native_backup(const std::string& database, const std::string& backup_type,
                                              const std::string& disk_path, bool compression, bool copy_only,
                                              const ProgressFn& progress_callback) const {
  const std::string kind = normalize_backup_type(backup_type);
  if (kind == "log") {
    const std::string model = get_recovery_model(database);
    if (model != "FULL")
      throw std::runtime_error("Transaction log backup requires FULL recovery model (current: " + model + ").");
  }
  // Built before connecting, so an unsupported kind throws with nothing sent to the server.
  const std::string sql = build_backup_sql(database, kind, disk_path, compression, copy_only, true);
  report(progress_callback, 5, "MS SQL native " + kind + ": starting BACKUP");
  Session s = open_master(a_, 30, true);
  s.cur = s.conn->cursor();
  s.cur->execute(sql);
  consume_odbc_results(s.cur.get());  // an error after the STATS messages fails the backup here
  report(progress_callback, 80, "MS SQL native " + kind + ": BACKUP finished, reading header");
  NativeBackupResult r;
  r.backup_type = kind;
  r.disk_path = disk_path;
  // Reuses the open connection, whose results have been drained by now. An error here also leaves
  // native_backup, although the backup file is already written.
  r.header = native_headeronly(disk_path, s.conn.get());
  // The type in the header takes precedence over the requested one, which counts only when the
  // file showed no backup set.
  r.resolved_type = r.header.present ? backup_type_from_header_code(r.header.backup_type_code) : kind;
  report(progress_callback, 100, "MS SQL native " + kind + ": done");
  return r;
}

NativeBackupHeader MssqlNative::native_headeronly(const std::string& disk_path, odbc::OdbcConnection* conn) const {
  // Stays empty when the caller lends a connection, so the destructor leaves that one open.
  Session own;
  if (!conn) {
    own.conn = a_._connect(std::string("master"), 30);
    conn = own.conn.get();
  }
  auto cur = conn->cursor();
  cur->execute("RESTORE HEADERONLY FROM DISK = " + quote_mssql_string(disk_path));
  const auto cols = column_names(*cur);
  const auto rows = cur->fetchall();
  consume_odbc_results(cur.get());
  if (rows.empty()) return {};
  // The server sends one row per backup set, and the last row is the set appended last.
  return parse_headeronly_row(cols, rows.back());
}

std::vector<std::pair<std::string, std::string>> MssqlNative::native_filelistonly(const std::string& disk_path) const {
  Session s = open_master(a_, 30, true);
  s.cur = s.conn->cursor();
  s.cur->execute("RESTORE FILELISTONLY FROM DISK = " + quote_mssql_string(disk_path));
  const auto cols = column_names(*s.cur);
  const auto rows = s.cur->fetchall();
  consume_odbc_results(s.cur.get());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    std::string logical, type;
    for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
      if (cols[i] == "LogicalName") logical = odbc::to_text(row[i]);
      if (cols[i] == "Type") type = odbc::to_text(row[i]);
    }
    // MOVE addresses a file by its logical name, so a row without one is of no use.
    if (logical.empty()) continue;
    out.emplace_back(logical, type.empty() ? "D" : type);
  }
  return out;
}

// Success shows only as a normal return; a failed check arrives as an exception from execute or
// from the draining.
void MssqlNative::native_verifyonly(const std::string& disk_path) const {
  Session s = open_master(a_, 60, true);
  s.cur = s.conn->cursor();
  s.cur->execute("RESTORE VERIFYONLY FROM DISK = " + quote_mssql_string(disk_path));
  consume_odbc_results(s.cur.get());
}

void MssqlNative::native_restore_file(const std::string& database, const std::string& disk_path,
                                      const NativeRestoreOptions& o, const ProgressFn& progress_callback) const {
  const std::string kind = normalize_backup_type(o.backup_type);
  MoveList moves = o.move_list;
  // Moves given by the caller win over auto_move. The file list is read over a connection of its
  // own, closed again before the restore opens its session.
  if (o.auto_move && kind == "full" && moves.empty())
    moves = suggest_restore_move_paths(native_filelistonly(disk_path), database,
                                       o.data_dir && !o.data_dir->empty() ? *o.data_dir : "/var/opt/mssql/data");
  // Built before the switch to single-user mode, so a bad stop_at throws while the database is
  // still untouched.
  const std::string sql = build_restore_sql(database, disk_path, kind, o.norecovery, o.replace, o.stop_at, moves);
  report(progress_callback, 10, "MS SQL RESTORE " + kind + ": " + base_name(disk_path));
  Session s = open_master(a_, 120, true);
  s.cur = s.conn->cursor();
  bool single_user = false;
  // RESTORE needs the database free of other sessions. The switch rolls back their open work and
  // disconnects them, so it is limited to a full restore with replace.
  if (o.replace && kind == "full") {
    try {
      s.cur->execute("IF DB_ID(?) IS NOT NULL ALTER DATABASE " + quote_mssql_ident(database) +
                         " SET SINGLE_USER WITH ROLLBACK IMMEDIATE",
                     {odbc::Value(database)});
      consume_odbc_results(s.cur.get());
      // Set only after the results are drained, so a switch that reported an error is not undone
      // later. It is also set when no such database exists, which is why the reset repeats the
      // DB_ID test.
      single_user = true;
    } catch (const std::exception&) {
      // No right to switch, or the database is gone: the restore itself decides.
    }
  }
  try {
    s.cur->execute(sql);
    consume_odbc_results(s.cur.get());
  } catch (...) {
    if (single_user) {
      // A failed restore must not leave the old database locked to one session.
      try {
        // Uses a fresh cursor on the same connection, because in single-user mode another
        // connection could be refused.
        auto c2 = s.conn->cursor();
        c2->execute("IF DB_ID(?) IS NOT NULL ALTER DATABASE " + quote_mssql_ident(database) + " SET MULTI_USER",
                    {odbc::Value(database)});
        consume_odbc_results(c2.get());
      } catch (...) {
      }
    }
    // Passes on the restore's own error; a failure of the reset has been swallowed above and
    // cannot replace it.
    throw;
  }
  report(progress_callback, 100, "MS SQL RESTORE " + kind + ": OK");
}

}  // namespace brenmoor::db_engines
