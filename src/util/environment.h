#pragma once
// The process environment behind one process-wide lock. setenv may reallocate `environ`, so every
// change and every walk of it (a child's copy) holds this lock; base::env_* go through it.
#include <mutex>
#include <optional>
#include <string>

namespace brenmoor::util {

//! The lock every access to the process environment holds.
std::mutex& environment_mutex();
//! The variable's value ("" counts as set), or nullopt when unset. A value of the run-time overlay
//! wins over the process environment.
std::optional<std::string> environment_get(const std::string& name);
//! Run-time configuration changes made while worker threads run: they go into this locked overlay
//! instead of setenv, which may move `environ` under a reader. Children do not inherit them.
void environment_overlay_set(const std::string& name, const std::string& value);
//! Drops every overlay value (tests).
void environment_overlay_clear();
//! Both also drop an overlay value of that name (with `overwrite`), so the newest change counts.
void environment_set(const std::string& name, const std::string& value, bool overwrite = true);
void environment_unset(const std::string& name);

}  // namespace brenmoor::util
