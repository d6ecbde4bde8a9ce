#pragma once
// The operation history file logs/history.csv ("Data,Typ,Baza,Plik,Status,Użytkownik"): the
// reporting area's writer (CSV-quoted fields, one locked append a line).
#include "app/reporting/history_log.h"

namespace brenmoor::app::repository_files {

using reporting::HISTORY_HEADER;
using reporting::log_history;

}  // namespace brenmoor::app::repository_files
