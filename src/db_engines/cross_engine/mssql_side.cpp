/*
 * Counts a table's rows on a connection opened for that one call, accepting the number as an
 * integer or as text and giving 0 for no answer.
 */
#include "db_engines/cross_engine/mssql_side.h"


namespace brenmoor::db_engines::cross_engine {

long long _count_mssql_rows(const MssqlAdapter& adapter, const std::string& database, const std::string& schema,
                            const std::string& table) {
  std::unique_ptr<odbc::OdbcConnection> conn = adapter._connect(database);
  std::unique_ptr<odbc::OdbcCursor> cur;
  // Set up before the cursor is opened, so it is already in place if a later step throws.
  odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  cur->execute("SELECT COUNT(*) FROM " + MssqlAdapter::_q_ident(schema) + "." + MssqlAdapter::_q_ident(table));
  const auto row = cur->fetchone();
  if (!row || row->empty() || odbc::is_null(row->front())) return 0;
  const auto& v = row->front();
  if (const auto* n = std::get_if<long long>(&v)) return *n;
  const std::string text = odbc::to_text(v);
  return text.empty() ? 0 : std::stoll(text);
}

}  // namespace brenmoor::db_engines::cross_engine
