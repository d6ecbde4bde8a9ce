// The apply: every check first, then one transaction that replaces the configuration tables.

#include <set>

#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::installation_migration {

namespace {

// Children before the tables they reference. `users` and its reset tokens are replaced only when
// asked for; `audit_log` and `written_backups` (what proves a repository's files are the panel's
// own, so the moved installation still restores them) are appended to, never emptied.
constexpr const char* kClearAlways[] = {"backup_plans", "chart_cache", "db_servers", "repositories",
                                        "settings"};
// Tables whose `id` counter is read before the apply, realigned during it and put back after a
// failure. `chart_cache` is here although it is never imported, because emptying it restarts its
// counter too.
constexpr const char* kSequenceTables[] = {"settings",     "users",     "db_servers", "repositories",
                                           "backup_plans", "audit_log", "chart_cache"};

// One row ready for insert_row: the keys of `row` become column names and its values the bound
// parameters. All of them are built before the connection opens.
struct PreparedRow {
  std::string table;
  Json row;  // decoded, secrets re-sealed, path set
  // False drops the package's id so that the database assigns one; used for appended rows and for
  // an account whose id is already taken.
  bool with_id = true;
  bool skip_known = false;  // a row this installation holds already stays as it is
};

// Strings come back without JSON quotes and other values as JSON text, so the ids 7 and "7" both
// give "7" and match the same override key.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Names a row in messages without showing its secret: a settings row with id 3 gives "settings #3
// (app/pg_bin)", leaving out the value.
std::string row_label(const std::string& table, const Json& row) {
  std::string label = table;
  if (row.contains("id") && !row["id"].is_null()) label += " #" + text_of(row["id"]);
  if (table == "settings")
    label += " (" + text_of(row.value("category", Json())) + "/" + text_of(row.value("key", Json())) + ")";
  if ((table == "db_servers" || table == "repositories") && row.contains("name") && !row["name"].is_null())
    label += " (" + text_of(row["name"]) + ")";
  return label;
}

// The value bound for one cell: text, or null; bytes go in bytea's hex input form.
std::optional<std::string> param_text(const Json& v) {
  // The order counts: bytes and strings must be caught before dump(), which would write bytes as a
  // JSON object and put quotes round a string. Numbers, arrays and objects reach dump() and go out
  // as ASCII-only JSON text.
  if (v.is_null()) return std::nullopt;
  if (v.is_binary()) return "\\x" + util::hex_encode(binary_bytes(v));
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump(-1, ' ', true);
}

namespace db = metadata::db;

// A statement the server refused; any other failure (the connection is gone) is passed on.
void sql_error_only(const db::Error& e) {
  // The bare throw passes on the exception being handled, so this may be called only from inside a
  // catch block; anywhere else it ends the process.
  if (e.sqlstate().empty()) throw;
}

// A thin wrapper holding a reference, so the connection must outlive it. It opens and closes no
// transaction by itself: BEGIN, COMMIT and ROLLBACK are ordinary exec() calls made by the user of
// the class.
class Tx {
 public:
  explicit Tx(db::Conn& c) : c_(c) {}
  std::vector<db::Row> exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) {
    std::vector<db::Param> bound;
    for (const auto& p : params) bound.push_back(db::maybe_txt(p));
    return c_.exec(sql, bound);
  }
  void sp(const char* name) { exec(std::string("SAVEPOINT ") + name); }
  void sp_release(const char* name) { exec(std::string("RELEASE SAVEPOINT ") + name); }
  void sp_rollback(const char* name) { exec(std::string("ROLLBACK TO SAVEPOINT ") + name); }

 private:
  db::Conn& c_;
};

// to_regclass gives null for an unknown name instead of an error, so asking about a missing table
// does not abort the open transaction. The quoting keeps the name's letter case.
bool table_exists(Tx& tx, const std::string& table) {
  auto r = tx.exec("SELECT to_regclass($1) IS NOT NULL", {quote_ident(table)});
  return !r.empty() && db::as_bool(r[0][0]);
}

// Sets each counter to the highest stored id and marks it as used: with a maximum of 41 the next
// id is 42, with an empty table it is 2. Needed after inserts that carry their own ids, since
// those do not move the counter.
void reset_id_sequences(Tx& tx) {
  for (const char* table : kSequenceTables) {
    // A failed statement blocks the rest of a PostgreSQL transaction until a rollback. The
    // savepoint limits that to one table, so a missing table costs a warning and not the whole
    // apply.
    tx.sp("mig_seq");
    try {
      tx.exec("SELECT setval(pg_get_serial_sequence($1, 'id'), COALESCE((SELECT MAX(\"id\") FROM " +
                  quote_ident(table) + "), 1), true)",
              {quote_ident(table)});
      tx.sp_release("mig_seq");
    } catch (const db::Error& e) {
      sql_error_only(e);
      logger()->warn("migration setval {}.{}: {}", table, "id", first_line(e));
      tx.sp_rollback("mig_seq");
    }
  }
}

struct SequencePosition {
  std::string table;
  std::optional<std::string> last_value;  // nothing: never called
  std::string start_value;
};

// Finds the sequence behind a table's `id` by comparing object identities, not spellings. A table
// whose `id` has no sequence yields no row.
const char* const kSequenceOfTable =
    "SELECT s.last_value::text, s.start_value::text FROM pg_sequences s "
    "WHERE format('%I.%I', s.schemaname, s.sequencename)::regclass = pg_get_serial_sequence($1, 'id')::regclass";

// Must run before BEGIN: there each query stands alone, so an error on one table does not spoil
// the queries for the next.
std::vector<SequencePosition> read_sequence_positions(Tx& tx) {
  std::vector<SequencePosition> out;
  for (const char* table : kSequenceTables) {
    try {
      auto r = tx.exec(kSequenceOfTable, {quote_ident(table)});
      if (r.empty()) continue;
      SequencePosition p{table, r[0][0], r[0][1].value_or("")};
      out.push_back(std::move(p));
    } catch (const db::Error& e) {
      sql_error_only(e);
      logger()->warn("migration sequence {}: {}", table, first_line(e));  // e.g. the table is absent
    }
  }
  return out;
}

// After a rollback: each sequence back where it was, never below an id the panel wrote meanwhile
// (the table is locked against inserts while its sequence is set).
void restore_sequence_positions(Tx& tx, const std::vector<SequencePosition>& positions, long long lock_timeout_ms) {
  for (const auto& p : positions) {
    // Each table gets its own short transaction, so one that cannot be locked in time is logged
    // and the others are still restored. A lost connection ends the loop through sql_error_only.
    try {
      tx.exec("BEGIN");
      tx.exec("SET LOCAL lock_timeout = " + std::to_string(lock_timeout_ms));
      tx.exec("LOCK TABLE " + quote_ident(p.table) + " IN SHARE ROW EXCLUSIVE MODE");
      // An empty table with an unused counter goes back to its start value, marked unused, so the
      // next id is the start value itself. Otherwise the larger of stored maximum and old position
      // wins, and GREATEST ignores a null: old position 12 and maximum 15 give 16 next, while 12
      // and an empty table give 13.
      tx.exec("SELECT CASE WHEN x.m IS NULL AND $2::bigint IS NULL THEN setval(x.seq, $3::bigint, false) "
              "ELSE setval(x.seq, GREATEST(x.m, $2::bigint), true) END "
              "FROM (SELECT pg_get_serial_sequence($1, 'id') AS seq, (SELECT MAX(\"id\") FROM " +
                  quote_ident(p.table) + ") AS m) x",
              {quote_ident(p.table), p.last_value, p.start_value});
      tx.exec("COMMIT");
    } catch (const db::Error& e) {
      sql_error_only(e);
      logger()->warn("migration sequence {}: {}", p.table, first_line(e));
      try {
        tx.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
}

// Columns and placeholders are built in step, and `n` counts only the columns kept: {id: 5, name:
// "a"} without its id becomes ("name") VALUES ($1). After a failure the transaction is unusable,
// so the caller has to roll back.
void insert_row(Tx& tx, const PreparedRow& p) {
  std::string cols, marks;
  std::vector<std::optional<std::string>> params;
  int n = 0;
  for (auto it = p.row.begin(); it != p.row.end(); ++it) {
    if (!p.with_id && it.key() == "id") continue;
    if (n) {
      cols += ", ";
      marks += ", ";
    }
    cols += quote_ident(it.key());
    marks += '$';
    marks += std::to_string(++n);
    params.push_back(param_text(it.value()));
  }
  try {
    tx.exec("INSERT INTO " + quote_ident(p.table) + " (" + cols + ") VALUES (" + marks + ")" +
                (p.skip_known ? " ON CONFLICT DO NOTHING" : ""),
            params);
  } catch (const db::Error& e) {
    sql_error_only(e);
    throw MigrationError("Import failed on table " + p.table + ": " + first_line(e));
  }
}

// Foreign keys from tables the apply does not replace into tables it empties: emptying would
// cascade into (or be blocked by) data outside the migration.
void refuse_outside_references(Tx& tx, const std::vector<std::string>& cleared) {
  std::string list = "{";
  for (size_t i = 0; i < cleared.size(); ++i) {
    if (i) list += ",";
    list += quote_ident(cleared[i]);  // array element quoting matches identifier quoting here
  }
  list += "}";
  // Null ids of missing tables are filtered out on both sides; a single null in the NOT IN list
  // would make that test never true and hide every outside reference. Keys between two listed
  // tables are allowed.
  auto r = tx.exec(
      "WITH t AS (SELECT to_regclass(n) AS oid FROM unnest($1::text[]) n) "
      "SELECT c.conrelid::regclass::text, c.confrelid::regclass::text, c.conname FROM pg_constraint c "
      "WHERE c.contype = 'f' AND c.confrelid IN (SELECT oid FROM t WHERE oid IS NOT NULL) "
      "AND c.conrelid NOT IN (SELECT oid FROM t WHERE oid IS NOT NULL) ORDER BY 1, 3",
      {list});
  if (r.empty()) return;
  std::string what;
  for (const auto& row : r) {
    if (!what.empty()) what += ", ";
    what += row[0].value_or("") + " → " + row[1].value_or("");
  }
  throw MigrationError("Other tables refer to tables the migration replaces (" + what +
                       "); nothing was changed.");
}

}  // namespace

// Works in two halves. Up to conn_factory() everything happens in memory, so a refusal there
// leaves the database untouched. After that all changes lie between BEGIN and COMMIT, and one
// catch block rolls back, restores the counters and passes the error on.
Json apply_package(const Json& pkg, const ConnFactory& conn_factory, const base::Fernet& source_fernet,
                   const base::Fernet& target_fernet, const ApplyOptions& options) {
  // 1-4: overrides, kept values, remap, paths - before any database work.
  std::map<std::string, std::string> overrides;
  if (options.repo_path_overrides.is_object())
    for (auto it = options.repo_path_overrides.begin(); it != options.repo_path_overrides.end(); ++it)
      overrides[it.key()] = text_of(it.value());
  std::map<std::string, std::string> kept;
  for (const auto& [k, v] : options.target_app_settings) kept[k] = v;

  const Json remap = preview_remap(pkg, options.target_distribution, options.target_default_backup);
  // Ordered JSON objects compare member by member in sequence, so the expected preview must keep
  // its key order as well as its values.
  if (options.expected_remap && *options.expected_remap != remap)
    throw MigrationError(
        "The repository paths would now be mapped differently than in the preview — run the preview again.");
  // Final path per repository id. A blank override does not count: "  " for id 7 leaves the
  // remapped path in place, while " /data/x " is stored as "/data/x".
  Json applied = Json::object();
  for (const auto& e : remap["repositories"]) {
    const std::string id = text_of(e["id"]);
    auto o = overrides.find(id);
    applied[id] = (o != overrides.end() && !util::trim(o->second).empty()) ? util::trim(o->second)
                                                                           : e["path"].get<std::string>();
  }

  // Rows prepared whole, secrets re-sealed; a secret the source key cannot open stops everything.
  Json tables = Json::object();
  if (auto t = pkg.find("tables"); t != pkg.end() && !t->is_null()) {
    if (!t->is_object()) throw std::runtime_error("package tables is not an object");
    tables = *t;
  }
  std::vector<PreparedRow> rows, deferred;
  std::vector<std::string> unopened;
  std::set<std::string> package_user_ids;
  // Swaps one encrypted cell to the target key in place; a missing, null or non-binary cell is
  // left alone. Failures are collected instead of thrown, so the refusal can name every unreadable
  // secret at once.
  auto reseal = [&](Json& row, const char* column, const std::string& table) {
    auto it = row.find(column);
    if (it == row.end() || !it->is_binary()) return;
    auto fresh = reencrypt_blob(binary_bytes(*it), source_fernet, target_fernet);
    if (!fresh) {
      unopened.push_back(row_label(table, row) + " " + column);
      return;
    }
    *it = Json::binary(std::vector<std::uint8_t>(fresh->begin(), fresh->end()));
  };
  // Rows are later inserted in this order, which puts servers and repositories ahead of the backup
  // plans.
  for (const char* name : EXPORT_TABLES) {
    const std::string table = name;
    bool skip = false;
    for (const char* s : SKIP_IMPORT_TABLES) skip = skip || table == s;
    if (skip || table == "password_reset_tokens") continue;  // reset tokens never travel
    if (table == "users" && !options.replace_users) continue;
    auto it = tables.find(table);
    // A table without rows in the package adds nothing here, but those in kClearAlways are still
    // emptied: the result is a replacement, not a merge.
    if (it == tables.end() || it->is_null() || (it->is_array() && it->empty())) continue;
    if (!it->is_array()) throw std::runtime_error("package table " + table + " is not a list");
    for (const auto& raw : *it) {
      Json row = _decode_row(raw);
      PreparedRow p{table, Json(), true};
      if (table == "settings") {
        const std::string category = text_of(row.value("category", Json()));
        const std::string key = text_of(row.value("key", Json()));
        // The package's value is dropped only when the target has its own. With no `proxy_port` on
        // the target, the package's one is imported.
        if (options.keep_target_app_keys && category == "app" && is_app_key_kept_on_target(key) &&
            kept.count(key))
          continue;
        bool alert = false;
        for (const auto& [c, k] : ALERT_CLEAR_KEYS) alert = alert || (category == c && key == k);
        if (alert) continue;
        reseal(row, "value", table);
      }
      if (table == "db_servers" || table == "repositories") reseal(row, "password", table);
      if (table == "repositories") {
        const std::string id = text_of(row.value("id", Json()));
        if (applied.contains(id)) row["path"] = applied[id];
      }
      if (table == "users") {
        // The applying account stays as this installation has it.
        if (text_of(row.value("username", Json())) == options.applying_user) continue;
        package_user_ids.insert(text_of(row.value("id", Json())));
      }
      p.row = std::move(row);
      if (table == "audit_log" || table == "written_backups") {
        // Package ids could collide with rows already here, so these rows take new ones and wait
        // in `deferred` until the counters are set.
        p.with_id = false;  // appended after this installation's own rows
        p.skip_known = table == "written_backups";
        deferred.push_back(std::move(p));
      } else {
        rows.push_back(std::move(p));
      }
    }
  }
  if (!unopened.empty()) {
    std::string list;
    for (const auto& u : unopened) list += (list.empty() ? "" : "; ") + u;
    throw MigrationError("The source key does not open these stored secrets, so nothing was applied: " +
                         list);
  }

  auto conn = conn_factory();
  Tx tx(conn);
  size_t users_inserted = 0;
  // Sequences do not roll back with the transaction; a failed apply puts them back itself.
  const auto sequences = read_sequence_positions(tx);
  try {
    tx.exec("BEGIN");
    // SET LOCAL ends with the transaction, so both limits, in milliseconds, leave the session's
    // own settings as they were.
    tx.exec("SET LOCAL lock_timeout = " + std::to_string(options.lock_timeout_ms));
    tx.exec("SET LOCAL statement_timeout = " + std::to_string(options.statement_timeout_ms));

    std::vector<std::string> clear_list;
    if (options.replace_users) clear_list.push_back("password_reset_tokens");
    for (const char* t : kClearAlways) clear_list.push_back(t);
    // Only existing tables go into the TRUNCATE, since one unknown name would fail the whole
    // statement.
    std::vector<std::string> present;
    for (const auto& t : clear_list) {
      if (table_exists(tx, t))
        present.push_back(t);
      else
        logger()->warn("migration clear {}: relation \"{}\" does not exist", t, t);
    }
    std::vector<std::string> replaced = present;
    // `users` joins the reference check but not the TRUNCATE, because the applying account's row
    // has to survive; a DELETE below removes the others.
    if (options.replace_users && table_exists(tx, "users")) replaced.push_back("users");
    refuse_outside_references(tx, replaced);

    // Emptied together, so references among them need no CASCADE.
    std::string names;
    for (const auto& t : present) names += (names.empty() ? "" : ", ") + quote_ident(t);
    if (!names.empty()) {
      // Going back to this savepoint makes the transaction usable again, so a refused TRUNCATE can
      // be replaced by a DELETE per table. There the children-first order of the list matters.
      tx.sp("mig_clear");
      try {
        tx.exec("TRUNCATE TABLE " + names + " RESTART IDENTITY");
        tx.sp_release("mig_clear");
      } catch (const db::Error& e) {
        sql_error_only(e);
        tx.sp_rollback("mig_clear");
        // A table that cannot be emptied would leave its old rows beside the new ones: the whole
        // apply goes back instead.
        for (const auto& t : present) {
          try {
            tx.exec("DELETE FROM " + quote_ident(t));
          } catch (const db::Error& e) {
            sql_error_only(e);
            logger()->warn("migration clear {}: {}", t, first_line(e));
            throw MigrationError("Could not empty table " + t + ", so nothing was applied: " + first_line(e));
          }
        }
      }
    }
    std::optional<std::string> applier_id;
    if (options.replace_users) {
      // IS DISTINCT FROM also matches a null username, which a plain <> would leave in the table.
      auto r = tx.exec("DELETE FROM users WHERE username IS DISTINCT FROM $1", {options.applying_user});
      auto me = tx.exec("SELECT id::text FROM users WHERE username = $1", {options.applying_user});
      if (!me.empty()) applier_id = me[0][0].value_or("");
    }

    for (auto& p : rows) {
      // A package account holding the applying account's id gets a new one.
      if (p.table == "users" && applier_id && text_of(p.row.value("id", Json())) == *applier_id) {
        // If the applying account has id 1 and a package account also has id 1, the latter is
        // inserted later under a generated id. It goes to the front of `deferred`, ahead of the
        // audit rows.
        p.with_id = false;
        deferred.insert(deferred.begin(), p);
        continue;
      }
      insert_row(tx, p);
      if (p.table == "users") ++users_inserted;
    }
    // Must come before the deferred inserts: the rows above brought their own ids, so a generated
    // one could otherwise repeat an id already stored.
    reset_id_sequences(tx);
    for (const auto& p : deferred) {
      insert_row(tx, p);
      if (p.table == "users") ++users_inserted;
    }
    // The settings table was emptied above, so the target's own values are written back here,
    // sealed under the target key. If a key is listed twice, the last value wins.
    if (options.keep_target_app_keys) {
      for (const auto& [key, value] : options.target_app_settings) {
        if (!is_app_key_kept_on_target(key)) continue;
        tx.exec(
            "INSERT INTO settings (category, key, value) VALUES ('app', $1, $2) "
            "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
            {key, "\\x" + util::hex_encode(target_fernet.encrypt(value))});
      }
    }
    reset_id_sequences(tx);
    tx.exec("COMMIT");
  } catch (...) {
    // The rollback comes first because restoring the counters opens transactions of its own.
    // Errors in this cleanup are swallowed so that the caller receives the failure that stopped
    // the apply.
    try {
      tx.exec("ROLLBACK");
      restore_sequence_positions(tx, sequences, options.lock_timeout_ms);
    } catch (...) {
    }
    throw;
  }
  size_t audit_rows = 0;
  // Counting the prepared rows is exact, since a failed insert would have thrown. Rows of
  // `written_backups` are not reported, as known ones may have been skipped.
  for (const auto& p : deferred) audit_rows += p.table == "audit_log";
  Json result = Json::object();
  result["ok"] = true;
  result["remap"] = remap;
  result["repo_paths_applied"] = applied;
  result["users_replaced"] = options.replace_users;
  result["users_imported"] = users_inserted;
  result["audit_rows_appended"] = audit_rows;
  return result;
}

}  // namespace brenmoor::installation_migration
