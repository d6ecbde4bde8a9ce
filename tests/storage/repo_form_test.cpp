// What the settings page is told about each kind: a form's fields become the right handle, an
// edit keeps the stored kind, and each kind stores, shows and guards its own settings.
#include <gtest/gtest.h>

#include <map>

#include "storage/repo_form.h"

namespace brenmoor::storage {
namespace {

// Stands in for the page's field lookup. A name that is not in the map gives an empty string, so a
// missing field and a blank one look the same to the code under test. The map is moved into the
// returned function, which can therefore outlive the call.
FormField form(std::map<std::string, std::string> fields) {
  return [fields = std::move(fields)](std::string_view name) {
    auto it = fields.find(std::string(name));
    return it == fields.end() ? std::string() : it->second;
  };
}

// The values are untidy on purpose: outer blanks, slashes at the ends, a lower-case lock mode and
// an empty region each have to be normalised. The path is there to show that a bucket does not
// take its root from it.
const std::map<std::string, std::string> kBucketFields = {
    {"s3_endpoint", "https://S3.example.com/"}, {"s3_bucket", " bk "},     {"s3_prefix", "/team/"},
    {"s3_region", ""},                          {"s3_force_path_style", "on"}, {"s3_object_lock_days", "7"},
    {"s3_object_lock_mode", "compliance"},      {"path", "  /srv/ignored "}};

// Takes the map by value, so the shared constant stays as it is, and replaces the field if it is
// already there.
std::map<std::string, std::string> with(std::map<std::string, std::string> fields, const std::string& key,
                                        const std::string& value) {
  fields[key] = value;
  return fields;
}

TEST(RepositoryForms, EachKindFromItsFields) {
  struct Case {
    std::string storage_type;
    std::map<std::string, std::string> fields;
    std::string kind, stored_path;
    bool typed_root, settings, refused, probed;
  } cases[] = {
      {"filesystem", {{"path", " /srv/backups "}}, "filesystem", "/srv/backups", true, false, false, true},
      {"", {{"path", "\\\\nas\\share"}}, "filesystem", "\\\\nas\\share", true, false, false, false},
      {"ftp", {{"path", "/x"}}, "filesystem", "/x", true, false, false, true},  // unknown kinds are folders
      {" S3 ", kBucketFields, "s3", "s3://bk/team", false, true, false, true},
      {"s3", with(kBucketFields, "s3_bucket", "  "), "s3", "s3://bucket/team", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.storage_type + "'");
    const auto repo = repository_from_form(form(with(c.fields, "storage_type", c.storage_type)), "AK", "SK");
    EXPECT_EQ(stored_kind_text(repo), c.kind);
    // The overload that takes the raw text must agree with the handle: " S3 " gives s3, and both
    // "" and "ftp" give filesystem.
    EXPECT_EQ(stored_kind_text(c.storage_type), c.kind);
    EXPECT_EQ(typed_root(repo), c.typed_root);
    EXPECT_EQ(stored_path(repo), c.stored_path);
    EXPECT_EQ(stored_settings(repo).has_value(), c.settings);
    EXPECT_EQ(form_settings(repo).has_value(), c.settings);
    EXPECT_EQ(form_refusal(repo).has_value(), c.refused);
    // What the list probes on a page view: never a share.
    EXPECT_EQ(probed_beside_other_work(repo), c.probed);
  }
}

TEST(RepositoryForms, BucketSettingsAreStoredAndShownNormalised) {
  const auto repo = repository_from_form(form(with(kBucketFields, "storage_type", "s3")), "AK", "SK");
  // Comparing the dumped text fixes the order of the keys as well as their values. The endpoint
  // loses its last slash but keeps its capital S, the empty region becomes us-east-1, and "on" and
  // "7" become a boolean and a number.
  EXPECT_EQ(stored_settings(repo)->dump(),
            R"({"endpoint":"https://S3.example.com","bucket":"bk","prefix":"team","region":"us-east-1",)"
            R"("force_path_style":true,"object_lock_days":7,"object_lock_mode":"COMPLIANCE"})");
  // For display the single lock mode is split into two flags, of which COMPLIANCE sets
  // lock_compliance.
  EXPECT_EQ(*form_settings(repo), (nlohmann::json{{"endpoint", "https://S3.example.com"},
                                                  {"bucket", "bk"},
                                                  {"prefix", "team"},
                                                  {"region", "us-east-1"},
                                                  {"force_path_style", true},
                                                  {"object_lock_days", 7},
                                                  {"lock_governance", false},
                                                  {"lock_compliance", true}}));
  EXPECT_EQ(form_settings(repo)->dump().find("SK"), std::string::npos) << "the secret is never shown";
}

TEST(RepositoryForms, AnEditKeepsTheStoredKind) {
  const auto bucket = Repository::from_record({3, "s3://bk", "s3", "AK", std::nullopt, R"({"bucket":"bk"})"});
  const auto folder = Repository::from_record({4, "/srv/b", "filesystem", std::nullopt, std::nullopt, std::nullopt});
  // A form that names another kind (or none) does not turn a bucket into a folder, nor back.
  const auto edited_bucket =
      repository_edited_by_form(bucket, form(with(kBucketFields, "storage_type", "filesystem")), "AK", "SK");
  EXPECT_FALSE(typed_root(edited_bucket));
  EXPECT_EQ(stored_kind_text(edited_bucket), "s3");
  const auto edited_folder =
      repository_edited_by_form(folder, form(with(kBucketFields, "storage_type", "s3")), "u", "p");
  EXPECT_TRUE(typed_root(edited_folder));
  // The folder takes its new root from the path field, trimmed, and ignores the bucket fields sent
  // along with it.
  EXPECT_EQ(edited_folder.root(), "/srv/ignored");
}

// A stored secret may be reused only while the target stays the same; otherwise an edit that
// changes the address would send the old secret to another server.
TEST(RepositoryForms, StoredSecretOnlyForItsOwnTarget) {
  const auto bucket = repository_from_form(form(with(kBucketFields, "storage_type", "s3")), "AK", "");
  const auto share = Repository::at_root("\\\\NAS\\share\\sub");
  const auto folder = Repository::at_root("/srv/b");
  struct Case {
    std::string name;
    // A reference, so the three repositories above have to outlive the table.
    const Repository& typed;
    RepositoryRecord stored;
    bool keeps;
  } cases[] = {
      {"bucket, endpoint in another case", bucket, {{}, "", "s3", {}, {}, R"({"endpoint":"https://s3.EXAMPLE.com"})"}, true},
      {"bucket, another endpoint", bucket, {{}, "", "s3", {}, {}, R"({"endpoint":"https://evil.example"})"}, false},
      {"bucket, nothing stored", bucket, {{}, "", "s3", {}, {}, std::nullopt}, false},
      {"share, same server", share, {{}, "//nas/other", "filesystem", {}, {}, {}}, true},
      {"share, another server", share, {{}, "\\\\nas2\\share", "filesystem", {}, {}, {}}, false},
      {"share from a folder", share, {{}, "/srv/b", "filesystem", {}, {}, {}}, false},
      {"folder to folder", folder, {{}, "/elsewhere", "filesystem", {}, {}, {}}, true},
  };
  // For a share the server alone is compared, without regard to case or slash style:
  // \\\\NAS\\share\\sub keeps the secret stored for //nas/other although the share name differs.
  // For a bucket the endpoint's host is compared in the same case-blind way, and a record without
  // settings does not match. Moving from one folder to another involves no server and is allowed.
  for (const auto& c : cases) EXPECT_EQ(keeps_secret_target(c.typed, c.stored), c.keeps) << c.name;
  // The text follows the kind of repository, so a bucket's user is asked for the secret key and a
  // share's user for the password.
  EXPECT_EQ(retype_secret_text(bucket), "The endpoint or access key has changed: type the secret key again.");
  EXPECT_EQ(retype_secret_text(share), "The share or user name has changed: type the password again.");
}

}  // namespace
}  // namespace brenmoor::storage
