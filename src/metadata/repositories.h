#pragma once
// Repository catalogue (`repositories`): the stored rows, their secrets opened, and the login a root
// without a row of its own is reached with.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::metadata {

//! (user name, password). Both nullopt: no usable stored record.
struct RepoCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

//! Root and credentials of one piece of repository work.
struct RepoTarget {
  std::string root;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

//! A repository id that names no row, a repository without a root, or an unreadable catalogue.
//! `key` is the English text for get_text and `values` fill its placeholders; what() is the
//! English text filled in.
class RepositoryError : public std::runtime_error {
 public:
  RepositoryError(std::string key, std::map<std::string, std::string> values);
  const std::string& key() const { return key_; }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::string key_;
  std::map<std::string, std::string> values_;
};

// Accessors by id. An id must be all digits and not zero (an int, or text with blanks around);
// anything else gives the default at once. They never throw.
std::optional<std::string> get_repository_path(const std::string& repository_id);
std::optional<std::string> get_repository_name(const std::string& repository_id);
RepoCredentials get_repository_credentials(const std::string& repository_id);  // logs failures
std::string get_repository_storage_type(const std::string& repository_id);     // "filesystem" default
nlohmann::json get_repository_s3_config(const std::string& repository_id);     // {} default
RepoCredentials _reload_repo_credentials(const std::string& repository_id);

//! A repository's row as the accessors above read it, in one query (a handle needs all of it).
struct StoredRepository {
  std::string path;          // trimmed, as get_repository_path
  std::string storage_type;  // as get_repository_storage_type
  RepoCredentials credentials;
  std::optional<std::string> config_json;  // as stored
};
//! The row of this id; nullopt for an id that names no row or when the read fails. Never throws.
std::optional<StoredRepository> get_stored_repository(const std::string& repository_id);

//! The S3 settings of a stored `config_json`, normalised; {} for unreadable or non-object JSON.
nlohmann::json parse_s3_config(const std::optional<std::string>& stored);

//! Root and credentials for repository work: the given `stored_path` wins; with an id, the stored
//! root and credentials; without one, a root that takes the runtime login (a share) gets
//! `repo_user`/`repo_password` (the active repository's), any other none.
//! Throws RepositoryError for an id without a row or a catalogue that cannot be read.
RepoTarget _repo_credentials(const std::optional<std::string>& repository_id,
                             const std::optional<std::string>& stored_path = std::nullopt);

}  // namespace brenmoor::metadata
