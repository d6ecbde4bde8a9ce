// A panel for the browser test and for looking at the pages: the real application object over a
// scratch metadata database with one administrator, plus a test-only sign-in shortcut.
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/core/application.h"
#include "app/jobs/registry.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "base/fernet.h"
#include "support/test_env.h"
#include "util/subprocess.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;

namespace {
// Written by the signal handler and by the end of main, and polled by the stopper thread; a signal
// handler may write this type.
volatile std::sig_atomic_t g_stop = 0;
// Little is allowed inside a signal handler, so it only raises the flag and leaves the call to
// stop() to an ordinary thread.
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    // Differs from the 1 of a failed schema step, so a caller can tell a missing server from a
    // real failure.
    return 77;
  }
  // Declared before the application, so it is destroyed after it.
  brenmoor::testing::ScratchPgDatabase db(*pg);
  brenmoor::base::MetadataConnectionSettings s;
  s.host = pg->host;
  s.port = pg->port;
  s.user = pg->user;
  s.password = pg->password;
  md::db::set_metadata_database_name(db.name());
  md::db::set_metadata_server(s);
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  if (!md::ensure_application_schema(true)) return 1;
  // Has to follow the schema step, which creates the table; the sign-in route below uses the same
  // name and role.
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");

  const char* port_env = std::getenv("KELTO_WAITRESS_PORT");
  // Unset or non-numeric text gives 0; the port reported by serve's callback is the one to connect
  // to.
  const int port = port_env ? std::atoi(port_env) : 0;
  auto cfg = core::web_config_for("e2e-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  // The areas' hooks read the installation's own metadata database, which this scratch one is not.
  auto app = core::build_application(cfg, false);
  // Fills the session without asking for a password; "?lang=pl" gives "pl", no parameter gives
  // "en".
  app->routes().add("/_test/sign_in", {"GET"}, "_test_sign_in", [](core::Request& req) {
    auto& s = req.session();
    s["user"] = "admin";
    s["role"] = "admin";
    s["user_id"] = 1;
    s["lang"] = req.query("lang").value_or("en");
    s["permissions"] = core::Json::object();
    req.flash("Settings saved.", "success");
    return core::redirect("/_test/page");
  });
  app->routes().add("/_test/page", {"GET"}, "_test_page", [](core::Request& req) {
    return core::render_template(req, "landing.html", core::Json{{"title", "Preview"}});
  });
  // A long operation with a child program, for the monitor's stop button.
  app->routes().add("/_test/start_job", {"POST"}, "_test_start_job", [](core::Request&) {
    namespace jobs = brenmoor::app::jobs;
    const std::string id = "e2e-job-" + std::to_string(std::time(nullptr));
    if (!jobs::_acquire_job(id, "e2e operation")) return core::json_error(409, "busy");
    // The handler answers at once while the job goes on, so the thread is detached and holds its
    // own copy of the id.
    std::thread([id] {
      jobs::JobSlot slot(id);
      brenmoor::util::SubprocessOptions o;
      o.argv = {"/bin/sh", "-c", "sleep 120"};
      auto child = brenmoor::util::Subprocess::start(o);
      jobs::_register_cancelable_proc(child, id);
      const auto stop = jobs::cancel_check_for(id);
      // 1200 rounds of 100 ms match the child's 120 seconds; a stop is seen within about one
      // round. Progress follows i up to 99 and stays there, so a running job never shows 100.
      for (int i = 1; i <= 1200 && !stop(); ++i) {
        jobs::_touch_job(id, {.message = "working", .progress = std::min(i, 99), .log_line = "step"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      child->wait(std::chrono::seconds(5));
      jobs::_unregister_cancelable_proc(child, id);
      // The loop ends on a stop or when its rounds run out, so the outcome is asked again here.
      if (stop()) jobs::_mark_cancelled_ui();
      slot.set_status(stop() ? "cancelled" : "ok");
    }).detach();
    return core::json(core::Json{{"job_id", id}});
  });
  // The return type is spelled out because a body that only throws would be deduced as void.
  app->routes().add("/_test/boom", {"GET"}, "_test_boom",
                    [](core::Request&) -> core::Response { throw std::runtime_error("preview failure"); });

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app->stop();
  });
  app->serve("127.0.0.1", port, 4, [](int p) { std::cerr << "listening on " << p << "\n"; });
  // If serve returns without a signal, the stopper would still be polling and join would never
  // finish.
  g_stop = 1;
  stopper.join();
  return 0;
}
