#include "db_engines/postgres/pg_live_queue.h"

#include <gtest/gtest.h>

namespace brenmoor::db_engines {
namespace {

LiveQueue::Task task(const std::string& table, bool borrows = false) {
  return {[](PGconn*, LiveQueue::Slot&) {}, table, 0, borrows};
}

LiveQueue::Task key(const std::string& table, bool exclusive, bool borrows = false) {
  auto t = task(table, borrows);
  t.locks = table;
  t.exclusive = exclusive;
  return t;
}

// Keys of one table: index builds side by side, an ALTER TABLE alone. A blocked key is passed over
// for what else waits, and is taken once the key it waits for ends.
TEST(LiveQueueLocks, AKeyWaitsOnlyForAKeyOfItsOwnTableThatConflicts) {
  struct Case {
    const char* name;
    bool first_exclusive;
    const char* second_table;
    bool second_exclusive;
    bool together;
  } cases[] = {
      {"two index builds of one table", false, "big", false, true},
      {"an index build waits for its table's ALTER TABLE", true, "big", false, false},
      {"an ALTER TABLE waits for its table's index build", false, "big", true, false},
      {"two ALTER TABLEs of one table", true, "big", true, false},
      {"another table's key", true, "small", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveQueue q;
    q.workers = 3;
    q.table_bytes = {{"big", 100}, {"small", 10}, {"other", 1}};
    LiveQueue::Slot a, b, d;
    q.tasks.push_back(key("big", c.first_exclusive));
    q.take(a);
    q.tasks.push_back(key(c.second_table, c.second_exclusive));
    EXPECT_EQ(q.ready(), c.together);
    if (c.together) continue;
    q.tasks.push_back(task("other"));
    ASSERT_TRUE(q.ready());
    q.take(b);
    EXPECT_EQ(b.weight, 1u);  // the lighter task that may run, not the heavier one that would wait
    EXPECT_FALSE(q.ready());
    q.ended(a);
    ASSERT_TRUE(q.ready());
    q.take(d);
    EXPECT_EQ(d.weight, 100u);
    EXPECT_TRUE(q.tasks.empty());
  }
}

// While one table loads two pieces, a third connection takes another table's piece or a key
// before that table's next piece, and the table's piece only when nothing else may run.
TEST(LiveQueueLocks, AThirdPieceOfOneTableWaitsForOtherWork) {
  auto piece = [](const std::string& table) {
    auto t = task(table);
    t.piece = true;
    return t;
  };
  struct Case {
    const char* name;
    LiveQueue::Task other;
    const char* third;  // the table whose piece the third connection loads ("": none)
  } cases[] = {
      {"another table's piece", piece("small"), "small"},
      {"another table's key", key("small", false), ""},
      {"a piece without a table", piece(""), ""},
      {"nothing else", piece("big"), "big"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveQueue q;
    q.workers = 4;
    q.table_bytes = {{"big", 100}, {"small", 10}};
    for (int i = 0; i < 3; ++i) q.tasks.push_back(piece("big"));
    q.tasks.push_back(std::move(c.other));
    LiveQueue::Slot a, b, d, e;
    q.take(a);
    q.take(b);
    EXPECT_EQ(a.piece_of, "big");
    EXPECT_EQ(b.piece_of, "big");
    ASSERT_TRUE(q.ready());
    q.take(d);
    EXPECT_EQ(d.piece_of, c.third);
    q.ended(a);
    ASSERT_TRUE(q.ready());
    q.take(e);
    EXPECT_EQ(e.piece_of, "big");  // the table's next piece, in the place of the one that ended
  }
}

// At the end, a key whose only waiting tasks wait for its own lock borrows the idle connections: they
// would stand idle until it ends anyway.
TEST(LiveQueueLocks, AKeyThatTheRestWaitsForBorrowsTheIdleConnections) {
  for (const bool rest_waits : {true, false}) {
    SCOPED_TRACE(rest_waits ? "only its table's index build waits" : "another table's task waits");
    LiveQueue q;
    q.workers = 3;
    q.table_bytes = {{"big", 100}, {"small", 10}};
    q.tasks.push_back(key("big", true, true));
    q.tasks.push_back(rest_waits ? key("big", false, true) : task("small"));
    q.closed = true;
    LiveQueue::Slot a;
    q.take(a);
    EXPECT_EQ(a.lent, rest_waits ? 2u : 0u);
    EXPECT_FALSE(rest_waits ? q.ready() : !q.ready());
    q.ended(a);
    EXPECT_TRUE(q.ready());
    EXPECT_EQ(q.lent, 0u);
  }
}

// Three connections. Which connections a key taken at the end borrows, and when the others may
// take a task again.
class LiveQueueBorrowing : public ::testing::Test {
 protected:
  void SetUp() override { three_connections(q); }
  static void three_connections(LiveQueue& into) {
    into.workers = 3;
    into.table_bytes = {{"big", 100}, {"small", 10}};
  }
  void push(const std::string& table, bool borrows = false) { q.tasks.push_back(task(table, borrows)); }
  LiveQueue q;
  LiveQueue::Slot a, b, c;
};

TEST_F(LiveQueueBorrowing, ALastKeyBorrowsIdleAndAnalysingConnectionsNeverARunningKey) {
  struct Case {
    const char* name;
    bool other_analyses;  // the other running task is an ANALYZE, else a key
    std::size_t lent;
  } cases[] = {
      {"an ANALYZE's connection is lent as it runs", true, 2},
      {"a running key keeps its own", false, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LiveQueue fresh;
    three_connections(fresh);
    fresh.tasks.push_back(task("small"));
    ASSERT_TRUE(fresh.ready());
    fresh.take(a);
    fresh.analysing(a, k.other_analyses);
    fresh.tasks.push_back(task("big", true));
    fresh.closed = true;
    ASSERT_TRUE(fresh.ready());
    fresh.take(b);
    EXPECT_EQ(b.lent, k.lent);
    EXPECT_EQ(fresh.lent, k.lent);
    // A task that comes now waits: the third connection is lent (and so is the first, when lent).
    fresh.tasks.push_back(task("small"));
    EXPECT_FALSE(fresh.ready());
    fresh.analysing(a, false);
    fresh.ended(a);
    // The first connection is free now; lent, it still takes nothing until the key ends.
    EXPECT_EQ(fresh.ready(), !k.other_analyses);
    fresh.ended(b);
    EXPECT_TRUE(fresh.ready());
    EXPECT_EQ(fresh.lent, 0u);
    EXPECT_EQ(fresh.lent_busy, 0u);
    EXPECT_EQ(fresh.busy, 0u);
  }
}

// The big key borrowed the running small ANALYZE's connection and the idle one; it then ends, or
// gives them back unused, while the ANALYZE still runs.
TEST_F(LiveQueueBorrowing, AKeyLettingGoBeforeTheAnalyseItBorrowedFreesEveryConnection) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the key ends" : "the key gives them back");
    LiveQueue fresh;
    three_connections(fresh);
    LiveQueue::Slot x, y, z;
    fresh.tasks.push_back(task("small"));
    fresh.take(x);
    fresh.analysing(x, true);
    fresh.tasks.push_back(task("big", true));
    fresh.closed = true;
    fresh.take(y);
    ASSERT_EQ(y.lent, 2u);
    if (ends)
      fresh.ended(y);
    else
      fresh.give_back(y);
    EXPECT_EQ(x.borrower, nullptr);
    EXPECT_EQ(fresh.lent, 0u);
    EXPECT_EQ(fresh.lent_busy, 0u);
    fresh.tasks.push_back(task("small"));
    fresh.tasks.push_back(task("small"));
    EXPECT_TRUE(fresh.ready());
    fresh.take(z);
    EXPECT_EQ(fresh.ready(), ends);  // a third task finds a connection unless the key still runs
    fresh.analysing(x, false);
    fresh.ended(x);
    fresh.ended(z);
    if (!ends) fresh.ended(y);
    EXPECT_EQ(fresh.busy, 0u);
  }
}

TEST_F(LiveQueueBorrowing, ALighterKeyLeavesTheConnectionsToAHeavierTablesChain) {
  push("big");
  q.take(a);
  q.analysing(a, true);  // the big table's ANALYZE, its key to follow
  push("small", true);
  q.closed = true;
  q.take(b);
  EXPECT_EQ(b.lent, 0u);
  q.analysing(a, false);
  push("big", true);
  q.past_work(a);
  q.take(c);  // the big key borrows the ending ANALYZE's connection, not the small key's
  EXPECT_EQ(c.lent, 1u);
  q.ended(a);
  q.ended(b);
  q.ended(c);
  EXPECT_EQ(q.lent, 0u);
  EXPECT_EQ(q.lent_busy, 0u);
}

TEST_F(LiveQueueBorrowing, AKeyWithWorkLeftInTheQueueOrBeforeTheEndBorrowsNothing) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "another task waits" : "the script is still read");
    LiveQueue fresh;
    three_connections(fresh);
    fresh.tasks.push_back(task("big", true));
    if (closed) fresh.tasks.push_back(task("small"));
    fresh.closed = closed;
    LiveQueue::Slot s;
    fresh.take(s);
    EXPECT_EQ(s.lent, 0u);
    EXPECT_TRUE(closed ? fresh.ready() : !fresh.ready());
    fresh.ended(s);
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
