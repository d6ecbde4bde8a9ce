// Taking over the metadata database of an earlier installation: the key must open what is sealed
// there, and a refused import changes nothing.
#include "setup_fixture.h"

using namespace brenmoor::testing::setup;
namespace setup = brenmoor::app::setup;
namespace fs = std::filesystem;

namespace {

// Plays the wizard's import step against a database that an earlier installation may have left
// behind. make_previous_installation builds that database and then puts this process back into an
// unconfigured state, fields supplies the form, and expect_unchanged shows that a refusal left no
// trace. The tests post to the verify route, the finish route or both, and compare the answers
// with the process key, the key file and the setup state.
class ImportPanel : public SetupPanel {
 protected:
  // An earlier installation on the test server, sealed with `old_key_` (or nothing sealed), while
  // this process is still unconfigured: no password, no key file.
  void make_previous_installation(bool sealed) {
    // The old key must be in force before anything is stored, because set_setting seals with the
    // process key. Only afterwards does the process switch to key_, which cannot open that value.
    md::set_process_master_key(old_key_);
    make_metadata_db(true);
    if (sealed)
      md::set_setting("app", "smtp_server", "mail.example.com");
    else
      db_exec("INSERT INTO db_servers (name, host, port, username) VALUES ('old', 'db.example', 5432, 'u')");
    md::set_process_master_key(key_);
    md::db::set_metadata_server(settings_of(pg_, "unset-pwd"));
    // Both caches still describe the installation just built. Unless they are dropped, the panel
    // could start from that state instead of the unconfigured one.
    md::_invalidate_setting_cache();
    setup::clear_setup_state_cache();
  }
  // The connection fields are always the working ones, so the key alone decides the outcome. The
  // password comes from the form, since the process itself holds only "unset-pwd".
  httplib::Params fields(const std::string& key) const {
    return {{"pg_host", pg_.host}, {"pg_port", std::to_string(pg_.port)}, {"pg_user", pg_.user},
            {"pg_password", pg_.password}, {"master_encryption_key", key}};
  }
  // Compares with the state make_previous_installation leaves: the "unset-pwd" password, key_ in
  // memory and neither file on disk. A test that skips that helper has to set the same server
  // settings first.
  void expect_unchanged(const std::string& why) {
    EXPECT_EQ(md::db::metadata_server().password, "unset-pwd") << why;
    EXPECT_EQ(md::process_master_key(), key_) << why;
    EXPECT_FALSE(fs::exists(brenmoor::base::fernet_key_file_path())) << why;
    EXPECT_FALSE(fs::exists(data_.path() / "config_local.py")) << why;
    EXPECT_EQ(setup::setup_state(), setup::SetupState::needed) << why;
  }
  std::string old_key_ = brenmoor::base::Fernet::generate_key();
};

}  // namespace

TEST_F(ImportPanel, KeyProofOnASealedDatabase) {
  make_previous_installation(true);
  start();
  Client b(port_);
  struct Case {
    const char* name;
    std::string key;
    int status;
    const char* message_part;
  };
  const Case cases[] = {
      {"the right key", old_key_, 200, "valid for this database"},
      {"a wrong key", brenmoor::base::Fernet::generate_key(), 400, "previous installation"},
      {"no key, none of ours opens it", "", 400, "previous installation"},
      {"a malformed key", "abc", 400, "Invalid encryption key"},
  };
  for (const auto& c : cases) {
    auto r = b.post("/setup/api/verify_import_key", fields(c.key));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(Json::parse(r->body)["message"].get<std::string>().find(c.message_part), std::string::npos) << c.name;
    // The finish route must refuse the same keys by itself, without relying on an earlier verify.
    // The right key is only verified in this loop, and the next row's expect_unchanged shows that
    // a successful verify stores nothing either.
    if (c.status != 200) {
      auto f = b.post("/setup/api/finish_import", fields(c.key));
      EXPECT_EQ(f->status, 400) << c.name << ": " << f->body;
      expect_unchanged(c.name);
    }
  }
  // This has to come after the loop: a finished import turns the state to ready, and from then on
  // the route answers 403, as the last check shows.
  auto done = b.post("/setup/api/finish_import", fields(old_key_));
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(Json::parse(done->body)["redirect"], "/?setup=import_ok");
  EXPECT_EQ(setup::setup_state(), setup::SetupState::ready);
  EXPECT_EQ(md::process_master_key(), old_key_);
  EXPECT_EQ(brenmoor::base::read_persisted_fernet_key().value_or(""), old_key_);
  // Forces the next read to go back to the database, so it proves that the adopted key opens the
  // sealed value.
  md::_invalidate_setting_cache();
  EXPECT_EQ(md::get_setting("app", "smtp_server").value_or(""), "mail.example.com");
  EXPECT_EQ(b.post("/setup/api/finish_import", fields(old_key_))->status, 403);
}

TEST_F(ImportPanel, ADatabaseWithNothingSealedTakesTheTypedKey) {
  make_previous_installation(false);
  start();
  Client b(port_);
  // Freshly generated, so it matches neither old_key_ nor key_. With nothing sealed there is
  // nothing to test it against, and it becomes the process key.
  const std::string typed = brenmoor::base::Fernet::generate_key();
  EXPECT_EQ(b.post("/setup/api/verify_import_key", fields(typed))->status, 200);
  auto done = b.post("/setup/api/finish_import", fields(typed));
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(md::process_master_key(), typed);
}

TEST_F(ImportPanel, AnEmptyDatabaseIsNoInstallationToImport) {
  // Set by hand because this test does not call make_previous_installation, and expect_unchanged
  // compares with this password.
  md::db::set_metadata_server(settings_of(pg_, "unset-pwd"));
  // The database exists but gets no schema, so the refusal is about missing content and not about
  // a failed connection.
  pg_exec(pg_, "CREATE DATABASE \"" + dbname_ + "\"");
  start();
  Client b(port_);
  auto r = b.post("/setup/api/finish_import", fields(""));
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("No saved Brenmoor configuration"), std::string::npos) << r->body;
  expect_unchanged("empty database");
}
