#pragma once
// Ids from a request, read strictly.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::app::core {

class Request;

//! An id from a request read strictly: a JSON integer, or a text of ASCII digits only (blanks around
//! it allowed), from 1 (0 with `allow_zero`) to 2^31-1, the range of the metadata ids. nullopt for
//! anything else, so that an id out of range is a 400 of the caller, never a database error.
std::optional<long long> parse_id(const nlohmann::json& value, bool allow_zero = false);
std::optional<long long> parse_id(std::string_view text, bool allow_zero = false);
std::optional<long long> parse_id(const std::string& text, bool allow_zero = false);
std::optional<long long> parse_id(const char* text, bool allow_zero = false);
//! As above; nullopt when the value is absent.
std::optional<long long> parse_id(const std::optional<std::string>& text, bool allow_zero = false);

//! The fields that name a server, a repository, a plan or a user, wherever a request gives them:
//! every value of them in the query, the form (url-encoded or multipart) and a JSON body's top
//! level is read by parse_id (0 allowed) before any handler runs (_refuse_unreadable_ids).
inline constexpr std::string_view kRequestIdNames[] = {"server_id", "repository_id", "source_server_id",
                                                       "target_server_id", "repo_id", "plan_id", "user_id"};
//! The query parameters that name a server or a repository (a part of kRequestIdNames).
inline constexpr std::string_view kQueryIdNames[] = {"server_id", "repository_id"};
//! The id of query parameter `name` (one of kRequestIdNames): nullopt when it is absent or blank. A
//! given value that is no id never reaches a handler (_refuse_unreadable_ids).
std::optional<long long> query_id(const Request& req, std::string_view name);
//! The id a request gives under `name` (one of kRequestIdNames): the form's value, else the JSON
//! body's, else the query's; nullopt when none of them gives a value that is not blank. 0 is kept
//! (callers read it as "none").
std::optional<long long> request_id(const Request& req, std::string_view name);

}  // namespace brenmoor::app::core
