#pragma once
// Value preparation. Rows travel as text: PostgreSQL's COPY text form on one side, MySQL's text
// protocol on the other; these turn one engine's text of a value into what the other accepts, and
// refuse values the target cannot hold faithfully.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/cross_engine/copy_internal.h"

namespace brenmoor::db_engines::cross_engine {

// ---- Text forms both directions write ---------------------------------------------------------

//! Appends `len` bytes of `v` with backslash, tab, newline and carriage return escaped as COPY text
//! and LOAD DATA read them back; `escape_nul` also writes NUL as \0 (LOAD DATA reads it, COPY does not).
void append_escaped_text(std::string& out, const char* v, std::size_t len, bool escape_nul);

//! Appends the bytes as lower-case hex digits, two a byte.
void append_hex(std::string& out, const char* v, std::size_t len);

// ---- PostgreSQL -> MySQL ----------------------------------------------------------------------

//! How a PostgreSQL column's text becomes a MySQL parameter.
enum class PgOut { text, boolean, bytea, timestamptz, real };

struct PgColumnRead {
  std::string select_expr;  // what the source SELECT reads for the column
  PgOut kind = PgOut::text;
};

//! _normalize_for_mysql, column-wise: arrays as JSON text (", " between items), ranges as
//! "[1, 10)" or "empty", money as its number, booleans as 1/0, bytea as bytes, zoned timestamps as
//! the UTC wall-clock time.
PgColumnRead _normalize_for_mysql(const PgColumn& col);

//! Appends one COPY text line (with or without its newline) as a row, each value converted by its
//! column's kind. Throws std::runtime_error on a line with the wrong number of fields.
void append_copy_row(std::string_view line, const std::vector<PgColumnRead>& cols, FieldBatch& batch);

//! Reads the next row of a running COPY ... TO STDOUT into `batch`; false after the last one.
//! Throws std::runtime_error with libpq's message when the stream fails.
bool next_copy_row(PGconn* src, const std::vector<PgColumnRead>& cols, FieldBatch& batch);

// ---- MySQL -> PostgreSQL ----------------------------------------------------------------------

//! How a MySQL column's text becomes a COPY text field.
enum class MyOut { text, bytea, bit1, bitn, date, datetime, time };

struct MyColumnWrite {
  MyOut kind = MyOut::text;
  int bits = 0;       // bitn: the column's n
  std::string where;  // "Table t, column c" in the run's language, for refusals
};

MyColumnWrite mysql_value_kind(const MysqlColumn& col, const std::string& table_key);

//! Appends one value as a COPY text field (NULL: \N). Refuses (std::runtime_error naming the column)
//! zero dates, times outside 00:00-24:00 and text holding NUL, which PostgreSQL cannot keep.
void append_copy_field(std::string& out, const char* value, std::size_t len, const MyColumnWrite& col);

}  // namespace brenmoor::db_engines::cross_engine
