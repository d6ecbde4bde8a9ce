#pragma once
// The page view a thread serves: reads of the catalogue tables repeated within one GET answer are
// taken from that answer's first read (metadata::db), never across answers.
#include <cstdint>

namespace brenmoor::base {

//! Marks this thread as serving one read-only request (a GET or HEAD handler) while alive. Nests:
//! an inner scope is a new one, and the outer one resumes after it.
class ReadOnlyRequestScope {
 public:
  ReadOnlyRequestScope();
  ~ReadOnlyRequestScope();
  ReadOnlyRequestScope(const ReadOnlyRequestScope&) = delete;
  ReadOnlyRequestScope& operator=(const ReadOnlyRequestScope&) = delete;

 private:
  std::uint64_t outer_;
};

//! The scope this thread is in now (a process-unique id), or 0 outside one.
std::uint64_t read_only_request_scope();

//! Runs `hook` on the thread of every scope that ends (what a layer above keeps for a scope).
void set_read_only_scope_end_hook(void (*hook)());

}  // namespace brenmoor::base
