#pragma once
// Every panel process that works with a metadata database holds a live mark there for as long as it
// runs: a row of its own in `panel_processes` and a session advisory lock keyed by that row, taken
// on a connection of its own. The server lets go of the lock when the process dies, so "is that run
// gone" is asked of the server, never guessed from what this process remembers.
#include <string>

namespace brenmoor::metadata {

//! This process's row in the current metadata database, its mark taken on first use (and taken
//! again should its connection have been lost). Throws.
long long this_process();

//! Whether the mark of process `id` is free: the process is gone. This process's own is never free.
//! A process of this host that no longer runs is waited for (up to a few seconds) while the server
//! notices its connection closed. Throws when the server cannot be asked.
bool process_gone(long long id);

//! Tests: this process takes a new row and mark, as a second panel process would; the old mark
//! stays held (by the connection it was taken on) until _drop_old_process_marks.
void _become_new_process_for_tests();
//! Tests: lets go of the marks _become_new_process_for_tests left, as those processes' deaths would.
void _drop_old_process_marks_for_tests();

}  // namespace brenmoor::metadata
