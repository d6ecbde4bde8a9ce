/*
 * Copies a page's source tag by tag into one flat text, writing a partial's source in place of its
 * tag and, where possible, a translated section's text in place of the section. The walk recurses
 * into partials with one shared section stack and one output, so a partial knows which sections
 * its caller has open. A construct that could render differently once flattened ends the whole
 * walk with false, and the half-built text is then dropped.
 */
#include "app/core/template_expand.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace brenmoor::app::core {
namespace {

// The page itself is depth 0, so depth 8 still passes and 9 fails; this also ends a partial that
// includes itself.
constexpr int kMaxDepth = 8;

// The library trims tag contents with isspace.
std::string_view trim_tag(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void add_once(std::vector<std::string>& v, std::string_view s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

// Walks the tags as the library's parser finds them with the default delimiters.
bool expand_into(std::string_view source, const std::map<std::string, std::string>& partials,
                 const SectionText& trans, int depth, std::vector<std::string>& stack, ExpandedSource& out) {
  if (depth > kMaxDepth) return false;
  // Sections below this mark were opened by the caller. A partial may neither close them nor leave
  // its own open.
  const std::size_t base = stack.size();
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t open = source.find("{{", pos);
    if (open == std::string_view::npos) {
      out.text.append(source.substr(pos));
      break;
    }
    out.text.append(source.substr(pos, open - pos));
    const bool triple = open + 2 < source.size() && source[open + 2] == '{';
    const std::size_t inner = open + (triple ? 3 : 2);
    const std::size_t close = source.find(triple ? "}}}" : "}}", inner);
    if (close == std::string_view::npos) return false;
    const std::size_t end = close + (triple ? 3 : 2);
    const std::string_view tag = source.substr(open, end - open);
    pos = end;
    if (triple) {
      out.text.append(tag);
      continue;
    }
    const std::string_view contents = trim_tag(source.substr(inner, close - inner));
    const char kind = contents.empty() ? '\0' : contents.front();
    // For a plain variable this cuts off its first letter, which does no harm: the name is read
    // for section, closing and partial tags alone.
    const std::string_view name = kind ? trim_tag(contents.substr(1)) : contents;
    if (kind == '=') return false;
    if (kind == '#' && name == "trans" && trans &&
        std::find(stack.begin(), stack.end(), "trans") == stack.end()) {
      // Only a body without tags: the lambda gets it as written, and its end is the next tag.
      const std::size_t next = source.find("{{", end);
      // A triple tag next means the body holds a variable, so the section is kept as written.
      if (next != std::string_view::npos && !(next + 2 < source.size() && source[next + 2] == '{')) {
        const std::size_t next_close = source.find("}}", next + 2);
        const std::string_view next_tag = next_close == std::string_view::npos
                                              ? std::string_view()
                                              : trim_tag(source.substr(next + 2, next_close - next - 2));
        if (!next_tag.empty() && next_tag.front() == '/' && trim_tag(next_tag.substr(1)) == "trans") {
          // A text containing "{{" would be parsed as a tag in the flat page, so that section
          // stays too.
          if (auto text = trans(util::trim_view(source.substr(end, next - end)));
              text && text->find("{{") == std::string::npos) {
            out.text.append(*text);
            add_once(out.names, "trans");
            pos = next_close + 2;
            continue;
          }
        }
      }
    }
    if (kind == '#' || kind == '^') {
      stack.emplace_back(name);
    } else if (kind == '/') {
      // The size test comes first, so back() is not called on an empty stack.
      if (stack.size() <= base || stack.back() != name) return false;
      stack.pop_back();
    } else if (kind == '>') {
      auto it = partials.find(std::string(name));
      if (it == partials.end()) return false;
      for (const auto& s : stack)
        if (s == "trans" || s.find('.') != std::string::npos) return false;
      add_once(out.names, name);
      if (!expand_into(it->second, partials, trans, depth + 1, stack, out)) return false;
      continue;
    }
    out.text.append(tag);
  }
  return stack.size() == base;
}

}  // namespace

std::optional<ExpandedSource> expand_partials(std::string_view source,
                                              const std::map<std::string, std::string>& partials,
                                              const SectionText& trans) {
  ExpandedSource out;
  out.text.reserve(source.size());
  std::vector<std::string> stack;
  if (!expand_into(source, partials, trans, 0, stack, out)) return std::nullopt;
  return out;
}

}  // namespace brenmoor::app::core
