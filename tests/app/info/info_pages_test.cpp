// Documentation, changelog, security.txt and the icon, and the fixed answer of a route failure.
#include <gtest/gtest.h>

#include <fstream>

#include "base/version_info.h"
#include "settings_panel.h"
#include "support/test_env.h"

using namespace brenmoor::settings_testing;
using brenmoor::metadata::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// Each test writes the files it needs under base(), the folder the panel treats as its
// installation.
class InfoPages : public Panel {
 protected:
  // Replaces a file that is already there. Binary mode keeps carriage returns and zero bytes as
  // given, which the byte-for-byte comparisons below need.
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((base() / name).parent_path());
    std::ofstream(base() / name, std::ios::binary) << content;
  }
};

// Both addresses give the built-in text to a visitor who is not signed in. Once a security.txt is
// in the installation folder, that file is served in its place.
TEST_F(InfoPages, SecurityTxtBuiltInOrInstalled) {
  for (const char* path : {"/security.txt", "/.well-known/security.txt"}) {
    auto a = get(path, nobody());
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    std::istringstream lines(a.body);
    std::string l1, l2, l3, rest;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    EXPECT_EQ(l1.rfind("Contact: mailto:", 0), 0u);
    EXPECT_EQ(l2, "Preferred-Languages: pl, en");
    EXPECT_EQ(l3.rfind("Policy: https://", 0), 0u);
    // The fourth read has to fail, which proves that there are exactly three lines. getline()
    // accepts a last line without a line end, so the final newline is checked separately.
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(a.body.back(), '\n');
  }
  // Mixes a CRLF, a two-byte UTF-8 letter and a missing final newline, so any tidying of the text
  // on its way out would show.
  const std::string own = "Contact: mailto:sec@example.test\r\nExpires: 2030-01-01T00:00:00Z\n\xc5\xbc";
  write("security.txt", own);
  auto a = get("/.well-known/security.txt", nobody());
  EXPECT_EQ(a.body, own);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
}

// The documentation page links the guides, the README and the technical index; each area shows its
// docs/ file as a page of the panel and nothing else of the installation's folder.
TEST_F(InfoPages, TheAreasOfTheDocumentationAreServedByNameOnly) {
  write("docs/security.md", "# Security model\n\nSee [restores](restore.md) and [the guide](../README.md).\n");
  write("docs/restore.md", "# Restores\n\n<script>alert(1)</script>\n");
  write("README.md", "# Brenmoor\n\nThe [docs](docs/README.md).\n");
  // Sits beside docs in the same folder. The cases ask for it by bare name and through an encoded
  // "../", and its content must appear in no answer.
  write("config_local.py", "SECRET = 1\n");
  const auto page = get("/docs", jan());
  ASSERT_EQ(page.status, 200);
  // The closing quote is part of the search, so a longer address cannot pass for the one wanted.
  for (const char* link :
       {"/docs/guide", "/docs/README", "/docs/first-steps", "/docs/backing-up", "/docs/scheduling",
        "/docs/restoring", "/docs/copying", "/docs/following", "/docs/configuring", "/docs/with-sql-server"})
    EXPECT_NE(page.body.find("href=\"" + std::string(link) + "\""), std::string::npos) << link;
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> has;
  };
  // The last three rows show that the address is a known name and not a path: even the right file
  // with its ".md" is answered with 404.
  const Case cases[] = {
      {"/docs/security", 200,
       {"<h1>Security model</h1>", "href=\"/docs/restore\"", "href=\"/docs/guide\"", "id=\"doc-page\""}},
      {"/docs/restore", 200, {"<h1>Restores</h1>"}},
      {"/docs/guide", 200, {"<h1>Brenmoor</h1>", "href=\"/docs/README\""}},
      {"/docs/migration", 404, {}},  // an area whose file is missing
      {"/docs/security.md", 404, {}},
      {"/docs/config_local", 404, {}},
      {"/docs/..%2Fconfig_local", 404, {}},
  };
  for (const auto& c : cases) {
    const auto a = get(c.path, jan());
    EXPECT_EQ(a.status, c.status) << c.path;
    // Only the start is compared, which leaves room for a charset after the type.
    if (c.status == 200) EXPECT_EQ(a.content_type.rfind("text/html", 0), 0u) << c.path;
    for (const auto& s : c.has) EXPECT_NE(a.body.find(s), std::string::npos) << c.path << ": " << s;
    // These checks run for the 404 answers as well, so an error page may not carry the content
    // either.
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << c.path;
    EXPECT_EQ(a.body.find("<script>alert"), std::string::npos) << c.path;
    // English pages under an English panel say nothing of their language.
    EXPECT_EQ(a.body.find("doc-english-only"), std::string::npos) << c.path;
  }
  // The Polish panel says that the page is English only, unless a Polish page is there.
  json pl = jan();
  pl["lang"] = "pl";
  // No Polish file exists yet, so the English page comes with the note. After the write below, the
  // same address in the same session gives the Polish page without the note, so the choice is made
  // on each request.
  auto a = get("/docs/security", pl);
  EXPECT_NE(a.body.find("Ta strona istnieje tylko po angielsku."), std::string::npos);
  write("docs/security.pl.md", "# Model bezpieczeństwa\n");
  a = get("/docs/security", pl);
  EXPECT_NE(a.body.find("<h1>Model bezpieczeństwa</h1>"), std::string::npos);
  EXPECT_EQ(a.body.find("doc-english-only"), std::string::npos);
  // Signed out, the reader is sent to the start page even though the document exists.
  EXPECT_EQ(get("/docs/security", nobody()).location, "/");
}

// A guide for users is served in the reader's language where its Polish page is there, marked as
// that language; its links lead to the other guides and to the technical pages.
TEST_F(InfoPages, GuidesAreServedInTheReadersLanguage) {
  write("docs/user/restoring.md",
        "# Restoring\n\nFirst [back up](backing-up.md); the detail is in [restores](../restore.md).\n");
  write("docs/user/restoring.pl.md", "# Przywracanie\n\nNajpierw [kopia](backing-up.md).\n");
  write("docs/user/copying.md", "# Copying\n");
  struct Case {
    std::string path, lang;
    int status;
    std::vector<std::string> has;
    bool english_note;
  };
  // The copying guide has only an English file, so a Polish reader gets that text, marked
  // lang="en" and with the note. "/docs/restoring.pl" is no address, since the language comes from
  // the session.
  const Case cases[] = {
      {"/docs/restoring",
       "en",
       200,
       {"<h1>Restoring</h1>", "href=\"/docs/backing-up\"", "href=\"/docs/restore\"", "lang=\"en\""},
       false},
      {"/docs/restoring",
       "pl",
       200,
       {"<h1>Przywracanie</h1>", "href=\"/docs/backing-up\"", "lang=\"pl\""},
       false},
      {"/docs/copying", "pl", 200, {"<h1>Copying</h1>", "lang=\"en\""}, true},
      {"/docs/following", "en", 404, {}, false},  // a guide whose file is missing
      {"/docs/restoring.pl", "pl", 404, {}, false},
      {"/docs/user", "en", 404, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.lang);
    json s = jan();
    s["lang"] = c.lang;
    const auto a = get(c.path, s);
    EXPECT_EQ(a.status, c.status);
    for (const auto& h : c.has) EXPECT_NE(a.body.find(h), std::string::npos) << h;
    // Compares the presence of the note with the flag, so a note where none belongs fails just as
    // a missing one does.
    EXPECT_EQ(a.body.find("doc-english-only") != std::string::npos, c.english_note);
  }
}

// The Changelog's newest entry is the version this copy is.
TEST_F(InfoPages, TheReleaseNotesNameTheVersionThatRuns) {
  // Reads the file from the source tree, not from the test's own installation folder, so this
  // checks what is shipped.
  const auto notes = nlohmann::json::parse(brenmoor::util::read_file(brenmoor::testing::source_dir() / "release_notes.json"));
  ASSERT_TRUE(notes.is_array() && !notes.empty());
  // Entries run from newest to oldest, so a new version needs its entry at the front and the
  // version number changed together. An entry without a version gives "" and fails.
  EXPECT_EQ(notes[0].value("version", ""), brenmoor::base::base_version());
}

// The static documentation is open to visitors, while the panel's own /docs and /changelog send
// them to the start page.
TEST_F(InfoPages, DocumentationAndChangelog) {
  auto a = get("/documentation", nobody());
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/static/docs/index.html");
  EXPECT_EQ(get("/docs", nobody()).location, "/");
  EXPECT_EQ(get("/changelog", nobody()).location, "/");
  a = get("/docs", jan());
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("href=\"/multi_ui\""), std::string::npos);
  EXPECT_EQ(get("/static/docs/index.html", nobody()).status, 200);

  struct Case {
    const char* name;
    // std::nullopt leaves the file absent, which is a different case from a file with unusable
    // content.
    std::optional<std::string> file;
    bool listed;
    int warnings;
  };
  // Only an array is listed. A lone object is valid JSON and gives the empty page without a
  // warning, while text that cannot be parsed gives the same page and one warning.
  const Case cases[] = {
      {"no file", std::nullopt, false, 0},
      {"an array", R"([{"version": "2.1.0", "title": "<b>Spring</b>", "changes": ["Faster restores"]}])", true, 0},
      {"an object", R"({"version": "2.1.0"})", false, 0},
      {"not JSON", "[{", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote; removing a file that is not there is no error.
    fs::remove(base() / "release_notes.json");
    if (c.file) write("release_notes.json", *c.file);
    // A new capture for each row, made before the request, so the count covers that row alone.
    LogCapture logs;
    a = get("/changelog", admin("pl"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("2.1.0") != std::string::npos, c.listed);
    EXPECT_EQ(a.body.find("id=\"changelog-empty\"") != std::string::npos, !c.listed);
    // The title in the array row holds markup, which must not reach the page as a tag.
    EXPECT_EQ(a.body.find("<b>Spring"), std::string::npos);
    EXPECT_EQ(logs.count(spdlog::level::warn, "load_release_notes: "), c.warnings);
  }
}

// A missing icon serves as the route failure: the visitor gets the fixed text, and the log gets
// the cause and a traceback, once each.
TEST_F(InfoPages, FaviconAndTheServerErrorAnswer) {
  LogCapture logs;
  auto a = get("/favicon.ico", nobody());
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("A server error occurred."), std::string::npos);
  EXPECT_EQ(a.body.find("favicon missing"), std::string::npos);  // the cause stays in the log
  EXPECT_EQ(logs.count(spdlog::level::err, "500 Internal Server Error: favicon missing"), 1);
  EXPECT_EQ(logs.count(spdlog::level::err, "Traceback:\n"), 1);
  // The length is given because the data begins with a zero byte; without it the string would end
  // there and be empty.
  write("static/favicon.ico", std::string("\x00\x00\x01\x00icon", 8));
  a = get("/favicon.ico", nobody());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string("\x00\x00\x01\x00icon", 8));
  EXPECT_EQ(a.content_type, "image/vnd.microsoft.icon");
}

}  // namespace
