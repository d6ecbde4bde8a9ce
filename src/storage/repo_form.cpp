/*
 * Converts between posted form fields, Repository handles and the values kept in the catalogue.
 * Handles are built through built(), and most of the later functions ask s3_config() which kind
 * they have: a value means a bucket, none a folder or share. Callers can therefore store,
 * redisplay or refuse a repository without testing its kind themselves. Only names_stored_place()
 * reads the catalogue here; keeps_secret_target() compares with a record its caller has loaded.
 */
#include "storage/repo_form.h"

#include "metadata/repositories.h"
#include "storage/repo_access.h"
#include "storage/repo_s3.h"
#include "storage/smb_client.h"
#include "util/text.h"

namespace brenmoor::storage {

namespace {

// The bucket settings of a posted form, normalised; an empty field takes the form's default.
S3Config posted_bucket(const FormField& field) {
  // A checkbox that is not ticked is not posted, so anything other than "1", "on" or "true", the
  // empty text included, means off.
  const std::string force = field("s3_force_path_style");
  const std::string region = field("s3_region");
  const std::string lock_days = field("s3_object_lock_days");
  const std::string lock_mode = field("s3_object_lock_mode");
  const nlohmann::json raw{{"endpoint", field("s3_endpoint")},
                           {"bucket", field("s3_bucket")},
                           {"prefix", field("s3_prefix")},
                           {"region", region.empty() ? "us-east-1" : region},
                           {"force_path_style", force == "1" || force == "on" || force == "true"},
                           {"object_lock_days", lock_days.empty() ? "0" : lock_days},
                           {"object_lock_mode", lock_mode.empty() ? "GOVERNANCE" : lock_mode}};
  return parse_s3_config(raw);
}

// Reads only the fields of the chosen kind: a path left in the form of a bucket is ignored, and so
// are bucket fields posted with a path.
Repository built(bool bucket, const FormField& field, const std::string& username, const std::string& password) {
  if (bucket) return Repository::in_bucket(posted_bucket(field), username, password);
  return Repository::at_root(util::trim(field("path")), username, password);
}

// The server of a share path (lower case), "" for a local folder.
std::string share_host(const std::string& path) {
  auto smb = parse_smb_path(path);
  return smb ? util::lower_ascii(smb->server) : std::string();
}

}  // namespace

// For a new repository the posted storage_type decides the kind.
Repository repository_from_form(const FormField& field, const std::string& username, const std::string& password) {
  return built(kind_from_text(field("storage_type")) == Kind::s3, field, username, password);
}

// The stored repository decides the kind and storage_type is not read, so an edit cannot turn a
// folder into a bucket or the reverse.
Repository repository_edited_by_form(const Repository& stored, const FormField& field, const std::string& username,
                                     const std::string& password) {
  return built(stored.s3_config().has_value(), field, username, password);
}

std::string stored_kind_text(const Repository& repo) {
  return kind_text(repo.s3_config() ? Kind::s3 : Kind::filesystem);
}

std::string stored_kind_text(const std::string& text) { return kind_text(kind_from_text(text)); }

std::optional<std::string> typed_root_refusal(const std::string& path) {
  // Only text that parses as a share is tested; a local folder passes without a refusal.
  if (auto smb = parse_smb_path(path); smb && !smb::split_server_port(smb->server))
    return std::string("The port in the share path must be a number from 1 to 65535 (\\\\server:port\\share).");
  return std::nullopt;
}

bool typed_root(const Repository& repo) { return !repo.s3_config(); }

std::string stored_path(const Repository& repo) {
  if (auto cfg = repo.s3_config()) return display_s3_path(*cfg);
  return repo.root();
}

std::optional<nlohmann::ordered_json> stored_settings(const Repository& repo) {
  if (auto cfg = repo.s3_config()) return to_ordered_json(*cfg);
  return std::nullopt;
}

std::optional<nlohmann::json> form_settings(const Repository& repo) {
  const auto c = repo.s3_config();
  if (!c) return std::nullopt;
  // The mode is given as two opposite flags, one per choice in the form. Any mode other than
  // "COMPLIANCE" sets lock_governance, so exactly one of them is true.
  return nlohmann::json{{"endpoint", c->endpoint},
                        {"bucket", c->bucket},
                        {"prefix", c->prefix},
                        {"region", c->region},
                        {"force_path_style", c->force_path_style},
                        {"object_lock_days", c->object_lock_days},
                        {"lock_governance", c->object_lock_mode != "COMPLIANCE"},
                        {"lock_compliance", c->object_lock_mode == "COMPLIANCE"}};
}

// Covers only what a bucket lacks; a repository of paths gets no refusal here, whatever its root.
std::optional<std::string> form_refusal(const Repository& repo) {
  if (auto cfg = repo.s3_config(); cfg && cfg->bucket.empty()) return std::string("S3 bucket is required.");
  return std::nullopt;
}

// Compares where the secret would be sent, ignoring letter case. For paths only the server counts:
// going from \\NAS\a to \\nas\b keeps the target, going from \\nas\a to \\nas2\a does not. Local
// folders have the host "", so two of them match, but a folder and a share do not.
bool keeps_secret_target(const Repository& repo, const RepositoryRecord& stored) {
  if (auto cfg = repo.s3_config()) {
    const S3Config old = parse_s3_config(stored.config_json);
    return util::lower_ascii(util::trim(old.endpoint)) == util::lower_ascii(util::trim(cfg->endpoint));
  }
  return share_host(stored.path) == share_host(repo.root());
}

std::string retype_secret_text(const Repository& repo) {
  return repo.s3_config() ? "The endpoint or access key has changed: type the secret key again."
                          : "The share or user name has changed: type the password again.";
}

// A bucket matches on endpoint and bucket name alone, so a changed prefix or region still names
// the same place. A path must equal the stored text exactly.
bool names_stored_place(const Repository& repo, const std::string& repository_id) {
  if (auto typed = repo.s3_config()) {
    const auto stored = parse_s3_config(metadata::get_repository_s3_config(repository_id));
    return stored.endpoint == typed->endpoint && stored.bucket == typed->bucket;
  }
  return metadata::get_repository_path(repository_id).value_or("") == repo.root();
}

// False only for a remote repository with real folders; local ones pass the first test and those
// with implicit folders the second.
bool probed_beside_other_work(const Repository& repo) { return !repo.remote() || repo.folders_implicit(); }

}  // namespace brenmoor::storage
