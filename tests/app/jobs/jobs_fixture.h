#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"

namespace brenmoor::app::jobs::testing {

//! Fresh registry and monitor; the metadata server points at a closed port so persistence fails
//! at once; the slot count comes from `concurrency`.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void set_concurrency(std::optional<std::string> v) { concurrency_ = std::move(v); }

 private:
  std::optional<std::string> concurrency_ = std::string("1");
};

//! Points the metadata layer at a closed port (persistence then fails quickly) or restores it.
void use_unreachable_metadata();
void restore_metadata();

}  // namespace brenmoor::app::jobs::testing
