// Verification, progress and stop handling shared by the engine-pair copies.
#include <map>
#include <stdexcept>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines::cross_engine {

// Equal counts are the only accepted outcome: surplus rows in the target fail just as missing ones
// do.
void _verify_counts(const std::string& table_key, long long src_count, long long tgt_count) {
  if (src_count == tgt_count) return;
  throw std::runtime_error(ctext("Table {table}: source {source} rows, target {target} rows (the row counts must be equal).",
                                 {{"table", table_key},
                                  {"source", std::to_string(src_count)},
                                  {"target", std::to_string(tgt_count)}}));
}

// Reads cells by position, so the catalog query must select name, type, length, precision, scale
// and nullability in this order, and the row must hold at least these six.
void read_catalog_column(const std::vector<std::optional<std::string>>& row, CatalogColumn& col) {
  col.name = row[0].value_or("");
  col.data_type = row[1].value_or("");
  col.max_len = opt_num(row[2]);
  col.precision = opt_num(row[3]);
  col.scale = opt_num(row[4]);
  // Unknown nullability counts as nullable; otherwise only "yes" in any letter case does.
  col.nullable = !row[5] || row[5]->empty() || util::lower_ascii(*row[5]) == "yes";
}

std::string thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 has seven digits, so
    // commas precede indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (n < 0 ? "-" : "") + out;
}

CopyRun::CopyRun(std::string label, std::size_t total_tables, const CrossProgressFn& progress,
                 const CancelFn& cancel)
    : label_(std::move(label)),
      total_(std::max<std::size_t>(1, total_tables)),
      progress_(progress),
      cancel_(cancel) {}

void CopyRun::check_continue() {
  // Once one table has failed, the others leave with StopRequested, which is distinct from the
  // Stopped thrown for a cancelled job.
  if (failed_.load()) throw StopRequested{};
  if (!cancel_) return;
  bool stop = false;
  {
    // The callback runs under the same lock as the progress calls, so they never overlap; the
    // throw comes after the lock is released.
    std::lock_guard lk(mu_);
    stop = cancel_();
  }
  if (stop) throw util::Stopped(CANCELLED);
}

void CopyRun::fail(std::exception_ptr e) {
  std::lock_guard lk(mu_);
  // Only the first error is kept; later ones are usually consequences and would hide the cause.
  if (!error_) error_ = std::move(e);
  failed_.store(true);
}

void CopyRun::rethrow_if_failed() {
  std::exception_ptr e;
  {
    std::lock_guard lk(mu_);
    e = error_;
  }
  if (e) std::rethrow_exception(e);
}

// The percentage counts finished tables, not started ones: with one of four done, starting the
// third reports 25 and "(3/4)".
void CopyRun::table_started(const std::string& table_key, std::size_t idx) {
  std::lock_guard lk(mu_);
  if (!progress_) return;
  progress_(static_cast<double>(done_) * 100.0 / static_cast<double>(total_),
            label_ + table_key + " (" + std::to_string(idx) + "/" + std::to_string(total_) + ")");
}

void CopyRun::table_done(const std::string& table_key, long long src, long long tgt) {
  std::lock_guard lk(mu_);
  counts_[table_key] = TableRowCount{src, tgt};
  // Counted before the percentage is worked out, so the last of four tables reports 100. The
  // counts are stored even when nobody listens for progress.
  ++done_;
  if (!progress_) return;
  progress_(static_cast<double>(done_) * 100.0 / static_cast<double>(total_),
            label_ + table_key + " " + ctext("OK ({rows} rows)", {{"rows", thousands(tgt)}}));
}

RowCounts CopyRun::results() const {
  // Returns a copy made under the lock, so the caller can read it while tables are still
  // finishing.
  std::lock_guard lk(mu_);
  return counts_;
}

// Checks target names, given as pairs of source key and name, before anything is created. The
// messages state that nothing was written, so this has to run ahead of the first write to the
// target.
void refuse_name_collisions(const std::vector<std::pair<std::string, std::string>>& names,
                            bool case_insensitive, std::size_t max_len, bool len_in_bytes,
                            std::string_view what) {
  std::map<std::string, std::string> seen;  // compared name -> source key
  for (const auto& [key, name] : names) {
    // The unit matters for names outside ASCII: "é" as one code point is two bytes but one
    // character.
    const std::size_t len = len_in_bytes ? name.size() : util::decode_utf8(name).size();
    if (len > max_len)
      throw std::runtime_error(ctext(len_in_bytes ? "The {kind} name „{name}” (source: {key}) is longer than the {max} "
                                                    "bytes the target server accepts; the migration wrote nothing."
                                                  : "The {kind} name „{name}” (source: {key}) is longer than the {max} "
                                                    "characters the target server accepts; the migration wrote nothing.",
                                     {{"kind", ctext(what)},
                                      {"name", name},
                                      {"key", key},
                                      {"max", std::to_string(max_len)}}));
    // Folding covers ASCII letters only: "Users" and "users" collide, while "Ä" and "ä" stay
    // apart.
    const std::string cmp = case_insensitive ? util::lower_ascii(name) : name;
    // On a duplicate, emplace leaves the earlier entry in place, so it->second still names the
    // first source for the message.
    auto [it, fresh] = seen.emplace(cmp, key);
    if (!fresh)
      throw std::runtime_error(ctext("The sources {first} and {second} would land in one {kind} „{name}” in the "
                                     "target database; the migration wrote nothing.",
                                     {{"first", it->second}, {"second", key}, {"kind", ctext(what)}, {"name", name}}));
  }
}

}  // namespace brenmoor::db_engines::cross_engine
