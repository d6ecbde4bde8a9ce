#include <cstdio>

#include <spdlog/spdlog.h>

#include "util/logging.h"

int main() {
  std::fputs("Brenmoor: ładowanie aplikacji (import app)...\n", stderr);
  brenmoor::util::setup_logging("logs/app.log", true);
  spdlog::info("brenmoor started");
  return 0;
}
