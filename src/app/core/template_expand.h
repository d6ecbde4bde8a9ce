#pragma once
// Partials written into a page's source once, so a render parses nothing: the Mustache library
// parses a partial afresh at every {{> name}} it meets.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::app::core {

//! A page source with its {{> name}} tags replaced by the partials' own (expanded) sources, and
//! its {{#trans}}key{{/trans}} sections by the text they render to.
struct ExpandedSource {
  std::string text;
  //! The partials (and "trans") written in: a context value of one of these names, at any depth,
  //! could have stood in for it, so such a render uses the page as written.
  std::vector<std::string> names;
};

//! The text a {{#trans}} section with this (trimmed) key renders to, or nullopt to keep the section.
using SectionText = std::function<std::optional<std::string>(std::string_view key)>;

//! `source` with every partial tag written in from `partials` (nested ones too, at most 8 deep)
//! and, with `trans`, every {{#trans}} section without tags in it written as its text; nullopt
//! when that would not render the same: a delimiter change, an unknown partial, a partial inside
//! a {{#trans}} section or under a dotted section name, an unbalanced section.
std::optional<ExpandedSource> expand_partials(std::string_view source,
                                              const std::map<std::string, std::string>& partials,
                                              const SectionText& trans = {});

}  // namespace brenmoor::app::core
