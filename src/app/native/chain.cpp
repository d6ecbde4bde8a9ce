/*
 * Turns one FULL id into the ordered lists of files a restore has to apply. The FULL and its OK
 * children are read over one connection, then narrowed in memory: by the caller's ids, by the end
 * of the last DIFF left, and by the stop time. The gap check runs last, so it judges the LOGs that
 * will really be restored.
 */
#include "app/native/chain.h"

#include <algorithm>
#include <set>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "util/text.h"

namespace brenmoor::app::native {

namespace db = metadata::db;

namespace {

// Brings an LSN to bare digits so that length and text order can stand for numeric order:
// "00120.0" becomes "120", and a missing, blank or all-zero value becomes "0".
std::string digits_of(const OptText& v) {
  std::string s = v ? util::trim(*v) : std::string();
  const auto dot = s.find('.');
  if (dot != std::string::npos) s.resize(dot);
  const auto nz = s.find_first_not_of('0');
  return nz == std::string::npos ? std::string("0") : s.substr(nz);
}

std::vector<Artifact> children(db::Conn& c, long long full_id, const char* type) {
  // The order carries meaning: the resolver takes the last DIFF as its base and compares
  // neighbouring LOGs.
  const auto rows = c.exec(std::string("SELECT ") + ARTIFACT_COLUMNS +
                               " FROM backup_artifacts WHERE parent_artifact_id = $1 AND backup_type = $2 AND "
                               "status = 'OK' ORDER BY COALESCE(first_lsn, 0), finished_at NULLS LAST, id",
                           {db::num(full_id), db::txt(type)});
  std::vector<Artifact> out;
  for (const auto& r : rows) out.push_back(_artifact_row_to_dict(r));
  return out;
}

void keep_only(std::vector<Artifact>& list, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return;
  std::set<long long> want;
  for (const auto& i : *ids) want.insert(parse_id(i));
  std::erase_if(list, [&](const Artifact& a) { return !want.count(a.id); });
}

}  // namespace

long long parse_id(const std::string& text) {
  const std::string t = util::trim(text);
  std::string d = t;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.erase(0, 1);
  // Eighteen digits always fit a long long, so stoll cannot overflow. The digit test also refuses
  // "12a", which stoll alone would read as 12.
  if (d.empty() || d.size() > 18 || !util::is_all_digits(d))
    throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
  return std::stoll(t);
}

int compare_lsn(const OptText& a, const OptText& b) {
  const std::string x = digits_of(a), y = digits_of(b);
  // Without leading zeros the longer number is the larger: "900" sorts before "1000", which plain
  // text order would reverse.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

Chain resolve_native_mssql_restore_chain(const std::string& full_artifact_id,
                                         const std::optional<std::vector<std::string>>& include_diff_ids,
                                         const std::optional<std::vector<std::string>>& include_log_ids,
                                         const OptText& stop_at) {
  const long long fid = parse_id(full_artifact_id);
  Chain ch;
  {
    metadata::ensure_backup_artifacts_schema();
    auto c = db::Conn::open(5);
    c.exec("SET TIME ZONE 'UTC'");
    const auto rows = c.exec(std::string("SELECT ") + ARTIFACT_COLUMNS +
                                 " FROM backup_artifacts WHERE id = $1 AND backup_type = 'full' AND status = 'OK'",
                             {db::num(fid)});
    if (rows.empty()) throw NotFound("Native FULL artifact " + full_artifact_id + " not found");
    ch.full = _artifact_row_to_dict(rows[0]);
    ch.diffs = children(c, fid, "diff");
    ch.logs = children(c, fid, "log");
  }
  keep_only(ch.diffs, include_diff_ids);
  keep_only(ch.logs, include_log_ids);

  // LOGs taken before the chosen DIFF are covered by it; restoring them after it fails on the server.
  const Artifact& base = ch.diffs.empty() ? ch.full : ch.diffs.back();
  // With a base ending at 500, LOGs ending at 400 and 500 go and one ending at 650 stays. A LOG
  // without last_lsn is kept.
  if (base.last_lsn)
    std::erase_if(ch.logs, [&](const Artifact& l) { return l.last_lsn && compare_lsn(l.last_lsn, base.last_lsn) <= 0; });

  if (stop_at && !util::trim(*stop_at).empty() && !ch.logs.empty()) {
    if (const auto stop = _parse_iso_dt(stop_at)) {
      std::vector<Artifact> kept;
      for (auto& l : ch.logs) {
        // Kept before the test, so the LOG that reaches the stop time is included: with LOGs
        // finished at 10:00, 11:00 and 12:00 and a stop at 10:30, the first two stay.
        kept.push_back(l);
        const auto fin = _parse_iso_dt(l.finished_at);
        if (fin && fin->utc() >= stop->utc()) break;
      }
      ch.logs = std::move(kept);
    }
  }

  // The first LOG must cover the base's end, and every LOG must start where the previous ended.
  if (!ch.logs.empty()) {
    const auto& first = ch.logs.front();
    // A first LOG that starts before the base's end is fine, since it overlaps; only a later start
    // leaves changes uncovered.
    if (first.first_lsn && base.last_lsn && compare_lsn(first.first_lsn, base.last_lsn) > 0)
      throw std::invalid_argument("Log chain gap: " + first.file_name + " starts after the end of " + base.file_name);
    // This also catches a caller's selection that skips a LOG: of 100-200, 200-300 and 300-400
    // without the middle one, 300 does not equal 200. Pairs with a missing LSN are not compared.
    for (std::size_t i = 1; i < ch.logs.size(); ++i)
      if (ch.logs[i].first_lsn && ch.logs[i - 1].last_lsn &&
          compare_lsn(ch.logs[i].first_lsn, ch.logs[i - 1].last_lsn) != 0)
        throw std::invalid_argument("Log chain gap between " + ch.logs[i - 1].file_name + " and " +
                                    ch.logs[i].file_name);
  }
  return ch;
}

}  // namespace brenmoor::app::native
