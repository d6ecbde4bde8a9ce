#pragma once
// The process environment behind one process-wide lock. setenv may reallocate `environ`, so every
// change and every walk of it (a child's copy) holds this lock; base::env_* go through it.
#include <mutex>
#include <optional>
#include <string>

namespace brenmoor::util {

//! The lock every access to the process environment holds.
std::mutex& environment_mutex();
//! The variable's value ("" counts as set), or nullopt when unset.
std::optional<std::string> environment_get(const std::string& name);
void environment_set(const std::string& name, const std::string& value, bool overwrite = true);
void environment_unset(const std::string& name);

}  // namespace brenmoor::util
