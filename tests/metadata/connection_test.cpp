// Metadata connections carry their time-outs: a lock wait ends with the panel's statement limit,
// and a server that accepts but never answers gives a connection error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include "base/metadata_connection.h"
#include "base/pg_limits.h"
#include "metadata_fixture.h"

namespace brenmoor::metadata::testing {
namespace {

class ShortStatementLimit {
 public:
  explicit ShortStatementLimit(int ms) { base::set_panel_statement_timeout_ms_for_tests(ms); }
  ~ShortStatementLimit() { base::set_panel_statement_timeout_ms_for_tests(0); }
};

TEST_F(MetadataDb, LockWaitEndsWithTheStatementLimit) {
  exec("CREATE TABLE held (a int)");
  auto settings = db::metadata_server();
  settings.dbname = db::metadata_database_name();
  auto holder = base::open_metadata_connection(settings, base::transfer_limits());
  pqxx::work lock_tx(*holder);
  lock_tx.exec("LOCK TABLE held IN ACCESS EXCLUSIVE MODE");
  ShortStatementLimit limit(300);
  auto c = db::Conn::open(5);
  try {
    c.exec("SELECT count(*) FROM held");
    FAIL() << "the lock wait did not end";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.sqlstate(), "57014") << e.what();
  }
}

// A transaction ends on every road, so the connection goes back to the pool clean and is lent again.
TEST_F(MetadataDb, TransactionsEndBeforeTheConnectionGoesBack) {
  exec("CREATE TABLE kept (a int)");
  struct Case {
    const char* label;
    void (*body)(db::Conn&);
    const char* rows_after;
  } cases[] = {
      {"committed",
       [](db::Conn& c) {
         db::Transaction tx(c);
         tx.exec("INSERT INTO kept VALUES (1)");
         tx.commit();
       },
       "1"},
      {"left without commit",
       [](db::Conn& c) {
         db::Transaction tx(c);
         tx.exec("INSERT INTO kept VALUES (2)");
       },
       "1"},
      {"a statement failed",
       [](db::Conn& c) {
         try {
           db::Transaction tx(c);
           tx.exec("INSERT INTO kept VALUES (3)");
           tx.exec("SELECT * FROM no_such_table");
           ADD_FAILURE() << "no error";
         } catch (const db::Error& e) {
           EXPECT_EQ(e.sqlstate(), "42P01");
         }
       },
       "1"},
      {"an exception of the caller's",
       [](db::Conn& c) {
         try {
           db::Transaction tx(c);
           tx.exec("INSERT INTO kept VALUES (4)");
           throw std::runtime_error("caller");
         } catch (const std::runtime_error&) {
         }
       },
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::drain_metadata_pool();
    std::string pid;
    {
      auto conn = db::Conn::open();
      pid = conn.exec("SELECT pg_backend_pid()")[0][0].value_or("");
      c.body(conn);
    }
    EXPECT_EQ(base::metadata_pool_idle(), 1u);
    auto next = db::Conn::open();
    EXPECT_EQ(next.exec("SELECT pg_backend_pid()")[0][0].value_or(""), pid);
    // Outside a transaction block a savepoint is refused.
    try {
      next.exec("SAVEPOINT probe");
      ADD_FAILURE() << "the lent connection is inside a transaction";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.sqlstate(), "25P01") << e.what();
    }
    EXPECT_EQ(next.exec("SELECT count(*) FROM kept")[0][0], c.rows_after);
    EXPECT_EQ(scalar("SELECT count(*) FROM kept"), c.rows_after);
  }
  // A connection whose transaction is still open at the end is closed, never lent.
  base::drain_metadata_pool();
  {
    auto conn = db::Conn::open();
    conn.exec("BEGIN");
    conn.exec("INSERT INTO kept VALUES (5)");
  }
  EXPECT_EQ(base::metadata_pool_idle(), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM kept"), "1");
}

// A long load opens its own connection without the panel's statement limit; pooled ones keep it.
TEST_F(MetadataDb, TransferConnectionsAreNotCutByTheStatementLimit) {
  ShortStatementLimit limit(200);
  auto settings = db::metadata_server();
  settings.dbname = db::metadata_database_name();
  struct Case {
    const char* label;
    db::Conn (*open)(const base::MetadataConnectionSettings&);
    bool cut;
  } cases[] = {
      {"pooled", [](const base::MetadataConnectionSettings& s) { return db::Conn::open_at(s); }, true},
      {"transfer",
       [](const base::MetadataConnectionSettings& s) { return db::Conn::open_at(s, base::transfer_limits()); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::drain_metadata_pool();
    auto conn = c.open(settings);
    try {
      conn.exec("SELECT pg_sleep(0.6)");
      EXPECT_FALSE(c.cut);
    } catch (const db::Error& e) {
      EXPECT_TRUE(c.cut) << e.what();
      EXPECT_EQ(e.sqlstate(), "57014");
    }
  }
  base::drain_metadata_pool();
}

TEST_F(MetadataDb, ServerThatNeverAnswersGivesAConnectionError) {
  // A listener nobody serves: the kernel completes the connection, the startup reply never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  db::set_metadata_server(
      base::MetadataConnectionSettings{"127.0.0.1", ntohs(a.sin_port), pg_.user, pg_.password, "unused"});
  try {
    db::Conn::open(1);
    ADD_FAILURE() << "a silent server gave a connection";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.sqlstate(), "");
  }
  ::close(fd);
}

}  // namespace
}  // namespace brenmoor::metadata::testing
