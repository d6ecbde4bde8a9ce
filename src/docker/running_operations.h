#pragma once
// What a restart of the panel would cut off: the application names its running operations here,
// and whatever stops the panel's container (an update, a backup folder re-binding) asks first.
#include <functional>
#include <string>
#include <vector>

namespace brenmoor::docker {

//! Installs the list of running operations (labels such as "backup:shop"); nullptr removes it.
void set_running_operations_source(std::function<std::vector<std::string>()> source);
//! The operations running now; empty when none or when no source is installed. Never throws.
std::vector<std::string> running_operations();
//! "a, b, c" of running_operations(), or "" when nothing runs.
std::string running_operations_text();

}  // namespace brenmoor::docker
