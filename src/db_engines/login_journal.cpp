#include "db_engines/login_journal.h"

#include <atomic>

namespace brenmoor::db_engines {

namespace {
// Constant-initialised: the restore layer installs its journal while statics are being set up.
std::atomic<const LoginJournal*> g_journal{nullptr};
}  // namespace

const LoginJournal* login_journal() { return g_journal.load(); }

void set_login_journal(const LoginJournal* journal) { g_journal.store(journal); }

}  // namespace brenmoor::db_engines
