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
  explicit ShortStatementLimit(int ms) { base::set_panel_statement_timeout_ms(ms); }
  ~ShortStatementLimit() { base::set_panel_statement_timeout_ms(0); }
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
