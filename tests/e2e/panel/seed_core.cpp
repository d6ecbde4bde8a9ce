// The page foundation's seed: a preview page that shows the sign-in flash, a long operation with a
// child program for the monitor's stop button, and a route that fails.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "e2e/panel/test_panel.h"
#include "util/subprocess.h"

namespace brenmoor::e2e_panel {
namespace {

namespace core = app::core;
namespace jobs = app::jobs;

// Serves a rendered page, a cancellable job and a route that throws. The job's id ties everything
// together: the launcher, the registered child process, the cancel check and the progress updates
// use the same string, and the page gets it back to follow the job. A launch that does not start
// answers 409 without an id.
class CoreSeed : public Seed {
 public:
  std::string landing() const override { return "/_test/page"; }
  bool flash_on_sign_in() const override { return true; }

  void add_routes(core::WebApp& app, Stage&) override {
    app.routes().add("/_test/page", {"GET"}, "_test_page", [](core::Request& req) {
      return core::render_template(req, "landing.html", core::Json{{"title", "Preview"}});
    });
    app.routes().add("/_test/start_job", {"POST"}, "_test_start_job", [](core::Request&) {
      const std::string id = "e2e-job-" + std::to_string(std::time(nullptr));
      const auto started = jobs::launch({.id = id, .label = "e2e operation"}, [id](jobs::JobSlot& slot) {
        util::SubprocessOptions o;
        o.argv = {"/bin/sh", "-c", "sleep 120"};
        auto child = util::Subprocess::start(o);
        // Registered under the job's id so that a cancel can find the child; the matching
        // unregister comes after the wait.
        jobs::_register_cancelable_proc(child, id);
        const auto stop = jobs::cancel_check_for(id);
        // 1200 rounds of 100 ms last about as long as the child's sleep of 120 seconds. The cancel
        // check runs before each round, and progress stays at 99 from round 99 on.
        for (int i = 1; i <= 1200 && !stop(); ++i) {
          jobs::_touch_job(id, {.message = "working", .progress = std::min(i, 99), .log_line = "step"});
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        child->wait(std::chrono::seconds(5));
        jobs::_unregister_cancelable_proc(child, id);
        if (stop()) jobs::_mark_cancelled_ui();
        // Asked again here, so a cancel that arrives after the last round still gives "cancelled".
        slot.set_status(stop() ? "cancelled" : "ok");
      });
      if (started != jobs::Launch::started) return core::json_error(409, "busy");
      return core::json(core::Json{{"job_id", id}});
    });
    app.routes().add("/_test/boom", {"GET"}, "_test_boom",
                     [](core::Request&) -> core::Response { throw std::runtime_error("preview failure"); });
  }
};

}  // namespace

std::unique_ptr<Seed> core_seed() { return std::make_unique<CoreSeed>(); }

}  // namespace brenmoor::e2e_panel
