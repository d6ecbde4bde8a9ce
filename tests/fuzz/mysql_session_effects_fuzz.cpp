// One fuzz input is a block's SET statements of a MariaDB script, one a line, its first byte choosing
// which version comments the server runs. Each statement's assignments and the variables it reads
// and writes are read without a read outside its text, and the block's balance follows any sequence
// of them. A crash (a read outside what is held) or an exception is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db_engines/mariadb/mysql_session_effects.h"

namespace db = brenmoor::db_engines;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  db::MysqlServerKind server;
  server.mariadb = (data[0] & 1) != 0;
  server.version = 100000 + 100 * (data[0] >> 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  db::MysqlSessionBalance balance;
  // Each line is one statement of a block, in order.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view statement = text.substr(at, nl - at);
    const auto assignments = db::read_mysql_set(statement, server);
    const auto variables = db::mysql_set_variables(statement, server);
    if (variables)
      for (const auto& v : variables->reads) (void)v.size();
    if (assignments) balance.set(*assignments);
    (void)balance.balanced();
    at = nl + 1;
  }
  return 0;
}
