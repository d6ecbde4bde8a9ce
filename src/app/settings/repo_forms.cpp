// Repository forms: add and edit (folder, share or S3 bucket), delete.
#include <regex>

#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/settings/host_paths.h"
#include "app/settings/plan_refs.h"
#include "app/settings/settings_page.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/settings_store.h"
#include "storage/repo_form.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;

namespace {

// Puts the refusal into the form's result and turns the page to the "repos" part. It neither
// throws nor stops the caller, so handlers write `return refuse(...)`; without the return they
// would go on to the database write.
void refuse(FormContext& f, std::string message) {
  f.out.repo_error = std::move(message);
  f.out.settings_focus = "repos";
}

}  // namespace

// The order of the steps matters: the secret is replaced while the message is still whole, because
// a cut through its middle would leave a first half that no longer matches and would be shown.
std::string scrub_s3_message(std::string message, const std::string& secret) {
  // An empty secret has to skip the loop: find("") succeeds at position 0 each time, so the
  // replacing would never end.
  const std::string s = util::trim(secret);
  if (!s.empty())
    for (size_t at; (at = message.find(s)) != std::string::npos;) message.replace(at, s.size(), "***");
  // Only the start is shown; and the regular expressions below recurse per character.
  if (message.size() > 4096) message.resize(4096);
  // Signed addresses carry the request's signature in their query string.
  static const std::regex signed_url(R"(https?://\S*\?\S*)", std::regex::icase);
  message = std::regex_replace(message, signed_url, "[address removed]");
  static const std::regex signature(R"((Signature|X-Amz-Signature|Credential)=\S+)", std::regex::icase);
  // Catches the same values outside an address. $1 keeps the name as the message spelled it, and
  // \S+ runs to the next blank: "Signature=ab&x=1 denied" becomes "Signature=[removed] denied".
  message = std::regex_replace(message, signature, "$1=[removed]");
  if (message.size() > 300) message = message.substr(0, 300);
  return message;
}

namespace {

// The returned function holds a reference to f, so it must not outlive the form; the callers hand
// it straight to the storage form readers.
storage::FormField fields_of(FormContext& f) {
  return [&f](std::string_view name) { return f.field(name); };
}

// A repository set by its form fields (a bucket): the stored secret key goes only to the endpoint
// and access key it was typed for; the new settings are tested before they replace the old.
void edit_fields_repo(FormContext& f, const storage::Repository& stored_repo, long long id) {
  // Name and user name are trimmed, the password is not: blanks at its ends are tested and stored
  // as typed.
  const std::string name = util::trim(f.field("name"));
  const std::string username = util::trim(f.field("username"));
  const std::string password = f.field("password");
  // Built with the password as typed, perhaps empty. It serves the required-field checks and the
  // saved values, while `tested` below is built again with the password really in use.
  const auto posted = storage::repository_edited_by_form(stored_repo, fields_of(f), username, password);
  if (name.empty()) return refuse(f, f.t("Repository name is required."));
  if (auto lacking = storage::form_refusal(posted)) return refuse(f, f.t(*lacking));
  // A password of blanks counts as not typed, so "   " keeps the stored one.
  const bool new_password = !util::trim(password).empty();
  std::string test_password = password;
  if (!new_password) {
    auto stored = f.conn.exec("SELECT config_json, username FROM repositories WHERE id=$1", {db::num(id)});
    if (stored.empty()) return refuse(f, f.t("Repository path is required."));
    storage::RepositoryRecord record;
    record.config_json = stored[0][0];
    const bool same_user = util::trim(stored[0][1].value_or("")) == username;
    // Must stay ahead of loading the stored password: once loaded, it goes into test_access, which
    // would use it with whatever target the form names. A changed user name alone is enough to ask
    // for the password again.
    if (!storage::keeps_secret_target(posted, record) || !same_user)
      return refuse(f, f.t(storage::retype_secret_text(posted)));
    test_password = metadata::get_repository_credentials(std::to_string(id)).password.value_or("");
  }
  const auto tested = storage::repository_edited_by_form(stored_repo, fields_of(f), username, test_password);
  auto [ok, message] = tested.test_access(f.lang);
  // Scrubs test_password, not the typed one: with an empty password field the stored secret was
  // used, and the error text might repeat it.
  if (!ok) return refuse(f, scrub_s3_message(message, test_password));
  const std::string path = storage::stored_path(posted);
  const std::string document = auth::dump_spaced_json(storage::stored_settings(posted).value_or(nullptr), false);
  // Taken from the stored repository, not from the form. The UPDATE compares it with storage_type,
  // so a row that has changed kind since it was read is left as it is.
  const std::string kind = storage::stored_kind_text(stored_repo);
  // Without a new password the statement leaves the password column out, so the sealed value stays
  // untouched instead of being overwritten with an empty one.
  if (new_password)
    f.conn.exec("UPDATE repositories SET name=$1, path=$2, username=$3, password=$4, config_json=$5 "
                "WHERE id=$6 AND storage_type=$7",
                {db::txt(name), db::txt(path), db::txt(username), db::bin(metadata::seal_secret(password)),
                 db::txt(document), db::num(id), db::txt(kind)});
  else
    f.conn.exec("UPDATE repositories SET name=$1, path=$2, username=$3, config_json=$4 WHERE id=$5 AND "
                "storage_type=$6",
                {db::txt(name), db::txt(path), db::txt(username), db::txt(document), db::num(id), db::txt(kind)});
  // Dropped after the UPDATE; dropped earlier, the cache could be filled again from the old row.
  storage::_invalidate_repo_usage_cache(true);
  auth::log_audit(f.user, "repo_update", "Repository updated, ID " + std::to_string(id) + " (" + path + ")");
}

}  // namespace

// Two ways in, split by typed_root: a repository set by its fields is tested through its own
// test_access, one with a typed path through check_typed_repository. Both test before the INSERT,
// so a refused form leaves no row.
void add_repo(FormContext& f) {
  const std::string name = util::trim(f.field("name"));
  const std::string username = util::trim(f.field("username"));
  const std::string password = f.field("password");
  const auto posted = storage::repository_from_form(fields_of(f), username, password);
  const std::string kind = storage::stored_kind_text(posted);

  if (!storage::typed_root(posted)) {
    const std::string path = storage::stored_path(posted);
    const std::string document = auth::dump_spaced_json(storage::stored_settings(posted).value_or(nullptr), false);
    if (name.empty()) return refuse(f, f.t("Repository name is required."));
    if (auto lacking = storage::form_refusal(posted)) return refuse(f, f.t(*lacking));
    auto [ok, message] = posted.test_access(f.lang);
    if (!ok) return refuse(f, scrub_s3_message(message, password));
    f.conn.exec("INSERT INTO repositories (name, path, username, password, storage_type, config_json) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                {db::txt(name), db::txt(path), db::txt(username), db::bin(metadata::seal_secret(password)),
                 db::txt(kind), db::txt(document)});
    storage::_invalidate_repo_usage_cache(true);
    auth::log_audit(f.user, "repo_create", "Repository added: " + name + " (" + path + ")");
    return;
  }

  if (name.empty()) return refuse(f, f.t("Repository name is required."));
  const auto checked = check_typed_repository(f.field("path"), username, password, f.lang, true);
  if (!checked.ok) return refuse(f, checked.message);
  // The path that is saved is the one the check returns, not the text of the form field. The
  // reference points into `checked`, which lives to the end of the function.
  const std::string& path = checked.stored_path;
  f.conn.exec("INSERT INTO repositories (name, path, username, password, storage_type, config_json) "
              "VALUES ($1, $2, $3, $4, $5, NULL)",
              {db::txt(name), db::txt(path), db::txt(username), db::bin(metadata::seal_secret(password)),
               db::txt(kind)});
  storage::_invalidate_repo_usage_cache(true);
  auth::log_audit(f.user, "repo_create", "Repository added: " + name + " (" + path + ")");
}

void edit_repo(FormContext& f) {
  const std::string id_text = util::trim(f.field("repo_id"));
  // Nine digits at most means 999999999 at most, so stoll cannot overflow and the id fits a 32-bit
  // integer; "1234567890" is refused.
  if (id_text.empty() || !util::is_all_digits(id_text) || id_text.size() > 9)
    return refuse(f, f.t("Repository path is required."));
  const long long id = std::stoll(id_text);
  // The stored kind decides: a bucket is never turned into a folder path by a form.
  if (auto stored = storage::Repository::open(id); stored && !storage::typed_root(*stored))
    return edit_fields_repo(f, *stored, id);
  const std::string name = util::trim(f.field("name"));
  const std::string typed_path = util::trim(f.field("path"));
  const std::string username = util::trim(f.field("username"));
  const std::string password = f.field("password");
  if (name.empty()) return refuse(f, f.t("Repository name is required."));
  if (typed_path.empty()) return refuse(f, f.t("Repository path is required."));
  auto [path, error] = _repo_path_for_storage(typed_path, f.lang);
  if (error) return refuse(f, *error);

  const bool new_password = !util::trim(password).empty();
  std::string test_password = password;
  if (!new_password) {
    // The stored password goes only to the share and account it was typed for.
    auto stored = f.conn.exec("SELECT path, username FROM repositories WHERE id=$1", {db::num(id)});
    if (!stored.empty()) {
      storage::RepositoryRecord record;
      record.path = stored[0][0].value_or("");
      // Built from the path in its storage form, so that like is compared with like: record.path
      // was read from the table.
      const auto typed = storage::Repository::at_root(path);
      const bool same_user = util::trim(stored[0][1].value_or("")) == username;
      // Stored user "backup", typed user "admin" and an empty password field: the form is refused
      // and the password must be typed again, before the stored one is loaded below.
      if (!storage::keeps_secret_target(typed, record) || !same_user)
        return refuse(f, f.t(storage::retype_secret_text(typed)));
    }
    test_password = metadata::get_repository_credentials(std::to_string(id)).password.value_or("");
  }
  const auto checked = check_typed_repository(typed_path, username, test_password, f.lang, true);
  if (!checked.ok) return refuse(f, checked.message);
  if (new_password)
    f.conn.exec("UPDATE repositories SET name=$1, path=$2, username=$3, password=$4 WHERE id=$5",
                {db::txt(name), db::txt(path), db::txt(username), db::bin(metadata::seal_secret(password)),
                 db::num(id)});
  else
    f.conn.exec("UPDATE repositories SET name=$1, path=$2, username=$3 WHERE id=$4",
                {db::txt(name), db::txt(path), db::txt(username), db::num(id)});
  storage::_invalidate_repo_usage_cache(true);
  auth::log_audit(f.user, "repo_update", "Repository updated, ID " + std::to_string(id));
}

// Goes from the cheap refusals to the DELETE: bad id, default repository, plans that name it, and
// last the database's own constraints. The refusals here set repo_error directly, so
// settings_focus is left as it was.
void delete_repo(FormContext& f) {
  const std::string raw = f.required("repo_id");
  const std::string id_text = util::trim(raw);
  if (id_text.empty() || !util::is_all_digits(id_text) || id_text.size() > 9) {
    spdlog::error("settings: błąd usuwania repozytorium {}: not a repository id", raw);
    f.out.repo_error = f.t("Could not delete the repository: {error}", {{"error", f.t("not a repository id")}});
    return;
  }
  const long long id = std::stoll(id_text);
  const auto active = metadata::get_setting("app", "active_repository_id");
  // The default is kept as setting text, so the id is compared as text. It is rebuilt from the
  // number, which drops leading zeros: a posted "007" still matches a stored "7".
  if (active && util::trim(*active) == std::to_string(id)) {
    f.out.repo_error = f.t("This is the default repository. Choose another default repository in the application "
                           "settings first, then delete this one.");
    return;
  }
  // Looks in the JSON lists too, which a foreign key cannot reach, so for those plans the DELETE
  // itself would raise no error.
  const auto plans = plans_naming(f.conn, "repository_id", "repositories_json", id);
  if (!plans.empty()) {
    f.out.repo_error = f.t("This repository cannot be deleted because backup plans use it: {plans}. Delete or "
                           "change those plans under “Backup plans”, then try again.",
                           {{"plans", plan_names_text(plans, f.lang)}});
    return;
  }
  try {
    f.conn.exec("DELETE FROM repositories WHERE id=$1", {db::num(id)});
  } catch (const db::Error& e) {
    // SQLSTATE class 23 is an integrity constraint violation, 23503 for a foreign key. Any other
    // database error is no answer for the user here and goes on to the caller.
    if (e.sqlstate().rfind("23", 0) != 0) throw;
    // A plan saved meanwhile names it.
    spdlog::warn("settings: próba usunięcia repozytorium {} powiązanego z planami kopii: {}", raw, e.what());
    f.out.repo_error = f.t("This repository cannot be deleted because at least one backup plan uses it. Delete or "
                           "change those plans under “Backup plans”, then try again.");
    return;
  }
  // Reached only when the DELETE did not throw, so a refused deletion leaves no "repo_delete" row.
  auth::log_audit(f.user, "repo_delete", "Repository deleted, ID " + std::to_string(id));
  storage::_invalidate_repo_usage_cache(true);
}

}  // namespace brenmoor::app::settings
