// The script import of the SQL Server adapter over ODBC: the script is read batch by batch, each
// batch runs in its own transaction, and a dropped link repeats only the batch that did not commit.
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_script_file.h"
#include "db_engines/script_guard.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

GoBatchReader::GoBatchReader(const std::string& path, bool skip_use, std::size_t block_size)
    : blocks_(std::make_unique<ScriptBlocks>(path)), skip_use_(skip_use), block_(block_size == 0 ? 1 : block_size) {}

GoBatchReader::~GoBatchReader() = default;

void GoBatchReader::fill() {
  // What was consumed goes; the line being read stays.
  consumed_ += line_start_;
  buf_.erase(0, line_start_);
  scan_ -= line_start_;
  line_start_ = 0;
  if (!blocks_->append_to(buf_, block_)) eof_ = true;
}

std::optional<std::string> GoBatchReader::next() {
  auto finish = [&](std::string text) -> std::optional<std::string> {
    auto batches = split_go_batches(text, skip_use_);
    if (batches.empty()) return std::nullopt;
    return std::move(batches.front());
  };
  while (true) {
    // A break of up to three bytes, and the LF after a CR, are whole only with two bytes more
    // read (or at the end of the file).
    const std::size_t limit = eof_ ? buf_.size() : (buf_.size() > 2 ? buf_.size() - 2 : 0);
    while (scan_ < limit) {
      const std::size_t len = _line_break_length(buf_, scan_);
      if (len == 0) {
        ++scan_;
        continue;
      }
      const std::string_view line(buf_.data() + line_start_, scan_ - line_start_);
      const std::size_t end = scan_ + len;
      if (_is_go_line(line)) {
        line_start_ = scan_ = end;
        if (auto b = finish(std::exchange(pending_, {}))) return b;
        continue;
      }
      pending_.append(buf_, line_start_, end - line_start_);
      line_start_ = scan_ = end;
    }
    if (!eof_) {
      fill();
      continue;
    }
    // The last line, without a break after it.
    const std::string_view last(buf_.data() + line_start_, buf_.size() - line_start_);
    if (!last.empty() && !_is_go_line(last)) pending_.append(last);
    buf_.clear();
    line_start_ = scan_ = 0;
    if (pending_.empty()) return std::nullopt;
    return finish(std::exchange(pending_, {}));
  }
}

namespace {

std::string batch_preview(std::string_view batch, std::size_t limit = 220) {
  std::string out;
  bool space = false;
  for (char c : batch) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  // Cut on a character boundary.
  if (out.size() > limit) {
    std::size_t cut = 0, chars = 0;
    while (cut < out.size() && chars < limit) {
      ++chars;
      ++cut;
      while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    }
    out.resize(cut);
  }
  return out;
}

void exec_all(odbc::OdbcCursor& c, const std::string& sql) {
  c.execute(sql);
  consume_odbc_results(&c);
}

void rollback_quietly(odbc::OdbcConnection& conn) {
  try {
    conn.rollback();
  } catch (...) {
  }
}

std::string where_of(std::size_t i, std::size_t n) { return std::to_string(i) + "/" + std::to_string(n); }

// A commit that fails leaves it unknown whether the batch was kept: it is never repeated.
void commit_or_fail(odbc::OdbcConnection& conn, std::size_t i, std::size_t n, std::string_view sql) {
  try {
    conn.commit();
  } catch (const std::exception& e) {
    throw std::runtime_error("MS SQL import failed in batch " + where_of(i, n) +
                             ": the commit failed, so the batch may or may not be kept: " + _safe_err_preview(e) +
                             "; sql: " + batch_preview(sql));
  }
}

// Only how date texts are read changes, and only for the text it is set for.
void restore_dateformat(odbc::OdbcCursor& cur) {
  try {
    exec_all(cur, "SET DATEFORMAT ymd");
  } catch (const std::exception&) {
    // A new session would start in ymd; this one goes on as it is.
  }
}

std::string joined_list(const std::vector<std::string>& items, std::size_t limit = 20) {
  std::string out;
  for (std::size_t k = 0; k < items.size() && k < limit; ++k) out += (k ? ", " : "") + items[k];
  if (items.size() > limit) out += ", …";
  return out;
}

}  // namespace

bool MssqlAdapter::_recover_failed_batch(const std::string& batch, std::size_t i, std::size_t n,
                                         const std::string& odbc_tag, const std::string& failure,
                                         odbc::OdbcConnection& conn, odbc::OdbcCursor& cur,
                                         const ProgressFn& progress_callback, ImportState& state) {
  auto progress = [&](const std::string& m) {
    if (progress_callback) progress_callback(static_cast<int>(static_cast<double>(i) * 100.0 / static_cast<double>(n)), m);
  };
  const std::string where = where_of(i, n);
  const std::string label = "MS SQL import (" + odbc_tag + ") batch " + where;
  const std::string upper = util::upper_ascii(batch);
  auto has = [](std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; };

  // Old dumps set IDENTITY_INSERT on tables without identity or that are gone: the batch's rows
  // cannot go in. The rest of the script still runs, and the import then fails with the count.
  if (has(failure, "(8106)") && has(upper, "SET IDENTITY_INSERT")) {
    state.skipped_batches.push_back(where);
    progress("Skipped invalid IDENTITY_INSERT in batch " + where);
    return true;
  }
  if (has(failure, "(1088)") && has(upper, "IDENTITY_INSERT")) {
    state.skipped_batches.push_back(where);
    progress("Skipped IDENTITY_INSERT for missing table in batch " + where + ": " + _safe_err_preview(failure, 160));
    return true;
  }
  const bool date_error = has(failure, "(241)") && has(upper, "INSERT INTO");
  if (!date_error && !has(failure, "(701)")) return false;

  // The date repairs touch only values of date and time columns; each table's columns are read
  // once per import.
  const ColumnTypesOf types_of = [&](const std::optional<std::string>& schema,
                                     const std::string& table) -> const MssqlColumnTypes* {
    const auto key = std::make_pair(schema.value_or(std::string(1, '\0')), table);
    if (auto it = state.column_types.find(key); it != state.column_types.end()) return &it->second;
    MssqlColumnTypes cols;
    try {
      cur.execute(
          "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = COALESCE(?, SCHEMA_NAME()) "
          "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
          {schema ? odbc::Value(*schema) : odbc::Value(), odbc::Value(table)});
      while (auto row = cur.fetchone())
        if (row->size() >= 2) cols.emplace_back(odbc::to_text((*row)[0]), odbc::to_text((*row)[1]));
      consume_odbc_results(&cur);
    } catch (const std::exception&) {
      cols.clear();  // unknown columns: nothing is rewritten
    }
    return &state.column_types.emplace(key, std::move(cols)).first->second;
  };
  auto normalize = [&](std::string_view sql) {
    return _rewrite_date_column_values(sql, &MssqlAdapter::_normalize_datetime_literals_in_sql, types_of);
  };
  auto nullify = [&](std::string_view sql) {
    return _rewrite_date_column_values(sql, &MssqlAdapter::_nullify_bad_date_literals_in_sql, types_of);
  };
  // Each try runs in the transaction the failed batch left empty: a failed try is rolled back
  // whole, so nothing of it stays for the next one to repeat.
  auto attempt = [&](const std::string& sql) {
    try {
      exec_all(cur, sql);
      return true;
    } catch (const std::exception&) {
      rollback_quietly(conn);
      return false;
    }
  };

  if (date_error) {
    const std::string normalized = normalize(batch);
    if (normalized != batch && attempt(normalized)) {
      commit_or_fail(conn, i, n, batch);
      progress(label + " OK (normalized datetime literals)");
      return true;
    }
    // Read as dmy only where no ISO date of a datetime column would be read the other way round.
    const bool dmy = !_misread_under_dmy(normalized, types_of) && attempt("SET DATEFORMAT dmy;\n" + normalized);
    restore_dateformat(cur);
    if (dmy) {
      commit_or_fail(conn, i, n, batch);
      progress(label + " OK (DATEFORMAT dmy)");
      return true;
    }
  }

  // Statement by statement: the batch was rolled back whole, so each statement goes in once and
  // is committed on its own.
  try {
    const auto statements = _split_sql_statements_safe(batch);
    const std::size_t m = statements.size();
    for (std::size_t j = 1; j <= m; ++j) {
      const std::string& stmt = statements[j - 1];
      const std::string at = where + ", stmt " + std::to_string(j) + "/" + std::to_string(m);
      std::string stmt_failure;
      bool transient = false;
      try {
        exec_all(cur, stmt);
        commit_or_fail(conn, i, n, stmt);
        continue;
      } catch (const odbc::OdbcError& e) {
        stmt_failure = e.what();
        transient = _is_transient_odbc_error(e);
      }
      rollback_quietly(conn);
      if (has(stmt_failure, "(241)") && has(util::upper_ascii(stmt), "INSERT INTO")) {
        const std::string stmt_norm = normalize(stmt);
        bool in = stmt_norm != stmt && attempt(stmt_norm);
        if (!in) {
          const bool as_dmy = !_misread_under_dmy(stmt_norm, types_of);
          try {
            if (as_dmy) {
              exec_all(cur, "SET DATEFORMAT dmy");
              in = attempt(stmt_norm);
            }
            if (!in && date_error) {
              const std::string stmt_null = nullify(stmt_norm);
              in = stmt_null != stmt_norm && attempt(stmt_null);
            }
          } catch (const std::exception&) {
            rollback_quietly(conn);
          }
          if (as_dmy) restore_dateformat(cur);
        }
        if (in) {
          commit_or_fail(conn, i, n, stmt);
          continue;
        }
        state.skipped_statements.push_back("stmt " + std::to_string(j) + "/" + std::to_string(m) + " of batch " + where);
        progress("Skipped bad datetime row in batch " + at + " (241): " + batch_preview(stmt, 260));
        continue;
      }
      if (!date_error && transient) throw std::runtime_error(stmt_failure);  // worded by the guard below
      throw std::runtime_error("MS SQL import failed in batch " + at + ": " +
                               (date_error ? stmt_failure : _safe_err_preview(stmt_failure)) +
                               "; sql: " + batch_preview(stmt, 260));
    }
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).rfind("MS SQL import failed", 0) == 0) throw;
    throw std::runtime_error("MS SQL import failed in batch " + where + ": " + _safe_err_preview(e) +
                             "; sql: " + batch_preview(batch));
  }
  progress(label + (date_error ? " OK (statement fallback)" : " OK (701 fallback)"));
  return true;
}

void MssqlAdapter::_execute_sql_file_odbc(const std::string& database, const std::string& sql_path,
                                          const ProgressFn& progress_callback, bool force_database,
                                          const CancelFn& cancel_check, const std::string& odbc_tag) {
  auto progress = [&](double p, const std::string& m) {
    if (progress_callback) progress_callback(static_cast<int>(p), m);
  };
  const std::string head = "MS SQL import (" + odbc_tag + ")";
  // The batches are counted first, so the messages can say "i/n" without the script in memory.
  std::size_t n = 0;
  {
    GoBatchReader counter(sql_path, force_database);
    while (counter.next()) ++n;
  }
  n = std::max<std::size_t>(n, 1);

  progress(0, head + ": connecting");
  std::unique_ptr<odbc::OdbcConnection> conn;
  std::unique_ptr<odbc::OdbcCursor> cur;
  odbc::SessionCloser closer{conn, cur};
  // Manual commit: each batch commits on its own, so a repeat after a dropped link never runs
  // statements twice that were already kept.
  auto open_session = [&] {
    closer.close();
    conn = _connect(database);
    _apply_query_timeout(*conn, 600);
    cur = conn->cursor();
    for (const char* setting : {"SET NOCOUNT ON", "SET DATEFORMAT ymd", "SET LOCK_TIMEOUT 60000"}) {
      try {
        exec_all(*cur, setting);
      } catch (const std::exception&) {
        // The session works without them.
      }
    }
  };
  open_session();
  progress(1, head + ": reading SQL");

  GoBatchReader reader(sql_path, force_database);
  const auto on_bytes = std::exchange(on_script_bytes, nullptr);
  std::uint64_t script_size = 0;
  if (on_bytes) {
    std::error_code ec;
    script_size = std::filesystem::file_size(sql_path, ec);
  }
  std::size_t i = 0;
  ImportState state;
  while (auto batch = reader.next()) {
    ++i;
    const std::string label = head + " batch " + where_of(i, n);
    if (cancel_check && cancel_check()) throw util::Stopped();
    const double start = static_cast<double>(i - 1) * 100.0 / static_cast<double>(n);
    const double done = static_cast<double>(i) * 100.0 / static_cast<double>(n);
    progress(start, label);
    std::string failure;
    bool transient = false;
    try {
      exec_all(*cur, *batch);
    } catch (const std::exception& e) {
      failure = e.what();
      transient = _is_transient_odbc_error(e);
      rollback_quietly(*conn);
    }
    if (on_bytes) on_bytes(reader.bytes_read(), script_size);
    if (failure.empty()) {
      commit_or_fail(*conn, i, n, *batch);
      progress(done, label + " OK");
      continue;
    }
    bool recovered = false;
    for (int k = 1; transient && k <= 3 && !recovered; ++k) {
      progress(start, label + ": reconnect " + std::to_string(k) + "/3 after link drop");
      sleep(std::min(2.0 * k, 6.0));
      try {
        open_session();
        exec_all(*cur, *batch);
        recovered = true;
      } catch (const std::exception& e) {
        failure = e.what();
        transient = _is_transient_odbc_error(e);
        if (conn) rollback_quietly(*conn);
      }
    }
    if (recovered) {
      commit_or_fail(*conn, i, n, *batch);
      progress(done, label + " OK (reconnect)");
      continue;
    }
    if (conn && cur && _recover_failed_batch(*batch, i, n, odbc_tag, failure, *conn, *cur, progress_callback, state))
      continue;
    throw std::runtime_error("MS SQL import failed in batch " + where_of(i, n) + ": " + _safe_err_preview(failure) +
                             "; sql: " + batch_preview(*batch));
  }
  closer.close();
  const std::size_t batches = state.skipped_batches.size(), statements = state.skipped_statements.size();
  if (batches + statements > 0) {
    std::string what, where;
    if (batches) {
      what = std::to_string(batches) + " batch(es)";
      where = "batches " + joined_list(state.skipped_batches);
    }
    if (statements) {
      what += (what.empty() ? "" : " and ") + std::to_string(statements) + " statement(s) with unreadable dates";
      where += (where.empty() ? "" : "; ") + joined_list(state.skipped_statements);
    }
    throw std::runtime_error("MS SQL import incomplete: " + what + " skipped, their rows are not in the database (" +
                             where + ")");
  }
  report_whole_script(on_bytes, sql_path);
  progress(100, "MS SQL import done (" + odbc_tag + ")");
}

// The entry: sqlcmd or ODBC by KELTO_MSSQL_IMPORT.
void MssqlAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                    const ProgressFn& progress_callback, bool force_database,
                                    const CancelFn& cancel_check) {
  const std::string mode = mssql_import_mode();
  const auto sqlcmd = resolve_sqlcmd();
  if (mode == "sqlcmd" && !sqlcmd) throw std::runtime_error("KELTO_MSSQL_IMPORT=sqlcmd but sqlcmd was not found on PATH");
  std::string tag = "ODBC";
  if (sqlcmd && mode != "odbc") {
    // sqlcmd reads the script itself: only its end says how far it came.
    const auto on_bytes = std::exchange(on_script_bytes, nullptr);
    try {
      _execute_sql_file_sqlcmd(database, sql_path, progress_callback, force_database, cancel_check);
      report_whole_script(on_bytes, sql_path);
      return;
    } catch (const ScriptRefused&) {
      throw;  // not plain T-SQL: the ODBC road would not run it as written either
    } catch (const std::invalid_argument&) {
      throw;  // a setting or a name that no road takes
    } catch (const util::Stopped&) {
      throw;
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (mode == "sqlcmd") std::throw_with_nested(std::runtime_error("MS SQL import via sqlcmd failed: " + text));
      std::string shown = util::first_chars(text, 180);
      for (auto& c : shown)
        if (c == '\n') c = ' ';
      if (progress_callback) progress_callback(0, "sqlcmd failed, falling back to ODBC: " + shown);
      // What sqlcmd committed stays on the server: the ODBC road starts again from its first
      // batch only on an emptied target, so no row goes in twice.
      if (progress_callback)
        progress_callback(0, "MS SQL import (ODBC fallback): emptying the target database " + database +
                                 " (dropped and created again) before the import starts over");
      try {
        drop_database(database);
        create_database(database);
      } catch (const std::exception& again) {
        std::throw_with_nested(std::runtime_error("MS SQL import via sqlcmd failed (" + shown +
                                                  "), and the target database could not be emptied for the ODBC "
                                                  "import: " + again.what()));
      }
    }
    tag = "ODBC fallback";
    on_script_bytes = on_bytes;
  }
  _execute_sql_file_odbc(database, sql_path, progress_callback, force_database, cancel_check, tag);
}

}  // namespace brenmoor::db_engines
