#pragma once
// Two scripted SQL Servers for the direct copy: a source that answers its identity, catalogue and
// rows by rule, and a target that takes every statement and counts the rows its parameter arrays
// brought.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/mssql/mssql_fixture.h"

namespace brenmoor::testing::copy_fake {

using odbc::Value;

inline Value t(const std::string& s) { return Value(s); }
inline Value n(long long v) { return Value(v); }
inline const Value null{};

//! A column catalogue row: name, type, nullable, max length, precision, scale, identity, computed.
inline odbc::Row col(const std::string& name, const std::string& type, const std::string& nullable = "YES",
                     Value len = {}, Value prec = {}, Value scale = {}, long long ident = 0,
                     long long computed = 0) {
  return {t(name), t(type), t(nullable), len, prec, scale, n(ident), n(computed)};
}

struct SourceTable {
  std::string schema, name;
  std::vector<odbc::Row> columns;
  std::vector<odbc::Row> rows;  // as the select list gives them
};

struct Source {
  std::vector<SourceTable> tables;
  // server, database id, creation time, snapshot isolation allowed
  odbc::Row identity = {t("SQLA"), n(7), t("2024-03-01T10:00:00.000"), n(1)};
  std::vector<std::string> failing;  // statements (by start) the source refuses
};

inline bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

//! The source server: identity, catalogue and rows by rule.
inline void serve_source(FakeServer& server, const Source& src) {
  server.responder = [src](const std::string& sql,
                           const std::vector<Value>& params) -> std::optional<FakeStatement> {
    FakeStatement st;
    st.sql = sql;
    for (const auto& f : src.failing)
      if (starts(sql, f)) return st.fails(sql_error("42000", 229, "The SELECT permission was denied.")), st;
    if (sql.find("FROM sys.databases d WHERE d.database_id = DB_ID()") != std::string::npos)
      return st.rows({src.identity}), st;
    if (starts(sql, "SET TRANSACTION ISOLATION LEVEL ")) return st;
    if (sql.find("FROM INFORMATION_SCHEMA.TABLES") != std::string::npos) {
      std::vector<odbc::Row> rows;
      for (const auto& tb : src.tables) rows.push_back({t(tb.schema), t(tb.name)});
      return st.rows(rows), st;
    }
    if (sql.find("FROM INFORMATION_SCHEMA.COLUMNS c") != std::string::npos && params.size() == 2) {
      for (const auto& tb : src.tables)
        if (params[0] == t(tb.schema) && params[1] == t(tb.name)) return st.rows(tb.columns), st;
      return st.rows({}), st;
    }
    for (const auto& tb : src.tables)
      if (starts(sql, "SELECT ") && sql.ends_with(" FROM " + db_engines::MssqlAdapter::_q_ident(tb.schema) +
                                                  "." + db_engines::MssqlAdapter::_q_ident(tb.name)))
        return st.rows(tb.rows), st;
    return std::nullopt;
  };
}

//! The target server: records everything; counts what the parameter arrays brought. `first` may
//! answer a statement before the rules (an error for a batch, a database list, ...).
inline void serve_target(FakeServer& server, std::optional<odbc::Row> identity = std::nullopt,
                         std::function<std::optional<FakeStatement>(const std::string&)> first = {}) {
  FakeServer* self = &server;
  server.responder = [self, identity, first](const std::string& sql,
                                             const std::vector<Value>&) -> std::optional<FakeStatement> {
    if (first)
      if (auto f = first(sql)) return f;
    FakeStatement st;
    st.sql = sql;
    if (sql.find("FROM sys.databases d WHERE d.name = ?") != std::string::npos) {
      std::vector<odbc::Row> rows;
      if (identity) rows.push_back(*identity);
      return st.rows(rows), st;
    }
    if (starts(sql, "SELECT state_desc FROM sys.databases")) return st.rows({{t("ONLINE")}}), st;
    if (starts(sql, "SELECT COUNT_BIG(*) FROM ")) {
      const std::string table = sql.substr(std::string("SELECT COUNT_BIG(*) FROM ").size());
      long long landed = 0;
      for (const auto& a : self->param_arrays())
        if (starts(a.sql, "INSERT INTO " + table + " (")) landed += static_cast<long long>(a.rows.size());
      return st.rows({{n(landed)}}), st;
    }
    return st;
  };
}

//! The statements, parameter arrays and transaction ends a server saw, in order.
inline std::vector<std::string> work(const FakeServer& s) {
  std::vector<std::string> out;
  for (const auto& line : s.log())
    if (starts(line, "execute ") || starts(line, "executemany ") || line == "commit" || line == "rollback")
      out.push_back(line);
  return out;
}

//! A statement's answer with these rows.
inline FakeStatement answer(const std::string& sql, std::vector<odbc::Row> rows) {
  FakeStatement st;
  st.sql = sql;
  st.rows(std::move(rows));
  return st;
}

}  // namespace brenmoor::testing::copy_fake
