#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "db_engines/pg_libpq.h"
#include "db_engines/pg_parallel_import.h"
#include "db_engines/sql_executor.h"

namespace brenmoor::db_engines {

using pq::counted_rows;
using pq::count_plan;
using pq::PgConn;
using pq::server_message;

std::pair<long long, long long> count_pg_tables_and_rows(const Credentials& creds, const std::string& database,
                                                         int connections) {
  SqlExecOptions e;
  e.creds = creds;
  e.database = database;
  e.application_name = "brenmoor-restore";
  const std::string conninfo = sql_executor_conninfo(e);
  auto open = [&conninfo] {
    PgConn c;
    c.conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
    return c;
  };
  PgConn first = open();
  const pq::CountPlan plan = count_plan(first.conn);
  const auto& parts = plan.statements;
  const auto n = std::min<std::size_t>(parts.size(), static_cast<std::size_t>(pg_import_connections(connections)));
  std::atomic<std::size_t> next{0};
  std::atomic<long long> rows{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;
  auto count = [&](PGconn* c) {
    for (std::size_t i; !failed && (i = next++) < parts.size();) rows += counted_rows(c, parts[i]);
  };
  auto guarded = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& ex) {
      std::lock_guard lock(mu);
      if (!failed.exchange(true)) error = ex.what();
    }
  };
  std::vector<std::thread> others;
  for (std::size_t t = 1; t < n; ++t)
    others.emplace_back([&] {
      guarded([&] {
        PgConn c = open();
        count(c.conn);
      });
    });
  guarded([&] { count(first.conn); });
  for (auto& t : others) t.join();
  if (failed) throw std::runtime_error(error);
  return {plan.tables, rows.load()};
}

}  // namespace brenmoor::db_engines
