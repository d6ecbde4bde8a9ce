// The benches' pipelines fail when any stage fails, and say which.
#include "bench_shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

TEST(BenchPipeline, AFailedStageFailsThePipeline) {
  struct Case {
    const char* pipeline;
    int status;
  };
  const Case cases[] = {
      {"printf 'a\\n' | cat > /dev/null", 0},
      {"exit 3", 3},
      // A dump that fails ahead of a compressor that ends well.
      {"( printf 'half a dump'; exit 2 ) | gzip -c > /dev/null", 2},
      {"printf 'x' | ( cat > /dev/null; exit 5 )", 5},
      {"( exit 4 ) | ( cat; exit 6 ) | cat > /dev/null", 4},
      // A list before the pipeline (CREATE DATABASE && load): its failure counts too.
      {"false && printf 'x' | cat", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(brenmoor::bench::run_pipeline(c.pipeline), c.status) << c.pipeline;
}

TEST(BenchPipeline, TheStagesStatusesAreNamed) {
  const auto err = std::filesystem::temp_directory_path() / ("bench_shell_test_" + std::to_string(getpid()));
  EXPECT_EQ(brenmoor::bench::run_pipeline("exec 2> '" + err.string() + "'; ( exit 2 ) | cat"), 2);
  std::ifstream in(err);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(err);
  EXPECT_EQ(said, "pipeline failed: stage statuses 2 0\n");
}
