/*
 * Looks up copy texts in a language that a process-wide source function names afresh at each
 * lookup.
 */
#include "db_engines/cross_engine/copy_text.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace brenmoor::db_engines::cross_engine {

namespace {
std::mutex g_mu;
std::shared_ptr<const std::function<std::string()>> g_source;  // NOLINT: one per process
}  // namespace

void set_text_language(std::function<std::string()> source) {
  // An empty function is stored as null, so ctext falls back to English instead of calling it.
  auto next = source ? std::make_shared<const std::function<std::string()>>(std::move(source)) : nullptr;
  std::lock_guard lk(g_mu);
  g_source = std::move(next);
}

std::string ctext(std::string_view key, const base::TextValues& values) {
  // Copied under the lock but called outside it: a source replaced meanwhile stays alive until its
  // call ends.
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lk(g_mu);
    source = g_source;
  }
  const std::string lang = source ? (*source)() : std::string("en");
  return base::get_text(lang.empty() ? "en" : lang, key, values);
}

void refuse_value_text(const std::string& where, const std::string& why, std::string_view value,
                       std::string_view then) {
  // Only `then` is translated; `why` appears as given.
  throw std::runtime_error(where + ": " + why + " („" + std::string(value) + "”); " + ctext(then));
}

}  // namespace brenmoor::db_engines::cross_engine
