#include "base/request_scope.h"

#include <atomic>

namespace brenmoor::base {
namespace {

std::atomic<std::uint64_t> g_next{1};
thread_local std::uint64_t t_scope = 0;
std::atomic<void (*)()> g_end_hook{nullptr};

}  // namespace

ReadOnlyRequestScope::ReadOnlyRequestScope() : outer_(t_scope) { t_scope = g_next.fetch_add(1); }
ReadOnlyRequestScope::~ReadOnlyRequestScope() {
  if (auto hook = g_end_hook.load()) hook();
  t_scope = outer_;
}

void set_read_only_scope_end_hook(void (*hook)()) { g_end_hook.store(hook); }

std::uint64_t read_only_request_scope() { return t_scope; }

}  // namespace brenmoor::base
