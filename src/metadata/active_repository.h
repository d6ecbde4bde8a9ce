#pragma once
// Which repository a caller works on when it names none: the active one from the settings store,
// else a repository chosen from the catalogue (a share first).
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::metadata {

//! An all-digit request text (blanks around allowed) gives its number, also 0; anything else, the
//! setting ("app", "active_repository_id"), then the catalogue fallback. The id is not looked up.
//! Never throws.
std::optional<long long> _effective_repository_id(const std::optional<std::string>& repository_id_param);
//! The same for an id a caller already holds: nothing, 0 or a negative number counts as absent.
std::optional<long long> _effective_repository_id(std::optional<long long> repository_id);
//! The first repository (by id) whose path storage prefers as a default (a share), else the lowest
//! id, else nothing (also on a database failure, logged at debug level).
std::optional<long long> _default_repository_id_fallback();
//! Every repository id ascending; empty when there are none or the table cannot be read.
std::vector<long long> _list_repository_ids();
//! Whether a `repositories` row has this id; nothing when the catalogue cannot be read.
std::optional<bool> repository_exists(long long repository_id);

}  // namespace brenmoor::metadata
