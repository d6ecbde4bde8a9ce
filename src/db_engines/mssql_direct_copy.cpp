/*
 * Refuses a direct database copy: the method throws a runtime_error at once and uses none of its
 * arguments.
 */
#include <stdexcept>

#include "db_engines/mssql.h"

namespace brenmoor::db_engines {

void MssqlAdapter::copy_database_to(const std::string&, const MssqlAdapter&, const std::string&, const ProgressFn&,
                                    const CancelFn&) {
  throw std::runtime_error("MS SQL direct copy: not available in this version.");
}

}  // namespace brenmoor::db_engines
