#pragma once
// One session of the registered login on a PostgreSQL server's maintenance database for the
// questions and statements of a swap, instead of a sign-in for each.
#include "app/restore/scratch_swap.h"

namespace brenmoor::app::restore {

//! While one lives on this thread, the PostgreSQL side of the scratch-then-swap replacement runs
//! what it runs on the maintenance database of `server` over one session, opened at its first use
//! and closed when the last of these on the thread goes. Nothing for another engine. Keep it to a
//! step of a few statements (an idle session may be ended by the server's own time-outs).
class PgSwapSession {
 public:
  explicit PgSwapSession(const SwapServer& server);
  ~PgSwapSession();
  PgSwapSession(const PgSwapSession&) = delete;
  PgSwapSession& operator=(const PgSwapSession&) = delete;

 private:
  bool active_ = false;
};

}  // namespace brenmoor::app::restore
