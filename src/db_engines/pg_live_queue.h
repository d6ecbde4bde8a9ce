#pragma once
// The task queue of a parallel pg_dump load: what its connections take, in which order, and which
// idle connections a key build may borrow.
#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace brenmoor::db_engines {

// Tasks handed to the connections while the script is still being read: the reader adds them and
// closes the queue at the end. They are taken by what still hangs on them: a table's pieces, its
// ANALYZE and its keys weigh the bytes of that table handed out so far, so the largest table's
// chain (load, statistics, keys) goes first and a small table's key never holds back the last
// pieces of a large one.
// A key taken when nothing is left to hand out borrows the connections that would stand idle: its
// build may use their memory and cores, and they take no task until it ends, so the load never
// holds more than its connections' worth of maintenance memory.
struct LiveQueue {
  //! What a running task holds beside its own connection.
  struct Slot {
    std::size_t lent = 0;  // idle connections it borrowed
    bool ending = false;   // its work is done and its connection about to be free
  };
  using Run = std::function<void(PGconn*, Slot&)>;
  struct Task {
    Run run;
    std::string table;       // empty: weighs its own bytes
    std::uint64_t bytes = 0;
    bool borrows = false;    // may borrow idle connections
  };
  struct Taken {
    Run run;
    Slot slot;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Task> tasks;
  std::map<std::string, std::uint64_t> table_bytes;
  std::size_t busy = 0;     // tasks running
  std::size_t ending = 0;   // of which past their work
  std::size_t lent = 0;     // idle connections lent to a running key
  std::size_t workers = 0;  // connections taking tasks
  bool closed = false;

  std::uint64_t weight(const Task& t) const {
    if (t.table.empty()) return t.bytes;
    const auto it = table_bytes.find(t.table);
    return it == table_bytes.end() ? t.bytes : it->second;
  }
  //! A connection may take a task: one is waiting and not every idle connection is lent.
  bool ready() const { return !tasks.empty() && busy + lent < workers; }
  //! The heaviest task, the earliest of equals, with the connections it borrows: the idle ones and
  //! those of tasks past their work, when nothing else is left to hand out. Called with `mu` held
  //! when ready().
  Taken take() {
    auto best = tasks.begin();
    for (auto it = std::next(best); it != tasks.end(); ++it)
      if (weight(*it) > weight(*best)) best = it;
    Taken t{std::move(best->run), {}};
    const bool borrows = best->borrows;
    tasks.erase(best);
    ++busy;
    if (borrows && closed && tasks.empty()) t.slot.lent = workers + ending - busy - lent;
    lent += t.slot.lent;
    return t;
  }
  //! Called with `mu` held by a task whose last act is adding tasks.
  void past_work(Slot& slot) {
    if (!slot.ending) ++ending;
    slot.ending = true;
  }
  //! `n` borrowed connections the task does not use.
  void give_back(Slot& slot, std::size_t n) {
    std::lock_guard lock(mu);
    slot.lent -= n;
    lent -= n;
    changed.notify_all();
  }
  void ended(const Slot& slot) {
    std::lock_guard lock(mu);
    lent -= slot.lent;
    if (slot.ending) --ending;
    --busy;
    changed.notify_all();
  }
};

}  // namespace brenmoor::db_engines
