/*
 * Builds the settings page's server, repository and user lists as JSON arrays, reading rows from
 * the given connection. Servers and repositories are read first and then probed under a deadline,
 * with the states joined back to the rows by index, so the order of rows must not change in
 * between. Shares are left out of the probing and shown as unknown. Users need no probe; their
 * query adapts to the columns the schema has, and the configured administrator is added when the
 * table lacks that name.
 */
#include "app/settings/lists.h"

#include <memory>
#include <set>

#include <spdlog/spdlog.h>

#include "app/settings/host_paths.h"
#include "app/settings/settings_page.h"
#include "base/config.h"
#include "metadata/repositories.h"
#include "storage/repo_form.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;
using core::Json;

namespace {

// Keeps a database NULL apart from an empty text: the first becomes JSON null, the second "".
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Built from the row alone, with no password. It serves to ask what kind of repository this is and
// which form fields it has; probe_repository opens its own by id to get the stored credentials.
storage::Repository handle_of(const RepoRow& row) {
  return storage::Repository::from_record(
      {row.id, row.path, row.storage_type, row.username, std::nullopt, row.config_json});
}

bool probed_live(const RepoRow& row) { return storage::probed_beside_other_work(handle_of(row)); }

// A repository that is gone by now, a failed test and an exception all end as offline; the reason
// for the last two goes to the log only.
ProbeState probe_repository(const RepoRow& row) {
  try {
    const auto repo = storage::Repository::open(row.id);
    if (!repo) return ProbeState::offline;
    auto [ok, message] = repo->test_access();
    // A bucket's own answer may quote what it was sent: never the secret in the log.
    if (!ok) spdlog::warn("repository status id={}: {}", row.id, scrub_s3_message(message, repo->password().value_or("")));
    return ok ? ProbeState::online : ProbeState::offline;
  } catch (const std::exception& e) {
    spdlog::warn("repository status probe failed id={}: {}", row.id, e.what());
    return ProbeState::offline;
  }
}

std::vector<ProbeState> probe_repositories(const std::vector<RepoRow>& rows, std::chrono::milliseconds deadline) {
  // The rows are copied into shared ownership and the callable holds a share of them. A probe that
  // is still running when the deadline has passed can thus go on reading its row after this
  // function has returned.
  auto shared = std::make_shared<const std::vector<RepoRow>>(rows);
  return server_status::run_probes(rows.size(), [shared](size_t i) { return probe_repository((*shared)[i]); }, deadline);
}

Json build_server_list(db::Conn& conn, std::chrono::milliseconds deadline) {
  const auto rows = read_server_rows(conn);
  // states[i] belongs to rows[i]; the loop below relies on it.
  const auto states = probe_servers(rows, deadline);
  Json list = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The state is given both as a name and as one boolean per state, so that a template can test
    // it without comparing texts.
    const char* state = state_name(states[i]);
    list.push_back(Json{{"id", r.id},
                        {"name", opt(r.name)},
                        {"host", opt(r.host)},
                        {"port", r.port ? Json(*r.port) : Json(nullptr)},
                        {"username", opt(r.username)},
                        {"has_username", r.username && !r.username->empty()},
                        {"status", server_status_label(states[i])},
                        {"status_state", state},
                        {"status_online", states[i] == ProbeState::online},
                        {"status_restricted", states[i] == ProbeState::restricted},
                        {"status_offline", states[i] == ProbeState::offline},
                        {"status_unknown", states[i] == ProbeState::unknown},
                        {"engine", r.engine},
                        {"instance", r.instance},
                        {"has_instance", !r.instance.empty()},
                        {"trust_server_certificate", r.trust_server_certificate},
                        {"allow_unencrypted_driver", r.allow_unencrypted_driver}});
  }
  return list;
}

std::vector<RepoRow> read_repo_rows(db::Conn& conn) {
  std::vector<RepoRow> rows;
  // The columns are read by position below, so a change to this SELECT must be matched there.
  for (const auto& r :
       conn.exec("SELECT id, name, path, username, storage_type, config_json FROM repositories")) {
    RepoRow row;
    row.id = std::stoi(r[0].value_or("0"));
    row.name = r[1];
    row.path = r[2].value_or("");
    row.username = r[3];
    // A NULL type is read as "" and gets the same kind as the default in RepoRow.
    row.storage_type = storage::stored_kind_text(r[4].value_or(""));
    row.config_json = r[5];
    rows.push_back(std::move(row));
  }
  return rows;
}

Json build_repo_list(db::Conn& conn, std::chrono::milliseconds deadline) {
  const auto rows = read_repo_rows(conn);
  std::optional<std::string> host;
  // The host folder is looked up once for the whole list, and only where it can matter. Left
  // empty, it tells to_display_path that no host folder is known.
  if (!rows.empty() && in_docker_runtime()) {
    std::string h = _docker_backup_host_path();
    if (!h.empty()) host = h;
  }
  // A share is checked once the page has loaded (its status route), through the one lock of the SMB
  // library, so that a slow share or the usage refresh never holds the page itself.
  std::vector<RepoRow> live;
  for (const auto& r : rows)
    if (probed_live(r)) live.push_back(r);
  const auto live_states = probe_repositories(live, deadline);
  std::vector<ProbeState> states;
  // Merges the probed states back into row order; k moves on only at probed rows. For a folder, a
  // share and a bucket, live_states holds two entries and the result is live_states[0], unknown,
  // live_states[1]. This holds only while probed_live gives the same answer here as in the loop
  // that filled live.
  for (size_t i = 0, k = 0; i < rows.size(); ++i)
    states.push_back(probed_live(rows[i]) ? live_states[k++] : ProbeState::unknown);
  Json list = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // A repository set by its form fields shows them in its edit form; the page reads "is_s3".
    const auto settings = storage::form_settings(handle_of(r));
    list.push_back(Json{{"id", r.id},
                        {"name", opt(r.name)},
                        {"path", to_display_path(r.path, host)},
                        {"username", opt(r.username)},
                        {"has_username", r.username && !r.username->empty()},
                        {"storage_type", r.storage_type},
                        {"is_s3", settings.has_value()},
                        {"status_state", state_name(states[i])},
                        {"status_online", states[i] == ProbeState::online},
                        {"status_offline", states[i] == ProbeState::offline},
                        {"status_unknown", states[i] == ProbeState::unknown}});
    // back() is the entry just appended, so this has to follow the push_back directly. The key
    // "s3" is absent where "is_s3" is false.
    if (settings) list.back()["s3"] = *settings;
  }
  return list;
}

Json build_user_list(db::Conn& conn) {
  // Older schemas lack some of the optional columns: fewer columns each time.
  static const char* const kQueries[] = {
      "SELECT id, username, role, COALESCE(blocked, false), permissions, COALESCE(email, '') FROM users",
      "SELECT id, username, role, COALESCE(blocked, false), permissions FROM users",
      "SELECT id, username, role, COALESCE(blocked, false) FROM users",
      "SELECT id, username, role FROM users",
  };
  std::vector<db::Row> rows;
  size_t used = 0;
  // Tries the queries from the widest to the narrowest; used ends as the index of the one that
  // worked.
  for (;; ++used) {
    try {
      rows = conn.exec(kQueries[used]);
      break;
    } catch (const db::Error& e) {
      // SQLSTATE class 42 covers errors in the statement itself, such as 42703 for an undefined
      // column. Other errors, for example a lost connection, would not be cured by fewer columns
      // and are passed on, as is a failure of the last query.
      if (used + 1 >= std::size(kQueries) || e.sqlstate().rfind("42", 0) != 0) throw;
    }
  }
  // Follows the order of kQueries: with used at 2, blocked was read but permissions and email were
  // not. A changed query list needs these limits changed too.
  const bool has_blocked = used <= 2, has_permissions = used <= 1, has_email = used == 0;
  Json list = Json::array();
  std::set<std::string> names;
  for (const auto& r : rows) {
    const std::string name = r[1].value_or("");
    names.insert(name);
    Json permissions = Json::object();
    if (has_permissions && r.size() > 4 && r[4]) {
      // An empty text stays "", while NULL, a missing column and text that is not JSON all become
      // an empty object.
      if (r[4]->empty())
        permissions = "";
      else {
        permissions = Json::parse(*r[4], nullptr, false);
        if (permissions.is_discarded()) permissions = Json::object();
      }
    }
    const std::string role = r[2].value_or("");
    // is_admin ignores case and outer blanks, so " Admin " counts, while "role" keeps the text as
    // stored. Booleans arrive from the database as the texts "t" and "f".
    list.push_back(Json{{"id", std::stoi(r[0].value_or("0"))},
                        {"username", name},
                        {"role", role},
                        {"is_admin", util::lower_ascii(util::trim(role)) == "admin"},
                        {"blocked", has_blocked && r.size() > 3 && r[3].value_or("f") == "t"},
                        {"permissions", permissions},
                        {"from_config", false},
                        {"email", has_email && r.size() > 5 ? util::trim(r[5].value_or("")) : std::string()}});
  }
  // The name is compared exactly, case included. The added entry has no row behind it: its id is
  // 0, its permissions are null and from_config is true.
  const std::string configured = base::base_config().USERNAME;
  if (!configured.empty() && !names.count(configured))
    list.insert(list.begin(), Json{{"id", 0},
                                   {"username", configured},
                                   {"role", "admin"},
                                   {"is_admin", true},
                                   {"blocked", false},
                                   {"permissions", nullptr},
                                   {"from_config", true},
                                   {"email", ""}});
  return list;
}

}  // namespace brenmoor::app::settings
