#pragma once
// Files of a repository whose folders exist only through their objects (folders_implicit()): each
// file is named by its key below the repository's prefix, and folders are key prefixes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/repository.h"

namespace brenmoor::storage {

//! One file directly below a key folder: its whole key, its name there and its size.
struct KeyedEntry {
  std::string key, name;
  std::int64_t size = 0;
};

//! True when the repository names a place its keys can be reached in (a bucket that is not blank).
bool keys_reachable(const Repository& repo);
//! The key of the file at `parts` below the root: prefix + parts, "\" turned to "/", each stripped
//! of "/", empty ones dropped. Throws std::logic_error for a repository of paths.
std::string entry_key(const Repository& repo, const std::vector<std::optional<std::string>>& parts);
//! The files directly below the key folder `parts`, in listing order. Throws when it cannot be listed.
std::vector<KeyedEntry> list_key_folder(const Repository& repo,
                                        const std::vector<std::optional<std::string>>& parts);
//! The first key component below the root of every object whose key there starts with `start`, each
//! once, in listing order. Listed without a delimiter: some stores drop common prefixes.
std::vector<std::string> top_key_folders(const Repository& repo, const std::string& start);
//! Whether an object of this key exists; throws when the store gives no answer.
bool key_exists(const Repository& repo, const std::string& key);
//! Up to `n` bytes from the start of the object.
std::string read_key_head(const Repository& repo, const std::string& key, std::size_t n);
//! A small object written whole in one request.
void put_key_text(const Repository& repo, const std::string& key, const std::string& text);
//! A local file uploaded to `key` with the configured Object Lock (large files in parts).
void put_key_file(const Repository& repo, const std::string& local_path, const std::string& key);
//! (true, "OK") only when the object is really gone, else false and the store's text.
std::pair<bool, std::string> delete_key_entry(const Repository& repo, const std::string& key);

}  // namespace brenmoor::storage
