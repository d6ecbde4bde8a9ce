// Whether a panel process is gone is asked of the metadata server (its lock, its lease by the
// server's clock) and, on this machine, of the kernel: a process whose lock a metadata restart
// freed, or whose lease still runs, is alive; one whose lock is free and whose lease lapsed by more
// than the margin, or whose death this machine proves, is gone. A mark whose connection is lost is
// taken again on the same row.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "metadata/process_mark.h"
#include "metadata_fixture.h"
#include "support/wait.h"

namespace brenmoor::metadata::testing {
namespace {

using namespace std::chrono_literals;
namespace t = ::brenmoor::testing;

constexpr long long kMarkSpace = 0x626d7072;

class ProcessMark : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
  }
  void TearDown() override {
    _set_process_lease_for_tests(-1ms, -1ms);
    MetadataDb::TearDown();
  }

  //! A row of another process, as that process would have written it.
  long long other_process(const std::string& machine, long long pid, const std::string& lease) {
    return std::stoll(
        scalar("INSERT INTO panel_processes (host, pid, host_key, lease_until) VALUES ('elsewhere', " +
               std::to_string(pid) + ", " + machine + ", " + lease + ") RETURNING id"));
  }

  //! Who holds the lock of process `id`: a backend pid, or "" when nobody does.
  std::string holder(long long id) {
    return scalar(
        "SELECT coalesce(min(pid)::text, '') FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
        "classid = " +
        std::to_string(kMarkSpace) + " AND objid = " + std::to_string(id) + " AND objsubid = 2");
  }
};

//! The pid of a process of this machine that has ended (and been reaped).
long long ended_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST_F(ProcessMark, GoneOnlyWhenLockAndLeaseHaveBothLapsedOrDeathIsProvenHere) {
  const std::string here = "'" + this_machine() + "'", elsewhere = "'another machine|boot|ns'";
  const long long alive_pid = ::getpid(), dead_pid = ended_pid();
  // A margin longer than the server has run: a lease that lapsed an hour ago still counts as
  // having lapsed only at the server's start.
  const long long uptime_ms =
      std::stoll(scalar("SELECT (extract(epoch FROM now() - pg_postmaster_start_time()) * 1000)::bigint"));
  const std::chrono::milliseconds uptime(uptime_ms);
  // A margin the server has run longer than (test servers may have started moments ago).
  const std::chrono::milliseconds short_margin = std::min<std::chrono::milliseconds>(10s, uptime / 2);
  struct Case {
    const char* name;
    std::string machine;
    long long pid;
    const char* lease;
    bool locked;
    std::chrono::milliseconds margin;
    bool gone;
  } cases[] = {
      {"lock held, lease running", elsewhere, alive_pid, "now() + interval '1 hour'", true, 10s, false},
      {"lock freed by a metadata restart, lease running", elsewhere, alive_pid, "now() + interval '1 hour'",
       false, 10s, false},
      {"lock held, lease lapsed (a process that cannot reach the server to renew)", elsewhere, alive_pid,
       "now() - interval '1 hour'", true, 10s, false},
      {"lock free, lease lapsed by less than the margin", elsewhere, alive_pid,
       "now() - interval '2 seconds'", false, 10s, false},
      {"lock free, lease lapsed, but the server started less than a margin ago", elsewhere, alive_pid,
       "now() - interval '1 hour'", false, uptime + 3600s, false},
      {"lock free, lease lapsed by more than the margin", elsewhere, alive_pid, "now() - interval '1 hour'",
       false, short_margin, true},
      {"a panel from before the leases, lock free", elsewhere, alive_pid, "NULL", false, short_margin, true},
      {"a panel from before the leases, lock held", elsewhere, alive_pid, "NULL", true, 10s, false},
      {"this machine, its process ended, lease running", here, dead_pid, "now() + interval '1 hour'", false,
       10s, true},
      {"this machine, its process runs, lock free, lease running", here, alive_pid,
       "now() + interval '1 hour'", false, 10s, false},
      {"another machine with the ended pid, lease running", elsewhere, dead_pid, "now() + interval '1 hour'",
       false, 10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _set_process_lease_for_tests(-1ms, c.margin);
    const long long id = other_process(c.machine, c.pid, c.lease);
    std::unique_ptr<db::Conn> lock;
    if (c.locked) {
      lock = std::make_unique<db::Conn>(db::Conn::open(5));
      lock->exec("SELECT pg_advisory_lock($1::int4, $2::int4)", {db::num(kMarkSpace), db::num(id)});
    }
    EXPECT_EQ(process_gone(id), c.gone);
  }
  _set_process_lease_for_tests(-1ms, -1ms);
  // A row from before the marks is a gone run's; this process's own never is.
  EXPECT_TRUE(process_gone(0));
  EXPECT_FALSE(process_gone(this_process()));
}

TEST_F(ProcessMark, TheLeaseIsRenewedByTheServersClockWhileTheProcessRuns) {
  _set_process_lease_for_tests(3s, -1ms);
  const long long id = this_process();
  const std::string first =
      scalar("SELECT lease_until::text FROM panel_processes WHERE id = " + std::to_string(id));
  EXPECT_EQ(scalar("SELECT host_key FROM panel_processes WHERE id = " + std::to_string(id)), this_machine());
  // Renewed again and again, each time a lease from the server's now.
  ASSERT_TRUE(t::wait_until(
      [&] {
        return scalar("SELECT lease_until::text FROM panel_processes WHERE id = " + std::to_string(id)) !=
               first;
      },
      10s));
  EXPECT_EQ(scalar("SELECT (lease_until > now() AND lease_until <= now() + interval '3 seconds')::text FROM "
                   "panel_processes WHERE id = " +
                   std::to_string(id)),
            "true");
  EXPECT_NE(holder(id), "");
}

TEST_F(ProcessMark, ALostMarkConnectionTakesTheSameRowsLockAgainAtOnce) {
  const long long id = this_process();
  const std::string before = holder(id);
  ASSERT_NE(before, "");
  const std::string rows = scalar("SELECT count(*) FROM panel_processes");
  // The server ends the mark's session, as a lost connection would.
  scalar("SELECT pg_terminate_backend(" + before + ")::text");
  // Taken again by the renewer, without waiting for a journal write or a heartbeat.
  ASSERT_TRUE(t::wait_until([&] { return holder(id) != "" && holder(id) != before; }, 10s)) << holder(id);
  EXPECT_EQ(this_process(), id);
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_processes"), rows) << "a new mark was made instead";
  EXPECT_FALSE(process_gone(id));
}

}  // namespace
}  // namespace brenmoor::metadata::testing
