// The route table: URL rules with placeholders, matching and url_for.
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "app/core/request_ids.h"
#include "app/core/web_internal.h"

namespace brenmoor::app::core {

using namespace detail;

namespace {

// Turns URL rules such as "/a/<int:id>" into lists of parts, matches request paths against them
// and builds URLs from them in the other direction. add() parses and stores a rule, match() tries
// the stored rules in the order they were added, and url_for() walks the same parts to fill in
// values. All three share one vector of rules without a lock, so adding must not overlap with
// matching or URL building. Mistakes in a rule throw while it is being added.
struct Part {
  enum Kind { literal, str, integer, path } kind = literal;
  std::string text;  // literal text or placeholder name
};

struct Rule {
  std::string rule;
  std::vector<Part> parts;
  std::vector<std::string> methods;
  std::string endpoint;
  // Held by shared_ptr so the handler's address stays the same when the rule vector grows and
  // moves its elements; match() hands out a raw pointer to it.
  std::shared_ptr<Handler> handler;
  RouteOptions options;
};

// "/a/<int:id>/x" becomes the literal "/a/", the integer "id" and the literal "/x". A placeholder
// without a converter is a string.
std::vector<Part> parse_rule(std::string_view rule) {
  if (rule.empty() || rule.front() != '/')
    throw std::logic_error("URL rule must start with '/': " + std::string(rule));
  std::vector<Part> parts;
  size_t i = 0;
  std::string lit;
  while (i < rule.size()) {
    if (rule[i] == '<') {
      auto close = rule.find('>', i);
      if (close == std::string_view::npos)
        throw std::logic_error("unclosed placeholder in " + std::string(rule));
      // Stores the literal collected so far and empties it in the same step, so the next literal
      // starts afresh.
      if (!lit.empty()) parts.push_back({Part::literal, std::exchange(lit, {})});
      std::string_view inner = rule.substr(i + 1, close - i - 1);
      Part p;
      auto colon = inner.find(':');
      if (colon == std::string_view::npos) {
        p.kind = Part::str;
        p.text = std::string(inner);
      } else {
        auto conv = inner.substr(0, colon);
        p.text = std::string(inner.substr(colon + 1));
        if (conv == "int")
          p.kind = Part::integer;
        else if (conv == "path")
          p.kind = Part::path;
        else if (conv == "string")
          p.kind = Part::str;
        else
          throw std::logic_error("unknown converter in " + std::string(rule));
      }
      if (p.text.empty()) throw std::logic_error("empty placeholder in " + std::string(rule));
      parts.push_back(std::move(p));
      i = close + 1;
    } else {
      lit += rule[i++];
    }
  }
  if (!lit.empty()) parts.push_back({Part::literal, lit});
  return parts;
}

// Recursive matching with backtracking: each placeholder tries a length, then asks whether the
// remaining parts fit the rest of the path. Values are stored only on the way back from a full
// match, so failed attempts leave nothing in `out`. `pos` advances only over matched text and
// therefore never passes the end of the path.
bool match_parts(const std::vector<Part>& parts, size_t pi, std::string_view path, size_t pos,
                 std::map<std::string, std::string>& out) {
  if (pi == parts.size()) return pos == path.size();
  const Part& p = parts[pi];
  switch (p.kind) {
    case Part::literal:
      if (path.substr(pos, p.text.size()) != p.text) return false;
      return match_parts(parts, pi + 1, path, pos + p.text.size(), out);
    case Part::str: {
      // A string placeholder stays within one segment and needs at least one character. For
      // "/f/<name>.json" and the path "/f/a.b.json", the whole segment is tried first and then
      // shortened until ".json" fits, leaving "a.b".
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      // try the longest segment first, then shorter ones (a literal may follow inside the segment)
      for (size_t e = end; e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
    case Part::integer: {
      size_t end = pos;
      while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
      // An id past the range of the metadata ids matches no rule (404), never a handler.
      if (end > pos && !parse_id(path.substr(pos, end - pos), true)) return false;
      // Gives digits back when a literal digit follows: "<int:n>5" on "125" yields n = "12". The
      // check above has already judged the whole run of digits.
      for (size_t e = end; e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
    case Part::path: {
      // Unlike a string, this kind may run across slashes, and it takes the longest stretch that
      // lets the remaining parts match.
      for (size_t e = path.size(); e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

}  // namespace

struct RouteTable::Impl {
  std::vector<Rule> rules;
};

RouteTable::RouteTable() : impl_(std::make_unique<Impl>()) {}
RouteTable::~RouteTable() = default;

void RouteTable::add(std::string_view rule, std::vector<std::string> methods, std::string endpoint,
                     Handler handler, RouteOptions options) {
  if (methods.empty()) methods = {"GET"};
  for (auto& m : methods) m = util::upper_ascii(m);
  if (endpoint.empty() || !handler) throw std::logic_error("route needs an endpoint and a handler");
  // Compares the rule texts, so one URL may be added several times with different methods.
  // "/a/<x>" and "/a/<y>" count as different rules although they match the same paths; the one
  // added first then wins.
  for (const auto& r : impl_->rules) {
    if (r.rule != rule) continue;
    for (const auto& m : methods)
      if (std::find(r.methods.begin(), r.methods.end(), m) != r.methods.end())
        throw std::logic_error("duplicate rule " + std::string(rule) + " " + m);
  }
  Rule r;
  r.rule = std::string(rule);
  // Parsing may throw; as the rule is stored only at the end, a bad one leaves the table
  // unchanged.
  r.parts = parse_rule(rule);
  r.methods = std::move(methods);
  r.endpoint = std::move(endpoint);
  r.handler = std::make_shared<Handler>(std::move(handler));
  r.options = options;
  impl_->rules.push_back(std::move(r));
}

bool RouteTable::has_endpoint(std::string_view endpoint) const {
  return std::any_of(impl_->rules.begin(), impl_->rules.end(),
                     [&](const Rule& r) { return r.endpoint == endpoint; });
}

RouteTable::Match RouteTable::match(std::string_view method_in, std::string_view path) const {
  const std::string method = util::upper_ascii(method_in);
  // HEAD is looked up as GET, so GET routes answer it without listing it.
  const std::string effective = method == "HEAD" ? "GET" : method;
  Match result;
  std::vector<std::string> allowed;
  bool path_known = false;
  // The loop does not end at the first hit, because the allowed methods are gathered from every
  // rule that fits the path.
  for (const auto& r : impl_->rules) {
    std::map<std::string, std::string> params;
    if (!match_parts(r.parts, 0, path, 0, params)) continue;
    path_known = true;
    for (const auto& m : r.methods) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      if (m == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
        allowed.push_back("HEAD");
    }
    // Only the first fitting rule with the method sets the result; later ones just add to the
    // allowed list.
    if (result.kind != Match::found &&
        std::find(r.methods.begin(), r.methods.end(), effective) != r.methods.end()) {
      result.kind = Match::found;
      result.endpoint = r.endpoint;
      result.params = std::move(params);
      result.handler = r.handler.get();
      result.options = r.options;
    }
  }
  if (path_known && std::find(allowed.begin(), allowed.end(), "OPTIONS") == allowed.end())
    allowed.push_back("OPTIONS");
  result.allowed = allowed;
  if (result.kind == Match::found) return result;
  if (!path_known) return result;  // not_found
  // A rule that lists OPTIONS itself has already been returned as found. What reaches this branch
  // gets a null handler, so callers must test the pointer before calling it.
  if (method == "OPTIONS") {
    // OPTIONS is answered on every rule of the path without a handler.
    result.kind = Match::found;
    result.handler = nullptr;
    return result;
  }
  result.kind = Match::method_not_allowed;
  return result;
}

std::string RouteTable::url_for(std::string_view endpoint, const Json& params) const {
  bool known = false;
  for (const auto& r : impl_->rules) {
    if (r.endpoint != endpoint) continue;
    known = true;
    bool complete = true;
    // A rule qualifies only if every placeholder has a value, so an endpoint with several rules
    // uses the first one that the given parameters can fill.
    for (const auto& p : r.parts)
      if (p.kind != Part::literal && (!params.is_object() || !params.contains(p.text))) complete = false;
    if (!complete) continue;
    std::string url;
    std::set<std::string> used;
    for (const auto& p : r.parts) {
      if (p.kind == Part::literal) {
        url += p.text;
        continue;
      }
      used.insert(p.text);
      std::string v = json_scalar_text(params.at(p.text));
      if (p.kind == Part::integer) {
        auto n = util::parse_whole(v);
        if (!n || *n < 0) throw std::invalid_argument("url_for: " + p.text + " is no non-negative integer");
        url += std::to_string(*n);
      } else if (p.kind == Part::path) {
        // Each segment is encoded separately to keep the slashes: "a b/c" becomes "a%20b/c". A
        // string placeholder encodes the slash as well, giving "a%2Fb" for "a/b".
        std::string seg;
        for (char c : v) {
          if (c == '/') {
            url += percent_encode(seg) + "/";
            seg.clear();
          } else {
            seg += c;
          }
        }
        url += percent_encode(seg);
      } else {
        url += percent_encode(v);
      }
    }
    std::string query;
    if (params.is_object()) {
      for (auto it = params.begin(); it != params.end(); ++it) {
        // Parameters not used in the path become the query; null values are left out and arrays
        // repeat their key. For "/a/<int:id>", id 5 with tag ["x","y"] gives "/a/5?tag=x&tag=y".
        if (used.count(it.key()) || it->is_null()) continue;
        auto add = [&](const Json& v) {
          query += query.empty() ? "?" : "&";
          query += percent_encode(it.key()) + "=" +
                   percent_encode(json_scalar_text(v));
        };
        if (it->is_array())
          for (const auto& v : *it) add(v);
        else
          add(*it);
      }
    }
    return url + query;
  }
  // Reached when no rule was usable; the flag separates an unknown endpoint from one whose
  // placeholders were not all supplied.
  if (!known) throw std::invalid_argument("url_for: unknown endpoint " + std::string(endpoint));
  throw std::invalid_argument("url_for: missing placeholder value for " + std::string(endpoint));
}

}  // namespace brenmoor::app::core
