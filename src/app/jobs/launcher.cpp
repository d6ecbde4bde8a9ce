#include "app/jobs/launcher.h"

#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "base/translations.h"
#include "util/background.h"
#include "util/text.h"

namespace brenmoor::app::jobs {

bool launch_claimed(const std::string& job_id, std::function<void(JobSlot&)> body) {
  bool started = false;
  try {
    // The audit rows a job writes name the address of the request that started it.
    started = util::background_work().start([job_id, body = std::move(body),
                                             client = auth::request_client_address(),
                                             peer = auth::request_peer_address()] {
      auth::set_request_client_address(client);
      auth::set_request_peer_address(peer);
      JobSlot slot(job_id);
      const JobThreadScope scope(job_id);
      try {
        body(slot);
      } catch (const std::exception& e) {
        spdlog::error("job {}: {}", job_id, e.what());
      } catch (...) {
        spdlog::error("job {}: unknown error", job_id);
      }
    });
  } catch (const std::exception& e) {
    spdlog::error("job {}: {}", job_id, e.what());
  }
  if (!started) {
    spdlog::error("Cannot start worker thread for {}", job_id.empty() ? "operation" : job_id);
    _drop_unstarted_job(job_id);
  }
  return started;
}

std::optional<std::string> bad_job_name(const JobSpec& spec, const std::string& lang) {
  std::vector<std::string> all{spec.label, spec.fields.database.value_or(""), spec.fields.user.value_or("")};
  all.insert(all.end(), spec.names.begin(), spec.names.end());
  for (const std::string_view n : all)
    if (n.find('\0') != std::string_view::npos || util::valid_utf8(n) != n)
      return base::get_text(lang, "A name that is not valid UTF-8 cannot start a job: {name}",
                            {{"name", util::valid_utf8(n.substr(0, std::min<std::size_t>(n.find('\0'), 200)))}});
  return std::nullopt;
}

Launch launch(const JobSpec& spec, std::function<void(JobSlot&)> body) {
  if (stopping()) return Launch::not_started;
  if (auto bad = bad_job_name(spec, base::DEFAULT_LANGUAGE)) {
    spdlog::warn("job {} refused: {}", spec.id, *bad);
    return Launch::bad_name;
  }
  if (!_acquire_job(spec.id, spec.label, spec.fields)) return Launch::slots_full;
  if (spec.on_accepted) {
    try {
      spec.on_accepted();
    } catch (const std::exception& e) {
      spdlog::warn("job {}: {}", spec.id, e.what());
    }
  }
  return launch_claimed(spec.id, std::move(body)) ? Launch::started : Launch::not_started;
}

bool start_background(std::function<void()> fn) { return util::background_work().start(std::move(fn)); }

bool stopping() { return util::background_work().stopping(); }

void stop_and_join_all(std::chrono::milliseconds limit) {
  // New work is refused first, so nothing slips in between the stop and the join.
  util::background_work().refuse_new_work();
  _request_job_cancel({}, true);
  _kill_cancelable_procs();
  // Every job polls its stop and its children are gone; a step that ignores both (a driver call
  // that never returns) must not keep the process from ending.
  util::background_work().stop_and_join_for(limit);
}

void reopen_after_stop_for_tests() { util::background_work().reopen(); }

}  // namespace brenmoor::app::jobs
