#pragma once
// Every panel process that works with a metadata database holds a live mark there for as long as it
// runs: a row of its own in `panel_processes`, a session advisory lock keyed by that row, taken on a
// connection of its own, and a lease on that row that it renews every few seconds by the metadata
// server's clock. The server lets go of the lock when the process dies, but also when the server
// itself restarts; so another process counts it gone only once its lock is free and its lease has
// run out by more than a margin (counted from the server's own start at the earliest), or once its
// death is proven on this very machine. "Is that run gone" is asked of the server and the kernel,
// never guessed from what this process remembers.
#include <chrono>
#include <string>

namespace brenmoor::metadata {

//! How often a process renews its lease and checks its lock.
inline constexpr std::chrono::milliseconds PROCESS_RENEW_EVERY{2000};
//! How long a renewed lease holds.
inline constexpr std::chrono::seconds PROCESS_LEASE{10};
//! How long past its lease (and past the metadata server's start) a process with a free lock is
//! still counted alive: time for a live process to reconnect and take its lock again.
inline constexpr std::chrono::seconds PROCESS_LEASE_MARGIN{10};

//! This process's row in the current metadata database, its mark taken on first use; from then on a
//! renewer of this process keeps its lease and takes its lock again at once on a new connection
//! whenever the old one is lost. Only the first call per metadata database talks to the server.
//! Throws when that first mark cannot be taken.
long long this_process();

//! Whether process `id` is gone: a row from before the marks (id 0), or a process whose lock is free
//! and whose lease has lapsed by more than the margin, or one of this machine that no longer runs.
//! This process's own is never gone. Throws when the server cannot be asked.
bool process_gone(long long id);

//! This machine, as the marks name it: host name, boot and process namespace, so that a process of
//! another machine (or another container) of the same host name is never taken for one of ours.
std::string this_machine();

//! Lets go of every mark of this process (the renewer stops, the connections close). Called at exit.
void release_process_marks();

//! Tests: this process takes a new row and mark, as a second panel process would; the old mark
//! stays held (by the connection it was taken on, its lease no longer renewed) until
//! _drop_old_process_marks.
void _become_new_process_for_tests();
//! Tests: lets go of the marks _become_new_process_for_tests left, and from then on counts those
//! "processes" as proven dead, as a process of this machine that no longer runs is.
void _drop_old_process_marks_for_tests();
//! Tests: the lease this process writes and the margin it grants others (negative: the defaults).
void _set_process_lease_for_tests(std::chrono::milliseconds lease, std::chrono::milliseconds margin);

}  // namespace brenmoor::metadata
