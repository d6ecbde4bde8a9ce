// One fuzz input is one PostgreSQL script. The dump scan reads it whole and in parts of a few
// sizes, once as a file's layout and once handing out what may run while it is written: every
// reading gives the same layout or refusal, and every range it hands out lies inside the script, in
// order, a piece never before the schema it follows. A crash (a read outside what the scan holds) or
// a disagreement is a finding.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/script_guard.h"

namespace db = brenmoor::db_engines;

namespace {

struct Heard : db::PgDumpStream {
  std::size_t size = 0;
  std::uint64_t schema_end = 0, last = 0;
  bool schema_seen = false;
  void schema(std::uint64_t end, std::vector<std::string>) override {
    if (schema_seen || end > size) std::abort();
    schema_seen = true;
    schema_end = last = end;
  }
  void piece(db::CopyPiece p) override {
    if (!schema_seen || p.begin < last || p.begin >= p.end || p.end > size) std::abort();
    last = p.end;
  }
  void table_done(const std::string&) override {
    if (!schema_seen) std::abort();
  }
  // Every other COPY is said to load in order.
  std::string order(std::string_view copy, const std::vector<std::string>&) override {
    return copy.size() % 2 ? "in order" : "";
  }
};

struct Outcome {
  std::string refused;
  std::optional<db::PgDumpLayout> layout;
};

Outcome read(std::string_view text, std::size_t step, Heard* heard) {
  Outcome o;
  try {
    db::PgDumpScan scan(64, heard, heard ? text.size() : 0);
    for (std::size_t at = 0; at < text.size(); at += step ? step : text.size())
      scan.feed(text.substr(at, step ? step : text.size()));
    o.layout = scan.finish(0);
    if (heard && scan.resume() > text.size()) std::abort();
  } catch (const db::ScriptRefused& e) {
    o.refused = e.what();
  }
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.refused != b.refused || a.layout.has_value() != b.layout.has_value()) return false;
  if (!a.layout) return true;
  const auto& x = *a.layout;
  const auto& y = *b.layout;
  if (x.schema_end != y.schema_end || x.rest_begin != y.rest_begin || x.copies.size() != y.copies.size() ||
      x.other_data != y.other_data)
    return false;
  for (std::size_t i = 0; i < x.copies.size(); ++i)
    if (x.copies[i].begin != y.copies[i].begin || x.copies[i].end != y.copies[i].end) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = read(text, 0, nullptr);
  for (std::size_t step : {1u, 13u, 256u})
    if (!same(whole, read(text, step, nullptr))) std::abort();
  if (whole.layout) {
    const auto& l = *whole.layout;
    if (l.schema_end > size || l.rest_begin > size || l.size != size) std::abort();
    for (const auto& c : l.copies)
      if (c.begin < l.schema_end || c.begin >= c.end || c.end > size) std::abort();
    for (const auto& [from, to] : l.other_data)
      if (from > to || to > size) std::abort();
  }
  for (std::size_t step : {0u, 7u}) {
    Heard heard;
    heard.size = size;
    const Outcome streamed = read(text, step, &heard);
    if (streamed.refused != whole.refused) std::abort();
  }
  return 0;
}
