/*
 * Turns calls on a bucket repository into requests to its object store. keys_of() unpacks the
 * settings and login afresh for each call, so these functions share no state, and a repository of
 * paths ends there in std::logic_error before a request is made. keys_reachable() does not go
 * through it and answers false for such a repository, so it can be asked first.
 */
#include "storage/keyed_entries.h"

#include <algorithm>
#include <stdexcept>

#include "storage/repo_s3.h"

namespace brenmoor::storage {
namespace {

struct Keys {
  S3Config cfg;
  std::string access_key, secret_key;
};

Keys keys_of(const Repository& repo) {
  auto cfg = repo.s3_config();
  if (!cfg) throw std::logic_error("a repository of paths has no keys: " + repo.root());
  // An absent user name or password travels on as an empty string.
  return {*cfg, repo.username().value_or(""), repo.password().value_or("")};
}

}  // namespace

bool keys_reachable(const Repository& repo) {
  auto cfg = repo.s3_config();
  return cfg && !cfg->bucket.empty();
}

std::string entry_key(const Repository& repo, const std::vector<std::optional<std::string>>& parts) {
  return object_key(keys_of(repo).cfg, parts);
}

std::vector<KeyedEntry> list_key_folder(const Repository& repo,
                                        const std::vector<std::optional<std::string>>& parts) {
  const auto k = keys_of(repo);
  std::vector<KeyedEntry> out;
  for (auto& e : list_keys(k.cfg, k.access_key, k.secret_key, object_key(k.cfg, parts)))
    out.push_back({std::move(e.key), std::move(e.name), e.size});
  return out;
}

// With the root "site/" and `start` "db", the object "site/db1/full.bak" is listed by the prefix
// "site/db", loses "site/" and is cut at the next slash, which leaves "db1".
std::vector<std::string> top_key_folders(const Repository& repo, const std::string& start) {
  const auto k = keys_of(repo);
  std::string root = object_key(k.cfg, {});
  // The closing slash keeps a neighbour such as "site2/" out of the listing for "site" and makes
  // substr() below begin exactly at the first component. An empty root stays empty.
  if (!root.empty() && root.back() != '/') root += '/';
  auto client = _client(normalised(k.cfg), k.access_key, k.secret_key);
  std::vector<std::string> out;
  std::string token;
  for (;;) {
    auto page = client->list_page(root + start, "", token);
    for (const auto& o : page.contents) {
      std::string n = o.key.substr(root.size());
      // An object directly below the root has no further slash: find() gives npos and its whole
      // name is kept.
      n = n.substr(0, n.find('/'));
      // The linear search keeps the listing order, which a std::set would lose.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    // A page marked truncated but with no token, or with the token just used, also ends the loop,
    // which would otherwise ask for the same page for ever.
    if (!page.truncated || page.next_token.empty() || page.next_token == token) break;
    token = page.next_token;
  }
  return out;
}

bool key_exists(const Repository& repo, const std::string& key) {
  const auto k = keys_of(repo);
  return _client(k.cfg, k.access_key, k.secret_key)->head_object(key).has_value();
}

std::string read_key_head(const Repository& repo, const std::string& key, std::size_t n) {
  const auto k = keys_of(repo);
  return _client(normalised(k.cfg), k.access_key, k.secret_key)->get_range(key, 0, n);
}

void put_key_text(const Repository& repo, const std::string& key, const std::string& text) {
  const auto k = keys_of(repo);
  _client(k.cfg, k.access_key, k.secret_key)->put_object(key, text);
}

void put_key_file(const Repository& repo, const std::string& local_path, const std::string& key) {
  const auto k = keys_of(repo);
  put_file(k.cfg, k.access_key, k.secret_key, local_path, key);
}

std::pair<bool, std::string> delete_key_entry(const Repository& repo, const std::string& key) {
  const auto k = keys_of(repo);
  return delete_key(k.cfg, k.access_key, k.secret_key, key);
}

}  // namespace brenmoor::storage
