#include "base/served_text.h"

#include <memory>
#include <mutex>

namespace brenmoor::base {

namespace {
std::mutex g_mu;
std::shared_ptr<const std::function<std::string()>> g_source;  // NOLINT: one per process
}  // namespace

void set_served_language_source(std::function<std::string()> source) {
  auto next = source ? std::make_shared<const std::function<std::string()>>(std::move(source)) : nullptr;
  std::lock_guard lk(g_mu);
  g_source = std::move(next);
}

std::string served_language() {
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lk(g_mu);
    source = g_source;
  }
  std::string lang;
  if (source) {
    try {
      lang = (*source)();
    } catch (const std::exception&) {
      lang.clear();  // a refusal is still said, in English
    }
  }
  return lang.empty() ? "en" : lang;
}

std::string served_text(std::string_view key, const TextValues& values) {
  return get_text(served_language(), key, values);
}

}  // namespace brenmoor::base
