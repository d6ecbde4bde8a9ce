// The web request layer driven over HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <kainjow/mustache.hpp>

#include "app/core/guard.h"
#include "app/core/request_ids.h"
#include "app/core/web.h"
#include "support/look_alike_hosts.h"
#include "util/crypto.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace fs = std::filesystem;
using core::Json;

namespace {

// A value shown escaped and as it is, on a page and on a blank one, for the render table.
struct ShownRow {
  const char* page;
  std::string value;
};
const std::vector<ShownRow> kShownRows{
    {"shown.html", "plain"},
    {"shown.html", "&<>\"'"},
    {"shown.html", "a && b <c> '' \"\""},
    {"shown.html", ""},
    {"shown.html", "zażółć <gęślą> 'jaźń'"},
    {"shown.html", "\x01&brenmoor-content&\x01 {{{content}}}"},
    {"blank.html", "unused"},
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brenmoor::util::ScopedTempPath::folder();
    write(dir_.path() / "templates/layout.html", "<!DOCTYPE html><main>{{> notices}}{{{content}}}</main>");
    write(dir_.path() / "templates/partials/notices.html",
          "{{#has_flashes}}{{#flashes}}[{{category}}:{{message}}]{{css}}{{/flashes}}{{/has_flashes}}");
    write(dir_.path() / "templates/page.html",
          "<p>{{who}} {{nav}} {{#trans}}Hello{{/trans}} {{{markup}}}</p>");
    write(dir_.path() / "templates/shown.html", "<p>{{who}}|{{{who}}}</p>\n{{#who}}[{{who}}]{{/who}}\n");
    write(dir_.path() / "templates/blank.html", "  \n");
    write(dir_.path() / "static/css/app.css", "body{}");
    write(dir_.path() / "node_modules/bootstrap/dist/css/bootstrap.min.css", "/*bs*/");
    write(dir_.path() / "node_modules/secret/x.js", "x");
    core::WebConfig cfg;
    cfg.session_key = "k1";
    cfg.templates_dir = dir_.path() / "templates";
    cfg.static_dir = dir_.path() / "static";
    cfg.vendor_dir = dir_.path() / "node_modules";
    cfg.upload_dir = dir_.path() / "uploads";
    cfg.body_limit = 1024;
    cfg.staging_limit = 512 * 1024;
    cfg.allowed_hosts = {"panel.local:8444", "Panel.Other", "bad host!", "panel.corp"};
    fs::create_directories(cfg.upload_dir);
    app_ = std::make_unique<core::WebApp>(cfg);
    app_->add_before_request(core::_reject_cross_site_mutations);
    app_->set_translator([](std::string_view lang, std::string_view key, const Json&) {
      return lang == "pl" && key == "Hello" ? std::string("Cześć <&>") : std::string(key);
    });
    app_->set_context_provider([](core::Request&) { return Json{{"who", "provider"}, {"nav", "from-nav"}}; });
    app_->set_error_handler(
        [](core::Request&, const std::exception_ptr&) { return core::text("Wystąpił błąd serwera", 500); });
    auto& r = app_->routes();
    auto name = [](core::Request& q) {
      return core::json(Json{{"endpoint", q.endpoint()}, {"params", q.param("plan_id").value_or("")}});
    };
    r.add("/", {"GET", "POST"}, "login", name);
    r.add("/healthz", {}, "healthz", name);
    // A handler that holds its worker until the test lets it go (or 20 s pass).
    r.add("/busy", {}, "busy", [this](core::Request&) {
      ++busy_in_;
      for (int i = 0; i < 2000 && !release_busy_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return core::text("done");
    });
    r.add("/probe", {}, "probe", [](core::Request&) { return core::text("alive"); },
          core::RouteOptions{.on_event_loop = true});
    r.add("/dashboard", {"GET", "POST"}, "dashboard", name);
    r.add("/api/plans/create", {"POST"}, "api_plans_create", name);
    r.add("/api/plans/<int:plan_id>", {"GET"}, "api_plans_get", name);
    r.add("/api/plans/<int:plan_id>", {"PUT"}, "api_plans_update", name);
    r.add("/api/prepare_kvz_sql/status/<job_id>", {"GET"}, "status_of",
          [](core::Request& q) { return core::text(*q.param("job_id")); });
    r.add("/security.txt", {}, "security_txt", name);
    r.add("/.well-known/security.txt", {}, "security_txt", name);
    r.add("/boom", {"GET"}, "boom",
          [](core::Request&) -> core::Response { throw std::runtime_error("kaput"); });
    r.add("/session/set", {"POST"}, "session_set", [](core::Request& q) {
      q.session()["user"] = q.form("user").value_or("");
      q.session()["lang"] = q.form("lang").value_or("en");
      return core::text("ok");
    });
    r.add("/session/get", {}, "session_get", [](core::Request& q) { return core::json(q.session()); });
    r.add("/flash", {"POST"}, "flash", [](core::Request& q) {
      q.flash("saved <b>", "success");
      return core::redirect(q.app().url_for("page"));
    });
    r.add("/page", {}, "page", [](core::Request& q) {
      return core::render_template(q, "page.html", Json{{"who", "<handler>"}, {"markup", "<i>ok</i>"}});
    });
    r.add("/shown/<int:row>", {}, "shown", [](core::Request& q) {
      const auto& row = kShownRows.at(std::stoul(*q.param("row")));
      return core::render_template(q, row.page, Json{{"who", row.value}});
    });
    r.add("/echo", {"POST"}, "echo", [](core::Request& q) {
      const Json* j = q.json();
      return core::json(Json{{"form", q.form("a").value_or("")}, {"json", j ? *j : Json()}});
    });
    r.add(
        "/upload", {"POST"}, "upload",
        [this](core::Request& q) {
          const auto* f = q.file("file");
          if (!f) return core::json_error(400, "no file");
          upload_path_ = f->path;
          return core::json(Json{{"name", f->filename},
                                 {"size", f->size},
                                 {"field", q.form("note").value_or("")},
                                 {"content", brenmoor::util::read_file(f->path)}});
        },
        core::RouteOptions{.uploads = true});
    r.add(
        "/private_upload", {"POST"}, "private_upload",
        [this](core::Request& q) {
          ++private_calls_;
          return core::json(Json{{"files", q.files().size()}});
        },
        core::RouteOptions{.uploads = true, .upload_limit = [] { return std::uintmax_t{300} << 20; },
                           .access = core::RouteAccess::user()});
    r.add("/admin_only", {"POST"}, "admin_only", [](core::Request&) { return core::text("in"); },
          core::RouteOptions{.access = core::RouteAccess::admin()});
    r.add("/whoami", {}, "whoami", [](core::Request& q) { return core::text(q.client_address()); });
    r.add("/back", {"GET", "POST"}, "back",
          [](core::Request& q) { return core::_safe_redirect_back(q, "dashboard"); });
    r.add("/download", {}, "download", [this](core::Request& q) {
      auto p = dir_.path() / "served.bin";
      write(p, std::string(300000, 'z'));
      q.after_answer([p] { fs::remove(p); });
      return core::send_file(p, "dump ł.sql");
    });
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override { app_->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  //! The Origin a browser sends on the panel's own pages.
  httplib::Headers own() const { return {{"Origin", "http://" + host()}}; }

  brenmoor::util::ScopedTempPath dir_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
  fs::path upload_path_;
  std::atomic<int> private_calls_{0};
  std::atomic<int> busy_in_{0};
  std::atomic<bool> release_busy_{false};
};

// One raw exchange over a real socket: sends the bytes, ends the sending side and reads until the
// server closes (or 5 s pass). The answers in order, each as status and head+body text.
struct RawAnswer {
  int status = 0;
  std::string text;
};
int raw_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
std::vector<RawAnswer> raw_exchange(int port, const std::string& bytes) {
  int fd = raw_connect(port);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<RawAnswer> out;
  while (in.rfind("HTTP/1.", 0) == 0) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string head = in.substr(0, end);
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto cl = lower_head.find("content-length: "); cl != std::string::npos)
      length = std::stoul(lower_head.substr(cl + 16));
    out.push_back({std::stoi(in.substr(9, 3)), in.substr(0, std::min(in.size(), end + 4 + length))});
    in.erase(0, end + 4 + length);
  }
  return out;
}

std::string session_cookie(const httplib::Result& res) {
  for (const auto& [k, v] : res->headers)
    if (k == "Set-Cookie" && v.rfind("session=", 0) == 0) return v;
  return {};
}

}  // namespace

TEST_F(WebServer, RoutesMatchPathAndMethod) {
  struct Case {
    std::string method, path;
    int status;
    std::string endpoint;
  };
  const Case cases[] = {
      {"GET", "/", 200, "login"},
      {"POST", "/", 200, "login"},
      {"GET", "/api/plans/7", 200, "api_plans_get"},
      {"PUT", "/api/plans/7", 200, "api_plans_update"},
      {"POST", "/api/plans/7", 405, ""},
      {"GET", "/api/plans/create", 405, ""},
      {"POST", "/api/plans/create", 200, "api_plans_create"},
      {"GET", "/api/plans/-1", 404, ""},
      {"GET", "/api/plans/abc", 404, ""},
      {"GET", "/api/plans/2147483647", 200, "api_plans_get"},
      {"GET", "/api/plans/2147483648", 404, ""},
      {"GET", "/api/plans/99999999999999999999999", 404, ""},
      {"GET", "/dashboard/", 404, ""},
      {"GET", "/Dashboard", 404, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/security.txt", 200, "security_txt"},
      {"GET", "/.well-known/security.txt", 200, "security_txt"},
      {"DELETE", "/dashboard", 405, ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.set_header("Origin", "http://" + host());
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    if (!k.endpoint.empty()) {
      EXPECT_EQ(Json::parse(res->body)["endpoint"], k.endpoint) << k.path;
    }
  }
  auto r = c.Get("/api/plans/7");
  EXPECT_EQ(Json::parse(r->body)["params"], "7");
  EXPECT_EQ(c.Get("/api/prepare_kvz_sql/status/ab-12")->body, "ab-12");
  auto na = c.Post("/api/plans/7", own(), "", "text/plain");
  EXPECT_NE(na->get_header_value("Allow").find("PUT"), std::string::npos);
}

TEST_F(WebServer, HeadAndOptionsAreAnsweredWithoutHandlerBody) {
  auto c = client();
  auto head = c.Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  httplib::Request req;
  req.method = "OPTIONS";
  req.path = "/api/plans/3";
  auto opt = c.send(req);
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  auto allow = opt->get_header_value("Allow");
  EXPECT_NE(allow.find("GET"), std::string::npos);
  EXPECT_NE(allow.find("PUT"), std::string::npos);
  EXPECT_NE(allow.find("HEAD"), std::string::npos);
}

TEST_F(WebServer, UrlForFillsPlaceholdersAndQuery) {
  EXPECT_EQ(app_->url_for("api_plans_get", Json{{"plan_id", 7}}), "/api/plans/7");
  EXPECT_EQ(app_->url_for("dashboard", Json{{"error", "a b&c"}}), "/dashboard?error=a%20b%26c");
  EXPECT_EQ(app_->url_for("static", Json{{"filename", "css/app.css"}}), "/static/css/app.css");
  EXPECT_THROW(app_->url_for("nope"), std::invalid_argument);
  EXPECT_THROW(app_->url_for("api_plans_get"), std::invalid_argument);
  EXPECT_THROW(
      app_->routes().add("/dashboard", {"GET"}, "other", [](core::Request&) { return core::text(""); }),
      std::logic_error);
}

TEST_F(WebServer, SessionCookieIsSignedAndTamperingEmptiesIt) {
  auto c = client();
  auto set = c.Post("/session/set", own(), "user=alice&lang=pl", "application/x-www-form-urlencoded");
  ASSERT_TRUE(set);
  std::string cookie = session_cookie(set);
  ASSERT_FALSE(cookie.empty());
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Expires"), std::string::npos);
  std::string value = cookie.substr(8, cookie.find(';') - 8);

  auto get = c.Get("/session/get", {{"Cookie", "session=" + value}});
  EXPECT_EQ(Json::parse(get->body)["user"], "alice");

  // Flip one character of the payload, of the signature, and sign with another key.
  std::string bad_payload = value;
  bad_payload[2] = bad_payload[2] == 'A' ? 'B' : 'A';
  std::string bad_mac = value;
  bad_mac.back() = bad_mac.back() == 'A' ? 'B' : 'A';
  const std::string forged = core::encode_session(Json{{"user", "admin"}, {"role", "admin"}}, "other-key");
  for (const auto& v : {bad_payload, bad_mac, forged, std::string("garbage"), std::string(".")}) {
    auto r = c.Get("/session/get", {{"Cookie", "session=" + v}});
    EXPECT_EQ(Json::parse(r->body), Json::object()) << v;
  }
  EXPECT_TRUE(core::decode_session(value, "k1").contains("user"));
}

TEST_F(WebServer, HandlerErrorGives500AndNextRequestWorks) {
  auto c = client();
  auto boom = c.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "Wystąpił błąd serwera");
  auto ok = c.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(WebServer, TemplatesMergeContextEscapeAndTranslate) {
  auto c = client();
  auto set = c.Post("/session/set", own(), "user=bob&lang=pl", "application/x-www-form-urlencoded");
  std::string cookie = session_cookie(set);
  std::string value = cookie.substr(8, cookie.find(';') - 8);
  auto flash = c.Post("/flash", {{"Cookie", "session=" + value}, {"Origin", "http://" + host()}}, "", "text/plain");
  ASSERT_EQ(flash->status, 302);
  EXPECT_EQ(flash->get_header_value("Location"), "/page");
  std::string c2 = session_cookie(flash);
  std::string v2 = c2.substr(8, c2.find(';') - 8);

  auto page = c.Get("/page", {{"Cookie", "session=" + v2}});
  ASSERT_EQ(page->status, 200);
  // handler wins over the provider; values escaped; triple mustache keeps markup; trans escaped too
  EXPECT_NE(page->body.find("&lt;handler&gt; from-nav Cześć &lt;&amp;&gt; <i>ok</i>"), std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("[success:saved &lt;b&gt;]"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.rfind("<!DOCTYPE html><main>", 0), 0u);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);

  // the notice was taken out of the session: the next page shows it no more
  std::string c3 = session_cookie(page);
  std::string v3 = c3.substr(8, c3.find(';') - 8);
  auto again = c.Get("/page", {{"Cookie", "session=" + v3}});
  EXPECT_EQ(again->body.find("[success:"), std::string::npos);
}

// Pages come out byte for byte as the template library renders them itself, page then layout.
TEST_F(WebServer, PagesRenderAsTheTemplateLibraryDoes) {
  namespace mustache = kainjow::mustache;
  auto read = [&](const std::string& name) { return brenmoor::util::read_file(dir_.path() / "templates" / name); };
  auto c = client();
  for (std::size_t i = 0; i < kShownRows.size(); ++i) {
    const auto& row = kShownRows[i];
    SCOPED_TRACE(std::string(row.page) + " " + row.value);
    mustache::data d;
    d.set("who", row.value);
    d.set("has_flashes", mustache::data::type::bool_false);
    const std::string notices = read("partials/notices.html");
    d.set("notices", mustache::partial{[notices] { return notices; }});
    mustache::mustache page(read(row.page));
    d.set("content", page.render(d));
    mustache::mustache layout(read("layout.html"));
    const std::string want = layout.render(d);
    auto got = c.Get("/shown/" + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, want);
  }
}

TEST_F(WebServer, StaticAndVendorFilesStayInsideTheirRoots) {
  auto c = client();
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/static/css/app.css", 200},
      {"/static/vendor/bootstrap/dist/css/bootstrap.min.css", 200},
      {"/static/vendor/secret/x.js", 404},
      {"/static/../templates/page.html", 404},
      {"/static/%2e%2e/templates/page.html", 404},
      {"/static/css/missing.css", 404},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
  }
  EXPECT_EQ(c.Get("/static/css/app.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(WebServer, BodiesAreCappedExceptUploadsWhichStreamToDisk) {
  auto c = client();
  auto small = c.Post("/echo", own(), "a=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(Json::parse(small->body)["form"], "1");
  auto js = c.Post("/echo", own(), R"({"x":[1,2]})", "application/json");
  EXPECT_EQ(Json::parse(js->body)["json"]["x"][1], 2);
  auto big = c.Post("/echo", own(), std::string(5000, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  auto c2 = client();
  httplib::MultipartFormDataItems items = {
      {"file", std::string(20000, 'q'), "backup.kvz", "application/octet-stream"},
      {"note", "hi", "", ""},
  };
  auto up = c2.Post("/upload", own(), items);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto j = Json::parse(up->body);
  EXPECT_EQ(j["name"], "backup.kvz");
  EXPECT_EQ(j["size"], 20000);
  EXPECT_EQ(j["field"], "hi");
  EXPECT_EQ(j["content"].get<std::string>().size(), 20000u);
  EXPECT_FALSE(upload_path_.empty());
  EXPECT_FALSE(fs::exists(upload_path_)) << "upload temp file left behind";
  EXPECT_TRUE(fs::is_empty(dir_.path() / "uploads"));
}

TEST_F(WebServer, DownloadStreamsFileAndRunsAfterAnswerCallback) {
  auto c = client();
  auto r = c.Get("/download");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 300000u);
  EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "served.bin"));
}

TEST_F(WebServer, CrossSiteGuardTable) {
  struct Case {
    std::string method, path, origin, referer, host;
    int status;
    std::string code;
  };
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const std::string evil = "evil.example:" + std::to_string(port_);
  const Case cases[] = {
      {"GET", "/dashboard", "http://evil.example", "", self, 200, ""},
      {"HEAD", "/dashboard", "http://evil.example", "", self, 200, ""},
      {"OPTIONS", "/dashboard", "http://evil.example", "", self, 200, ""},
      // A state change that names no page at all is refused, blank headers included.
      {"POST", "/dashboard", "", "", self, 403, "csrf_missing"},
      {"POST", "/dashboard", "  ", "  ", self, 403, "csrf_missing"},
      {"PUT", "/api/plans/1", "", "", self, 403, "csrf_missing"},
      {"POST", "/nowhere", "", "", self, 403, "csrf_missing"},
      {"POST", "/dashboard", "null", "", self, 403, "csrf_origin"},
      {"POST", "/dashboard", "http://" + self, "http://evil.example/x", self, 200, ""},
      {"POST", "/dashboard", "https://" + self, "", self, 200, ""},
      {"POST", "/dashboard", "http://localhost:" + std::to_string(port_), "", self, 200, ""},
      {"POST", "/dashboard", "http://[::1]:" + std::to_string(port_), "", self, 200, ""},
      {"POST", "/dashboard", "http://localhost:9", "", self, 403, "csrf_origin"},
      {"POST", "/dashboard", "http://evil.example", "http://" + self + "/", self, 403, "csrf_origin"},
      {"POST", "/dashboard", "", "http://127.0.0.1:1/page", self, 403, "csrf_referer"},
      {"POST", "/dashboard", "", "//" + self + "/page", self, 403, "csrf_referer"},
      {"POST", "/dashboard", "", "ftp://" + self + "/page", self, 403, "csrf_referer"},
      {"POST", "/dashboard", "", "http://" + self + "/dashboard?x=1", self, 200, ""},
      // The configured names decide, never the request's own Host: a rebound name sends both.
      {"POST", "/dashboard", "http://" + evil, "", evil, 403, "csrf_origin"},
      {"POST", "/dashboard", "", "http://" + evil + "/setup", evil, 403, "csrf_referer"},
      {"POST", "/dashboard", "HTTP://PANEL.LOCAL:8444", "", "panel.local:8444", 200, ""},
      {"POST", "/dashboard", "http://panel.local:8444", "", self, 200, ""},
      {"POST", "/dashboard", "http://user:pw@panel.local:8444", "", "panel.local:8444", 403, "csrf_origin"},
      {"POST", "/dashboard", "http://panel.local:8444@evil.example", "", "panel.local:8444", 403,
       "csrf_origin"},
      {"POST", "/dashboard", "http://panel.local:8445", "", "panel.local:8445", 403, "csrf_origin"},
      {"POST", "/dashboard", "http://panel.local", "", "panel.local:80", 403, "csrf_origin"},
      {"POST", "/dashboard", "https://panel.other:9443", "", self, 200, ""},
      {"POST", "/dashboard", "http://panel.other", "", self, 200, ""},
      {"POST", "/dashboard", "http://sub.panel.other", "", self, 403, "csrf_origin"},
      {"POST", "/dashboard", "http://[::1", "", "[::1]:8444", 403, "csrf_origin"},
      {"POST", "/dashboard", "", "http://evil.example\\@" + self + "/", self, 403, "csrf_referer"},
      {"POST", "/dashboard", "http://evil.example\\@" + self, "", self, 403, "csrf_origin"},
      {"DELETE", "/nowhere", "http://evil.example", "", self, 403, "csrf_origin"},
      {"POST", "/healthz", "http://evil.example", "", self, 403, "csrf_origin"},
      {"POST", "/nowhere", "http://" + self, "", self, 404, ""},
      {"PATCH", "/dashboard", "http://evil.example", "", self, 403, "csrf_origin"},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.set_header("Host", k.host);
    if (!k.origin.empty()) req.set_header("Origin", k.origin);
    if (!k.referer.empty()) req.set_header("Referer", k.referer);
    if (k.method != "GET" && k.method != "HEAD" && k.method != "OPTIONS")
      req.body = "x", req.set_header("Content-Type", "text/plain");
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.origin << " " << k.referer;
    EXPECT_EQ(res->status, k.status) << k.method << " O=" << k.origin << " R=" << k.referer
                                     << " H=" << k.host;
    if (!k.code.empty()) {
      auto j = Json::parse(res->body);
      EXPECT_EQ(j["code"], k.code) << k.origin << " " << k.referer;
      EXPECT_EQ(j["error"], "Cross-site request blocked");
    }
  }
}

// A state change with two Origin or two Referer lines is refused whichever line names the panel, so
// no reader that takes the other line decides differently.
TEST_F(WebServer, TwoOriginOrRefererHeadersAreRefused) {
  const std::string self = "http://" + host();
  struct Case {
    std::string name, headers;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"one own Origin", "Origin: " + self + "\r\n", 200, ""},
      {"one own Referer", "Referer: " + self + "/x\r\n", 200, ""},
      {"own Origin twice", "Origin: " + self + "\r\nOrigin: " + self + "\r\n", 403, "csrf_origin"},
      {"own then foreign Origin", "Origin: " + self + "\r\nOrigin: http://evil.example\r\n", 403,
       "csrf_origin"},
      {"foreign then own Origin", "Origin: http://evil.example\r\nOrigin: " + self + "\r\n", 403,
       "csrf_origin"},
      {"blank then own Origin", "Origin: \r\nOrigin: " + self + "\r\n", 403, "csrf_origin"},
      {"own Referer twice", "Referer: " + self + "/a\r\nReferer: " + self + "/b\r\n", 403, "csrf_referer"},
      {"foreign then own Referer", "Referer: http://evil.example/\r\nReferer: " + self + "/b\r\n", 403,
       "csrf_referer"},
      {"own Origin, two Referer",
       "Origin: " + self + "\r\nReferer: " + self + "/a\r\nReferer: " + self + "/b\r\n", 403, "csrf_referer"},
      {"own Origin and own Referer", "Origin: " + self + "\r\nReferer: " + self + "/a\r\n", 200, ""},
  };
  for (const auto& k : cases) {
    auto answers = raw_exchange(port_, "POST /dashboard HTTP/1.1\r\nHost: " + host() + "\r\n" + k.headers +
                                           "Content-Type: text/plain\r\nContent-Length: 1\r\nConnection: "
                                           "close\r\n\r\nx");
    ASSERT_EQ(answers.size(), 1u) << k.name;
    EXPECT_EQ(answers[0].status, k.status) << k.name;
    if (!k.code.empty()) {
      EXPECT_NE(answers[0].text.find("\"" + k.code + "\""), std::string::npos) << k.name;
    }
  }
}

// Every look-alike of an own host is refused as Origin and as Referer, and sends no redirect there.
TEST_F(WebServer, LookAlikeHostsNeverPassTheCrossSiteGuard) {
  auto c = client();
  for (const auto& v : brenmoor::testing::look_alike_hosts(port_)) {
    auto by_origin = c.Post("/dashboard", {{"Origin", "http://" + v}}, "x", "text/plain");
    ASSERT_TRUE(by_origin) << v;
    EXPECT_EQ(by_origin->status, 403) << v;
    auto by_referer = c.Post("/dashboard", {{"Referer", "http://" + v + "/page"}}, "x", "text/plain");
    ASSERT_TRUE(by_referer) << v;
    EXPECT_EQ(by_referer->status, 403) << v;
    auto back = c.Get("/back", {{"Referer", "http://" + v + "/page"}});
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->get_header_value("Location"), "/dashboard") << v;
  }
  for (const auto& v : brenmoor::testing::own_hosts(port_)) {
    auto r = c.Post("/dashboard", {{"Origin", "http://" + v}}, "x", "text/plain");
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->status, 200) << v;
  }
}

TEST_F(WebServer, SafeRedirectBackTable) {
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string referer, location;
  };
  const Case cases[] = {
      {"http://" + self + "/plans?x=1#frag", "http://" + self + "/plans?x=1#frag"},
      {"http://evil.example/plans", "/dashboard"},
      {"javascript://" + self + "/x", "/dashboard"},
      {"", "/dashboard"},
      {"//" + self + "/plans", "/dashboard"},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Headers h;
    if (!k.referer.empty()) h.emplace("Referer", k.referer);
    auto res = c.Get("/back", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << k.referer;
    EXPECT_EQ(res->get_header_value("Location"), k.location) << k.referer;
  }
}

// Forwarded headers count only from a trusted proxy: from any other peer the peer address is the
// client's and an https claim gives no Secure cookie.
TEST(WebProxies, ForwardedHeadersCountOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    std::string xff, proto, expected;
    bool secure;
  };
  const Case cases[] = {
      {{}, "203.0.113.9", "https", "127.0.0.1", false},
      {{"10.9.9.9"}, "203.0.113.9", "https", "127.0.0.1", false},
      {{"127.0.0.1"}, "", "", "127.0.0.1", false},
      {{"127.0.0.1"}, "203.0.113.9", "http", "203.0.113.9", false},
      {{"127.0.0.1"}, "203.0.113.9", "https", "203.0.113.9", true},
      {{"127.0.0.1"}, "198.51.100.1, 203.0.113.9", "https", "203.0.113.9", true},
      {{"127.0.0.1"}, "198.51.100.1;10.0.0.1, 203.0.113.9", "", "203.0.113.9", false},
      {{"127.0.0.1", "203.0.113.9"}, "198.51.100.1;10.0.0.1, 203.0.113.9", "", "10.0.0.1", false},
      // A chain of trusted proxies: the nearest untrusted hop is the client.
      {{"::ffff:127.0.0.1", "10.0.0.2"}, "198.51.100.1, 203.0.113.9, 10.0.0.2", "https", "203.0.113.9", true},
      // Text that is no address ends the walk at the last hop a trusted proxy wrote.
      {{"127.0.0.1"}, "198.51.100.1,  ", "", "127.0.0.1", false},
      {{"127.0.0.1"}, "evil, 203.0.113.9", "", "203.0.113.9", false},
  };
  for (const auto& c : cases) {
    core::WebConfig cfg;
    cfg.session_key = "k";
    cfg.trusted_proxies = c.trusted;
    core::WebApp app(cfg);
    app.routes().add("/whoami", {}, "whoami", [](core::Request& q) {
      q.session()["user"] = "alice";
      return core::text(q.client_address());
    });
    const int port = app.serve_in_background("127.0.0.1", 1);
    httplib::Client cl("127.0.0.1", port);
    httplib::Headers h;
    // Lines of their own after a ';' (a header given twice).
    for (std::string_view rest = c.xff; !rest.empty();) {
      const auto cut = rest.find(';');
      h.emplace("X-Forwarded-For", std::string(rest.substr(0, cut)));
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    if (!c.proto.empty()) h.emplace("X-Forwarded-Proto", c.proto);
    auto r = cl.Get("/whoami", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.expected) << c.xff;
    EXPECT_EQ(r->get_header_value("Set-Cookie").find("; Secure") != std::string::npos, c.secure) << c.xff;
    app.stop();
  }
}

// "This computer" behind a trusted local proxy is a loopback client the proxy named; a forwarded
// entry that is no address names no one, so the proxy's own loopback address never stands in.
TEST(WebProxies, OnlyALoopbackClientTheProxyNamedIsThisComputer) {
  struct Case {
    std::vector<std::string> trusted;
    const char* xff;  // "" for none
    bool local;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, "", true},
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "203.0.113.9", false},
      {{"127.0.0.1"}, "198.51.100.1,  ", false},
      {{"127.0.0.1"}, "unknown", false},
      {{"127.0.0.1"}, "203.0.113.9:5678", false},
      {{}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    core::WebConfig cfg;
    cfg.session_key = "k";
    cfg.trusted_proxies = c.trusted;
    core::WebApp app(cfg);
    app.routes().add("/local", {}, "local", [](core::Request& q) { return core::text(q.local_client() ? "1" : "0"); });
    const int port = app.serve_in_background("127.0.0.1", 1);
    httplib::Client cl("127.0.0.1", port);
    httplib::Headers h;
    if (*c.xff) h.emplace("X-Forwarded-For", c.xff);
    auto r = cl.Get("/local", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.local ? "1" : "0") << c.xff << " trusted: " << c.trusted.size();
    app.stop();
  }
}

// Shapes a hostile client sends, over a real socket: each gives exactly the answers listed, so no
// body is ever run as a request of its own and no header smuggles a line into an answer.
TEST_F(WebServer, HostileRequestShapesTable) {
  const std::string h = "Host: " + host() + "\r\nOrigin: http://" + host() + "\r\n";
  const std::string inner = "GET /boom HTTP/1.1\r\n" + h + "\r\n";
  auto with_body = [&](const std::string& method, const std::string& body) {
    return method + " /whoami HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string many_fields;
  for (int i = 0; i < 150; ++i) many_fields += "X-F" + std::to_string(i) + ": 1\r\n";
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto json_post = [&](const std::string& body) {
    return "POST /echo HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"GET with a body holding a request", with_body("GET", inner), {400}},
      {"HEAD with a body holding a request", with_body("HEAD", inner), {400}},
      {"OPTIONS with a body holding a request", with_body("OPTIONS", inner), {400}},
      {"Content-Length 0 with chunked",
       "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + "1e\r\n" +
           inner + "\r\n0\r\n\r\n",
       {400}},
      {"Content-Length abc", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n" + inner, {400}},
      {"Content-Length -1", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n" + inner, {400}},
      {"two Content-Length values",
       "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc" + inner,
       {400}},
      {"Transfer-Encoding other than chunked",
       "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {400}},
      {"two requests in one write",
       "GET /healthz HTTP/1.1\r\n" + h + "\r\nGET /whoami HTTP/1.1\r\n" + h + "\r\n",
       {200, 200}},
      {"too many header lines", "GET /healthz HTTP/1.1\r\n" + h + many_fields + "\r\n", {431}},
      {"bare LF line ends", "GET /healthz HTTP/1.1\n" + h + "\n", {400}},
      {"HTTP/1.1 without Host", "GET /whoami HTTP/1.1\r\nConnection: close\r\n\r\n", {400}},
      {"HTTP/1.1 health probe without Host", "GET /healthz HTTP/1.1\r\n\r\n", {400}},
      {"HTTP/1.0 without Host", "GET /whoami HTTP/1.0\r\n\r\n", {200}},
      {"JSON nested 64 deep", json_post(deep(64)), {200}},
      {"JSON nested 65 deep", json_post(deep(65)), {400}},
  };
  for (const auto& c : cases) {
    auto answers = raw_exchange(port_, c.bytes);
    std::vector<int> got;
    for (const auto& a : answers) got.push_back(a.status);
    EXPECT_EQ(got, c.statuses) << c.name;
    for (const auto& a : answers) EXPECT_EQ(a.text.find("Wystąpił błąd serwera"), std::string::npos) << c.name;
  }

  // A percent-encoded line break in a header stays text: no header is added to the answer.
  auto back = raw_exchange(port_, "GET /back HTTP/1.1\r\n" + h + "Referer: http://" + host() +
                                      "/x%0d%0aSet-Cookie:%20evil=1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].status, 302);
  EXPECT_NE(back[0].text.find("Location: http://" + host() + "/x%0d%0aSet-Cookie:%20evil=1\r\n"), std::string::npos)
      << back[0].text;
  EXPECT_EQ(back[0].text.find("\r\nSet-Cookie: evil"), std::string::npos);

  // X-Forwarded-For from a peer that is no trusted proxy is the client's own text: the peer counts.
  auto xff = raw_exchange(port_, "GET /whoami HTTP/1.1\r\n" + h +
                                     "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 10.0.0.1, 203.0.113.9\r\n"
                                     "Connection: close\r\n\r\n");
  ASSERT_EQ(xff.size(), 1u);
  EXPECT_NE(xff[0].text.find("\r\n\r\n127.0.0.1"), std::string::npos) << xff[0].text;
}

// Slow and idle connections cost no worker: with every worker's worth of them held open (and
// more), an ordinary request is still answered.
TEST_F(WebServer, SlowAndIdleClientsHoldNoWorker) {
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = raw_connect(port_);
    const std::string partial = "GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  for (int i = 0; i < 12; ++i) {
    int fd = raw_connect(port_);
    const std::string full = "GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ::send(fd, full.data(), full.size(), MSG_NOSIGNAL);
    char buf[512];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered, then left idle with keep-alive
    held.push_back(fd);
  }
  // A body that never comes holds no worker either.
  int body_fd = raw_connect(port_);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() + "\r\nContent-Length: 500\r\n\r\nab";
  ::send(body_fd, head.data(), head.size(), MSG_NOSIGNAL);
  held.push_back(body_fd);
  auto c = client();
  for (int i = 0; i < 8; ++i) {
    auto r = c.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : held) ::close(fd);
}

// The fixture serves with 4 workers: with all of them held by slow handlers, a route answered on
// the event loop still answers at once, and an ordinary one waits for a worker.
TEST_F(WebServer, EventLoopRouteAnswersWhileEveryWorkerIsBusy) {
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i)
    holders.emplace_back([this] {
      auto c = client();
      c.set_read_timeout(30);
      c.Get("/busy");
    });
  for (int i = 0; i < 1500 && busy_in_ < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(busy_in_, 4) << "the workers were never all busy";
  struct Case {
    const char* method;
    const char* path;
    bool answered;
  } cases[] = {{"GET", "/probe", true}, {"HEAD", "/probe", true}, {"GET", "/healthz", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto cl = client();
    cl.set_read_timeout(1);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = std::string(c.method) == "HEAD" ? cl.Head(c.path) : cl.Get(c.path);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.answered) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string(c.method) == "HEAD" ? "" : "alive");
      EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
      EXPECT_LT(took, std::chrono::milliseconds(500));
    } else {
      EXPECT_FALSE(r) << "a worker answered although all were held";
    }
  }
  // Keep-alive goes on after an answer from the event loop.
  {
    auto cl = client();
    cl.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
      auto r = cl.Get("/probe");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "alive");
    }
  }
  release_busy_ = true;
  for (auto& t : holders) t.join();
  auto r = client().Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

namespace {

// A multipart head for `path` announcing `length` body bytes, sent from the panel's own page.
std::string upload_head(const std::string& path, const std::string& host, std::uint64_t length,
                        const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}
std::string part_head() {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.kvz\"\r\n\r\n";
}
std::size_t count_entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
// Reads one answer head (and what follows of it in the same reads); "" when none came.
std::string read_answer(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}
// Streams `total` bytes (in 64 KiB pieces) until the peer stops taking them; returns what was sent.
std::uint64_t stream_until_refused(int fd, std::uint64_t total) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string piece(64 * 1024, 'q');
  std::uint64_t sent = 0;
  while (sent < total) {
    auto n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  return sent;
}

}  // namespace

// An anonymous 200 MB upload to a signed-in route is answered from its headers: 401 whatever part of
// the body came with them, the connection closed, nothing stored, the handler never run.
TEST_F(WebServer, AnonymousUploadIsRefusedBeforeItsBodyIsRead) {
  const std::uint64_t announced = 200ull << 20;
  int fd = raw_connect(port_);
  const std::string head =
      upload_head("/private_upload", host(), announced, "X-Requested-With: XMLHttpRequest\r\n") + part_head();
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string first(64 * 1024, 'q');
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  const std::string answer = read_answer(fd);
  ASSERT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(count_entries(dir_.path() / "uploads"), 0u) << "a part reached staging";
  // The rest is never taken: the server has closed and the stream breaks off long before its end.
  EXPECT_LT(stream_until_refused(fd, announced), announced - first.size());
  ::close(fd);
  EXPECT_EQ(private_calls_.load(), 0);
  EXPECT_EQ(count_entries(dir_.path() / "uploads"), 0u);

  // Signed in, the same route takes a small upload; an administrator route refuses without a checker.
  auto c = client();
  httplib::Headers signed_in = own();
  signed_in.emplace("Cookie", "session=" + core::encode_session(Json{{"user", "alice"}}, "k1"));
  auto ok = c.Post("/private_upload", signed_in,
                   httplib::MultipartFormDataItems{{"file", "abc", "a.kvz", "application/octet-stream"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(private_calls_.load(), 1);
  auto admin = c.Post("/admin_only", signed_in, "x", "text/plain");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 403);
}

// Limits are known from the headers: an announced body over the route's limit, or over the half of
// the staging bound one upload may hold (too large, not "later"), is refused before a byte of it is
// stored.
TEST_F(WebServer, UploadLimitsAndStagingBoundAreCheckedFromTheHeaders) {
  struct Case {
    std::string name, path;
    std::uint64_t length;
    int status;
  };
  const Case cases[] = {
      {"over the default upload limit", "/upload", core::kDefaultUploadLimit + 1, 413},
      {"larger than half the staging bound", "/upload", 600 * 1024, 413},
      {"raw body over the body cap", "/echo", 5000, 413},
  };
  for (const auto& k : cases) {
    int fd = raw_connect(port_);
    const std::string head = upload_head(k.path, host(), k.length);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string answer = read_answer(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(k.status), 0), 0u) << k.name << ": " << answer;
  }
  EXPECT_EQ(count_entries(dir_.path() / "uploads"), 0u);

  // Chunked uploads take their share as they arrive: past half the bound the upload ends as too
  // large, its part removed, and the share is given back before the refusal is sent, so the next
  // upload finds it free.
  for (int round = 0; round < 5; ++round) {
    int fd = raw_connect(port_);
    std::string head =
        "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body = part_head() + std::string(600 * 1024, 'q');
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 32 * 1024) {
      const auto piece = body.substr(at, 32 * 1024);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunked += size + piece + "\r\n";
    }
    head += chunked;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string answer = read_answer(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    for (int i = 0; i < 50 && count_entries(dir_.path() / "uploads") > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_entries(dir_.path() / "uploads"), 0u);

    auto c = client();
    auto up = c.Post("/upload", own(),
                     httplib::MultipartFormDataItems{{"file", std::string(200000, 'z'), "b.kvz", ""}});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
  }
}

// One holder keeps at most half of the staging bound (512 KiB here): while a client's slow upload
// holds 200 KiB, the same client's next 100 KiB is refused and a signed-in user's goes through.
TEST_F(WebServer, OneHolderKeepsAtMostHalfOfTheStagingBound) {
  auto c = client();
  auto signed_in = c.Post("/session/set", own(), "user=alice&lang=en", "application/x-www-form-urlencoded");
  ASSERT_TRUE(signed_in);
  const std::string cookie = session_cookie(signed_in).substr(0, session_cookie(signed_in).find(';'));
  ASSERT_FALSE(cookie.empty());

  int slow = raw_connect(port_);
  const std::string head = upload_head("/upload", host(), 200 * 1024) + part_head() + std::string(1024, 'q');
  ::send(slow, head.data(), head.size(), MSG_NOSIGNAL);
  // The part file appears once the share is taken.
  for (int i = 0; i < 250 && count_entries(dir_.path() / "uploads") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count_entries(dir_.path() / "uploads"), 1u);

  struct Case {
    std::string who, cookie;
    int status;
  };
  const Case cases[] = {
      {"the same client", "", 503},
      {"a signed-in user", cookie, 200},
  };
  for (const auto& k : cases) {
    httplib::Headers h = own();
    if (!k.cookie.empty()) h.emplace("Cookie", k.cookie);
    auto up = c.Post("/upload", h,
                     httplib::MultipartFormDataItems{{"file", std::string(100 * 1024, 'z'), "b.kvz", ""}});
    ASSERT_TRUE(up) << k.who;
    EXPECT_EQ(up->status, k.status) << k.who << ": " << up->body;
  }
  ::close(slow);
}

// A body must keep coming: a client that sent its first 100 KiB at once and then falls silent loses
// its connection within the rate window, however much it had sent before, and its part is removed.
TEST_F(WebServer, SilentBodyAfterAFastStartTimesOut) {
  int fd = raw_connect(port_);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head =
      upload_head("/upload", host(), 240 * 1024) + part_head() + std::string(100 * 1024, 'q');
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = read_answer(fd);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 408", 0) == 0) << answer;
  EXPECT_GT(waited, std::chrono::seconds(8));
  EXPECT_LT(waited, std::chrono::seconds(13));
  for (int i = 0; i < 50 && count_entries(dir_.path() / "uploads") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_entries(dir_.path() / "uploads"), 0u);
}

TEST(WebHosts, OwnHostsAreLoopbackOnTheBoundPortAndTheConfiguredNames) {
  core::WebConfig cfg;
  cfg.session_key = "k";
  cfg.allowed_hosts = {"panel.corp", "backup.corp:9000", "[fd00::5]:8444"};
  core::WebApp app(cfg);
  const int port = app.serve_in_background("127.0.0.1", 1);
  const std::string p = std::to_string(port);
  struct Case {
    std::string authority;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"[::1]:" + p, true},
      {"LOCALHOST:" + p, true},
      {"127.0.0.1", false},
      {"127.0.0.1:8445", false},
      {"127.0.0.1:5432", false},
      {"panel.corp:1234", true},
      {"panel.corp", true},
      {"backup.corp:9000", true},
      {"backup.corp:9001", false},
      {"backup.corp", false},
      {"[fd00::5]:8444", true},
      {"[fd00::5]:8445", false},
      {"evil.example:" + p, false},
      {"", false},
      {"panel.corp:99999", false},
      {"panel.corp:", false},
      {"pa nel.corp", false},
      {"localhost.evil:" + p, false},
      {"127.0.0.1.nip.io:" + p, false},
      {"127.1:" + p, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app.is_own_host(c.authority), c.own) << c.authority;
  for (const auto& v : brenmoor::testing::look_alike_hosts(port)) EXPECT_FALSE(app.is_own_host(v)) << v;
  app.stop();
}

// Loopback names on the TLS front proxy's port are the panel's own only while that proxy is trusted;
// without a port, the scheme's port is meant.
TEST(WebHosts, TheFrontProxyPortIsOwnOnlyWhileTheProxyIsTrusted) {
  struct Case {
    std::vector<std::string> trusted;
    int proxy_port;
    std::string authority;
    int default_port;
    bool own;
  };
  const Case cases[] = {
      {{}, 8445, "127.0.0.1:8445", 443, false},
      {{"10.0.0.2"}, 8445, "127.0.0.1:8445", 443, false},
      {{"127.0.0.1"}, 8445, "127.0.0.1:8445", 443, true},
      {{"::1"}, 8445, "localhost:8445", 443, true},
      {{"127.0.0.1"}, 8445, "127.0.0.1:8446", 443, false},
      {{"127.0.0.1"}, 8445, "127.0.0.1", 443, false},
      {{"127.0.0.1"}, 443, "127.0.0.1", 443, true},
      {{"127.0.0.1"}, 443, "127.0.0.1", 80, false},
      {{"127.0.0.1"}, 0, "127.0.0.1:8445", 443, false},
      {{"127.0.0.1"}, 8445, "127.0.0.1.evil.example:8445", 443, false},
  };
  for (const auto& c : cases) {
    core::WebConfig cfg;
    cfg.session_key = "k";
    cfg.trusted_proxies = c.trusted;
    cfg.front_proxy_port = [p = c.proxy_port] { return p; };
    core::WebApp app(cfg);
    EXPECT_EQ(app.is_own_host(c.authority, c.default_port), c.own)
        << c.authority << " proxy " << c.proxy_port;
  }
}

TEST_F(WebServer, StaticRangesAnswerExactly) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"", 200, "body{}", ""},
      {"bytes=0-3", 206, "body", "bytes 0-3/6"},
      {"bytes=4-", 206, "{}", "bytes 4-5/6"},
      {"bytes=-2", 206, "{}", "bytes 4-5/6"},
      {"bytes=2-100", 206, "dy{}", "bytes 2-5/6"},
      {"bytes=6-10", 416, "", "bytes */6"},
      {"bytes=6-", 416, "", "bytes */6"},
      {"bytes=999999-", 416, "", "bytes */6"},
      {"bytes=5-", 206, "}", "bytes 5-5/6"},
      {"bytes=0-1,3-4", 200, "body{}", ""},
      {"bytes=3-1", 200, "body{}", ""},
      {"items=0-1", 200, "body{}", ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Headers hs;
    if (!k.range.empty()) hs.emplace("Range", k.range);
    auto r = c.Get("/static/css/app.css", hs);
    ASSERT_TRUE(r) << k.range;
    EXPECT_EQ(r->status, k.status) << k.range;
    if (k.status != 416) {
      EXPECT_EQ(r->body, k.body) << k.range;
    }
    EXPECT_EQ(r->get_header_value("Content-Range"), k.content_range) << k.range;
  }
}

TEST_F(WebServer, SignedInAnswersAreNotCached) {
  auto c = client();
  EXPECT_EQ(c.Get("/session/get")->get_header_value("Cache-Control"), "");
  const std::string cookie = "session=" + core::encode_session(Json{{"user", "alice"}}, "k1");
  auto r = c.Get("/session/get", {{"Cookie", cookie}});
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(c.Get("/static/css/app.css", {{"Cookie", cookie}})->get_header_value("Cache-Control"),
            "public, max-age=3600");
}

TEST(WebHelpers, SessionCodecRefusesOtherEncodingsAndEmptyKeys) {
  const std::string good = core::encode_session(Json{{"user", "a"}}, "k");
  EXPECT_EQ(core::decode_session(good, "k")["user"], "a");
  EXPECT_EQ(core::decode_session(good + "=", "k"), Json::object()) << "padded signature";
  std::string std_alphabet = good;
  for (auto& ch : std_alphabet) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  if (std_alphabet != good) {
    EXPECT_EQ(core::decode_session(std_alphabet, "k"), Json::object());
  }
  EXPECT_EQ(core::decode_session(good, ""), Json::object());
  EXPECT_THROW(core::encode_session(Json{{"user", "a"}}, ""), std::invalid_argument);
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(core::decode_session(
                brenmoor::util::base64url_encode(deep).substr(0, brenmoor::util::base64url_encode(deep).find('=')) + ".x",
                "k"),
            Json::object());
}

// The Secure flag follows the configuration; with an empty signing key no session is written at all.
TEST(WebCookies, SecureFlagAndEmptyKey) {
  struct Case {
    std::string key;
    bool secure;
    std::string expected;  // "" when no session cookie may be sent
  } cases[] = {
      {"k", false, "; HttpOnly; SameSite=Lax"},
      {"k", true, "; HttpOnly; Secure; SameSite=Lax"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    core::WebConfig cfg;
    cfg.session_key = c.key;
    cfg.secure_cookie = c.secure;
    core::WebApp app(cfg);
    app.routes().add("/set", {}, "set", [](core::Request& q) {
      q.session()["user"] = "alice";
      return core::text("ok");
    });
    const int port = app.serve_in_background("127.0.0.1", 1);
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get("/set");
    ASSERT_TRUE(r);
    std::string cookie = r->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.empty() ? "" : cookie.substr(cookie.find("; Path=/") + 8), c.expected) << cookie;
    app.stop();
  }
}

TEST(WebHelpers, IdsAreParsedStrictlyInsideTheMetadataRange) {
  struct Case {
    Json value;
    bool allow_zero;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {1, false, 1},           {"42", false, 42},           {" 7 ", false, 7},        {2147483647, false, 2147483647},
      {2147483648LL, false, {}}, {"2147483648", false, {}},  {"99999999999999999999", false, {}},
      {0, false, {}},          {0, true, 0},                {"0", true, 0},           {-1, true, {}},
      {"-1", true, {}},        {"+5", false, {}},           {"5x", false, {}},        {"", false, {}},
      {2.0, false, {}},        {Json(nullptr), false, {}},  {Json::array({1}), false, {}},
      {18446744073709551615ULL, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parse_id(c.value, c.allow_zero), c.expected) << c.value.dump();
}

TEST(WebHelpers, BooleansAndPlaceholders) {
  for (auto v : {"1", "true", " TRUE ", "Yes", "on"}) EXPECT_TRUE(core::is_true_value(v)) << v;
  for (auto v : {"", "2", "y", "enabled", "0", "off"}) EXPECT_FALSE(core::is_true_value(v)) << v;
  EXPECT_EQ(core::fill_placeholders("Stop request for {n} jobs.", Json{{"n", 3}}),
            "Stop request for 3 jobs.");
  EXPECT_EQ(core::fill_placeholders("Job {job}", Json::object()), "Job {job}");
  EXPECT_EQ(core::fill_placeholders("Job {job} {other}", Json{{"job", "x"}}), "Job {job} {other}");
}
