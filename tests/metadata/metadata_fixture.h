#pragma once
// A scratch metadata database on the PostgreSQL test server, a fixed master key, and a log capture.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/test_env.h"

namespace brenmoor::metadata::testing {

inline constexpr const char* kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

//! Collects every log line of the default logger while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  //! Lines at `level` containing `part`.
  int count(spdlog::level::level_enum level, const std::string& part) const;
  int warnings() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

//! Points every metadata access at a fresh scratch database (created empty, no schema).
class MetadataDb : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  //! Runs the schema pass on the scratch database.
  void migrate();
  void exec(const std::string& sql) { scratch_->exec(sql); }
  std::string scalar(const std::string& sql) { return scratch_->scalar(sql); }
  //! A bytea literal of the token of `plain` under the installed key.
  std::string sealed_literal(const std::string& plain);
  //! Points the metadata connection at a closed port (server down).
  void take_server_down();

  std::unique_ptr<::brenmoor::testing::ScratchPgDatabase> scratch_;
  ::brenmoor::testing::ServerParams pg_;
};

}  // namespace brenmoor::metadata::testing
