// Templates: Mustache pages in the layout, with the partials and page sources read once and kept.
#include <spdlog/spdlog.h>
#include <kainjow/mustache.hpp>

#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "app/core/web_internal.h"
#include "app/core/web_templates.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;
using namespace detail;

namespace {

// Children are moved into place: the library's set() and push_back() copy, which made every level
// copy the whole tree below it again.
mustache::data to_data(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      mustache::data d{mustache::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) d[it.key()] = to_data(*it);  // JSON keys are unique
      return d;
    }
    case Json::value_t::array: {
      mustache::data d{mustache::data::type::list};
      // The list is this value's own (list_value() only lends it as const).
      auto& list = const_cast<mustache::basic_list<std::string>&>(d.list_value());
      list.reserve(v.size());
      for (const auto& e : v) list.push_back(to_data(e));
      return d;
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? mustache::data{mustache::data::type::bool_true}
                           : mustache::data{mustache::data::type::bool_false};
    case Json::value_t::null:
      return mustache::data{mustache::data::type::bool_false};
    case Json::value_t::string:
      return mustache::data{v.get_ref<const std::string&>()};
    default:
      return mustache::data{v.dump()};
  }
}

std::string read_template(const fs::path& dir, std::string_view name) {
  auto p = safe_join(dir, name);
  if (!p) throw std::runtime_error("invalid template name: " + std::string(name));
  std::ifstream in(*p, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + std::string(name));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parsed templates of this thread, by the cached source they came from (held, so its address is
// never another's). A parsed template is not shared between threads: rendering records errors on it.
struct ParsedTemplate {
  std::shared_ptr<const std::string> source;
  std::unique_ptr<mustache::mustache> tmpl;
};

std::map<const std::string*, ParsedTemplate>& parsed_cache() {
  thread_local std::map<const std::string*, ParsedTemplate> cache;
  return cache;
}

// The library's escape, byte for byte, but copying the runs between special characters whole
// (the library appends one character at a time).
std::string html_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default: continue;
    }
    out.append(s, from, i - from);
    out += rep;
    from = i + 1;
  }
  out.append(s, from, std::string::npos);
  return out;
}

mustache::mustache& parsed(const std::shared_ptr<const std::string>& source) {
  auto& cache = parsed_cache();
  auto it = cache.find(source.get());
  if (it != cache.end()) return *it->second.tmpl;
  if (cache.size() >= 128) cache.clear();  // bounded; the panel has fewer templates than that
  auto& entry = cache[source.get()];
  entry.source = source;
  entry.tmpl = std::make_unique<mustache::mustache>(*source);
  entry.tmpl->set_custom_escape(html_escape);
  return *entry.tmpl;
}

bool is_whole_document(std::string_view s) {
  auto t = util::trim_view(s);
  auto head = util::lower_ascii(t.substr(0, 9));
  return head.rfind("<!doctype", 0) == 0 || head.rfind("<html", 0) == 0;
}

}  // namespace

TemplateCache::TemplateCache(fs::path dir) : dir_(std::move(dir)) {}

std::shared_ptr<const std::string> TemplateCache::page(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(std::string(name));
  if (it != pages_.end()) return it->second;
  auto text = std::make_shared<const std::string>(read_template(dir_, name));
  pages_.emplace(std::string(name), text);
  return text;
}

std::shared_ptr<const TemplateCache::Partials> TemplateCache::partials() {
  std::lock_guard lock(mu_);
  if (partials_) return partials_;
  auto out = std::make_shared<Partials>();
  std::error_code ec;
  const fs::path dir = dir_ / "partials";
  if (fs::is_directory(dir, ec)) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".html") continue;
      (*out)[e.path().stem().string()] = read_template(dir, e.path().filename().string());
    }
  }
  partials_ = out;
  return partials_;
}

std::shared_ptr<const ExpandedSource> TemplateCache::expanded(std::string_view name, std::string_view lang,
                                                              const SectionText& trans) {
  const bool texts = lang == "en" || lang == "pl";
  std::string key(name);
  key += '\0';
  if (texts) key += lang;
  auto source = page(name);
  auto parts = partials();
  {
    std::lock_guard lock(mu_);
    if (auto it = expanded_.find(key); it != expanded_.end()) return it->second;
  }
  // Made outside the lock (the texts come from the translator); two threads may both make it.
  std::shared_ptr<const ExpandedSource> out;
  if (auto e = expand_partials(*source, *parts, texts ? trans : SectionText{}))
    out = std::make_shared<const ExpandedSource>(std::move(*e));
  std::lock_guard lock(mu_);
  return expanded_.emplace(std::move(key), out).first->second;
}

void TemplateCache::forget_expanded() {
  std::lock_guard lock(mu_);
  expanded_.clear();
}

namespace {

// Every key of the context at any depth: the written-in form renders as the page would only
// where no context value is named like something written in (a section could push it and a
// lookup would find it first). Gathered once for the page and the layout.
void gather_keys(const Json& v, std::unordered_set<std::string_view>& keys) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys.insert(it.key());
      gather_keys(*it, keys);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) gather_keys(e, keys);
  }
}

bool names_free(const std::unordered_set<std::string_view>& keys, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (keys.count(n)) return false;
  return true;
}

// Stands for the page in the layout's render. It holds '&', so an escaped {{content}} would not
// keep it and the layout is then rendered with the page itself.
constexpr std::string_view kContentMark = "\x01&brenmoor-content&\x01";

bool has_non_blank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

}  // namespace

std::string WebApp::Impl::render(Request& req, std::string_view name, Json handler_ctx) const {
  // The handler's values win over the provider's; the larger (the handler's) is moved, not copied.
  Json ctx = Json::object();
  Json provided = context_provider ? context_provider(req) : Json();
  if (handler_ctx.is_object()) {
    ctx = std::move(handler_ctx);
    if (provided.is_object())
      for (auto it = provided.begin(); it != provided.end(); ++it)
        ctx.emplace(it.key(), std::move(it.value()));
  } else if (provided.is_object()) {
    ctx = std::move(provided);
  }
  if (!ctx.contains("lang")) ctx["lang"] = req.lang();
  if (!ctx.contains("flashes")) {
    Json flashes = Json::array();
    for (auto& f : req.take_flashes()) {
      std::string css = f.category == "error" ? "danger" : (f.category.empty() ? "info" : f.category);
      const bool urgent = f.category == "error" || f.category == "warning";
      flashes.push_back(
          Json{{"category", f.category}, {"message", f.message}, {"css", css}, {"error_role", urgent}});
    }
    ctx["flashes"] = flashes;
  }
  ctx["has_flashes"] = ctx["flashes"].is_array() && !ctx["flashes"].empty();
  if (!ctx.contains("session_user")) {
    auto u = req.session().find("user");
    ctx["session_user"] =
        (u != req.session().end() && u->is_string() && !u->get<std::string>().empty()) ? *u : Json(false);
  }
  if (ctx["lang"].is_string()) {
    ctx["lang_en"] = ctx["lang"] == "en";
    ctx["lang_pl"] = ctx["lang"] == "pl";
  }

  mustache::data data = to_data(ctx);
  const std::string lang = ctx["lang"].is_string() ? ctx["lang"].get<std::string>() : req.lang();
  const WebApp* app = req.impl().app;
  data.set("trans", mustache::lambda2{[app, lang](const std::string& text, const mustache::renderer&) {
             std::string key(util::trim_view(text));
             std::string out = app ? app->translate(lang, key) : key;
             return html_escape(out);
           }});
  auto partials = templates->partials();
  for (const auto& [pname, body] : *partials) {
    if (ctx.contains(pname) || pname == "trans") {
      spdlog::warn("template partial {} is shadowed by a value of the same name", pname);
      continue;
    }
    const std::string* text = &body;
    data.set(pname, mustache::partial{[partials, text] { return *text; }});
  }

  auto render_one = [&](const std::shared_ptr<const std::string>& source, std::string_view what) {
    auto& cached = parsed(source);
    if (!cached.is_valid())
      throw std::runtime_error("template " + std::string(what) + ": " + cached.error_message());
    // Straight into one string sized like this page's last render (the library's own render goes
    // through a growing string stream and a copy of it).
    thread_local std::map<const std::string*, std::size_t> last_size;
    std::string out;
    out.reserve(last_size[source.get()] + 256);
    cached.render(data, [&out](const std::string& part) { out += part; });
    last_size[source.get()] = out.size();
    if (!cached.is_valid()) {
      // The failed render left its error on the template: the next render parses it afresh.
      const std::string message = cached.error_message();
      parsed_cache().erase(source.get());
      throw std::runtime_error("template " + std::string(what) + ": " + message);
    }
    return out;
  };
  const SectionText trans = [app, &lang](std::string_view key) -> std::optional<std::string> {
    if (!app) return std::nullopt;
    return html_escape(app->translate(lang, key));
  };
  std::optional<std::unordered_set<std::string_view>> keys;
  auto source_of = [&](std::string_view what) {
    if (auto e = templates->expanded(what, lang, trans)) {
      if (!keys) {
        keys.emplace();
        gather_keys(ctx, *keys);
      }
      if (names_free(*keys, e->names)) return std::shared_ptr<const std::string>(e, &e->text);
    }
    return templates->page(what);
  };
  std::string page = render_one(source_of(name), name);
  if (is_whole_document(page) || name == "layout.html") return page;
  const auto layout = source_of("layout.html");
  // The layout renders around a mark that the page then replaces, so the page is copied once, not
  // through the renderer's line buffer. Only where that is the same: the mark came out once, as
  // it went in, and the page is not blank (a blank line with a section tag would be dropped).
  if (has_non_blank(page)) {
    data.set("content", std::string(kContentMark));
    std::string outer = render_one(layout, "layout.html");
    const auto at = outer.find(kContentMark);
    if (at != std::string::npos && outer.find(kContentMark, at + 1) == std::string::npos) {
      std::string out;
      out.reserve(outer.size() - kContentMark.size() + page.size());
      out.append(outer, 0, at);
      out += page;
      out.append(outer, at + kContentMark.size(), std::string::npos);
      return out;
    }
  }
  data.set("content", std::move(page));
  return render_one(layout, "layout.html");
}

Response render_template(Request& req, std::string_view name, Json context, int status) {
  if (!req.impl().app) throw std::logic_error("render_template outside a request of the application");
  return html(req.impl().app->impl().render(req, name, std::move(context)), status);
}

Response render_template(std::string_view name, Json context, int status) {
  Request* req = current_request();
  if (!req) throw std::logic_error("render_template outside a request");
  return render_template(*req, name, std::move(context), status);
}

}  // namespace brenmoor::app::core
