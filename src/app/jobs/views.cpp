// Job views, stored rows as records, the LOG-only test, the history fold, the LOG series merge and
// the job detail entries. Everything here is pure: no lock, no I/O.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/core/answer_text.h"
#include "app/jobs/internal.h"
#include "app/jobs/outcome.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "base/translations.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace {

constexpr std::string_view kLogSuffix = " \u2014 LOG";     // " — LOG"
constexpr std::string_view kDotLogSuffix = " \u00B7 LOG";  // " · LOG"

// Falls back on any empty value, not just a missing one: a label stored as 0, false or "" gives
// `fallback`, where `text_field` would return the text "0" or "false".
std::string text_or(const Record& rec, std::string_view key, const std::string& fallback) {
  const Record* v = field(rec, key);
  return is_empty_value(v) ? fallback : as_text(*v);
}

Record value_or_null(const Record& rec, std::string_view key) {
  const Record* v = field(rec, key);
  return v ? *v : Record();
}

long long int_or_zero(const Record& rec, std::string_view key) {
  const Record* v = field(rec, key);
  return is_empty_value(v) ? 0 : to_int(v, 0);
}

long long clamp_pct(long long v) { return std::max(0LL, std::min(100LL, v)); }

Record last_n(const Record& list, std::size_t n) {
  Record out = Record::array();
  if (!list.is_array()) return out;
  // Keeps the tail in its order: 15 entries and `n` 12 start at index 3.
  const std::size_t from = list.size() > n ? list.size() - n : 0;
  for (std::size_t i = from; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

Record first_n(const Record& list, std::size_t n) {
  Record out = Record::array();
  for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

Record concat(const Record& a, const Record& b) {
  Record out = a.is_array() ? a : Record::array();
  if (b.is_array())
    for (const auto& x : b) out.push_back(x);
  return out;
}

// The tick count of a folded series message: "LOG", blanks, "×" or "x", blanks, digits (any case).
std::optional<long long> tick_count_from_message(const std::string& msg) {
  // Lowering lets one search find "LOG", "Log" and "log", and "X" as well as "x". "LOG ×12 · total
  // OK 3" gives 12.
  const std::string low = utf8_lower(msg);
  std::size_t pos = 0;
  while ((pos = low.find("log", pos)) != std::string::npos) {
    std::size_t i = pos + 3;
    auto skip_ws = [&] {
      while (i < low.size() && (low[i] == ' ' || low[i] == '\t' || low[i] == '\n' || low[i] == '\r' ||
                                low[i] == '\f' || low[i] == '\v'))
        ++i;
    };
    skip_ws();
    bool sign = false;
    // "×" takes two bytes in UTF-8, hence the compare length and the step of 2. The plain "x"
    // takes one.
    if (low.compare(i, 2, "\u00D7") == 0) {
      i += 2;
      sign = true;
    } else if (i < low.size() && low[i] == 'x') {
      ++i;
      sign = true;
    }
    if (sign) {
      skip_ws();
      std::size_t j = i;
      while (j < low.size() && low[j] >= '0' && low[j] <= '9') ++j;
      // Without digits the search moves on to the next "log", so "Catalog x, LOG x4" still gives
      // 4. A number too large for `long long` ends the search with nothing.
      if (j > i) {
        try {
          return std::stoll(low.substr(i, j - i));
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
    }
    ++pos;
  }
  return std::nullopt;
}

// The LOG-only test of one history entry: its flag, else the test on kind, id and details.
bool entry_is_log(const Record& e) {
  const Record* flag = field(e, "log_only");
  // Only a true flag decides. False or a missing flag leaves the answer to the test on kind, id
  // and details.
  if (flag && flag->is_boolean() && flag->get<bool>()) return true;
  Record probe = Record::object();
  probe["kind"] = value_or_null(e, "kind");
  probe["id"] = value_or_null(e, "id");
  const Record* d = field(e, "details");
  probe["details"] = is_empty_value(d) ? Record::array() : *d;
  return _job_is_log_only_from_details(probe);
}

std::string card_label(const Record& rec) {
  const std::string label = text_or(rec, "label", "");
  std::string base = label;
  // An existing suffix is cut before one is added, so folding a card again does not stack them:
  // "Nightly — LOG" stays as it is, and an empty label becomes "plan — LOG".
  const auto cut = base.find(kLogSuffix);
  if (cut != std::string::npos) base = base.substr(0, cut);
  base = trim(base);
  if (base.empty()) base = label.empty() ? "plan" : label;
  return base + std::string(kLogSuffix);
}

std::string utc_stamp_now() {
  const std::time_t t = static_cast<std::time_t>(std::floor(_now()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The offset is written as fixed text, which holds because `gmtime_r` breaks the time down in
  // UTC.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

}  // namespace

Record _job_public_view(const std::string& jid, const Record& meta, std::optional<double> now_arg,
                        bool finished, bool include_details) {
  const double now = now_arg ? *now_arg : _now();
  const Record* started_v = field(meta, "started");
  // Without a start the run counts as started now, which makes its elapsed time 0 while it is
  // unfinished. A time given as text that is not a number makes `to_double` throw to the caller.
  const double start = is_empty_value(started_v) ? now : to_double(*started_v);
  const Record* finished_v = field(meta, "finished");
  const double end = is_empty_value(finished_v) ? now : to_double(*finished_v);
  // Clamped at 0, so an end or a clock reading earlier than the start does not show negative
  // seconds.
  const long long elapsed = static_cast<long long>(std::max(0.0, end - start));

  const long long total = int_or_zero(meta, "total");
  const long long done = int_or_zero(meta, "done");
  long long progress = int_or_zero(meta, "progress");
  // Progress is worked out from the counts only when the job reported none: 3 done of 8 gives 37.
  // The clamp to 0..100 comes when the view is filled, so `done` above `total` shows 100.
  if (total > 0 && progress <= 0) progress = done * 100 / total;

  Record log = as_list(field(meta, "log"));
  // The list view carries just the last 12 log lines; the detail view carries them all.
  if (!include_details) log = last_n(log, 12);

  Record v = Record::object();
  v["id"] = jid;
  v["label"] = text_or(meta, "label", jid);
  v["message"] = text_or(meta, "message", "");
  v["progress"] = clamp_pct(progress);
  v["server_name"] = text_or(meta, "server_name", "");
  v["elapsed_sec"] = elapsed;
  v["kind"] = text_or(meta, "kind", "");
  v["plan_id"] = value_or_null(meta, "plan_id");
  v["phase"] = text_or(meta, "phase", "");
  v["done"] = done;
  v["total"] = total;
  v["ok"] = int_or_zero(meta, "ok");
  v["errors"] = int_or_zero(meta, "errors");
  v["current_item"] = text_or(meta, "current_item", "");
  v["item_progress"] = clamp_pct(int_or_zero(meta, "item_progress"));
  v["status"] = text_or(meta, "status", finished ? "finished" : "running");
  // A run that gave its outcome and only records it: the monitor shows that outcome, not a run.
  v["ended"] = !finished && truthy(field(meta, "ended"));
  v["ended_error"] = !finished && truthy(field(meta, "ended_error"));
  v["log"] = std::move(log);
  v["started"] = start;
  v["finished"] = value_or_null(meta, "finished");
  v["has_details"] = !is_empty_value(field(meta, "details")) || !as_list(field(meta, "work")).empty();
  v["log_only"] = _job_is_log_only_from_details(meta);
  v["log_ticks"] = value_or_null(meta, "log_ticks");
  v["series_child_ids"] = as_list(field(meta, "series_child_ids"));
  // What the run is working on (a record a kill cut: what it was working on), with where.
  const Record work = as_list(field(meta, "work"));
  if (text_or(v, "server_name", "").empty()) {
    // A run without a server of its own is named after the servers in its `work`: entries for A, B
    // and A give "A, B", in the order first seen.
    std::vector<std::string> seen;
    std::string names;
    for (const auto& w : work) {
      const std::string n = text_or(w, "server", "");
      if (n.empty() || std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
      seen.push_back(n);
      names += (names.empty() ? "" : ", ") + n;
    }
    v["server_name"] = names;
  }
  if (include_details) {
    // Items still in `work` follow the recorded details. Under a finished record nothing is
    // running any more, so they read INTERRUPTED instead of RUNNING.
    Record details = as_list(field(meta, "details"));
    for (const auto& w : work) {
      if (!w.is_object()) continue;
      const std::string file = text_or(w, "backup_file", "");
      details.push_back(Record{{"db", text_or(w, "db", "")},
                               {"file", file.empty() ? text_or(w, "file", "") : file},
                               {"server", text_or(w, "server", "")},
                               {"repository", text_or(w, "repository", "")},
                               {"status", finished ? "INTERRUPTED" : "RUNNING"}});
    }
    v["details"] = std::move(details);
  }
  // What the run changed in what its file asked for: the count in every view, the list whole in
  // the detail.
  const Record changes = as_list(field(meta, "changes"));
  v["changes_count"] = changes.size();
  if (include_details) v["changes"] = changes;
  // The outcome is worked out from the view's own status and phase, which already have their
  // defaults, so it must come after those two are set. A live job's outcome is simply its status.
  v["outcome"] = finished ? job_outcome(v["status"].get<std::string>(), v["phase"].get<std::string>(), changes.size())
                          : v["status"].get<std::string>();
  // One status word: a run a restart cut is "interrupted" in its status as in its outcome.
  if (finished && v["outcome"] == "interrupted") v["status"] = "interrupted";
  // `said` is present only when there is something to translate. `_job_view_in` uses it up and
  // removes it.
  if (const Record said = as_list(field(meta, "said")); !said.empty()) v["said"] = said;
  return v;
}

// Turns the texts listed in `said` into the reader's language. `view` is taken by value, so the
// caller's copy keeps its `said` and can be rendered again in another language. A view without
// `said` comes back unchanged.
Record _job_view_in(Record view, const std::string& lang) {
  const auto it = view.find("said");
  if (it == view.end() || !it->is_array()) return view;
  const Record said = *it;
  view.erase(it);
  std::string message = text_or(view, "message", "");
  Record log = as_list(field(view, "log"));
  // The entries are applied in order, each to the message the earlier ones left behind.
  for (const auto& s : said) {
    if (!s.is_object()) continue;
    const std::string key = text_or(s, "key", "");
    if (key == "interrupted") {
      // What the run said before the restart stays; the restart's own words are the reader's.
      if (const auto at = message.find(kInterruptedTail); at != std::string::npos)
        message = message.substr(0, at) + " \u2014 " +
                  base::get_text(lang, "interrupted (application restarted before the job finished)") +
                  message.substr(at + kInterruptedTail.size());
      else if (message.starts_with(kInterrupted))
        message = base::get_text(lang, std::string(kInterrupted)) + message.substr(kInterrupted.size());
      continue;
    }
    base::TextValues values;
    if (const Record* v = field(s, "values"); v && v->is_object())
      for (auto e = v->begin(); e != v->end(); ++e)
        values[e.key()] = e->is_string() ? e->get<std::string>() : e->dump();
    const std::string as_written = text_or(s, "text", ""), in_lang = base::get_text(lang, key, values);
    // Empty text must be skipped: `find` would match it at position 0 and the translation would be
    // put in front of the message.
    if (as_written.empty()) continue;
    // In the message the first occurrence is replaced wherever it stands. A log line below is
    // translated only when the whole line equals the text.
    if (const auto at = message.find(as_written); at != std::string::npos)
      message.replace(at, as_written.size(), in_lang);
    for (auto& line : log)
      if (line.is_string() && line.get<std::string>() == as_written) line = in_lang;
  }
  view["message"] = message;
  view["log"] = log;
  return view;
}

Record _operation_job_row_to_meta(const Record& row) {
  // Takes a column that is already a list or one that holds JSON text. An empty column counts as
  // "[]".
  auto decode = [&](std::string_view key) {
    const Record* v = field(row, key);
    if (v && v->is_array()) return *v;
    const std::string text = is_empty_value(v) ? "[]" : as_text(*v);
    // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
    // ends as an empty list.
    Record parsed = Record::parse(text, nullptr, false);
    // Text that does not decode (or is not a list) gives an empty list.
    return parsed.is_array() ? parsed : Record::array();
  };
  auto num_or_null = [&](std::string_view key) {
    const Record* v = field(row, key);
    // A stored time of 0 counts as not set and becomes null.
    if (is_empty_value(v)) return Record();
    return Record(to_double(*v));
  };
  const std::string message = text_or(row, "message", "");
  const Record details = decode("details_json");

  // The count is read from the message first: "LOG ×12 ..." gives 12. Failing that, a series row
  // counts its details, at least 1. Other rows keep null.
  Record ticks;
  if (auto n = tick_count_from_message(message)) {
    ticks = *n;
  } else if (text_field(row, "id").ends_with("-log-series")) {
    ticks = std::max<long long>(1, static_cast<long long>(details.size()));
  }

  Record m = Record::object();
  m["id"] = value_or_null(row, "id");
  m["label"] = text_or(row, "label", text_field(row, "id"));
  m["kind"] = text_or(row, "kind", "");
  m["plan_id"] = value_or_null(row, "plan_id");
  m["status"] = text_or(row, "status", "finished");
  m["phase"] = text_or(row, "phase", "");
  m["message"] = message;
  m["server_name"] = text_or(row, "server_name", "");
  // Null counts give 0, but text that is no whole number makes `to_int` throw out of this
  // function, unlike the list columns, which fall back to empty.
  m["progress"] = to_int(field(row, "progress"), 0);
  m["done"] = to_int(field(row, "done"), 0);
  m["total"] = to_int(field(row, "total"), 0);
  m["ok"] = to_int(field(row, "ok_count"), 0);
  m["errors"] = to_int(field(row, "error_count"), 0);
  m["current_item"] = text_or(row, "current_item", "");
  m["started"] = num_or_null("started_at");
  m["finished"] = num_or_null("finished_at");
  m["log"] = decode("log_json");
  m["details"] = details;
  m["changes"] = decode("changes_json");
  // What a restart said of the run, by its texts' keys: only a row that has it.
  if (Record said = decode("said_json"); !said.empty()) m["said"] = std::move(said);
  m["log_ticks"] = ticks;
  // The scope a row was stored with; a row without one names no server and is shown only to
  // sessions no allow list limits.
  const Record scope = Record::parse(text_or(row, "scope_json", "{}"), nullptr, false);
  m["server_id"] = Record();
  m["server_ids"] = Record::array();
  m["database"] = Record();
  if (scope.is_object()) {
    if (const Record* ids = field(scope, "server_ids"); ids && ids->is_array()) {
      for (const auto& v : *ids)
        if (v.is_number_integer()) m["server_ids"].push_back(v);
      if (!m["server_ids"].empty()) m["server_id"] = m["server_ids"].front();
    }
    if (const Record* db = field(scope, "database"); db && db->is_string()) m["database"] = *db;
    // `user` and `work` are added only when the scope has them, unlike `database`, which is null
    // by default.
    if (const Record* by = field(scope, "user"); by && by->is_string()) m["user"] = *by;
    if (const Record* work = field(scope, "work"); work && work->is_array()) m["work"] = *work;
  }
  return m;
}

// Tests run from the surest sign to the weakest: the kind, the id's ending, the details' native
// types, then the file names. No details means not LOG-only.
bool _job_is_log_only_from_details(const Record& meta) {
  const std::string kind = utf8_lower(trim(text_field(meta, "kind")));
  if (kind == "plan-log" || kind == "plan_log") return true;
  if (text_field(meta, "id").ends_with("-log-series")) return true;
  const Record* d = field(meta, "details");
  if (!d || !d->is_array() || d->empty()) return false;

  // Entries without a type do not speak against the result: "LOG" and "" pass, "LOG" and "FULL" do
  // not. If no entry says "log", this test decides nothing and the file names are tried.
  bool any_log = false, all_log_or_empty = true;
  for (const auto& e : *d) {
    if (!e.is_object()) continue;
    const std::string t = utf8_lower(trim(text_or(e, "native_type", "")));
    if (t == "log")
      any_log = true;
    else if (!t.empty())
      all_log_or_empty = false;
  }
  if (any_log && all_log_or_empty) return true;

  bool any_name = false;
  for (const auto& e : *d) {
    if (!e.is_object()) continue;
    const std::string name = text_or(e, "file", "");
    // "-" is the file name `_cancelled_backup_result` writes when there is no file, so it is
    // passed over. "a.trn" and "-" give true, "-" alone gives false.
    if (name.empty() || name == "-") continue;
    any_name = true;
    if (utf8_lower(name).find(".trn") == std::string::npos) return false;
  }
  return any_name;
}

// Folds neighbouring LOG entries of one plan into a single card and passes the rest through in
// order. Only an unbroken run is folded: LOG entries of plan 3, 3, 5, 3 give three cards, so the
// order of `jobs` decides the result.
std::vector<Record> _collapse_operation_history(const std::vector<Record>& jobs) {
  std::vector<Record> out;
  std::size_t i = 0;
  while (i < jobs.size()) {
    const Record& j = jobs[i];
    const Record* pid = field(j, "plan_id");
    if (!pid || pid->is_null() || !entry_is_log(j)) {
      out.push_back(j);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < jobs.size()) {
      const Record* p = field(jobs[end], "plan_id");
      if (!p || *p != *pid || !entry_is_log(jobs[end])) break;
      ++end;
    }
    // A lone entry keeps its label, message and counts. It is just flagged, and a series record
    // without a tick count gets 1.
    if (end - i == 1) {
      Record card = j;
      card["log_only"] = true;
      if (is_empty_value(field(card, "log_ticks")) && text_field(card, "id").ends_with("-log-series"))
        card["log_ticks"] = 1;
      out.push_back(std::move(card));
      i = end;
      continue;
    }

    // A series record in the run serves as the base of the card wherever it stands; without one
    // the first entry does.
    const Record* series = nullptr;
    for (std::size_t k = i; k < end; ++k)
      if (text_field(jobs[k], "id").ends_with("-log-series")) {
        series = &jobs[k];
        break;
      }
    Record card = series ? *series : j;
    card["log_only"] = true;
    long long ok = 0, errors = 0;
    Record child_ids = Record::array();
    if (series) {
      const std::string base_id = text_field(*series, "id");
      long long base_ticks = 1;
      try {
        const Record* t = field(*series, "log_ticks");
        base_ticks = is_empty_value(t) ? 1 : to_int(t, 1);
        // The text "0" is not an empty value and reads as 0, so it is raised to 1 here: a stored
        // series stands for at least one tick.
        if (base_ticks == 0) base_ticks = 1;
      } catch (const std::exception&) {
        base_ticks = 1;
      }
      long long others = 0;
      ok = int_or_zero(*series, "ok");
      errors = int_or_zero(*series, "errors");
      child_ids.push_back(base_id);
      for (std::size_t k = i; k < end; ++k) {
        const std::string id = text_field(jobs[k], "id");
        // Skips the series itself, whose counts are already in, along with entries that repeat its
        // id.
        if (id == base_id) continue;
        ++others;
        ok += int_or_zero(jobs[k], "ok");
        errors += int_or_zero(jobs[k], "errors");
        if (!id.empty()) child_ids.push_back(id);
      }
      // A series that stands for 12 ticks next to two single entries gives 14.
      card["log_ticks"] = base_ticks + others;
    } else {
      for (std::size_t k = i; k < end; ++k) {
        const std::string id = text_field(jobs[k], "id");
        ok += int_or_zero(jobs[k], "ok");
        errors += int_or_zero(jobs[k], "errors");
        if (!id.empty()) child_ids.push_back(id);
      }
      // Without a series record each entry is one tick.
      card["log_ticks"] = static_cast<long long>(end - i);
    }
    card["series_child_ids"] = std::move(child_ids);
    card["label"] = card_label(card);
    card["kind"] = "plan-log";
    card["ok"] = ok;
    card["errors"] = errors;
    // Cards are built for the request being answered: its session's language.
    card["message"] = core::ui_text("LOG ×{ticks} · total OK {ok}, errors {errors}",
                                    {{"ticks", std::to_string(card["log_ticks"].get<long long>())},
                                     {"ok", std::to_string(ok)},
                                     {"errors", std::to_string(errors)}});
    // Both times are worked out before the card is touched, so a value that throws leaves the base
    // record's times together as they were.
    try {
      std::vector<double> starts, ends;
      for (std::size_t k = i; k < end; ++k) {
        const Record* s = field(jobs[k], "started");
        const Record* f = field(jobs[k], "finished");
        if (!is_empty_value(s)) starts.push_back(to_double(*s));
        // An entry without an end counts with its start, and one with neither counts as 0.0, which
        // cannot win the maximum against a real time.
        ends.push_back(!is_empty_value(f) ? to_double(*f) : !is_empty_value(s) ? to_double(*s) : 0.0);
      }
      if (!starts.empty() && !ends.empty()) {
        const double s = *std::min_element(starts.begin(), starts.end());
        const double f = *std::max_element(ends.begin(), ends.end());
        card["started"] = s;
        card["finished"] = f;
        // From the earliest start to the latest end, so pauses between ticks are included.
        card["elapsed_sec"] = static_cast<long long>(std::max(0.0, f - s));
      }
    } catch (const std::exception&) {
      // Unreadable times: the card keeps the base record's.
    }
    out.push_back(std::move(card));
    i = end;
  }
  return out;
}

std::string _policy_log_series_job_id(long long plan_id) {
  // The ending "-log-series" is what the LOG-only test, the row reader and the history fold look
  // for; it must change in all of them together. Plan 7 gives "plan-7-log-series".
  return "plan-" + std::to_string(plan_id) + "-log-series";
}

std::optional<Record> _load_log_series_seed(const std::string& job_id) {
  auto row = _get_operation_job_from_db(job_id);
  // Nothing stored yet is a normal case: `_merge_log_series_archive` takes the empty optional as
  // the first run of a series.
  if (!row) return std::nullopt;
  return _operation_job_row_to_meta(*row);
}

// Starts from the new run's record and adds what the series had gathered, so fields not set below,
// such as status and finish time, are the newest run's. The message is built by `_task_msg`, which
// locks the status record, so the caller must not hold `_task_status_lock`.
Record _merge_log_series_archive(const std::optional<Record>& prev_arg, const Record& archived) {
  Record out = archived;
  const Record new_details = as_list(field(archived, "details"));
  const Record new_log = as_list(field(archived, "log"));
  long long ticks = 1;
  const bool has_prev = prev_arg && prev_arg->is_object() && !prev_arg->empty();
  if (!has_prev) {
    // A first run goes through the same limits as a merged one and starts at 1 tick.
    out["details"] = first_n(new_details, _LOG_SERIES_DETAILS_MAX);
    out["log"] = first_n(new_log, _LOG_SERIES_LOG_MAX);
  } else {
    const Record& prev = *prev_arg;
    const Record old_details = as_list(field(prev, "details"));
    // New entries go in front, so cutting to the first `_LOG_SERIES_DETAILS_MAX` drops the oldest.
    // The log below works the same way.
    out["details"] = first_n(concat(new_details, old_details), _LOG_SERIES_DETAILS_MAX);
    out["log"] = first_n(concat(new_log, as_list(field(prev, "log"))), _LOG_SERIES_LOG_MAX);
    try {
      const Record* t = field(prev, "log_ticks");
      // A stored count of 12 becomes 13. A record without a count adds nothing, so this run alone
      // gives 1.
      ticks = (is_empty_value(t) ? 0 : to_int(t, 0)) + 1;
    } catch (const std::exception&) {
      // When the old count does not read as a number, old details stand for one earlier tick,
      // giving 2.
      ticks = old_details.empty() ? 1 : 2;
    }
    try {
      Record start;
      // The series keeps its first start: the stored one is tried before the new run's, and the
      // present time serves if both are empty.
      for (const Record* c : {field(prev, "started"), field(archived, "started")})
        if (!is_empty_value(c)) {
          start = *c;
          break;
        }
      out["started"] = start.is_null() ? _now() : to_double(start);
    } catch (const std::exception&) {
      out["started"] = value_or_null(archived, "started");
    }
    try {
      out["ok"] = to_int(field(prev, "ok"), 0) + to_int(field(archived, "ok"), 0);
      // The inner `try` keeps a sum of `ok` that worked when only `errors` cannot be read. If `ok`
      // itself fails, both numbers fall back to the new run's, so that they belong together.
      try {
        out["errors"] = to_int(field(prev, "errors"), 0) + to_int(field(archived, "errors"), 0);
      } catch (const std::exception&) {
        out["errors"] = value_or_null(archived, "errors");
      }
    } catch (const std::exception&) {
      out["ok"] = value_or_null(archived, "ok");
      out["errors"] = value_or_null(archived, "errors");
    }
  }
  out["log_ticks"] = ticks;
  out["kind"] = "plan-log";

  const std::string label = text_field(archived, "label");
  std::string base = label;
  // Both spellings of the suffix are cut off before one is added, so the label does not grow with
  // each merge: "Nightly · LOG" and "Nightly — LOG" both become "Nightly — LOG".
  if (auto c = base.find(kLogSuffix); c != std::string::npos) base = base.substr(0, c);
  if (auto c = base.find(kDotLogSuffix); c != std::string::npos) base = base.substr(0, c);
  base = trim(base);
  if (base.empty()) base = label.empty() ? "LOG" : label;
  out["label"] = base + std::string(kLogSuffix);

  // These are the new run's own counts, for the "last" part of the message. The sums over the
  // series are in `ok` and `errors`.
  long long last_ok = 0, last_err = 0;
  try {
    last_ok = to_int(field(archived, "ok"), 0);
    last_err = to_int(field(archived, "errors"), 0);
  } catch (const std::exception&) {
  }
  out["message"] = _task_msg("LOG ×{ticks} · last: OK {ok}, errors {errors}",
                             {{"ticks", std::to_string(ticks)},
                              {"ok", std::to_string(last_ok)},
                              {"errors", std::to_string(last_err)}});
  // Taken from the merged sums, not from the last run: 20 OK and 1 error give 21 done of 21.
  // Counts that cannot be read leave 0.
  long long done = 0;
  try {
    done = to_int(field(out, "ok"), 0) + to_int(field(out, "errors"), 0);
  } catch (const std::exception&) {
  }
  out["done"] = done;
  out["total"] = done;
  return out;
}

Record _backup_results_to_job_details(const Record& results) {
  Record out = Record::array();
  if (!results.is_array() || results.empty()) return out;
  // Taken once, so results without their own time in the same batch get the same stamp.
  const std::string stamp = utc_stamp_now();
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    Record e = Record::object();
    // `r` is const, and its `operator[]` must not be used on a missing key. The emptiness test in
    // front ensures the key is there, so the two belong together. "db" wins over "database".
    e["db"] = !is_empty_value(field(r, "db"))         ? r["db"]
              : !is_empty_value(field(r, "database")) ? r["database"]
                                                      : Record("");
    e["status"] = !is_empty_value(field(r, "status")) ? r["status"] : Record("");
    e["file"] = !is_empty_value(field(r, "file")) ? r["file"] : Record("");
    // Sizes, compression percentage and ids go through `value_or_null`, so a real 0 stays 0
    // instead of turning into empty text.
    e["size_kb"] = value_or_null(r, "size_kb");
    e["compression_pct"] = value_or_null(r, "compression_pct");
    e["compression_info"] =
        !is_empty_value(field(r, "compression_info")) ? r["compression_info"] : Record("");
    e["server_id"] = value_or_null(r, "server_id");
    e["repository_id"] = value_or_null(r, "repository_id");
    e["native_type"] = !is_empty_value(field(r, "native_type")) ? r["native_type"] : Record("");
    e["at"] = !is_empty_value(field(r, "at")) ? r["at"] : Record(stamp);
    out.push_back(std::move(e));
  }
  return out;
}

Record _test_restore_results_to_job_details(const Record& results) {
  Record out = Record::array();
  if (!results.is_array()) return out;
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    Record e = Record::object();
    for (const char* k : {"db", "status", "file", "target_db"})
      e[k] = !is_empty_value(field(r, k)) ? r[k] : Record("");
    Record detail = !is_empty_value(field(r, "detail")) ? r["detail"] : Record("");
    // Long text is cut to 800 code points without splitting a character. A detail that is not text
    // is kept whole.
    if (detail.is_string()) detail = utf8_cut(detail.get<std::string>(), 800);
    e["detail"] = std::move(detail);
    out.push_back(std::move(e));
  }
  return out;
}

Record _cancelled_backup_result(const std::string& db, std::optional<long long> server_id,
                                std::optional<long long> repository_id) {
  Record r = Record::object();
  r["db"] = db;
  // "-" marks that there is no file, and `_job_is_log_only_from_details` skips such entries when
  // it judges by file name.
  r["file"] = "-";
  r["size_kb"] = 0;
  // The status is the general "ERROR"; that the backup was cancelled is told only by
  // `compression_info`.
  r["status"] = "ERROR";
  r["compression_info"] = "CANCELLED";
  r["server_id"] = server_id ? Record(*server_id) : Record();
  r["repository_id"] = repository_id ? Record(*repository_id) : Record();
  return r;
}

}  // namespace brenmoor::app::jobs
