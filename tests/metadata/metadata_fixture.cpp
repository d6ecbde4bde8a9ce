#include "metadata_fixture.h"

#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "util/crypto.h"

namespace brenmoor::metadata::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines;
  std::mutex m;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> g(m);
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(sink_->m);
  return sink_->lines;
}

int LogCapture::count(spdlog::level::level_enum level, const std::string& part) const {
  int n = 0;
  for (const auto& l : lines())
    if (l.level == level && l.text.find(part) != std::string::npos) ++n;
  return n;
}

int LogCapture::warnings() const {
  int n = 0;
  for (const auto& l : lines())
    if (l.level >= spdlog::level::warn) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(sink_->m);
  sink_->lines.clear();
}

void MetadataDb::SetUp() {
  BRENMOOR_REQUIRE_PG(pg);
  pg_ = pg;
  scratch_ = std::make_unique<::brenmoor::testing::ScratchPgDatabase>(pg);
  db::set_metadata_server(base::MetadataConnectionSettings{pg.host, pg.port, pg.user, pg.password, "unused"});
  db::set_metadata_database_name_for_tests(scratch_->name());
  set_process_master_key(kKey);
  set_clock_for_tests(nullptr);
  _invalidate_setting_cache();
  reset_schema_state_for_tests();
  reset_runtime_settings_for_tests();
  reset_server_db_list_cache_for_tests();
  set_database_lister(nullptr);
}

void MetadataDb::TearDown() {
  set_clock_for_tests(nullptr);
  _invalidate_setting_cache();
  reset_runtime_settings_for_tests();
  set_database_lister(nullptr);
  db::set_metadata_server(std::nullopt);
  db::set_metadata_database_name_for_tests("Brenmoor");
  scratch_.reset();
}

void MetadataDb::migrate() {
  reset_schema_state_for_tests();
  ASSERT_TRUE(ensure_application_schema(true));
}

std::string MetadataDb::sealed_literal(const std::string& plain) {
  return "'\\x" + util::hex_encode(seal_secret(plain)) + "'::bytea";
}

void MetadataDb::take_server_down() {
  db::set_metadata_server(base::MetadataConnectionSettings{"127.0.0.1", 1, pg_.user, pg_.password, "unused"});
}

}  // namespace brenmoor::metadata::testing
