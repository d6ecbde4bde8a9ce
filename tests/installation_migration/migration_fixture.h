#pragma once
// Two installations: two scratch metadata databases with the real schema on the test PostgreSQL
// server, each with its own master key. The process's metadata target is the second one (B).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installation_migration/installation_migration.h"
#include "support/test_env.h"

namespace brenmoor::installation_migration::testing {

inline constexpr const char* kKeyA = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
inline constexpr const char* kKeyB = "rOVzTu9Y9sa4Ol6FzVC0Zk2tYJgqt9L0oWk3xb2Fm1Q=";
inline constexpr const char* kKeyC = "Zk2tYJgqt9L0oWk3xb2Fm1QrOVzTu9Y9sa4Ol6FzVC0=";

class TwoInstallations : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  //! A bytea literal of `plain` sealed with `key`.
  static std::string sealed(const std::string& key, const std::string& plain);
  //! The plaintext of a stored bytea (hex text) under `key`, or "<unreadable>".
  static std::string opened(const std::string& key, const std::string& bytea_hex);
  //! Every row of the configuration tables, for before/after comparisons.
  std::string dump(brenmoor::testing::ScratchPgDatabase& db);
  ConnFactory conn(brenmoor::testing::ScratchPgDatabase& db);
  //! Source rows on A (users, servers, repositories, settings, a plan, a reset token, audit rows).
  void seed_source();
  //! Target rows on B (the administrator "ola", a kept setting, its own audit row and server).
  void seed_target();

  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> a_, b_;
  brenmoor::testing::ServerParams pg_;
};

}  // namespace brenmoor::installation_migration::testing
