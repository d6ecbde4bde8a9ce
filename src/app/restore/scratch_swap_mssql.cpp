/*
 * Replaces a SQL Server database by loading into a marked scratch one and trading names through
 * ALTER DATABASE. Each helper opens its own short session through `session`, so between calls the
 * state lives on the server, in database names and in the "brenmoor" property. `mssql_swap` marks
 * the old content, moves it aside, brings the scratch in and clears the scratch's mark, undoing
 * the renames if one fails. The `MssqlScratch` engine at the end passes an exchange to these
 * functions and works out from which names exist how far it got.
 */
#include "app/restore/scratch_swap_mssql.h"

#include "app/restore/scratch_engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/odbc/odbc.h"
#include "reports/report_metrics.h"

namespace brenmoor::app::restore {

namespace {

using db_engines::MssqlAdapter;
namespace odbc = db_engines::odbc;

constexpr const char* kMarkName = "brenmoor";  // the extended property the test restores use too

//! Runs `work` on a session of `db` (manual commit), closed on every path.
void session(const db_engines::Credentials& c, const std::string& db, bool autocommit,
             const std::function<void(odbc::OdbcConnection&, odbc::OdbcCursor&)>& work) {
  MssqlAdapter adapter(c);
  std::unique_ptr<odbc::OdbcConnection> conn = adapter._connect(db);
  std::unique_ptr<odbc::OdbcCursor> cur;
  // The closer is bound to both pointers before the cursor exists, so a throw from the next lines
  // also ends the connection.
  odbc::SessionCloser closer{conn, cur};
  // SQL Server refuses ALTER DATABASE inside a user transaction, so the callers that rename ask
  // for autocommit; the others must commit what they write.
  if (autocommit) conn->set_autocommit(true);
  cur = conn->cursor();
  work(*conn, *cur);
}

//! The database's "brenmoor" property, or nullopt without one.
std::optional<std::string> mark_value(const db_engines::Credentials& c, const std::string& db) {
  std::optional<std::string> mark;
  session(c, db, false, [&mark](odbc::OdbcConnection&, odbc::OdbcCursor& cur) {
    // Class 0 is the database itself, not an object in it. The value is a sql_variant, hence the
    // cast, which cuts it at 200 characters.
    cur.execute("SELECT CAST(value AS nvarchar(200)) FROM sys.extended_properties WHERE class = 0 AND name = ?",
                {odbc::Value(std::string(kMarkName))});
    const auto row = cur.fetchone();
    if (row && !row->empty()) mark = odbc::to_text((*row)[0]);
  });
  return mark;
}

// Folds "no property" into "", which is enough for a listing; the swap uses `mark_value`, as it
// must later tell an empty mark from none.
std::string mark_of(const db_engines::Credentials& c, const std::string& db) {
  return mark_value(c, db).value_or("");
}

//! Sets the property to `mark` (nullopt: removes it); `had` says whether the database has one now.
void put_mark(const db_engines::Credentials& c, const std::string& db, const std::optional<std::string>& mark,
              bool had) {
  // Adding a property that exists and updating one that doesn't are both errors on the server, so
  // `had` has to match the database's present state.
  session(c, db, false, [&](odbc::OdbcConnection& conn, odbc::OdbcCursor& cur) {
    if (!mark)
      cur.execute("EXEC sys.sp_dropextendedproperty @name = ?", {odbc::Value(std::string(kMarkName))});
    else
      cur.execute(had ? "EXEC sys.sp_updateextendedproperty @name = ?, @value = ?"
                      : "EXEC sys.sp_addextendedproperty @name = ?, @value = ?",
                  {odbc::Value(std::string(kMarkName)), odbc::Value(*mark)});
    conn.commit();
  });
}

void set_mark(const db_engines::Credentials& c, const std::string& db, const std::string& mark) {
  put_mark(c, db, mark, false);
}

// A database name in DDL can't be a bound parameter, so both are quoted into the text. `cur` must
// be on an autocommit session.
void rename(odbc::OdbcCursor& cur, const std::string& from, const std::string& to) {
  cur.execute("ALTER DATABASE " + MssqlAdapter::_q_ident(from) + " MODIFY NAME = " + MssqlAdapter::_q_ident(to));
}

}  // namespace

void mssql_create_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark) {
  MssqlAdapter(c).create_database(name);
  // Creation and marking are separate steps: a run cut between them leaves a database whose mark
  // reads as "".
  set_mark(c, name, mark);
}

bool mssql_database_exists(const db_engines::Credentials& c, const std::string& name) {
  const auto names = MssqlAdapter(c).list_databases();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return db_engines::same_database_name("mssql", n, name); });
}

std::pair<long long, long long> mssql_count_tables_and_rows(const db_engines::Credentials& c, const std::string& db) {
  const auto inv = reports::collect_database_inventory("mssql", c, db);
  // A figure that could not be had becomes an error with the inventory's detail, so it can't pass
  // for a count of zero.
  if (!inv.tables || !inv.rows) throw std::runtime_error(inv.detail);
  return {*inv.tables, *inv.rows};
}

bool mssql_swap(const db_engines::Credentials& c, const std::string& scratch, const std::string& target,
                const std::string& aside, const std::string& aside_mark) {
  const bool existed = mssql_database_exists(c, target);
  // The old content carries its aside mark before any rename: after a kill between the two renames
  // it stands under its aside name with the mark, where the leftovers list and the sweep see it.
  std::optional<std::string> own_mark;
  if (existed) {
    // Read before it is overwritten: the undo below needs the original value, or the knowledge
    // that there was none.
    own_mark = mark_value(c, target);
    put_mark(c, target, aside_mark, own_mark.has_value());
  }
  // Goes from `target` to `aside` to empty, and the undo reads it to see what there is to reverse.
  // If the second rename fails it equals `aside` with `single_user` false, so the undo renames
  // back and restores the mark but skips the MULTI_USER step.
  std::string old_at = target;  // the old content's name as it stands
  bool single_user = false;
  try {
    session(c, "master", true, [&](odbc::OdbcConnection&, odbc::OdbcCursor& cur) {
      if (existed) {
        // The old one's sessions end with the rename; it is back in use under its aside name at once.
        single_user = true;
        // Open transactions of other sessions are rolled back at once instead of holding up the
        // rename. The flag is raised first, so a failure in this very statement still leads to the
        // return to many users.
        cur.execute("ALTER DATABASE " + MssqlAdapter::_q_ident(target) +
                    " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
        rename(cur, target, aside);
        old_at = aside;
        cur.execute("ALTER DATABASE " + MssqlAdapter::_q_ident(aside) + " SET MULTI_USER");
        single_user = false;
      }
      rename(cur, scratch, target);
      // From here the target's name belongs to the new content, so the old one must not be renamed
      // back onto it.
      old_at.clear();
    });
  } catch (...) {
    // The old content gets back its name, its many users and its own mark, each step on its own.
    if (existed && !old_at.empty()) {
      // Logs a failed step and goes on, so one failure neither stops the later steps nor hides the
      // swap's own error, which is rethrown at the end.
      const auto step = [&](const char* what, const std::function<void()>& f) {
        try {
          f();
        } catch (const std::exception& e) {
          spdlog::error("restore: {} of {} failed after a failed swap: {}", what, old_at, e.what());
        }
      };
      // The name comes first, because the next two steps depend on where `old_at` then points.
      if (old_at == aside)
        step("taking back its name", [&] {
          session(c, "master", true,
                  [&](odbc::OdbcConnection&, odbc::OdbcCursor& cur) { rename(cur, aside, target); });
          old_at = target;
        });
      if (single_user)
        step("the return to many users", [&] {
          session(c, "master", true, [&](odbc::OdbcConnection&, odbc::OdbcCursor& cur) {
            cur.execute("ALTER DATABASE " + MssqlAdapter::_q_ident(old_at) + " SET MULTI_USER");
          });
        });
      // Skipped while the content is still under its aside name, where the aside mark has to stay.
      // `had` is true because the aside mark was set above; without an own mark the property is
      // dropped.
      if (old_at == target) step("restoring its own mark", [&] { put_mark(c, target, own_mark, true); });
    }
    throw;
  }
  // The scratch's mark came along with the rename. The drop expects it to be there, so `scratch`
  // must have been made with a mark.
  session(c, target, false, [](odbc::OdbcConnection& conn, odbc::OdbcCursor& cur) {
    cur.execute("EXEC sys.sp_dropextendedproperty @name = ?", {odbc::Value(std::string(kMarkName))});
    conn.commit();
  });
  return existed;
}

void mssql_rename(const db_engines::Credentials& c, const std::string& from, const std::string& to) {
  session(c, "master", true, [&](odbc::OdbcConnection&, odbc::OdbcCursor& cur) { rename(cur, from, to); });
}

std::vector<std::pair<std::string, std::string>> mssql_marked_databases(const db_engines::Credentials& c) {
  std::vector<std::pair<std::string, std::string>> out;
  // The prefix is tested first, so a session is opened only for matching databases; one that can't
  // be read ends the whole listing with its error.
  for (const auto& name : MssqlAdapter(c).list_databases())
    if (name.starts_with("brenmoor_")) out.emplace_back(name, mark_of(c, name));
  return out;
}

}  // namespace brenmoor::app::restore

namespace brenmoor::app::restore {

namespace {

class MssqlScratch : public ScratchEngine {
 public:
  void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark, const std::string&,
                     const std::optional<db_engines::DatabaseProperties>&,
                     std::vector<std::string>&) const override {
    mssql_create_marked(s.conn, scratch, mark);
  }
  void drop(const SwapServer& s, const std::string& name) const override {
    // Asking first makes dropping an absent database a no-op, so a cleanup can be repeated.
    if (mssql_database_exists(s.conn, name)) MssqlAdapter(s.conn).drop_database(name);
  }
  bool exists(const SwapServer& s, const std::string& db) const override { return mssql_database_exists(s.conn, db); }
  std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const override {
    return mssql_count_tables_and_rows(s.conn, db);
  }
  void move(const SwapServer& s, const Exchange& x) const override {
    mssql_swap(s.conn, x.from, x.target, x.aside, std::string(ASIDE_MARK) + x.target);
  }
  //! Two renames, one after the other: between them the old content stands aside and nothing under
  //! the target's name.
  Moved moved(const SwapServer& s, const Exchange& x) const override {
    const bool from = exists(s, x.from), target = exists(s, x.target);
    // Without a replaced target the aside name isn't looked up and counts as absent.
    const bool aside = x.replaced && exists(s, x.aside);
    if (!from && target && aside == x.replaced) return Moved::yes;
    // "No" covers two states: nothing renamed yet, or the old content aside with the target's name
    // free. With `replaced` true, from + target gives no, from + aside gives no, target + aside
    // gives yes. With it false, from alone gives no, target alone gives yes, and both together are
    // unclear.
    if (from && ((target == x.replaced && !aside) || (x.replaced && !target && aside))) return Moved::no;
    return Moved::unclear;
  }
  void undo_unmoved(const SwapServer& s, const Exchange& x, bool) const override {
    // Acts only on the halfway state that `moved` reports as "no"; if the target's name is taken,
    // nothing is renamed.
    if (x.replaced && !exists(s, x.target) && exists(s, x.aside)) mssql_rename(s.conn, x.aside, x.target);
  }
  std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const override {
    return mssql_marked_databases(s.conn);
  }
  std::string holds(const SwapServer& s, const std::string& name) const override {
    const auto [tables, rows] = mssql_count_tables_and_rows(s.conn, name);
    return std::to_string(tables) + " tables, " + std::to_string(rows) + " rows";
  }
  bool can_put_back() const override { return false; }
};

}  // namespace

const ScratchEngine& mssql_scratch_engine() {
  // Built on the first call and shared from then on, which works because the class has no fields
  // and its methods are const.
  static const MssqlScratch e;
  return e;
}

}  // namespace brenmoor::app::restore
