#pragma once
// The statements a load may send before the server has answered the ones before them.
#include <string_view>

namespace brenmoor::db_engines {

//! Whether `statement` (with its ";") is one of the forms that run no code of the database's: no
//! routine, trigger or expression of them is evaluated when the server runs them, so what they do,
//! and the standard_conforming_strings the server reports after them, cannot depend on when their
//! answer is read. pg_dump's tables (no partition bounds, no AS), sequences, a sequence's owning
//! column and a column's identity or nextval default. `scs`: standard_conforming_strings is on.
//! Pure.
bool pg_runs_ahead(std::string_view statement, bool scs);

}  // namespace brenmoor::db_engines
