#include "app/repository_files/written_backups.h"

#include <fstream>
#include <sstream>

#include "app/core/state.h"
#include "app/reporting/history_log.h"
#include "app/reporting/views.h"
#include "metadata/metadata_db.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {

namespace db = metadata::db;

namespace {

// The history's OK backup lines of that server's database: file and size (-1 when not kept).
std::vector<std::pair<std::string, long long>> history_backups(long long server_id,
                                                               const std::string& database) {
  std::vector<std::pair<std::string, long long>> out;
  std::ifstream in(core::history_path(), std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  const auto records = reporting::parse_csv_records(text.str());
  for (const auto& rec : records) {  // the header line is no OK backup line
    if (rec.size() < 5 || rec[1] != "Backup" || rec[4] != "OK" || rec[2] != database) continue;
    // A line of the default server names the server it resolved to; an older one names none.
    const auto servers = rec.size() > 6 ? reporting::parse_history_servers(rec[6]) : std::vector<int>{};
    if (server_id != 0 && !servers.empty() && servers.front() != server_id) continue;
    const auto size = rec.size() > 7 ? reporting::parse_history_size(rec[7]) : std::nullopt;
    out.emplace_back(rec[3], size.value_or(-1));
  }
  return out;
}

// The write records of one server's database, of one file name when given.
std::vector<WrittenBackup> written_rows(db::Conn& c, long long server_id, const std::string& database,
                                        const std::optional<std::string>& file) {
  std::vector<WrittenBackup> out;
  for (const auto& r :
       c.exec("SELECT file_name, size_bytes, sha256, repository_id FROM written_backups "
              "WHERE server_id = $1 AND database_name = $2 AND ($3::text IS NULL OR file_name = $3)",
              {db::num(server_id), db::txt(database), db::maybe_txt(file)})) {
    WrittenBackup w{server_id,         std::nullopt,     database,
                    r[0].value_or(""), db::as_int(r[1]), util::trim(r[2].value_or(""))};
    if (r[3]) w.repository_id = db::as_int(r[3]);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

long long written_server_id(const std::optional<std::string>& server_id) {
  const std::string t = util::trim(server_id.value_or(""));
  if (t.empty() || t.size() > 9 || !util::is_all_digits(t)) return 0;
  return std::stoll(t);
}

void record_written_backup(const WrittenBackup& w) {
  auto c = db::Conn::open(5);
  c.exec(
      "INSERT INTO written_backups (server_id, repository_id, database_name, file_name, size_bytes, sha256) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (server_id, database_name, file_name, sha256) DO UPDATE "
      "SET size_bytes = EXCLUDED.size_bytes, repository_id = EXCLUDED.repository_id",
      {db::num(w.server_id),
       db::maybe_txt(w.repository_id ? std::optional<std::string>(std::to_string(*w.repository_id))
                                     : std::nullopt),
       db::txt(w.db), db::txt(w.file), db::num(w.size_bytes), db::txt(w.sha256)});
}

RecordedFiles recorded_files(long long server_id, const std::string& database) {
  RecordedFiles out;
  auto c = db::Conn::open(5);
  out.written = written_rows(c, server_id, database, std::nullopt);
  // Backups made before the write records: their metrics row or history line.
  for (const auto& r : c.exec("SELECT backup_file, size_kb FROM backup_metrics WHERE database_name = $1 AND "
                              "status = 'OK' AND ($2 = 0 OR COALESCE(server_id, 0) IN (0, $2))",
                              {db::txt(database), db::num(server_id)}))
    out.metrics.emplace_back(r[0].value_or(""), r[1] ? db::as_int(r[1]) : -1);
  out.history = history_backups(server_id, database);
  return out;
}

bool RecordedFiles::made_here(const std::string& file, long long size_bytes) const {
  bool named = false;
  for (const auto& w : written) {
    if (w.file != file) continue;
    named = true;
    if (w.size_bytes == size_bytes) return true;
  }
  // A written name of other bytes is not this panel's, whatever older records say.
  if (named) return false;
  for (const auto& [f, kb] : metrics)
    if (f == file && (kb < 0 || kb == size_bytes / 1024)) return true;
  for (const auto& [f, bytes] : history)
    if (f == file && (bytes < 0 || bytes == size_bytes)) return true;
  return false;
}

std::vector<std::string> written_hashes_of_size(long long size_bytes) {
  std::vector<std::string> out;
  auto c = db::Conn::open(5);
  for (const auto& r : c.exec("SELECT DISTINCT sha256 FROM written_backups WHERE size_bytes = $1",
                              {db::num(size_bytes)}))
    out.push_back(util::trim(r[0].value_or("")));
  return out;
}

WrittenRecords written_records(long long server_id, const std::string& database, const std::string& file,
                               long long size_bytes) {
  WrittenRecords out;
  {
    auto c = db::Conn::open(5);
    out.written = written_rows(c, server_id, database, file);
  }
  // Only a name no write record knows may be one of the backups made before the records.
  if (out.written.empty())
    out.recorded_before = recorded_files(server_id, database).made_here(file, size_bytes);
  return out;
}

}  // namespace brenmoor::app::repository_files
