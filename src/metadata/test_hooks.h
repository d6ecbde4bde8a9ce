#pragma once
// Hooks for tests: an injectable wall clock and resets of the process-wide state.
#include <functional>

namespace brenmoor::metadata {

//! Wall-clock seconds since the epoch, through the injectable clock.
double now_seconds();
//! Replaces the clock (nullptr restores the system clock).
void set_clock_for_tests(std::function<double()> clock);

//! Forgets the schema pass state; `pass` replaces the eight steps (nullptr restores them).
void reset_schema_state_for_tests(std::function<void()> pass = nullptr);
//! Empties the runtime settings so the next reader loads again.
void reset_runtime_settings_for_tests();
//! Empties the database-list cache.
void reset_server_db_list_cache_for_tests();

}  // namespace brenmoor::metadata
