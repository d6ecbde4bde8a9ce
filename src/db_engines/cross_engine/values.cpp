/*
 * Carries values between PostgreSQL and MySQL as COPY text, in both directions. From PostgreSQL,
 * _normalize_for_mysql gives a select expression and a conversion kind for a column, then
 * next_copy_row fetches one COPY line and append_copy_row splits, unescapes and converts it into a
 * FieldBatch. The column list passed there must follow the order of the fields in the line.
 * Towards PostgreSQL, mysql_value_kind classifies a column and append_copy_field writes its values
 * by that result. Values found to have no counterpart on the target raise an error instead of
 * being altered.
 */
#include "db_engines/cross_engine/values.h"
#include "db_engines/cross_engine/copy_text.h"

#include <cstring>
#include <stdexcept>

#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PostgreSQL COPY text escapes for one field, into `out`.
void unescape_copy(std::string_view f, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    // A backslash that ends the field has nothing to escape and is kept as it stands.
    if (ch != '\\' || i + 1 == f.size()) {
      out += ch;
      continue;
    }
    // '\0' from control_escape means the character is no control escape and stands for itself,
    // which is how a doubled backslash becomes one.
    const char e = f[++i];
    const char control = util::control_escape(e);
    out += control != '\0' ? control : e;
  }
}

// Rewrites an already unescaped value in place. NULL never gets here, because append_copy_row
// settles it first.
void convert(std::string& v, PgOut kind) {
  switch (kind) {
    case PgOut::text:
      return;
    case PgOut::boolean: {
      const char b = v == "t" ? '1' : '0';
      v.assign(1, b);
      return;
    }
    case PgOut::timestamptz: {
      // The session runs in UTC, so the zone is always "+00"; the wall-clock time is the instant.
      if (v.size() > 3 && v.compare(v.size() - 3, 3, "+00") == 0) v.resize(v.size() - 3);
      return;
    }
    case PgOut::real:
      // MariaDB stores -0 as 0: the sign would be lost without a word.
      if (v == "-0") throw std::runtime_error("-0 (negative zero): MariaDB/MySQL store it as 0");
      return;
    case PgOut::bytea: {
      if (v.size() < 2 || v[0] != '\\' || v[1] != 'x') throw std::runtime_error("unexpected bytea text form");
      std::string bytes;
      bytes.reserve((v.size() - 2) / 2);
      // Starts behind the "\x" prefix and takes two digits a byte: "\x4869" gives 0x48 and 0x69,
      // the two bytes "Hi".
      for (std::size_t i = 2; i + 1 < v.size(); i += 2)
        bytes += static_cast<char>(hex_val(v[i]) * 16 + hex_val(v[i + 1]));
      v = std::move(bytes);
      return;
    }
  }
}

// Expects a lowercased name. These are the same six names that _pg_text_only sends to the short
// text column, so the two lists have to change together.
bool is_range(const std::string& udt) {
  return udt == "int4range" || udt == "int8range" || udt == "numrange" || udt == "tsrange" ||
         udt == "tstzrange" || udt == "daterange";
}

// Callers go straight on to write the value after this call, so refuse_value_text has to throw.
[[noreturn]] void refuse(const std::string& where, const std::string& why, std::string_view value) {
  refuse_value_text(where, why, value, "PostgreSQL has no such value.");
}

bool zero_date_part(const char* v, std::size_t len) {
  // YYYY-MM-DD: a month or day of 00 (or the all-zero date) has no calendar date.
  if (len < 10) return false;
  // Fixed positions: 5-6 hold the month and 8-9 the day, so "2024-00-15" is caught. A datetime
  // starts with the same ten characters and needs no separate test.
  return (v[5] == '0' && v[6] == '0') || (v[8] == '0' && v[9] == '0');
}

}  // namespace

void append_escaped_text(std::string& out, const char* v, std::size_t len, bool escape_nul) {
  for (std::size_t i = 0; i < len; ++i) {
    const char c = v[i];
    // '\0' here means "no escape needed" and is distinct from the letter '0', which is written
    // after a backslash for a NUL when escape_nul is set.
    const char letter = c == '\\'                 ? '\\'
                        : c == '\t'                ? 't'
                        : c == '\n'                ? 'n'
                        : c == '\r'                ? 'r'
                        : c == '\0' && escape_nul ? '0'
                                                   : '\0';
    if (letter == '\0') {
      out += c;
    } else {
      out += '\\';
      out += letter;
    }
  }
}

void append_hex(std::string& out, const char* v, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < len; ++i) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the
    // digits.
    const auto b = static_cast<unsigned char>(v[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

PgColumnRead _normalize_for_mysql(const PgColumn& col) {
  const std::string dt = util::lower_ascii(col.data_type);
  const std::string udt = util::lower_ascii(col.udt_name);
  const std::string q = pg_q(col.name);
  // An array whose lower bound is not 1 keeps PostgreSQL's own text ("[-2:0]={7,8,9}"): the JSON
  // form would drop the bound.
  if (dt == "array" || (!udt.empty() && udt[0] == '_'))
    return {"CASE WHEN " + q + "::text LIKE '[%' THEN " + q + "::text ELSE to_jsonb(" + q + ")::text END",
            PgOut::text};
  if (dt == "double precision" || dt == "real") return {q, PgOut::real};
  if (is_range(udt)) {
    // NULL and empty ranges are tested first because both would otherwise come out as "(, )",
    // which reads as a range without bounds. A missing bound becomes an empty string: int4range
    // "[1,5)" gives "[1, 5)", and one without a lower bound "(, 5)".
    return {"CASE WHEN " + q + " IS NULL THEN NULL WHEN isempty(" + q +
                ") THEN 'empty' ELSE (CASE WHEN lower_inc(" + q +
                ") THEN '[' ELSE '(' END) || COALESCE(lower(" + q +
                ")::text, '') || ', ' || COALESCE(upper(" + q + ")::text, '') || (CASE WHEN upper_inc(" + q +
                ") THEN ']' ELSE ')' END) END",
            PgOut::text};
  }
  // The text of money carries a currency symbol and digit grouping that depend on the server's
  // locale; numeric gives plain digits.
  if (dt == "money") return {q + "::numeric", PgOut::text};
  if (dt == "boolean") return {q, PgOut::boolean};
  if (dt == "bytea") return {q, PgOut::bytea};
  if (dt == "timestamp with time zone") return {q, PgOut::timestamptz};
  return {q, PgOut::text};
}

void append_copy_row(std::string_view line, const std::vector<PgColumnRead>& cols, FieldBatch& batch) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string value;
  std::size_t start = 0, n = 0;
  for (;;) {
    // Splitting on raw tabs works because COPY writes a tab inside a value as an escape.
    // Unescaping must therefore come after the split.
    const std::size_t tab = line.find('\t', start);
    const std::string_view f =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (n >= cols.size()) throw std::runtime_error("COPY row with more fields than columns");
    FieldRef ref;
    // Compared before unescaping: a real text of backslash and N arrives with its backslash
    // doubled, so it is not taken for NULL.
    if (f == "\\N") {
      ref.null = true;
    } else {
      unescape_copy(f, value);
      convert(value, cols[n].kind);
      // An offset stays valid when batch.data grows and moves its buffer; a pointer would not.
      ref.off = batch.data.size();
      ref.len = value.size();
      batch.data += value;
    }
    batch.fields.push_back(ref);
    ++n;
    // The check sits after the push, so an empty line counts as one empty field, which is what
    // COPY sends for a single column holding ''.
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (n != cols.size()) throw std::runtime_error("COPY row with fewer fields than columns");
  ++batch.rows;
}

bool next_copy_row(PGconn* src, const std::vector<PgColumnRead>& cols, FieldBatch& batch) {
  char* raw = nullptr;
  // The 0 makes libpq wait for a whole row. -1 marks the end of the data and -2 an error.
  const int len = PQgetCopyData(src, &raw, 0);
  if (len == -1) return false;
  if (len < 0) throw std::runtime_error(_decode_maybe_bytes(PQerrorMessage(src)));
  // Frees libpq's buffer even when append_copy_row throws. The batch holds copies, so nothing
  // points into the buffer afterwards.
  struct Freer {
    char* p;
    ~Freer() { PQfreemem(p); }
  } line{raw};
  append_copy_row(std::string_view(raw, static_cast<std::size_t>(len)), cols, batch);
  return true;
}

// Asks the type map for the PostgreSQL column type, so the written form agrees with the column it
// goes into. BYTEA is tested first and covers blobs, binary and spatial types alike.
MyColumnWrite mysql_value_kind(const MysqlColumn& col, const std::string& table_key) {
  const std::string dt = util::lower_ascii(col.data_type);
  const std::string pg =
      _mysql_column_to_pg_type(col.data_type, col.max_len, col.precision, col.scale, col.column_type);
  MyColumnWrite w;
  w.where = ctext("Table {table}, column {column}", {{"table", table_key}, {"column", col.name}});
  if (pg == "BYTEA") {
    w.kind = MyOut::bytea;
  } else if (dt == "bit") {
    w.kind = pg == "BOOLEAN" ? MyOut::bit1 : MyOut::bitn;
    // Skips "BIT(": for "BIT(12)" stoi reads "12)" and stops at the bracket, giving 12.
    if (w.kind == MyOut::bitn) w.bits = std::stoi(pg.substr(4));
  } else if (dt == "date") {
    w.kind = MyOut::date;
  } else if (dt == "datetime" || dt == "timestamp") {
    w.kind = MyOut::datetime;
  } else if (dt == "time") {
    w.kind = MyOut::time;
  }
  return w;
}

void append_copy_field(std::string& out, const char* v, std::size_t len, const MyColumnWrite& col) {
  const MyOut kind = col.kind;
  const std::string& where = col.where;
  if (!v) {
    out += "\\N";
    return;
  }
  switch (kind) {
    case MyOut::bytea:
      // Two backslashes reach the output; COPY input reduces them to one, leaving the "\x" that
      // bytea's hex form starts with.
      out += "\\\\x";
      append_hex(out, v, len);
      return;
    case MyOut::bit1: {
      bool set = false;
      for (std::size_t i = 0; i < len; ++i) set = set || v[i] != 0;
      out += set ? 't' : 'f';
      return;
    }
    case MyOut::bitn: {
      // Big-endian bytes, right-aligned: the column's n lowest bits, most significant first.
      const long long total = static_cast<long long>(len) * 8;
      // For 12 bits in the bytes 0A BC, k runs from 11 to 0 and gives 101010111100. Positions
      // beyond the bytes received are written as 0.
      for (long long k = col.bits - 1; k >= 0; --k) {
        const bool bit = k < total && ((static_cast<unsigned char>(v[len - 1 - k / 8]) >> (k % 8)) & 1);
        out += bit ? '1' : '0';
      }
      return;
    }
    case MyOut::date:
    case MyOut::datetime:
      if (zero_date_part(v, len))
        refuse(where, ctext("a zero date or one without a month or day"), std::string_view(v, len));
      out.append(v, len);
      return;
    case MyOut::time: {
      const std::string_view t(v, len);
      const std::size_t colon = t.find(':');
      const bool negative = !t.empty() && t[0] == '-';
      const long long hours =
          colon == std::string_view::npos ? 0 : std::stoll(std::string(t.substr(0, colon)));
      // PostgreSQL's time ends at 24:00:00, while MySQL's TIME also holds longer and negative
      // durations. "24:00:00" passes and "24:00:01" does not. The sign is tested separately
      // because "-00:30:00" parses to hour 0.
      const bool over =
          hours > 24 || (hours == 24 && t.find_first_not_of("0:.", colon) != std::string_view::npos);
      if (negative || over) refuse(where, ctext("a time outside 00:00–24:00"), t);
      out.append(v, len);
      return;
    }
    case MyOut::text:
      // PostgreSQL text cannot hold a NUL. With it refused here, the escape_nul argument below
      // makes no difference to the result.
      if (std::memchr(v, '\0', len)) refuse(where, ctext("a text holding a NUL character"), "\\0");
      append_escaped_text(out, v, len, false);
      return;
  }
}

}  // namespace brenmoor::db_engines::cross_engine
