// The container package: which image archive is taken out of it, and what is refused.
#include <zip.h>

#include <gtest/gtest.h>

#include "updates/app_updater.h"
#include "updates_fixture.h"

using namespace brenmoor::updates;
namespace fs = std::filesystem;

namespace {

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace

using UpdatePackage = brenmoor::testing::UpdatesTest;

TEST_F(UpdatePackage, ChoosesTheHighestArchive) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string expected_rel;  // "" : refused
    std::string expected_data;
  };
  const Case cases[] = {
      {"numeric order", {{"Brenmoor-app-1.0.9.tar", "a"}, {"Brenmoor-app-1.0.10.tar", "b"}}, "Brenmoor-app-1.0.10.tar", "b"},
      {"first of equals", {{"x/Brenmoor-app-2.0.1.tar", "first"}, {"y/Brenmoor-app-2.0.1.tar", "second"}},
       "x/Brenmoor-app-2.0.1.tar", "first"},
      {"folder kept", {{"images/Brenmoor-app-2.0.1.tar", "c"}}, "images/Brenmoor-app-2.0.1.tar", "c"},
      {"backslash folder", {{"images\\Brenmoor-app-2.0.2.tar", "d"}}, "images/Brenmoor-app-2.0.2.tar", "d"},
      {"lower case is not the archive", {{"brenmoor-app-2.0.1.tar", "e"}}, "", ""},
      {"parent folder refused", {{"../Brenmoor-app-2.0.1.tar", "f"}}, "", ""},
      {"absolute name refused", {{"/tmp/Brenmoor-app-2.0.1.tar", "g"}}, "", ""},
      {"drive name refused", {{"C:/Brenmoor-app-2.0.1.tar", "h"}}, "", ""},
      {"too large", {{"Brenmoor-app-2.0.1.tar", std::string(2000, 'x')}}, "", ""},
  };
  for (const auto& c : cases) {
    const fs::path work = root_ / "work" / c.name;
    fs::create_directories(work);
    make_zip(root_ / "p.zip", c.members);
    if (c.expected_rel.empty()) {
      EXPECT_THROW(_extract_app_tar(root_ / "p.zip", work, 1000), UpdateError) << c.name;
      std::vector<fs::path> left;
      for (const auto& e : fs::recursive_directory_iterator(work))
        if (e.is_regular_file()) left.push_back(e.path());
      EXPECT_TRUE(left.empty()) << c.name << ": nothing half-extracted stays";
      EXPECT_FALSE(fs::exists(root_ / "Brenmoor-app-2.0.1.tar")) << c.name;
      continue;
    }
    const fs::path got = _extract_app_tar(root_ / "p.zip", work, 1000);
    EXPECT_EQ(got, work / c.expected_rel) << c.name;
    EXPECT_EQ(brenmoor::util::read_file(got), c.expected_data) << c.name;
  }
  EXPECT_THROW(_extract_app_tar(root_ / "missing.zip", root_), UpdateError);
}

TEST(UpdatePackageNames, VersionFromArchiveName) {
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-1.0.99.tar"), "1.0.99");
  EXPECT_EQ(_version_from_tar_name("old-brenmoor-APP-1.2.tar"), "1.2");
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-1.0.tar.gz"), "");
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-.tar"), "");
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-1.x.tar"), "");
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-Brenmoor-app-2.0.tar"), "2.0");
  EXPECT_EQ(_version_from_tar_name("Brenmoor-app-" + std::string(60000, '1') + ".tar"), "");
}
