#include "db_engines/code_object_rule.h"

namespace brenmoor::db_engines {

CodeObjectDecision decide_code_object(CodeObjectKind kind, const CodeObjectAccount& a) {
  // The registered login never becomes an account the source did not have: a proven file names it
  // only where the live database had it.
  if (a.named && a.proven_origin) return CodeObjectDecision::keep;
  if (a.named && a.exists && !a.registered_login && !a.beyond_database) return CodeObjectDecision::keep;
  return kind == CodeObjectKind::view || kind == CodeObjectKind::routine ? CodeObjectDecision::invoker
                                                                         : CodeObjectDecision::refuse;
}

}  // namespace brenmoor::db_engines
