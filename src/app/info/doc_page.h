#pragma once
// The documentation files as pages of the panel: the guides for users (docs/user/*.md, each with its
// Polish docs/user/*.pl.md), the technical pages (docs/*.md) and the README, Markdown rendered to
// safe HTML (raw HTML omitted, unsafe link schemes dropped), links between the files sent to the
// panel's own addresses.
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::app::info {

//! Where a documentation file lives: the repository's root (README.md), docs/ or docs/user/.
enum class DocFolder { root, docs, user };

//! Whether `name` is a technical page served at /docs/<name> from docs/<name>.md.
bool is_doc_area(std::string_view name);
//! Whether `name` is a guide for users served at /docs/<name> from docs/user/<name>.md.
bool is_user_guide(std::string_view name);

//! The panel address of a link written in a documentation file in `folder`: "platform.md#x" in
//! docs/ gives "/docs/platform#x", "../README.md" "/docs/guide", "user/restoring.md" "/docs/restoring";
//! in docs/user/ "restoring.md" gives "/docs/restoring" and "../restore.md" "/docs/restore" (a
//! ".pl.md" page links its neighbours by their English file names too); an http(s) or mailto address
//! and an anchor stay as written; nothing for any other target (a source file, which no page shows).
std::optional<std::string> doc_link_target(std::string_view url, DocFolder folder);

//! `markdown` as HTML, with its links sent through doc_link_target (a link with nowhere to go
//! keeps its text only). Never emits raw HTML from the input. Throws std::runtime_error only when
//! the Markdown library fails to allocate.
std::string render_doc_markdown(std::string_view markdown, DocFolder folder);

//! The text of the first "# " heading, or empty.
std::string doc_title(std::string_view markdown);

}  // namespace brenmoor::app::info
