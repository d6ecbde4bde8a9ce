// One fuzz input is one MariaDB script. The dump layout planner reads it whole and in parts of a
// few sizes: every reading gives the same layout (or none), and every range it hands the load lies
// inside the script, in order, each cut where an earlier range ends or later. A crash (a read
// outside what the planner holds) or a disagreement is a finding.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "db_engines/mariadb/mysql_parallel_import.h"

namespace db = brenmoor::db_engines;

namespace {

bool same(const std::optional<db::MysqlDumpLayout>& a, const std::optional<db::MysqlDumpLayout>& b) {
  if (!a || !b) return !a && !b;
  return a->header_end == b->header_end && a->structures == b->structures && a->data == b->data &&
         a->first_inserts == b->first_inserts && a->after_data == b->after_data &&
         a->rest_begin == b->rest_begin && a->size == b->size && a->table_rows == b->table_rows &&
         a->kept_whole == b->kept_whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A piece of one byte: every table above it may be cut.
  const auto whole = db::plan_mysqldump_text(text, 0, 0, 1);
  for (std::size_t step : {1u, 7u, 64u})
    if (!same(whole, db::plan_mysqldump_text(text, step, 0, 1))) std::abort();
  if (!whole) return 0;
  const auto& l = *whole;
  if (l.size != size || l.header_end > l.rest_begin || l.rest_begin > size) std::abort();
  for (const auto* ranges : {&l.structures, &l.first_inserts, &l.data, &l.after_data})
    for (const auto& [from, to] : *ranges)
      if (from > to || to > l.rest_begin || from < l.header_end) std::abort();
  const auto cuts = db::mysqldump_layout_cuts(l);
  for (std::size_t i = 0; i < cuts.size(); ++i)
    if (cuts[i] > size || (i && cuts[i - 1] >= cuts[i])) std::abort();
  return 0;
}
