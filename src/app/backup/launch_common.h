#pragma once
// What the launch routes share: the sign-in and section gate, strict ids, the server allow list
// against the server a run will really act on, route-side name checks, the answers of a refusal,
// and the start of a worker thread that holds a job slot.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/web.h"

namespace brenmoor::app::backup::launch {

//! The section every launch route needs.
inline constexpr std::string_view SECTION = "can_backup_restore";

//! Page routes: signed out → "/", no section right → "/dashboard" (both audited under `action`).
std::optional<core::Response> gate_page(core::Request& req, std::string_view action);
//! JSON routes: 401 {"error": "Brak autoryzacji"} / 403 {"error": "Brak uprawnień"} (audited).
std::optional<core::Response> gate_json(core::Request& req, std::string_view action);

//! A field of a launch: the form's value, else a JSON body's top-level text, number or true/false
//! as text; nothing when neither gives it (null counts as absent).
std::optional<std::string> field(const core::Request& req, std::string_view name);
//! A form id: its trimmed text when all digits (at most 9), else nothing.
std::optional<int> digits_id(const std::optional<std::string>& raw);
//! The id a launch is given under `name` (the form, a JSON body or the query, read by the one id
//! reader; a malformed one was refused before the route ran); 0 and none give nothing.
std::optional<int> posted_id(const core::Request& req, std::string_view name);
//! The repository a launch names (posted_id "repository_id"), nothing when it names none.
std::optional<long long> posted_repository(const core::Request& req);
//! The refusal (400, audited under `action`) of a repository id that names no repository, so a run
//! never falls back to the active one in its place; nothing when `id` is absent or exists.
std::optional<core::Response> refuse_unknown_repository(core::Request& req, std::optional<long long> id,
                                                        std::string_view action, const std::string& url);
//! The session's user, "system" when none.
//! The id for audit texts, "None" when there is none.
inline std::string id_or_none(std::optional<int> id) { return id ? std::to_string(*id) : "None"; }

std::string user_of(const core::Request& req);
//! The session's language, else DEFAULT_LANGUAGE; written into the monitor's `lang` by set_monitor_lang.
std::string lang_of(const core::Request& req);
void set_monitor_lang(const core::Request& req);
//! X-Requested-With: XMLHttpRequest.
bool is_script_request(const core::Request& req);
//! Wall clock in nanoseconds since the epoch (job ids).
std::string ns_clock();

//! The id a request really acts on: the posted id, else the stored active server (never another
//! registered server in its place). Resolved once per request; the rights check and the run both
//! take this one.
std::optional<int> effective_server_id(std::optional<int> posted);
//! The refusal of a request that names no server when there is no default server either (400):
//! the panel's own metadata server is never a target.
core::Response no_server(core::Request& req, const std::string& url);
//! The server allow list: admin, an empty list, or an id in the list (a missing id never is).
bool server_allowed(const core::Request& req, std::optional<int> server_id);
//! The database allow list for `db` on `server_id` (the effective id, so an allow list is never
//! skipped by posting no server).
bool database_allowed(const core::Request& req, const std::string& db, std::optional<int> server_id);

//! The server's engine ("postgres" without a server or a stored engine).
std::string engine_of(std::optional<int> server_id);
//! The refusal text when `db` cannot name a database of that engine safely, else nothing.
std::optional<std::string> bad_db_name(const std::string& db, const std::string& engine);
//! A naming-format date (YYYY-MM-DD, a real day).
bool is_naming_date(const std::string& text);

//! A refusal: JSON callers get {"error": text} with `status`; pages a redirect to `url` (with
//! `flash` queued as an error notice when given).
core::Response refuse(core::Request& req, int status, const std::string& text, const std::string& url,
                      bool flash = false);

//! "url?key=value&..." with the values percent-encoded.
std::string with_query(const std::string& url,
                       std::initializer_list<std::pair<std::string, std::string>> params);

//! Back to the referring page when it lies on the request's host, else to `fallback` (a path, so
//! pages that other areas register later need not exist yet).
core::Response back(core::Request& req, const std::string& fallback);

}  // namespace brenmoor::app::backup::launch
