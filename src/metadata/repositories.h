#pragma once
// Repository catalogue (`repositories`), the per-thread repository access context and the choice of
// share credentials.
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

//! The S3 settings of a stored `config_json`, normalised; {} for unreadable or non-object JSON.
nlohmann::json parse_s3_config(const std::optional<std::string>& stored);

// Thread repository context: the root and credentials the calling thread works on.
struct ThreadRepoContext {
  std::string root;
  std::string username;
  std::string password;
};
//! Records the calling thread's context (trimmed root and user).
void repo_prepare(const std::string& stored_root, const std::optional<std::string>& username = std::nullopt,
                  const std::optional<std::string>& password = std::nullopt);
//! (user name, password) of the calling thread's context; empty texts when none is bound.
std::pair<std::string, std::string> get_thread_repo_creds();
ThreadRepoContext get_thread_repo_context();
void clear_thread_repo_context();

//! Binds a context for one request or job and restores the thread's previous one at scope end, so a
//! pooled thread never carries one repository's share credentials into the next piece of work.
class ScopedRepoContext {
 public:
  ScopedRepoContext();  // remembers the current context; binds nothing
  ScopedRepoContext(const std::string& root, const std::optional<std::string>& username,
                    const std::optional<std::string>& password);
  ~ScopedRepoContext();
  ScopedRepoContext(const ScopedRepoContext&) = delete;
  ScopedRepoContext& operator=(const ScopedRepoContext&) = delete;

 private:
  ThreadRepoContext previous_;
  bool had_previous_ = false;
};

//! Root and credentials for repository work: the given `stored_path` wins; with an id, the stored
//! root and credentials; without one, a root that takes the runtime login (a share) gets
//! `repo_user`/`repo_password`.
//! Throws RepositoryError for an id without a row or a catalogue that cannot be read.
RepoTarget _repo_credentials(const std::optional<std::string>& repository_id,
                             const std::optional<std::string>& stored_path = std::nullopt);

//! Resolves like _repo_credentials and binds the result to the calling thread until the returned
//! session ends. Without id and path it uses the active repository's folder. Throws RepositoryError
//! for an id without a row or a repository whose root is empty.
class RepoSession {
 public:
  RepoSession(RepoTarget target);
  const RepoTarget& target() const { return target_; }
  const std::string& root() const { return target_.root; }

 private:
  RepoTarget target_;
  ScopedRepoContext scope_;
};
RepoSession _repo_begin(const std::optional<std::string>& repository_id,
                        const std::optional<std::string>& stored_path = std::nullopt);

//! The credentials a root is reached with: the caller's when a user name is given; else, for a root
//! that takes the runtime login (a share) without a given password, the thread context's when its
//! login serves this root too (the same share); else for such a root the runtime
//! `repo_user`/`repo_password`; else none (the given password kept).
RepoCredentials choose_repo_credentials(const std::string& path,
                                        const std::optional<std::string>& repo_username = std::nullopt,
                                        const std::optional<std::string>& repo_password = std::nullopt);

}  // namespace brenmoor::metadata
