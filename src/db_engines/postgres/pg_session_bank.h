#pragma once
// Sessions of one login on one database opened ahead, before the server lets that login sign in no
// more: every later session the panel wants as that login is one of them, reset, and goes back when
// it is closed. So a password the login's own code sets for itself opens nothing.
#include <libpq-fe.h>

#include <mutex>
#include <string>
#include <vector>

namespace brenmoor::db_engines::pq {

class SessionBank {
 public:
  //! Holds `sessions` (open, of `user` on `database`) for open_session to hand out.
  SessionBank(std::string user, std::string database, std::vector<PGconn*> sessions);
  //! Closes what it holds; a session still out is closed when it comes back.
  ~SessionBank();
  SessionBank(const SessionBank&) = delete;
  SessionBank& operator=(const SessionBank&) = delete;

  //! The server's process ids of its sessions.
  const std::vector<int>& pids() const { return pids_; }

 private:
  friend PGconn* open_session(const std::string& conninfo);
  friend void close_session(PGconn* conn);
  std::string user_, database_;
  std::vector<PGconn*> idle_;
  std::vector<int> pids_;
};

//! A session for `conninfo`: one of a bank's when a bank holds the conninfo's user and database (its
//! start-up options set in it instead), else a new sign-in (check PQstatus). Throws when the bank
//! has none left or the reset fails.
PGconn* open_session(const std::string& conninfo);
//! Back to the bank it came from (when it is idle and whole), else closed.
void close_session(PGconn* conn);

}  // namespace brenmoor::db_engines::pq
