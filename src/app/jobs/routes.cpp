/*
 * Serves the two HTTP routes of the operations monitor: one asks running jobs to stop, the other
 * reports their progress. Both first require one of three section rights, then narrow by job: a
 * job must be visible to the session, and stopping it also needs the right its record names. The
 * stop route gathers ids from the body or form, copies the active jobs under their lock, decides
 * on that copy, and hands the chosen ids to the registry, which does the stopping. The status
 * route starts from the shared monitor record, adds the job views this session may see, and
 * rewrites the monitor fields for sessions limited by an allow list.
 */
#include "app/jobs/routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/core/guard.h"
#include "app/jobs/internal.h"
#include "app/jobs/registry.h"
#include "base/translations.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace {

constexpr std::string_view kStopMark = "\u26D4\uFE0F ";
// Holding one of these rights admits a caller to both routes; rights over a single job are checked
// later. _can_view_operations spells out the same three names, so a change here belongs there too.
const std::vector<std::string_view> kOperationsSections = {"can_dashboard", "can_plans", "can_backup_restore"};

bool header_is(const core::Request& req, std::string_view name, std::string_view value) {
  auto h = req.header(name);
  return h && *h == value;
}
// A prefix test, so "application/json; charset=utf-8" still counts as JSON. A missing header gives
// false.
bool header_starts(const core::Request& req, std::string_view name, std::string_view prefix) {
  auto h = req.header(name);
  return h && std::string_view(*h).starts_with(prefix);
}

// Back to the referring page of the same host, else to the named page (or "/" when the panel
// has no such page registered).
core::Response redirect_back(core::Request& req, std::string_view fallback) {
  try {
    return core::_safe_redirect_back(req, fallback);
  } catch (const std::exception&) {
    return core::redirect("/");
  }
}

// Unlike redirect_back this ignores the referring page. When the endpoint cannot be resolved, the
// literal path is used, so a refusal still gets an answer.
core::Response redirect_to(core::Request& req, std::string_view endpoint, std::string_view fallback_path) {
  try {
    return core::redirect(req.app().url_for(endpoint));
  } catch (const std::exception&) {
    return core::redirect(std::string(fallback_path));
  }
}

// Falls back to the default language when the session is no object, or when its "lang" is missing,
// not text or empty.
std::string session_lang(const core::Request& req) {
  const auto& s = req.session();
  if (s.is_object()) {
    auto it = s.find("lang");
    if (it != s.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return base::DEFAULT_LANGUAGE;
}

void audit_denial(const core::Request& req, std::string_view what) {
  auth::log_audit(auth::session_user(req.session()), "access_denied", std::string(what), false);
}

core::Json to_web(const Record& r) { return core::Json(r); }

// A job is seen by whoever may reach its server; stopping it also needs the right of its kind.
bool may_see_job(const core::Request& req, const Record& meta) { return _job_visible_to(req.session(), meta); }

// The monitor's own fields tell of whichever job wrote last. A session an allow list limits gets them
// from the jobs it may see, never from another server's job.
void scope_monitor_fields(Record& out, const std::vector<Record>& jobs, const std::vector<Record>& recent,
                          const std::string& lang) {
  // Fields other writers added (a database, a file) are dropped; the rest is rebuilt below.
  static constexpr std::string_view kKept[] = {"running", "message", "error", "progress", "server_name",
                                               "repository_name", "log", "cancel_requested", "plan_id",
                                               "plan_name", "active_jobs_count", "max_concurrent_jobs", "lang", "jobs",
                                               "recent_jobs"};
  // Works as an allow list: a field some writer adds to the monitor stays hidden from limited
  // sessions until it is named in kKept. erase returns the next element, so the iterator advances
  // by hand only when the field is kept.
  for (auto it = out.begin(); it != out.end();) {
    const std::string key = it.key();
    if (std::find(std::begin(kKept), std::end(kKept), key) == std::end(kKept)) it = out.erase(it);
    else ++it;
  }
  // The first running job is preferred, then the newest finished one. It is null only when both
  // lists are empty, which is why the branches for a non-empty job list dereference it unchecked.
  const Record* from = !jobs.empty() ? &jobs.front() : (!recent.empty() ? &recent.front() : nullptr);
  out["server_name"] = from ? Record(text_field(*from, "server_name")) : Record("");
  out["repository_name"] = "";
  out["plan_name"] = nullptr;
  out["plan_id"] = nullptr;
  // A job can still be in the list after its run gave its outcome, while that outcome is being
  // recorded. One job without "ended" is enough to keep the monitor running.
  const bool live = std::any_of(jobs.begin(), jobs.end(), [](const Record& j) { return !truthy(field(j, "ended")); });
  if (!jobs.empty() && !live) {
    // Every job it sees gave its outcome: that outcome, as once it is recorded.
    out["running"] = false;
    out["message"] = text_field(*from, "message");
    out["progress"] = to_int(field(*from, "progress"));
    out["error"] = truthy(field(*from, "ended_error"));
    out["log"] = as_list(field(*from, "log"));
    return;
  }
  if (!jobs.empty()) {
    out["running"] = true;
    out["message"] = text_field(*from, "message");
    out["progress"] = to_int(field(*from, "progress"));
    out["error"] = false;
    out["log"] = as_list(field(*from, "log"));
    return;
  }
  out["running"] = false;
  if (from) {
    const std::string st = utf8_lower(text_field(*from, "status"));
    out["message"] = text_field(*from, "message");
    // A cancelled job keeps the progress it reached, while another ending shows a full bar:
    // cancelled at 37 reports 37, failed at 37 reports 100 with the error flag set.
    out["progress"] = st == "cancelled" ? to_int(field(*from, "progress")) : 100;
    out["error"] = st == "error" || st == "cancelled";
    out["log"] = as_list(field(*from, "log"));
  } else {
    out["message"] = base::get_text(lang, "No active operations.");
    out["progress"] = 0;
    out["error"] = false;
    out["log"] = Record::array();
  }
}

// One audit row per job a user stops, under the user's name: what was stopped, named as the monitor
// names it, and the job's id.
void audit_stops(const core::Request& req, const std::vector<std::pair<std::string, Record>>& running,
                 const std::vector<std::string>& ids) {
  // Rows follow the order of ids, and an id absent from the copied list gets none. The name in the
  // row is the label, else the database, else the bare id.
  for (const auto& id : ids)
    for (const auto& [rid, rec] : running)
      if (rid == id) {
        std::string what = text_field(rec, "label");
        if (what.empty()) what = text_field(rec, "database");
        auth::log_audit(auth::session_user(req.session()), "stop",
                        "Stopped " + (what.empty() ? id : what) + " (job " + id + ")", true);
      }
}

// Both tests must pass: the job's servers and database lie within the session's reach, and the
// session holds the right derived from the record. Seeing a job is not enough to stop it.
bool may_stop_job(const core::Request& req, const std::string& id, const Record& meta) {
  return may_see_job(req, meta) && auth::can_access_section(req, _job_stop_right(id, meta));
}

// Formats ids for the log line only, without escaping: a and b become ['a', 'b'].
std::string python_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + "]";
}

}  // namespace

bool _can_view_operations(const nlohmann::json& session) {
  return auth::can_access_section(session, "can_dashboard") ||
         auth::can_access_section(session, "can_plans") ||
         auth::can_access_section(session, "can_backup_restore");
}

core::Response job_slots_full_response(core::Request& req) {
  return core::json_error(409, _job_slots_full_message(session_lang(req)));
}

// Resolves the request to a set of job ids, checks rights on each unless an administrator stops
// everything, records the stop, then tells the audit, the monitor and the job records. A refusal
// returns before any job is asked to stop. An exception on the way is answered by the handler at
// the end.
core::Response cancel_operation(core::Request& req) {
  const bool json_caller = req.wants_json();
  try {
    if (auto denied = auth::require(req, {.any_section = kOperationsSections, .audit_action = "cancel"}))
      return *denied;
    const std::string lang = session_lang(req);
    task_status_set({{"lang", lang}});
    // Either sign counts: the monitor's running flag or a job in the registry. The snapshot is
    // unfiltered, so jobs this caller may not see also make it active.
    const bool active = [] {
      const Record r = task_status_get("running");
      return truthy(&r);
    }() || !_jobs_snapshot().empty();
    // A JSON content type earns a JSON answer even when the caller did not ask for one. The
    // Forbidden answers below look at json_caller alone.
    const bool want_json = json_caller || header_starts(req, "Content-Type", "application/json");

    core::Json payload = core::Json::object();
    if (const core::Json* body = req.json(); body && !body->is_null()) {
      // Null, false, 0, "", [] and {} all count as no payload. Another value that is not an
      // object, such as true or 5, throws and ends in the handler below.
      const bool empty_value = (body->is_boolean() && !body->get<bool>()) ||
                               (body->is_number() && body->get<double>() == 0) ||
                               (body->is_string() && body->get<std::string>().empty()) ||
                               ((body->is_array() || body->is_object()) && body->empty());
      if (!empty_value) {
        if (!body->is_object()) throw std::invalid_argument("the request body must be a JSON object");
        payload = *body;
      }
    }

    std::string job_id;
    // The body's job_id wins over the form's. A falsy one (null, 0, "") lets the form field speak,
    // while a truthy value that is not text, such as 5, is an error.
    if (auto it = payload.find("job_id"); it != payload.end() && [&] {
          const Record r(*it);
          return truthy(&r);
        }()) {
      if (!it->is_string()) throw std::invalid_argument("job_id must be text");
      job_id = it->get<std::string>();
    } else if (auto f = req.form("job_id"); f && !f->empty()) {
      job_id = *f;
    }
    job_id = trim(job_id);

    std::vector<std::string> job_ids;
    auto add_id = [&](std::string id) {
      id = trim(id);
      // Duplicates are dropped: each job is stopped once per request.
      if (!id.empty() && std::find(job_ids.begin(), job_ids.end(), id) == job_ids.end())
        job_ids.push_back(id);
    };
    // Accepts a comma-separated text or an array. The text "a, b,,a" splits into "a", " b", "" and
    // "a", and add_id leaves a and b. Array elements go through as_text instead of being refused
    // when they are not text.
    if (auto it = payload.find("job_ids"); it != payload.end()) {
      if (it->is_string()) {
        const std::string s = it->get<std::string>();
        std::size_t start = 0;
        while (true) {
          const auto comma = s.find(',', start);
          add_id(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else if (it->is_array()) {
        for (const auto& e : *it) add_id(as_text(Record(e)));
      }
    }
    add_id(job_id);
    const Record all_value = payload.contains("all") ? Record(payload["all"]) : Record();
    // A request naming no job means all of them, and a truthy "all" wins over named ids: {"all":
    // true, "job_ids": ["a"]} is not limited to a.
    const bool cancel_all = truthy(&all_value) || job_ids.empty();

    if (!active) {
      {
        // Nothing runs, so stop requests left over are dropped and the monitor is put at rest. The
        // cancel lock is taken before the status lock, the order the registry prescribes, and
        // task_status_locked is used with the status lock held.
        std::lock_guard lk(_cancel_jobs_lock);
        _cancel_requested_jobs.clear();
        std::lock_guard ts(_task_status_lock);
        Record& t = task_status_locked();
        t["cancel_requested"] = false;
        t["message"] = base::get_text(lang, "No active operations.");
        t["running"] = false;
        t["error"] = false;
      }
      spdlog::info("cancel_operation: brak aktywnej operacji – pominięto.");
      if (want_json)
        return core::json(
            {{"ok", true}, {"cancelled", false}, {"message", text_field(task_status_snapshot(), "message")}});
      return redirect_back(req, "dashboard");
    }

    // The jobs active now, with what a stop of each needs.
    std::vector<std::pair<std::string, Record>> running;
    {
      // Copied so that the rights checks and audit writes below run without the lock; no database
      // access may happen under it.
      std::lock_guard lk(_active_jobs_lock);
      running = _active_jobs;
    }

    std::string msg;
    std::vector<std::string> stopped, finishing;  // the jobs this request asked to stop; those past their swap
    // An administrator stops everything without a check per job. The registry is told "all" rather
    // than given the copied ids, so it takes the jobs active at the moment of the call.
    if (cancel_all && auth::_session_is_admin(req)) {
      for (const auto& [id, rec] : running) stopped.push_back(id);
      finishing = _request_job_cancel({}, true);
      msg = std::string(kStopMark) + _task_msg("Stop request – finishing current operation...");
    } else if (cancel_all) {
      // "Everything" of a user is every job they may stop; the others run on.
      std::vector<std::string> mine;
      for (const auto& [id, rec] : running)
        if (may_stop_job(req, id, rec)) mine.push_back(id);
      // Having no job one may stop is a refusal, not a stop of nothing, and it is audited. The
      // registry is therefore not called with an empty list here.
      if (mine.empty()) {
        audit_denial(req, "cancel: no right to stop the running jobs");
        if (json_caller) return core::json({{"error", "Forbidden"}}, 403);
        return redirect_to(req, "dashboard", "/dashboard");
      }
      stopped = mine;
      finishing = _request_job_cancel(mine, false);
      msg = std::string(kStopMark) + _task_msg("Stop request – finishing current operation...");
    } else {
      // Ids that are not running are skipped, but one running job the caller may not stop refuses
      // the whole request. The stop is requested only after this loop, so a refusal leaves the
      // permitted jobs running too.
      std::vector<std::string> targets;
      for (const auto& id : job_ids)
        for (const auto& [rid, rec] : running)
          if (rid == id) {
            if (!may_stop_job(req, rid, rec)) {
              audit_denial(req, "cancel: no right to stop " + rid);
              if (json_caller) return core::json({{"error", "Forbidden"}}, 403);
              return redirect_to(req, "dashboard", "/dashboard");
            }
            targets.push_back(id);
            break;
          }
      if (targets.empty()) {
        if (want_json)
          return core::json({{"ok", false},
                             {"error", "job_not_found"},
                             {"message", base::get_text(lang, "No active operations.")}},
                            404);
        return redirect_back(req, "operations");
      }
      stopped = targets;
      finishing = _request_job_cancel(targets, false);
      // The monitor names the job as its user knows it: by its database, else its label.
      auto job_name = [&running](const std::string& id) {
        // The first non-empty of database, label and id is the name shown.
        for (const auto& [rid, rec] : running)
          if (rid == id) {
            if (auto db = text_field(rec, "database"); !db.empty()) return db;
            if (auto label = text_field(rec, "label"); !label.empty()) return label;
          }
        return id;
      };
      msg = std::string(kStopMark) +
            (targets.size() == 1
                 ? _task_msg("Stop request for job: {job}", {{"job", job_name(targets.front())}})
                 : _task_msg("Stop request for {n} jobs.", {{"n", std::to_string(targets.size())}}));
    }
    {
      // The audit names the jobs the stop reaches; one already past its swap finishes instead.
      std::vector<std::string> reached;
      // With three jobs asked to stop and one of them finishing, two audit rows are written.
      for (const auto& id : stopped)
        if (std::find(finishing.begin(), finishing.end(), id) == finishing.end()) reached.push_back(id);
      audit_stops(req, running, reached);
    }
    // A job already putting its result in place finishes that step: the answer says so.
    for (const auto& id : finishing)
      msg += " " + _task_msg("Job {job} is already putting its database in place: that step is not stopped and "
                             "finishes first.",
                             {{"job", id}});
    // True when at least one job was really stopped: two asked and one finishing gives true, one
    // asked and that one finishing gives false. The answer's "ok" stays true in both cases.
    const bool cancelled = stopped.size() > finishing.size();
    {
      // Only while a job it names still runs: one that has ended already put its own last word on
      // the monitor, which the request's line must not replace.
      std::lock_guard lk(_active_jobs_lock);
      const bool still_running = std::any_of(stopped.begin(), stopped.end(), [](const std::string& id) {
        return std::any_of(_active_jobs.begin(), _active_jobs.end(),
                           [&](const auto& job) { return job.first == id; });
      });
      if (still_running) task_status_set({{"message", msg}, {"error", false}});
    }
    // Only named stops are written into the job records; ids that are no longer registered are
    // ignored by _touch_job. A job in its finishing step gets the message and log line but keeps
    // its phase, since an empty field changes nothing.
    if (!cancel_all)
      for (const auto& id : job_ids) {
        const bool late = std::find(finishing.begin(), finishing.end(), id) != finishing.end();
        _touch_job(id, {.message = msg, .phase = late ? std::nullopt : std::optional<std::string>("cancelling"), .log_line = msg});
      }
    spdlog::warn("Operacja anulowana ręcznie (all={}, jobs={}).", cancel_all ? "True" : "False",
                 job_ids.empty() ? std::string("ALL") : python_list(job_ids));
    if (want_json)
      return core::json({{"ok", true},
                         {"cancelled", cancelled},
                         {"finishing", finishing},
                         {"all", cancel_all},
                         {"job_ids", cancel_all ? std::vector<std::string>{} : job_ids},
                         {"message", msg}});
    return redirect_back(req, "dashboard");
  } catch (const std::exception& e) {
    spdlog::error("cancel_operation: {}", e.what());
    // Only this header earns the JSON error here; other callers are sent back to a page, even
    // those that posted JSON.
    if (header_is(req, "X-Requested-With", "XMLHttpRequest"))
      return core::json({{"ok", false}, {"error", e.what()}}, 500);
    return redirect_back(req, "dashboard");
  }
}

// Builds its answer on a snapshot of the monitor, so the rewriting below does not touch the shared
// record. While something runs the snapshot goes out nearly as it is; at rest its message may be
// replaced, so that a leftover progress line does not look like current work.
core::Response status(core::Request& req) {
  // The monitor polls this route: its denials are audited once per user and minute.
  if (auto denied = auth::require(req, {.any_section = kOperationsSections, .polled = true, .json = true}))
    return *denied;
  Record out = task_status_snapshot();
  out["max_concurrent_jobs"] = _max_concurrent_jobs();
  const JobFilter visible = [&req](const std::string&, const Record& meta) { return may_see_job(req, meta); };
  const auto jobs = _jobs_snapshot(visible);
  // The limit counts after the filter, so a limited session gets up to 12 jobs of its own, not
  // what remains of the newest 12 overall.
  auto recent = _recent_jobs_snapshot(12, visible);
  for (auto& r : recent) r = _job_view_in(std::move(r), session_lang(req));
  out["jobs"] = jobs;
  out["recent_jobs"] = recent;
  // Counts the jobs this session may see, not the slots taken: it can be 0 while other users' jobs
  // fill every slot.
  out["active_jobs_count"] = jobs.size();
  // Has to follow the job lists it draws from and precede the trimming of the log, which it may
  // replace.
  if (!auth::is_unrestricted(req.session())) scope_monitor_fields(out, jobs, recent, session_lang(req));
  auto tail = [](const std::vector<std::string>& lines) {
    Record l = Record::array();
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // short log.
    const std::size_t from = lines.size() > _TASK_STATUS_LOG_KEEP ? lines.size() - _TASK_STATUS_LOG_KEEP : 0;
    for (std::size_t i = from; i < lines.size(); ++i) l.push_back(lines[i]);
    return l;
  };
  // Repeats are folded before the cut, so they do not use up the places of the lines kept.
  out["log"] = tail(_dedupe_consecutive_log(as_list(field(out, "log"))));

  const bool running = truthy(field(out, "running"));
  if (running || !jobs.empty()) return core::json(to_web(out));

  const std::string lang = session_lang(req);
  const std::string msg = trim(text_field(out, "message"));
  // A closing message already on the monitor stays. Otherwise the newest visible finished job
  // supplies its own, if that is a closing one, together with its progress, error flag and log.
  if (!_is_terminal_ops_message(msg)) {
    const std::string recent_msg =
        recent.empty() ? std::string() : trim(text_field(recent.front(), "message"));
    if (!recent_msg.empty() && _is_terminal_ops_message(recent_msg)) {
      const std::string st = utf8_lower(text_field(recent.front(), "status"));
      out["message"] = recent_msg;
      out["progress"] = st == "cancelled" ? to_int(field(recent.front(), "progress")) : 100;
      out["error"] = st == "error" || st == "cancelled";
      const auto rlog = _dedupe_consecutive_log(as_list(field(recent.front(), "log")));
      // An empty job log leaves the monitor's own lines in place.
      if (!rlog.empty()) out["log"] = tail(rlog);
    } else {
      // Neither source has a closing message, so the fields are reset together; keeping some would
      // pair "no active operations" with an old server name or progress.
      out["message"] = base::get_text(lang, "No active operations.");
      out["progress"] = 0;
      out["error"] = false;
      out["log"] = Record::array();
      out["server_name"] = "";
      out["repository_name"] = "";
    }
  }
  return core::json(to_web(out));
}

void register_routes(core::RouteTable& routes) {
  // Registered for POST alone because it changes state; the polled status route is read with GET.
  routes.add("/cancel", {"POST"}, "cancel_operation", cancel_operation);
  routes.add("/status", {"GET"}, "status", status);
}

}  // namespace brenmoor::app::jobs
