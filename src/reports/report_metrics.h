#pragma once
// Table count and row estimate of one database, from the engine's catalogue, for the restore,
// migration and test-restore reports; and the grouped count text of a report cell.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/creds.h"

namespace brenmoor::db_engines {
class MssqlAdapter;
}

namespace brenmoor::reports {

struct DatabaseInventory {
  std::optional<long long> tables{};
  std::optional<long long> rows{};
  bool rows_approx = true;
  std::string detail{};  // "" after success, else why the figures are missing
};
void to_json(nlohmann::ordered_json& j, const DatabaseInventory& inv);

//! An open SQL Server connection: runs one statement and gives its first row (values as text).
class MssqlQueryConnection {
 public:
  virtual ~MssqlQueryConnection() = default;
  virtual std::vector<std::optional<std::string>> fetch_one(const std::string& sql) = 0;
  virtual void close() = 0;
};

//! What the inventory needs of an MS SQL adapter: `_connect(database)` with the adapter's default
//! login time-outs (5 s per attempt, 20 s in all, 60 s per statement).
class MssqlConnector {
 public:
  virtual ~MssqlConnector() = default;
  virtual std::unique_ptr<MssqlQueryConnection> _connect(const std::string& database) = 0;
};

//! The SQL Server adapter as the inventory's connector. The adapter is borrowed and must outlive it.
class MssqlAdapterConnector : public MssqlConnector {
 public:
  explicit MssqlAdapterConnector(const db_engines::MssqlAdapter& adapter) : adapter_(adapter) {}
  //! Throws the adapter's connection errors.
  std::unique_ptr<MssqlQueryConnection> _connect(const std::string& database) override;

 private:
  const db_engines::MssqlAdapter& adapter_;
};

//! Never throws: a failure gives a record without figures and the reason in `detail` (logged as a
//! warning, except an unsupported engine). `mssql_adapter` serves the "mssql" engine; without it
//! the SQL Server adapter for `creds` is used.
DatabaseInventory collect_database_inventory(const std::optional<std::string>& engine,
                                             const metadata::ServerCredentials& creds, const std::string& database,
                                             MssqlConnector* mssql_adapter = nullptr);

//! Digits grouped by three with blanks ("1 234 567"), "-" for null; a value with no integer form
//! comes back as its text.
std::string format_int(const nlohmann::ordered_json& n);

}  // namespace brenmoor::reports
