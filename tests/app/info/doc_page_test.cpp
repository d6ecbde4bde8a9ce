// The documentation files as panel pages: safe HTML from Markdown, links sent to panel addresses,
// and every link of the repository's own README and docs/ going somewhere the panel serves.
#include "app/info/doc_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/test_env.h"
#include "util/files.h"

namespace info = brenmoor::app::info;
using info::DocFolder;
namespace fs = std::filesystem;

namespace {

// The folder says where the page holding the link lives, and the result depends on it: "README.md"
// is /docs/README from a page in docs but /docs/guide from the root, and "../README.md" is
// /docs/guide from docs but nothing from the root. A fragment is carried over to the new address
// unchanged.
TEST(DocLinks, LinksGoToPanelAddressesOrNowhere) {
  struct Case {
    const char* url;
    DocFolder folder;
    // std::nullopt stands for a link that leads nowhere, so a row can tell "no target" from a
    // target that is merely different.
    std::optional<std::string> target;
  };
  // The .pl.md row lands on the same address as the plain name, because the language is no part of
  // the address. A full https or mailto address and a bare fragment come back as they were
  // written.
  const Case cases[] = {
      {"platform.md", DocFolder::docs, "/docs/platform"},
      {"./restore.md#the-swap", DocFolder::docs, "/docs/restore#the-swap"},
      {"README.md", DocFolder::docs, "/docs/README"},
      {"../README.md", DocFolder::docs, "/docs/guide"},
      {"../README.md#tests", DocFolder::docs, "/docs/guide#tests"},
      {"docs/backup.md", DocFolder::root, "/docs/backup"},
      {"docs/README.md", DocFolder::root, "/docs/README"},
      {"README.md", DocFolder::root, "/docs/guide"},
      {"https://www.postgresql.org/docs/", DocFolder::docs, "https://www.postgresql.org/docs/"},
      {"mailto:ops@example.test", DocFolder::root, "mailto:ops@example.test"},
      // The guides link each other by file name, the technical pages one folder up, the README two.
      {"restoring.md", DocFolder::user, "/docs/restoring"},
      {"restoring.pl.md#top", DocFolder::user, "/docs/restoring#top"},
      {"../restore.md", DocFolder::user, "/docs/restore"},
      {"../../README.md", DocFolder::user, "/docs/guide"},
      {"user/first-steps.md", DocFolder::docs, "/docs/first-steps"},
      {"docs/user/copying.md", DocFolder::root, "/docs/copying"},
      {"restore.md", DocFolder::user, std::nullopt},  // a technical page is no guide
      {"user/restore.md", DocFolder::docs, std::nullopt},
      {"../../../etc/passwd.md", DocFolder::user, std::nullopt},
      {"#configuration", DocFolder::root, "#configuration"},
      // Not a page of the panel: a source file, an unknown page, a way out of the folder.
      {"../scripts/test", DocFolder::docs, std::nullopt},
      {"notes.md", DocFolder::docs, std::nullopt},
      {"docs/../config_local.md", DocFolder::root, std::nullopt},
      {"../../etc/passwd.md", DocFolder::docs, std::nullopt},
      {"../README.md", DocFolder::root, std::nullopt},
      {"/docs/security", DocFolder::docs, std::nullopt},
      {"javascript:alert(1)", DocFolder::docs, std::nullopt},
  };
  // The comparison is between two optionals, so a row fails both when a link resolves that must
  // not and when one that must resolve gives nothing. The streamed url names the row.
  for (const auto& c : cases) EXPECT_EQ(info::doc_link_target(c.url, c.folder), c.target) << c.url;
}

// The searches are for literal pieces of HTML, so a change in how the renderer writes its tags,
// such as an added attribute on h1, fails here even if the page looks the same.
TEST(DocMarkdown, RendersSafelyWithPanelLinks) {
  struct Case {
    const char* what;
    const char* markdown;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The rows for links without a target expect the words to stay and the anchor to go: "[the
  // tests](../scripts/test)" becomes plain "the tests" inside its sentence. In the raw HTML row
  // the word "Text" must survive while the tags around it vanish.
  const Case cases[] = {
      {"heading, code and a table",
       "# Restores\n\nRun `scripts/test`.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
       {"<h1>Restores</h1>", "<code>scripts/test</code>", "<table>", "<td>1</td>"},
       {}},
      {"a link to another page", "See [the platform](platform.md).", {"<a href=\"/docs/platform\">the platform</a>"}, {}},
      {"a link to a source file keeps its words", "Run [the tests](../scripts/test) now.", {"Run the tests now."},
       {"<a ", "scripts/test"}},
      {"raw HTML is not passed on", "<script>alert(1)</script>\n\nText <img src=x onerror=alert(1)> here.",
       {"Text"},
       {"<script", "<img", "onerror"}},
      {"a javascript link goes nowhere", "[click](javascript:alert(1))", {"click"}, {"javascript:"}},
      {"markup in text is escaped", "5 < 6 & \"quoted\"", {"5 &lt; 6 &amp; &quot;quoted&quot;"}, {}},
  };
  for (const auto& c : cases) {
    // Every row is rendered as a page of docs, which is why "platform.md" becomes /docs/platform
    // and "../scripts/test" has no target.
    const std::string html = info::render_doc_markdown(c.markdown, DocFolder::docs);
    for (const auto& s : c.has) EXPECT_NE(html.find(s), std::string::npos) << c.what << ": " << s << "\n" << html;
    for (const auto& s : c.lacks) EXPECT_EQ(html.find(s), std::string::npos) << c.what << ": " << s << "\n" << html;
  }
  // The title is the text of the "# " heading, not of the first line: "intro" is passed over, the
  // trailing space and carriage return are trimmed, and the "## " line is not taken. Without a
  // heading the result is an empty string, which the guide test below relies on.
  EXPECT_EQ(info::doc_title("intro\n# Restores \r\n## Scratch\n"), "Restores");
  EXPECT_EQ(info::doc_title("no heading\n"), "");
}

// Each link of the README and docs/ leads to a page the panel serves, a file that exists, or outside.
TEST(DocMarkdown, TheRepositorysOwnLinksAllWork) {
  const fs::path src = brenmoor::testing::source_dir();
  // Each file is paired with the folder it lives in, since the same relative link resolves
  // differently from the root, from docs and from docs/user.
  std::vector<std::pair<fs::path, DocFolder>> files = {{src / "README.md", DocFolder::root}};
  // directory_iterator does not descend into subfolders, so docs/user needs the loop of its own
  // that follows.
  for (const auto& e : fs::directory_iterator(src / "docs"))
    if (e.path().extension() == ".md") files.emplace_back(e.path(), DocFolder::docs);
  for (const auto& e : fs::directory_iterator(src / "docs" / "user"))
    if (e.path().extension() == ".md") files.emplace_back(e.path(), DocFolder::user);
  // Stops the test early if the folders were found nearly empty, where the loop below would have
  // next to nothing to check.
  ASSERT_GT(files.size(), 5u);
  // Works on the rendered HTML, not on the Markdown, so it sees the addresses a reader would
  // follow. Group 1 is everything up to the closing quote.
  const std::regex href("href=\"([^\"]*)\"");
  std::size_t panel_links = 0;
  for (const auto& [file, folder] : files) {
    const std::string html = info::render_doc_markdown(brenmoor::util::read_file(file), folder);
    // The iterator refers into html, so that string has to stay alive and unchanged for the whole
    // loop. The default-constructed end is the end of the sequence.
    for (std::sregex_iterator it(html.begin(), html.end(), href), end; it != end; ++it) {
      std::string target = (*it)[1];
      // Addresses outside the panel and fragments within the page are passed over; nothing is
      // fetched.
      if (target.starts_with("http") || target.starts_with("mailto:") || target.starts_with("#")) continue;
      // An assertion, because the cut below takes the six characters of "/docs/" for granted.
      ASSERT_TRUE(target.starts_with("/docs/")) << file << ": " << target;
      ++panel_links;
      // Cuts the page name out between the prefix and the fragment. For "/docs/restore#the-swap"
      // the # is at 13, so 13 - 6 = 7 characters from position 6 give "restore"; without a # the
      // rest of the string is taken.
      std::string name = target.substr(6, target.find('#') == std::string::npos ? std::string::npos : target.find('#') - 6);
      // Maps an address back to its file: "guide" is the README of the root, a name known as a
      // user guide is in docs/user, and other names are in docs.
      const fs::path served = name == "guide"             ? src / "README.md"
                              : info::is_user_guide(name) ? src / "docs" / "user" / (name + ".md")
                                                          : src / "docs" / (name + ".md");
      // Two separate conditions: the panel must know the name, and the file behind it must exist.
      // A page that was renamed in only one of the two places fails one of them.
      EXPECT_TRUE(name == "guide" || info::is_doc_area(name) || info::is_user_guide(name))
          << file << ": " << target;
      EXPECT_TRUE(fs::is_regular_file(served)) << file << ": " << target;
    }
  }
  // A floor on the links checked, so the test cannot pass by having found no panel links.
  EXPECT_GT(panel_links, 20u);
}

// Every guide the panel offers is there in English and in Polish, and opens with its title.
TEST(DocMarkdown, EveryGuideHasItsPolishPage) {
  const fs::path user = brenmoor::testing::source_dir() / "docs" / "user";
  std::size_t guides = 0;
  for (const auto& e : fs::directory_iterator(user)) {
    const std::string name = e.path().filename().string();
    // A Polish page also ends in ".md", so it has to be left out by its longer ending; it is
    // checked below together with its English partner.
    if (!name.ends_with(".md") || name.ends_with(".pl.md")) continue;
    ++guides;
    // Drops the three characters of ".md": "restoring.md" gives "restoring", the name used in the
    // address.
    const std::string stem = name.substr(0, name.size() - 3);
    EXPECT_TRUE(info::is_user_guide(stem)) << name << " is served by no address";
    for (const fs::path& page : {user / name, user / (stem + ".pl.md")}) {
      ASSERT_TRUE(fs::is_regular_file(page)) << page;
      // An empty title means that the page has no top heading.
      EXPECT_FALSE(info::doc_title(brenmoor::util::read_file(page)).empty()) << page;
    }
  }
  // An exact number of English pages, so adding or removing a guide means changing it here too.
  EXPECT_EQ(guides, 8u);
}

}  // namespace
