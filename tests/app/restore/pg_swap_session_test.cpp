// A swap asks its questions and makes its move over one session of the maintenance database: a
// move the server refuses must leave that session as clean as a new one, so the settling that
// follows reads the server as it is.
#include <gtest/gtest.h>

#include <string>

#include "app/restore/pg_swap_session.h"
#include "app/restore/scratch_engine.h"
#include "support/test_env.h"
#include "swap_server_of.h"

namespace {

namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;

TEST(PgSwapSession, AMoveTheServerRefusesLeavesTheSessionAnsweringAsItStands) {
  const auto server = t::pg_server();
  if (!server) {
    if (t::servers_required()) FAIL() << "PostgreSQL test server missing";
    GTEST_SKIP() << "no PostgreSQL test server";
  }
  const std::string from = t::unique_name("ss_from"), target = t::unique_name("ss_target"),
                    taken = t::unique_name("ss_taken");
  t::PgDropper d1{*server, from}, d2{*server, target}, d3{*server, taken};
  for (const auto& db : {from, target, taken}) t::pg_exec(*server, "CREATE DATABASE " + db);
  const auto s = t::swap_server_of("postgres", *server);
  const auto& engine = restore::pg_scratch_engine();
  restore::Exchange x;
  x.from = from;
  x.target = target;
  x.aside = taken;  // a name that is taken: the move's first rename fails inside its transaction
  x.replaced = true;
  const restore::PgSwapSession one_session(s);
  EXPECT_ANY_THROW(engine.move(s, x));
  // The questions a settling asks next, on the same session: each name where it stood.
  EXPECT_TRUE(engine.exists(s, from));
  EXPECT_TRUE(engine.exists(s, target));
  EXPECT_FALSE(engine.exists(s, t::unique_name("ss_never")));
}

}  // namespace
