// One fuzz input is one uploaded installation-migration package (a ZIP). Loading it answers with
// the package or throws the loader's refusal; a crash, memory beyond the bound or a hang is a finding.
#include <cstdint>
#include <exception>
#include <string_view>

#include "installation_migration/installation_migration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)brenmoor::installation_migration::load_package_bytes(bytes);
  } catch (const std::exception&) {
  }
  return 0;
}
