#pragma once
// The restores the load-rule suites run: a foreign file uploaded and restored by the administrator
// over server 7 (the test PostgreSQL), and the same file loaded by hand with psql, the oracle.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "util/text.h"

namespace brenmoor::testing::load_rules {

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;

inline std::string q(const std::string& s) { return brenmoor::util::enclose_doubling(s, '\''); }

class PgLoadRulesRestore : public t::RestoreRunPanel {
 protected:
  restore::RestoreOptions to(const std::string& target) {
    restore::RestoreOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.target_db = target;
    o.administrator = true;
    return o;
  }

  //! `script` as an uploaded .kvz restored over `target` by the administrator.
  void restore_upload(const std::string& target, const std::string& script) {
    const fs::path plain = work_.path() / "upload.sql";
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << script;
    const fs::path up = staging_ / "upload.kvz";
    brenmoor::archive::create_archive(plain.string(), up.string(), brenmoor::metadata::_backup_encryption_key());
    auto o = to(target);
    o.local_archive_path = up.string();
    restore::run_restore(target, "upload.kvz", "ola", o);
  }

  //! The objects of `db` (relations, routines, types, schemas outside the server's own) whose
  //! owner is not one of `allowed`.
  std::string owned_otherwise(const std::string& db, const std::string& allowed) {
    return t::pg_scalar(pg_,
                        "SELECT coalesce(string_agg(what, ', '), '') FROM ("
                        "SELECT c.relname || ':' || pg_get_userbyid(c.relowner) AS what FROM pg_class c JOIN "
                        "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND "
                        "pg_get_userbyid(c.relowner) NOT IN (" +
                            allowed +
                            ") UNION ALL SELECT p.proname || ':' || pg_get_userbyid(p.proowner) FROM pg_proc p "
                            "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public' AND "
                            "pg_get_userbyid(p.proowner) NOT IN (" +
                            allowed + ")) x",
                        db);
  }
};

//! `psql -X -f file` into `db` as the server's superuser, as an administrator loads a dump by hand
//! (`stop_on_error`: with ON_ERROR_STOP, so a statement the server refuses fails the load).
inline void psql_load(const t::ServerParams& s, const std::string& db, const fs::path& file,
                      bool stop_on_error = false) {
  const std::string cmd = "PGPASSWORD=" + q(s.password) + " psql -X -q" +
                          (stop_on_error ? " -v ON_ERROR_STOP=1" : "") + " -h " + s.host + " -p " +
                          std::to_string(s.port) + " -U " + s.user + " -d " + q(db) + " -f " + q(file.string()) +
                          " > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace brenmoor::testing::load_rules
