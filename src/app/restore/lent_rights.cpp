/*
 * Keeps the rights a load grants in one journal row and reads such a row back. The two callbacks
 * of `lending_journal` share the row's id: one opens the row, the other closes it. `lent_accounts`
 * decodes the saved accounts and checks each rights text against a fixed word list before handing
 * it on.
 */
#include "app/restore/lent_rights.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "db_engines/mariadb/mysql_code_objects.h"
#include "util/crypto.h"

namespace brenmoor::app::restore {

namespace {

//! Whether `rights` lists database-level rights by their GRANT words alone: it is put into a REVOKE.
bool rights_words(const std::string& rights) {
  static const std::set<std::string> words = {
      "SELECT",      "INSERT",      "UPDATE",    "DELETE",         "CREATE",
      "DROP",        "REFERENCES",  "INDEX",     "ALTER",          "CREATE TEMPORARY TABLES",
      "LOCK TABLES", "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE", "ALTER ROUTINE",
      "EXECUTE",     "EVENT",       "TRIGGER",   "DELETE HISTORY"};
  std::size_t at = 0;
  while (at <= rights.size()) {
    // The separator is exactly a comma and a space: "SELECT, INSERT" passes, "SELECT,INSERT" is
    // looked up as one word and refused. Empty text or a trailing separator leaves an empty word,
    // which the list does not hold.
    const auto comma = rights.find(", ", at);
    if (!words.contains(rights.substr(at, comma == std::string::npos ? std::string::npos : comma - at)))
      return false;
    if (comma == std::string::npos) return true;
    at = comma + 2;
  }
  return false;
}

}  // namespace

db_engines::LendingJournal lending_journal(const SwapServer& s, const std::string& database) {
  // Shared because both callbacks outlive this call; 0 means no row is open.
  auto id = std::make_shared<long long>(0);
  db_engines::LendingJournal j;
  j.lending = [s, database, id](const std::vector<db_engines::LentRight>& lent) {
    nlohmann::json whom = nlohmann::json::array();
    // Hex, since JSON text must be UTF-8 and the bytes of a name need not be.
    for (const auto& l : lent) whom.push_back({util::hex_encode(l.user), util::hex_encode(l.host), l.rights});
    *id = journal_begin(journal_server_key(s.engine, s.conn), s.engine,
                        {KIND_LENT,
                         database,
                         util::hex_encode(util::random_bytes(6)),
                         {{"database", database}},
                         {{"accounts", whom}}});
  };
  j.taken_back = [id] {
    // The id is zeroed before the close runs, so a second call does nothing, even after a close
    // that threw.
    if (*id != 0) journal_close(std::exchange(*id, 0), "taken back");
  };
  return j;
}

std::vector<db_engines::LentRight> lent_accounts(const JournalRow& r) {
  std::vector<db_engines::LentRight> out;
  if (!r.saved.is_object()) return out;
  for (const auto& a : r.saved.value("accounts", nlohmann::json::array())) {
    const bool shaped = a.is_array() && (a.size() == 2 || a.size() == 3) && a[0].is_string() &&
                        a[1].is_string() && (a.size() == 2 || a[2].is_string());
    const auto user = shaped ? util::hex_decode(a[0].get<std::string>()) : std::nullopt;
    const auto host = shaped ? util::hex_decode(a[1].get<std::string>()) : std::nullopt;
    const std::string rights =
        shaped && a.size() == 3 ? a[2].get<std::string>() : db_engines::MYSQL_VIEW_MAKING_RIGHTS;
    // One bad entry refuses the whole row, so a caller never works from a partial list. An entry
    // of the wrong shape ends here too, its user and host left unset.
    if (!user || !host || !rights_words(rights))
      throw std::runtime_error("the journal's record of lent rights cannot be read");
    out.push_back({*user, *host, rights});
  }
  return out;
}

}  // namespace brenmoor::app::restore
