#pragma once
// What the settings page's repository forms and list need from a repository's kind, so that the
// page never tells the kinds apart itself: the fields a form posts for each kind, the settings a
// row stores beside its path, and which stored secret may be lent to a typed form.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/repository.h"

namespace brenmoor::storage {

//! A posted form's field by name; "" when the form lacks it.
using FormField = std::function<std::string(std::string_view name)>;

//! The repository an add or test form describes: the kind its "storage_type" names, a bucket from
//! its "s3_*" fields, else the root its "path" gives (trimmed). Nothing is checked or reached.
Repository repository_from_form(const FormField& field, const std::string& username, const std::string& password);
//! The same for an edit form of `stored`: the stored kind decides, whatever the form names.
Repository repository_edited_by_form(const Repository& stored, const FormField& field, const std::string& username,
                                     const std::string& password);

//! The stored `storage_type` text of a repository's kind.
std::string stored_kind_text(const Repository& repo);
//! The stored text of the kind `text` names (any case, blanks trimmed; anything else a folder).
std::string stored_kind_text(const std::string& text);

//! The English text refusing a typed root whose own form is wrong (a share's port outside
//! 1..65535); nullopt when the form is sound. Nothing is reached.
std::optional<std::string> typed_root_refusal(const std::string& path);

//! True when the root is a typed path (a folder or share) that the caller maps and checks by its
//! path rules; false for a repository set by its form fields alone (a bucket).
bool typed_root(const Repository& repo);
//! The `path` stored for a repository set by its fields (what the list shows); the root otherwise.
std::string stored_path(const Repository& repo);
//! The settings stored in `config_json`, keys in their stored order; nullopt for none (NULL).
std::optional<nlohmann::ordered_json> stored_settings(const Repository& repo);
//! The stored settings as the edit form shows them (never a secret); nullopt for a typed root.
std::optional<nlohmann::json> form_settings(const Repository& repo);
//! The English text of what the form lacks (a bucket's name); nullopt when it is complete.
std::optional<std::string> form_refusal(const Repository& repo);

//! Whether the secret stored with `stored` may be tried on the edited `repo` without being typed
//! again: the same endpoint (any case) for a bucket, the same share server (or none) otherwise.
bool keeps_secret_target(const Repository& repo, const RepositoryRecord& stored);
//! The English text asking for the secret again when keeps_secret_target is false.
std::string retype_secret_text(const Repository& repo);
//! Whether the typed `repo` names the place of the stored repository `repository_id` (the same
//! endpoint and bucket for a bucket, the same root text otherwise), before the access test lends
//! it the stored secret.
bool names_stored_place(const Repository& repo, const std::string& repository_id);

//! Whether the repository's access may be tested beside other work on a page view; not a share,
//! whose client library must not be used from two threads at once.
bool probed_beside_other_work(const Repository& repo);

}  // namespace brenmoor::storage
