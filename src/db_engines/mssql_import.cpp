// The script import of the SQL Server adapter over ODBC: the script is read batch by batch, each
// batch runs in its own transaction, and a dropped link repeats only the batch that did not commit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db_engines/mssql.h"

namespace brenmoor::db_engines {

GoBatchReader::GoBatchReader(const std::string& path, bool skip_use, std::size_t block_size)
    : skip_use_(skip_use), block_(block_size == 0 ? 1 : block_size) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
}

GoBatchReader::~GoBatchReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool GoBatchReader::fill() {
  // What was consumed goes; the line being read stays.
  buf_.erase(0, line_start_);
  scan_ -= line_start_;
  line_start_ = 0;
  const std::size_t old = buf_.size();
  buf_.resize(old + block_);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, block_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf_.resize(old);
    throw std::system_error(errno, std::generic_category(), "cannot read the SQL script");
  }
  buf_.resize(old + static_cast<std::size_t>(n));
  if (!started_ && (buf_.size() >= 3 || n == 0)) {
    started_ = true;
    if (buf_.rfind("\xEF\xBB\xBF", 0) == 0) buf_.erase(0, 3);
  }
  if (n == 0) eof_ = true;
  return n > 0;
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
    if (!started_) started_ = true;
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

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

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

}  // namespace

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
  auto exec = [](odbc::OdbcCursor& c, const std::string& sql) {
    c.execute(sql);
    consume_odbc_results(&c);
  };
  // Manual commit: each batch commits on its own, so a repeat after a dropped link never runs
  // statements twice that were already kept.
  auto open_session = [&] {
    closer.close();
    conn = _connect(database);
    _apply_query_timeout(*conn, 600);
    cur = conn->cursor();
    for (const char* setting : {"SET NOCOUNT ON", "SET DATEFORMAT ymd", "SET LOCK_TIMEOUT 60000"}) {
      try {
        exec(*cur, setting);
      } catch (const std::exception&) {
        // The session works without them.
      }
    }
  };
  auto rollback = [&] {
    try {
      if (conn) conn->rollback();
    } catch (...) {
    }
  };
  open_session();
  progress(1, head + ": reading SQL");

  GoBatchReader reader(sql_path, force_database);
  std::size_t i = 0, skipped = 0;
  std::vector<std::string> skipped_at;
  while (auto batch = reader.next()) {
    ++i;
    const std::string label = head + " batch " + std::to_string(i) + "/" + std::to_string(n);
    if (cancel_check && cancel_check()) throw std::runtime_error("CANCELLED");
    const double start = static_cast<double>(i - 1) * 100.0 / static_cast<double>(n);
    const double done = static_cast<double>(i) * 100.0 / static_cast<double>(n);
    progress(start, label);
    std::string failure;
    bool transient = false;
    try {
      exec(*cur, *batch);
    } catch (const std::exception& e) {
      failure = e.what();
      transient = _is_transient_odbc_error(e);
      rollback();
    }
    // A commit that fails leaves it unknown whether the batch was kept: it is never repeated.
    auto commit = [&] {
      try {
        conn->commit();
      } catch (const std::exception& e) {
        throw std::runtime_error("MS SQL import failed in batch " + std::to_string(i) + "/" + std::to_string(n) +
                                 ": the commit failed, so the batch may or may not be kept: " + _safe_err_preview(e) +
                                 "; sql: " + batch_preview(*batch));
      }
    };
    if (failure.empty()) {
      commit();
      progress(done, label + " OK");
      continue;
    }
    bool recovered = false;
    for (int k = 1; transient && k <= 3 && !recovered; ++k) {
      progress(start, label + ": reconnect " + std::to_string(k) + "/3 after link drop");
      sleep(std::min(2.0 * k, 6.0));
      try {
        open_session();
        exec(*cur, *batch);
        recovered = true;
      } catch (const std::exception& e) {
        failure = e.what();
        transient = _is_transient_odbc_error(e);
        rollback();
      }
    }
    if (recovered) {
      commit();
      progress(done, label + " OK (reconnect)");
      continue;
    }
    const std::string upper = upper_ascii(*batch);
    const std::string where = std::to_string(i) + "/" + std::to_string(n);
    // Old dumps set IDENTITY_INSERT on tables without identity or that are gone: the batch's rows
    // cannot go in. The rest of the script still runs, and the import then fails with the count.
    if ((failure.find("(8106)") != std::string::npos && upper.find("SET IDENTITY_INSERT") != std::string::npos) ||
        (failure.find("(1088)") != std::string::npos && upper.find("IDENTITY_INSERT") != std::string::npos)) {
      ++skipped;
      skipped_at.push_back(where);
      progress(done, (failure.find("(8106)") != std::string::npos
                          ? "Skipped invalid IDENTITY_INSERT in batch " + where
                          : "Skipped IDENTITY_INSERT for missing table in batch " + where + ": " +
                                _safe_err_preview(failure, 160)));
      continue;
    }
    // Dates written day first: the batch was rolled back whole and runs once more read as dmy.
    // Only how date texts are read changes, never a value; the session goes back to ymd after it.
    if (failure.find("(241)") != std::string::npos && upper.find("INSERT INTO") != std::string::npos) {
      bool dmy = false;
      try {
        exec(*cur, "SET DATEFORMAT dmy;\n" + *batch);
        dmy = true;
      } catch (const std::exception& e) {
        rollback();
        failure = e.what();
      }
      try {
        exec(*cur, "SET DATEFORMAT ymd");
      } catch (const std::exception&) {
        // A new session would start in ymd; this one goes on as it is.
      }
      if (dmy) {
        commit();
        progress(done, label + " OK (DATEFORMAT dmy)");
        continue;
      }
    }
    // A batch too large for the server's memory: it was rolled back whole, so its statements can
    // run one by one, each committed, without any row twice.
    if (failure.find("(701)") != std::string::npos) {
      const auto statements = _split_sql_statements_safe(*batch);
      const std::string m = std::to_string(statements.size());
      for (std::size_t j = 0; j < statements.size(); ++j) {
        try {
          exec(*cur, statements[j]);
        } catch (const std::exception& e) {
          rollback();
          throw std::runtime_error("MS SQL import failed in batch " + where + ", stmt " + std::to_string(j + 1) + "/" +
                                   m + ": " + _safe_err_preview(e) + "; sql: " + batch_preview(statements[j], 260));
        }
        commit();
      }
      progress(done, label + " OK (701 fallback)");
      continue;
    }
    throw std::runtime_error("MS SQL import failed in batch " + where + ": " + _safe_err_preview(failure) +
                             "; sql: " + batch_preview(*batch));
  }
  closer.close();
  if (skipped > 0) {
    std::string list;
    for (const auto& w : skipped_at) list += (list.empty() ? "" : ", ") + w;
    throw std::runtime_error("MS SQL import incomplete: " + std::to_string(skipped) +
                             " batch(es) skipped, their rows are not in the database (batches " + list + ")");
  }
  progress(100, "MS SQL import done (" + odbc_tag + ")");
}

}  // namespace brenmoor::db_engines

namespace brenmoor::db_engines {

// The entry; the sqlcmd road joins it.
void MssqlAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                    const ProgressFn& progress_callback, bool force_database,
                                    const CancelFn& cancel_check) {
  _execute_sql_file_odbc(database, sql_path, progress_callback, force_database, cancel_check, "ODBC");
}

}  // namespace brenmoor::db_engines
