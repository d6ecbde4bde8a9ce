#include "db_engines/cross_engine/migrate.h"

#include <stdexcept>

namespace brenmoor::db_engines::cross_engine {

RowCounts migrate_cross_engine(std::string_view src_engine, std::string_view tgt_engine, const Credentials&,
                               const Credentials&, const std::string&, const std::string&,
                               const CrossProgressFn&, const CancelFn&) {
  throw std::invalid_argument("Nieobsługiwana para silników: " + std::string(src_engine) + " → " +
                              std::string(tgt_engine));
}

}  // namespace brenmoor::db_engines::cross_engine
