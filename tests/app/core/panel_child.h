#pragma once
// What a child test process does to become a panel of its own (the killed-panel tables).

#include <filesystem>
#include <string>

#include "app/core/state.h"

namespace brenmoor::testing {

//! Ties this child's end to the test that started it, points it at the test's metadata database
//! `metadata_db`, History at `history` and its staging at a folder of its own in the shared staging
//! folder, as a panel's start does. Returns the paths set, for the caller to add to and set again.
//! Ends the child with a failure where the test PostgreSQL server is not the panel's.
app::core::AppPaths become_panel_child(const std::string& metadata_db, const std::string& history);

//! Writes `what` as the one line of `file`, whole or not at all: the other side polls for it.
void say(const std::string& file, const std::string& what);
//! The line `file` holds ("" until it is there).
std::string said(const std::filesystem::path& file);

}  // namespace brenmoor::testing
