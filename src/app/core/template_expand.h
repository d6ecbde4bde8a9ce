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

//! A page source with its {{> name}} tags replaced by the partials' own (expanded) sources.
struct ExpandedSource {
  std::string text;
  //! The partials written in; a value of one of these names in the render context would have
  //! taken the partial's place, so such a render uses the page as written.
  std::vector<std::string> partials;
  //! The sections around a written-in partial; a section value that is an object or a list could
  //! hold a value named like the partial, so such a render uses the page as written too.
  std::vector<std::string> sections;
};

//! `source` with every partial tag written in from `partials` (nested ones too, at most 8 deep),
//! or nullopt when that would not render the same: a delimiter change, an unknown partial, a
//! partial inside a {{#trans}} section or under a dotted section name, an unbalanced section.
std::optional<ExpandedSource> expand_partials(std::string_view source,
                                              const std::map<std::string, std::string>& partials);

}  // namespace brenmoor::app::core
