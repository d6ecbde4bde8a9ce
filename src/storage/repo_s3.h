#pragma once
// S3 repositories: the stored configuration, object keys, a small SigV4 client over libcurl and
// the object operations (access test, upload with Object Lock, download, listing, deletion).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::storage {

struct S3Config {
  bool present = false;  // false: the empty configuration (no keys at all)
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string region = "us-east-1";
  bool force_path_style = true;
  long long object_lock_days = 0;
  std::string object_lock_mode = "GOVERNANCE";
};
//! The seven keys in their stored order; the empty configuration gives {}.
nlohmann::ordered_json to_ordered_json(const S3Config& cfg);
//! Serialised for `config_json` (non-ASCII kept as is).
std::string s3_config_text(const S3Config& cfg);

//! Normalises a stored JSON text or a map of values; what cannot be read is the empty configuration.
S3Config parse_s3_config(const std::optional<std::string>& raw);
S3Config parse_s3_config(const nlohmann::json& raw);
//! The configuration normalised again (a record built by hand, or read back).
S3Config normalised(const S3Config& cfg);
std::string display_s3_path(const S3Config& cfg);
//! prefix + parts, "\" turned to "/", each stripped of leading and trailing "/", empty ones dropped.
std::string object_key(const S3Config& cfg, const std::vector<std::optional<std::string>>& parts);

//! A refused or failed S3 request: HTTP status (0 when none was received), the S3 error code
//! ("AccessDenied", "NoSuchKey", ...) and the service's message. what() carries code and message.
class S3Error : public std::runtime_error {
 public:
  S3Error(long status, std::string code, std::string message);
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

struct S3Object {
  std::string key;
  std::int64_t size = 0;
};
struct S3Page {
  std::vector<S3Object> contents;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_token;
};
struct S3Version {
  std::string key, version_id;
};

//! One client per operation; not shared between threads.
class S3Client {
 public:
  S3Client(S3Config cfg, std::string access_key, std::string secret_key);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3Config& config() const { return cfg_; }
  void head_bucket();
  //! nullopt for a missing object.
  std::optional<std::int64_t> head_object(const std::string& key);
  S3Page list_page(const std::string& prefix, const std::string& delimiter, const std::string& token,
                   std::optional<int> max_keys = std::nullopt);
  //! A one-key listing whose answer is not read (the access test).
  void probe_list(const std::string& prefix);
  //! Up to `n` bytes from `offset` (fewer at the end).
  std::string get_range(const std::string& key, std::int64_t offset, std::size_t n);
  //! Streams the object into an open file descriptor.
  void get_to_fd(const std::string& key, int fd);
  void put_object(const std::string& key, const std::string& body,
                  const std::map<std::string, std::string>& headers = {});
  std::string create_multipart(const std::string& key, const std::map<std::string, std::string>& headers);
  std::string upload_part(const std::string& key, const std::string& upload_id, int part, const std::string& body);
  void complete_multipart(const std::string& key, const std::string& upload_id,
                          const std::vector<std::string>& etags);
  void abort_multipart(const std::string& key, const std::string& upload_id);
  //! The response headers (x-amz-delete-marker, x-amz-version-id) of a DeleteObject.
  std::map<std::string, std::string> delete_object(const std::string& key, const std::string& version_id = "");
  //! Versions and delete markers of exactly `key`.
  std::vector<S3Version> list_versions(const std::string& key);
  void copy_object(const std::string& src_key, const std::string& dst_key);

 private:
  struct Impl;
  S3Config cfg_;
  std::unique_ptr<Impl> impl_;
};

//! A client bound to the configuration's endpoint, region and addressing, signed with the keys.
std::unique_ptr<S3Client> _client(const S3Config& cfg, const std::string& access_key, const std::string& secret_key);

std::pair<bool, std::string> test_s3_access(const S3Config& cfg, const std::optional<std::string>& access_key,
                                            const std::optional<std::string>& secret_key);
//! Uploads with the configured Object Lock; large files go up in parts (a failed upload is aborted).
void put_file(const S3Config& cfg, const std::string& access_key, const std::string& secret_key,
              const std::string& local_path, const std::string& key);
//! Downloads under a temporary name beside `local_path`, renamed when complete.
void download_file(const S3Config& cfg, const std::string& access_key, const std::string& secret_key,
                   const std::string& key, const std::string& local_path);
struct S3ListEntry {
  std::string key, name;
  std::int64_t size = 0;
};
void to_json(nlohmann::json& j, const S3ListEntry& e);
std::vector<S3ListEntry> list_keys(const S3Config& cfg, const std::string& access_key, const std::string& secret_key,
                                   const std::string& prefix);
//! Every object under the configuration's prefix, at any depth: (key, size).
std::vector<std::pair<std::string, std::int64_t>> bucket_object_sizes(const S3Config& cfg,
                                                                      const std::string& access_key,
                                                                      const std::string& secret_key);
//! (true, "OK") only when the object is really gone; on a versioned bucket every version of the
//! key is removed, and a locked version gives the "Object Lock / access denied: " message.
std::pair<bool, std::string> delete_key(const S3Config& cfg, const std::string& access_key,
                                        const std::string& secret_key, const std::string& key);

//! Part size of a multipart upload of `size` bytes: at least 8 MiB, whole MiB, under 10,000 parts.
std::int64_t multipart_part_size(std::int64_t size);
//! Files above this go up in parts (tests lower it).
void set_multipart_threshold(std::int64_t bytes);

}  // namespace brenmoor::storage
