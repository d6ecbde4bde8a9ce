#pragma once
// Column type maps between PostgreSQL, MySQL and SQL Server (the SQL Server ones declared in
// mssql_side.h): one table a source engine with a column for each target, plus the sized types,
// giving the target column type as SQL text. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::db_engines::cross_engine {

// MySQL limits the maps keep to.
inline constexpr int MYSQL_MAX_VARCHAR = 16383;  // characters of utf8mb4 in one VARCHAR
inline constexpr int MYSQL_MAX_CHAR = 255;
inline constexpr int MYSQL_MAX_DECIMAL_PRECISION = 65;
inline constexpr int MYSQL_MAX_DECIMAL_SCALE = 30;
inline constexpr int MYSQL_MAX_ROW_BYTES = 65535;

//! PostgreSQL types MySQL and SQL Server have no column for, so they travel as text: arrays and
//! network, geometry, interval and other user-defined types unbounded, ranges in a short column.
enum class PgTextOnly { none, unbounded, range };
PgTextOnly _pg_text_only(std::string_view data_type, std::string_view udt_name);

//! "DECIMAL(p,s)".
std::string decimal_type(long long precision, long long scale);

//! MySQL type of a PostgreSQL column. Identity (serial or GENERATED) integer columns get
//! " AUTO_INCREMENT"; other bases never do (MySQL refuses it on them). Numeric precisions beyond
//! DECIMAL(65,30), and numeric without precision, give the capped DECIMAL; whether the data fits
//! is the copy's check (`mysql_decimal_needs_check`).
std::string _pg_column_to_mysql_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     bool is_identity, std::string_view udt_name = "");

//! True when the PostgreSQL numeric column's declared precision/scale does not fit MySQL's DECIMAL
//! as declared (a scale below zero adds its digits before the point), so its values must be
//! checked before the copy.
bool mysql_decimal_needs_check(std::string_view data_type, std::optional<long long> precision,
                               std::optional<long long> scale);

//! Turns the widest VARCHAR columns into LONGTEXT until the declared row fits MySQL's 65,535-byte
//! row limit (utf8mb4: 4 bytes a character). `types` are the results of _pg_column_to_mysql_type.
void fit_mysql_row_size(std::vector<std::string>& types);

//! PostgreSQL type of a MySQL column. `column_type` is COLUMN_TYPE (e.g. "int(10) unsigned",
//! "bit(8)"): unsigned integers widen to the next type that holds their maximum, and bit(n) with
//! n > 1 keeps its bits as BIT(n). Without it the map reads as if signed.
std::string _mysql_column_to_pg_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     std::string_view column_type = "");

//! MySQL type of an MS SQL column; identity integer columns get " AUTO_INCREMENT"; rowversion
//! (catalogued as timestamp) keeps its 8 bytes as BINARY(8).
std::string _mssql_column_to_mysql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity);

//! MS SQL type of a MySQL column; identity integer columns get " IDENTITY(1,1)". `column_type` is
//! COLUMN_TYPE: unsigned integers widen to a type that holds their maximum, bit(n) with n > 1 keeps
//! its bytes as BINARY. Spatial values (binary WKB) are VARBINARY(MAX).
std::string _mysql_column_to_mssql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity, std::string_view column_type = "");

}  // namespace brenmoor::db_engines::cross_engine
