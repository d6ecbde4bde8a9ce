#pragma once
// The task queue of a parallel pg_dump load: what its connections take, in which order, and which
// idle connections a key build may borrow.
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brenmoor::db_engines {

// Tasks handed to the connections while the script is still being read: the reader adds them and
// closes the queue at the end. They are taken by what still hangs on them: a table's pieces, its
// ANALYZE and its keys weigh the bytes of that table handed out so far, so the largest table's
// chain (load, statistics, keys) goes first and a small table's key never holds back the last
// pieces of a large one.
// A key taken when nothing is left to hand out, and no heavier table's chain still runs, borrows
// the connections that would stand idle, those of tasks past their work and those running a
// lighter table's ANALYZE (which builds in no maintenance memory): its build may use their memory
// and cores, and they take no task until it ends, so the load never holds more than its
// connections' worth of maintenance memory.
// Keys of one table run side by side only when each is a CREATE INDEX: an ALTER TABLE key holds
// the table's exclusive lock, and a connection handed a key that waits for it would stand idle.
// A connection takes a third piece of a table that loads two already only when nothing else may
// run: more COPYs into one table mostly wait on its extension and buffer locks, cost the server
// more and end the table little sooner than another table's work would end.
struct LiveQueue {
  //! What a running task holds beside its own connection. It stays where it is while the task
  //! runs: a key that borrows a running task's connection keeps its address.
  struct Slot {
    std::size_t lent = 0;       // connections it borrowed, idle or still running their own task
    bool ending = false;        // its work is done and its connection about to be free
    bool analysing = false;     // it runs an ANALYZE
    std::uint64_t weight = 0;   // its task's, when taken
    Slot* borrower = nullptr;   // the key its connection is lent to while it still runs
    std::vector<Slot*> borrowed;  // the running tasks whose connections it borrowed
    std::string locks;          // its task's
    bool exclusive = false;
    std::string piece_of;       // the table whose COPY piece it loads
  };
  using Run = std::function<void(PGconn*, Slot&)>;
  struct Task {
    Run run;
    std::string table;       // empty: weighs its own bytes
    std::uint64_t bytes = 0;
    bool borrows = false;    // may borrow connections
    std::string locks{};     // the table a key builds on
    bool exclusive = false;  // it holds that table's exclusive lock
    bool piece = false;      // a COPY piece of `table`
  };
  static constexpr std::size_t kPiecesSideBySide = 2;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Task> tasks;
  std::map<std::string, std::uint64_t> table_bytes;
  std::set<Slot*> running;
  std::size_t busy = 0;       // tasks running
  std::size_t lent = 0;       // connections lent to a running key
  std::size_t lent_busy = 0;  // of which still running their own task
  std::size_t workers = 0;    // connections taking tasks
  bool closed = false;

  std::uint64_t weight(const Task& t) const {
    if (t.table.empty()) return t.bytes;
    const auto it = table_bytes.find(t.table);
    return it == table_bytes.end() ? t.bytes : it->second;
  }
  //! Two keys that may not run side by side: one table, and one of them holds its exclusive lock.
  static bool conflict(const std::string& locks, bool exclusive, const std::string& other, bool other_exclusive) {
    return !locks.empty() && locks == other && (exclusive || other_exclusive);
  }
  //! It would wait for the lock of a running key on its table.
  bool blocked(const Task& t) const {
    return std::any_of(running.begin(), running.end(),
                       [&](const Slot* s) { return conflict(t.locks, t.exclusive, s->locks, s->exclusive); });
  }
  //! A piece of a table that loads kPiecesSideBySide pieces already.
  bool crowded(const Task& t) const {
    return t.piece && !t.table.empty() &&
           static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [&](const Slot* s) {
             return s->piece_of == t.table;
           })) >= kPiecesSideBySide;
  }
  //! A connection may take a task: one is waiting, not blocked, and a connection is neither busy
  //! nor lent.
  bool ready() const {
    return busy + lent < workers + lent_busy &&
           std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) { return !blocked(t); });
  }
  //! The heaviest task not blocked, the earliest of equals, one not crowded first, into `slot`,
  //! with the connections it borrows when nothing else is left to hand out but what waits for its
  //! own lock. Called with `mu` held when ready().
  Run take(Slot& slot) {
    auto best = tasks.end();
    bool best_crowded = true;
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (blocked(*it)) continue;
      const bool c = crowded(*it);
      if (best == tasks.end() || (best_crowded && !c) || (c == best_crowded && weight(*it) > weight(*best))) {
        best = it;
        best_crowded = c;
      }
    }
    Run run = std::move(best->run);
    const bool borrows = best->borrows;
    slot = Slot{};
    slot.weight = weight(*best);
    slot.locks = std::move(best->locks);
    slot.exclusive = best->exclusive;
    if (best->piece) slot.piece_of = best->table;
    tasks.erase(best);
    const bool heaviest =
        std::none_of(running.begin(), running.end(), [&](const Slot* s) { return s->weight > slot.weight; });
    running.insert(&slot);
    ++busy;
    const bool rest_waits = std::all_of(tasks.begin(), tasks.end(), [&](const Task& t) {
      return conflict(t.locks, t.exclusive, slot.locks, slot.exclusive);
    });
    if (borrows && closed && rest_waits && heaviest) {
      slot.lent = workers + lent_busy - busy - lent;  // the idle ones
      for (Slot* s : running)
        if (s != &slot && !s->borrower && (s->ending || s->analysing)) {  // none is heavier
          s->borrower = &slot;
          slot.borrowed.push_back(s);
          ++slot.lent;
          ++lent_busy;
        }
      lent += slot.lent;
    }
    return run;
  }
  //! Called with `mu` held by a task whose last act is adding tasks.
  void past_work(Slot& slot) { slot.ending = true; }
  //! Called with `mu` held around a task's ANALYZE.
  void analysing(Slot& slot, bool on) { slot.analysing = on; }
  //! The borrowed connections, when the key does not use them.
  void give_back(Slot& slot) {
    std::lock_guard lock(mu);
    release(slot);
    changed.notify_all();
  }
  void ended(Slot& slot) {
    std::lock_guard lock(mu);
    release(slot);
    if (slot.borrower) {
      auto& b = slot.borrower->borrowed;
      b.erase(std::find(b.begin(), b.end(), &slot));
      slot.borrower = nullptr;
      --lent_busy;  // still lent, now idle
    }
    running.erase(&slot);
    --busy;
    changed.notify_all();
  }

 private:
  void release(Slot& slot) {
    for (Slot* s : slot.borrowed) {
      s->borrower = nullptr;
      --lent_busy;
    }
    slot.borrowed.clear();
    lent -= slot.lent;
    slot.lent = 0;
  }
};

}  // namespace brenmoor::db_engines
