/*
 * Turns the Markdown documentation into HTML whose links lead to pages of the panel.
 * render_doc_markdown parses the text with cmark-gfm, gathers the link nodes and hands each
 * address to doc_link_target. That function resolves it against the folder of the file and looks
 * the name up in the two fixed lists above, through is_doc_area and is_user_guide. A link that
 * gets no target is replaced by its own content before the tree is rendered. A page must therefore
 * be in one of the lists, or be the root README, before other pages can link to it.
 */
#include "app/info/doc_page.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace brenmoor::app::info {

namespace {

// The documentation areas a link may name (docs/<name>.md); the root README is the "guide".
constexpr std::string_view kDocNames[] = {"README", "platform",   "security", "engines", "backup",  "restore",
                                          "migration", "pages", "sql-server", "layout", "testing", "benchmarks"};
// The guides for users (docs/user/<name>.md): names of their own, so a technical page keeps its address.
constexpr std::string_view kUserGuides[] = {"first-steps", "backing-up", "scheduling",  "restoring",
                                            "copying",     "following",  "configuring", "with-sql-server"};

// The cmark objects come from C and have release functions of their own, so each unique_ptr gets a
// matching deleter; this also frees them when render_doc_markdown throws.
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

}  // namespace

bool is_doc_area(std::string_view name) {
  for (const auto n : kDocNames)
    if (n == name) return true;
  return false;
}

bool is_user_guide(std::string_view name) {
  for (const auto n : kUserGuides)
    if (n == name) return true;
  return false;
}

// Example: "../restore.md#x" in docs/user/ is split into "../restore.md" and "#x", climbs to
// docs/, leaves the name "restore" and gives "/docs/restore#x".
std::optional<std::string> doc_link_target(std::string_view url, DocFolder folder) {
  if (url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:") || url.starts_with("#"))
    return std::string(url);
  std::string_view anchor;
  // The anchor is cut off first, because "platform.md#x" would fail the ".md" test below. It keeps
  // its '#', so it can be appended as it is.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    anchor = url.substr(hash);
    url = url.substr(0, hash);
  }
  while (url.starts_with("./")) url.remove_prefix(2);
  // Resolved against the file's folder: "../README.md" from docs/ is the root README.
  DocFolder at = folder;
  while (url.starts_with("../")) {
    // A link that climbs above the repository's root can name no page.
    if (at == DocFolder::root) return std::nullopt;
    at = at == DocFolder::user ? DocFolder::docs : DocFolder::root;
    url.remove_prefix(3);
  }
  // The two descents run in this order so that "docs/user/restoring.md" in the README passes
  // through both: root, then docs, then user.
  if (at == DocFolder::root && url.starts_with("docs/")) {
    at = DocFolder::docs;
    url.remove_prefix(5);
  }
  if (at == DocFolder::docs && url.starts_with("user/")) {
    at = DocFolder::user;
    url.remove_prefix(5);
  }
  if (!url.ends_with(".md")) return std::nullopt;
  std::string_view name = url.substr(0, url.size() - 3);
  // A slash still left here means a folder other than the three known ones.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (at == DocFolder::root)
    return name == "README" ? std::optional<std::string>("/docs/guide" + std::string(anchor)) : std::nullopt;
  if (at == DocFolder::user) {
    if (name.ends_with(".pl"))
      name.remove_suffix(3);  // the page in the reader's language is served at one address
    return is_user_guide(name)
               ? std::optional<std::string>("/docs/" + std::string(name) + std::string(anchor))
               : std::nullopt;
  }
  if (!is_doc_area(name)) return std::nullopt;
  return "/docs/" + std::string(name) + std::string(anchor);
}

std::string render_doc_markdown(std::string_view markdown, DocFolder folder) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Safe by default: raw HTML becomes a comment, javascript: and the like empty addresses.
  const int options = CMARK_OPT_VALIDATE_UTF8;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  if (!parser) throw std::runtime_error("the Markdown parser could not be made");
  // An extension the library does not know is skipped, and its syntax then stays plain text.
  for (const char* ext : {"table", "strikethrough", "autolink"})
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(ext)) cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::runtime_error("the Markdown text could not be read");

  // The links are gathered before any is changed, since removing nodes during the walk would upset
  // the iterator; the inner block frees the iterator before the tree is edited.
  std::vector<cmark_node*> links;
  {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;)
      if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(cmark_iter_get_node(it.get())) == CMARK_NODE_LINK)
        links.push_back(cmark_iter_get_node(it.get()));
  }
  for (cmark_node* link : links) {
    const char* url = cmark_node_get_url(link);
    // A null address is read as "", which has no target, so that link becomes text too.
    if (const auto target = doc_link_target(url ? url : "", folder)) {
      cmark_node_set_url(link, target->c_str());
      continue;
    }
    // Nowhere to go in the panel: the link's words stay, as text.
    while (cmark_node* child = cmark_node_first_child(link)) cmark_node_insert_before(link, child);
    // The children were moved out first, in their order, because freeing a node frees everything
    // still under it.
    cmark_node_unlink(link);
    cmark_node_free(link);
  }
  // The extension list belongs to the parser, so the parser must still be alive here. The returned
  // buffer is the caller's to free.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) throw std::runtime_error("the Markdown text could not be rendered");
  std::string out(html);
  std::free(html);
  return out;
}

std::string doc_title(std::string_view markdown) {
  std::size_t at = 0;
  while (at < markdown.size()) {
    const auto end = markdown.find('\n', at);
    std::string_view line = markdown.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Needs exactly one '#' and a space at the start of the line, so "## Setup" does not match.
    if (line.starts_with("# ")) {
      line.remove_prefix(2);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace brenmoor::app::info
