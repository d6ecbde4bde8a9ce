// Partials written into a page render exactly as the library renders them by name.
#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "app/core/template_expand.h"
#include "util/text.h"

namespace core = brenmoor::app::core;
namespace mustache = kainjow::mustache;

namespace {

const std::map<std::string, std::string> kPartials = {
    {"nav", "<nav>\n  {{#items}}\n  <a>{{name}}</a>\n  {{/items}}\n</nav>\n"},
    {"line", "  {{#flag}}on{{/flag}}{{^flag}}off{{/flag}}  \n"},
    {"outer", "[{{> nav}}|{{> line}}]"},
    {"self", "{{> self}}"},
    {"opens", "{{#flag}}"},
    {"closes", "{{/flag}}"},
};

// What the panel's {{#trans}} lambda writes for a key: its translation, escaped.
std::optional<std::string> texts(std::string_view key) {
  key = brenmoor::util::trim_view(key);
  if (key == "Keep") return std::nullopt;
  return mustache::html_escape("T<" + std::string(key) + (key == "Brace" ? "{{x}}" : "") + ">");
}

mustache::data context() {
  mustache::data d;
  d.set("flag", mustache::data::type::bool_true);
  d.set("who", "<b>bob</b>");
  mustache::data items{mustache::data::type::list};
  for (const char* n : {"a", "b"}) {
    mustache::data item;
    item.set("name", n);
    items.push_back(item);
  }
  d.set("items", items);
  for (const auto& [name, body] : kPartials) {
    const std::string* text = &body;
    d.set(name, mustache::partial{[text] { return *text; }});
  }
  d.set("trans", mustache::lambda2{[](const std::string& t, const mustache::renderer&) {
          return texts(t).value_or("kept(" + t + ")");
        }});
  return d;
}

std::string render(const std::string& source) {
  mustache::mustache m{source};
  EXPECT_TRUE(m.is_valid()) << m.error_message();
  return m.render(context());
}

}  // namespace

TEST(TemplateExpand, WrittenInPartialsRenderAsByName) {
  const char* pages[] = {
      "<body>\n  {{> nav}}\n{{{who}}} {{who}}\n</body>\n",
      "{{#flag}}\n{{> line}}\n{{/flag}}\n{{> line}}",
      "a{{>nav}}b{{ > line }}c",
      "{{> outer}}\n{{#items}}{{> line}}{{/items}}",
      "{{! a comment }}{{#trans}}Hello{{/trans}} {{> nav}}",
      "no partials at all {{who}}",
  };
  for (const char* page : pages) {
    auto e = core::expand_partials(page, kPartials);
    ASSERT_TRUE(e) << page;
    EXPECT_EQ(render(e->text), render(page)) << page;
    EXPECT_EQ(e->text.find("{{>"), std::string::npos) << e->text;
  }
  auto e = core::expand_partials("{{#flag}}{{#items}}{{> outer}}{{/items}}{{/flag}}", kPartials);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->names, (std::vector<std::string>{"outer", "nav", "line"}));
}

TEST(TemplateExpand, TextSectionsAreWrittenAsTheirText) {
  struct Case {
    const char* page;
    bool all_written;  // no {{#trans}} left
  } cases[] = {
      {"<p>{{#trans}} Hello & bye {{/trans}}</p>", true},
      {"  {{#trans}}Alone{{/trans}}  \n{{#flag}}\n{{#trans}}In a section{{/trans}}\n{{/flag}}\n", true},
      {"{{#flag}}{{/flag}}{{#trans}}{{/trans}}\n{{#items}}{{#trans}}Row{{/trans}}{{name}}{{/items}}", true},
      {"{{#trans}}Keep{{/trans}} and {{#trans}}Brace{{/trans}}", false},   // no text, or one with a tag
      {"{{#trans}}Hi {{who}}{{/trans}} {{#trans}}Next{{/trans}}", false},  // a body with a tag stays
      {"{{#trans}}{{#trans}}Inner{{/trans}}{{/trans}}", false},
      {"{{> nav}}{{#trans}}After{{/trans}}", true},
  };
  for (const auto& c : cases) {
    auto e = core::expand_partials(c.page, kPartials, texts);
    ASSERT_TRUE(e) << c.page;
    EXPECT_EQ(render(e->text), render(c.page)) << c.page;
    EXPECT_EQ(e->text.find("{{#trans}}") == std::string::npos, c.all_written) << e->text;
    EXPECT_EQ(std::find(e->names.begin(), e->names.end(), "trans") != e->names.end(),
              std::string_view(c.page).find("{{#trans}}Keep") == std::string_view::npos &&
                  std::string_view(c.page).find("{{#trans}}{{#trans}}") == std::string_view::npos)
        << c.page;
  }
}

TEST(TemplateExpand, PagesThatWouldRenderDifferentlyStayAsWritten) {
  const char* pages[] = {
      "{{> missing}}",                     // nothing to write in
      "{{=<% %>=}}<% > nav %>",            // other delimiters
      "{{#trans}}Hi {{> nav}}{{/trans}}",  // the section's text is the key
      "{{#a.b}}{{> nav}}{{/a.b}}",         // a dotted name looks through objects
      "{{> self}}",                        // no end
      "{{> opens}}x{{/flag}}",             // a partial that leaves a section open
      "{{#flag}}x{{> closes}}",            // ... or closes the page's
      "{{#flag}}x{{/items}}",              // unbalanced
      "{{> nav",                           // unclosed tag
  };
  for (const char* page : pages) EXPECT_FALSE(core::expand_partials(page, kPartials)) << page;
}
