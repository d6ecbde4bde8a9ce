/*
 * Turns stored codes into words for a reader: a change count becomes a History code, while codes
 * and types are looked up in fixed tables of translation keys and passed to base::get_text with
 * the reader's language. The tables are function-local statics, built on first use and only read
 * afterwards.
 */
#include "app/reporting/run_status.h"

#include <map>

#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

std::string finished_history_status(std::size_t changes) {
  return std::string(changes > 0 ? HISTORY_WITH_CHANGES : HISTORY_OK);
}

std::string status_word(std::string_view code, const std::string& lang) {
  // History codes are upper case, job outcomes lower case: one word for both.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"ok", "Status OK"},
      {"with_changes", "Status with changes"},
      {"error", "Status error"},
      {"failed", "Status error"},
      {"cancelled", "Status stopped"},
      {"interrupted", "Status interrupted"},
      {"refused", "Status refused"},
      {"no_backup", "Status no backup"},
      {"skipped", "Status skipped"},
      {"running", "Status running"},
  };
  // The code is folded before the search, so a key in the table has to be lower case:
  // "WITH_CHANGES" becomes "with_changes" and finds its entry.
  const auto it = keys.find(util::lower_ascii(code));
  return it == keys.end() ? std::string(code) : base::get_text(lang, it->second);
}

std::string history_type_word(std::string_view type, const std::string& lang) {
  // Older lines and other writers spell a type in lower case ("backup"): the same type.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"backup", "History type Backup"},
      {"restore", "History type Restore"},
      {"migration", "History type Migration"},
      {"createtestdb", "History type CreateTestDB"},
      {"testrestore", "History type TestRestore"},
      {"uploadbackup", "History type UploadBackup"},
      {"delete", "History type Delete"},
      {"deletebackups", "History type DeleteBackups"},
      {"clearrepository", "History type ClearRepository"},
      {"cleanuprepository", "History type CleanupRepository"},
  };
  // Trimming serves the search only: " Backup " finds "backup", while an unknown type is returned
  // with its spaces and case intact.
  const auto it = keys.find(util::lower_ascii(util::trim(type)));
  return it == keys.end() ? std::string(type) : base::get_text(lang, it->second);
}

}  // namespace brenmoor::app::reporting
