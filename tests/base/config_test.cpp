/*
 * Checks how a BaseConfig is put together from defaults, KELTO_ environment variables,
 * config_local.py and app_pg.json, and how the .env loader and the connection string treat their
 * input. Most tests use a fixture that clears the variables and supplies a scratch program folder;
 * they write files, set variables, then call build_base_config or a single layer. The environment
 * belongs to the whole process and some layers write back to it, so the order of steps inside a
 * test matters. Later steps often rely on files or variables left by earlier ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/app_pg.h"
#include "base/config.h"
#include "base/env.h"
#include "base/metadata_connection.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using namespace brenmoor::base;
using brenmoor::testing::ScopedEnv;

namespace {

// SetUp unsets each of these, so settings from the shell that runs the tests cannot change a
// result. A test that depends on another variable needs it listed here.
const char* const kAllVars[] = {"KELTO_SERVER",
                                "KELTO_PGPASSWORD",
                                "KELTO_PG_PORT",
                                "KELTO_PG_ADMIN_USER",
                                "KELTO_DB_NAME",
                                "KELTO_USERNAME",
                                "KELTO_PASSWORD",
                                "KELTO_BACKUP_DIR",
                                "KELTO_PG_BIN",
                                "KELTO_PG_DUMPALL_PATH",
                                "KELTO_SEVEN_ZIP",
                                "KELTO_SMTP_SERVER",
                                "KELTO_SMTP_PORT",
                                "KELTO_EMAIL_FROM",
                                "KELTO_EMAIL_TO",
                                "KELTO_EMAIL_USER",
                                "KELTO_EMAIL_PASS",
                                "KELTO_FERNET_KEY",
                                "KELTO_IGNORE_CONFIG_LOCAL",
                                "KELTO_DATA_DIR"};

// A clean environment and a scratch program folder; /.dockerenv is pointed at a missing file.
struct ConfigFixture : ::testing::Test {
  ScopedEnv env;
  util::ScopedTempPath dir = util::ScopedTempPath::folder();
  BaseConfigOptions opts;
  void SetUp() override {
    for (auto* v : kAllVars) env.set(v, std::nullopt);
    // The program folder is a child of the scratch folder, which leaves room beside it for data,
    // ProgramData and the container mark without mixing them with program files.
    opts.base_dir = dir.path() / "prog";
    fs::create_directories(opts.base_dir);
    // Only the path is set; a test that needs the container mark creates it there.
    opts.dockerenv_path = dir.path() / "dockerenv";
  }
  // Opening the stream truncates, so a second write replaces the earlier content. The temporary
  // stream closes at the end of its statement, which puts the text on disk before the code under
  // test reads it.
  void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
  }
};

}  // namespace

TEST_F(ConfigFixture, DefaultsAndEnvironment) {
  auto c = build_base_config(opts);
  EXPECT_EQ(c.SERVER, "127.0.0.1");
  EXPECT_EQ(c.PG_PORT, 5432);
  EXPECT_EQ(c.PGPASSWORD, "unset-pwd");
  EXPECT_EQ(c.FERNET_KEY, "unset-pwd");
  EXPECT_EQ(c.DB_NAME, "Brenmoor");
  EXPECT_EQ(c.EMAIL_USER, "smtp-user");
  EXPECT_EQ(c.SMTP_PORT, 25);
  EXPECT_EQ(c.PROGRAMDATA_CONFIG_LOCAL_PATH, "");
  EXPECT_EQ(c.BACKUP_DIR, (opts.base_dir / "backups").string());

  env.set("KELTO_SERVER", "");  // set but empty: empty text, not the default
  env.set("KELTO_PG_PORT", " 6543 ");
  env.set("KELTO_PG_ADMIN_USER", "brenmoor_admin");
  c = build_base_config(opts);
  EXPECT_EQ(c.SERVER, "");
  EXPECT_EQ(c.PG_PORT, 6543);
  EXPECT_EQ(metadata_connection_settings(c).user, "brenmoor_admin");
  EXPECT_EQ(metadata_connection_settings(c).dbname, "Brenmoor");

  // Blanks are dropped only at the ends, so " 6543 " is a port but "54 32" is not. An empty port
  // is an error, unlike an empty server name, which is kept.
  for (const char* bad : {"", "abc", "54 32"}) {
    env.set("KELTO_PG_PORT", bad);
    EXPECT_THROW(build_base_config(opts), std::invalid_argument) << "'" << bad << "'";
  }
  // The port has to be unset first. It still holds "54 32", which would throw by itself and hide
  // whether the SMTP port is checked.
  env.set("KELTO_PG_PORT", std::nullopt);
  env.set("KELTO_SMTP_PORT", "x");
  EXPECT_THROW(build_base_config(opts), std::invalid_argument);
}

TEST_F(ConfigFixture, ClientProgramCandidates) {
  // The program's own tools folder wins over every installed client.
  write(opts.base_dir / "tools/postgres/bin/pg_dumpall", "");
  // An empty file is enough here, because the lookup goes by existence and not by content.
  auto c = build_base_config(opts);
  EXPECT_EQ(c.PG_BIN, (opts.base_dir / "tools/postgres/bin").string());
  EXPECT_EQ(c.PG_DUMPALL_PATH, (opts.base_dir / "tools/postgres/bin/pg_dumpall").string());

  // KELTO_PG_BIN set to a folder with pg_dumpall: that file, unless the own copy exists.
  fs::path other = dir.path() / "pg/bin";
  write(other / "pg_dumpall", "");
  env.set("KELTO_PG_BIN", other.string());
  c = build_base_config(opts);
  // The two values are chosen separately: PG_BIN follows the variable at once, while
  // PG_DUMPALL_PATH stays with the program's own copy until the tools folder is removed below.
  EXPECT_EQ(c.PG_BIN, other.string());
  EXPECT_EQ(c.PG_DUMPALL_PATH, (opts.base_dir / "tools/postgres/bin/pg_dumpall").string());
  fs::remove_all(opts.base_dir / "tools");
  c = build_base_config(opts);
  EXPECT_EQ(c.PG_DUMPALL_PATH, (other / "pg_dumpall").string());

  env.set("KELTO_PG_BIN", "");
  c = build_base_config(opts);
  EXPECT_EQ(c.PG_BIN, "");

  // Empty and missing entries are skipped and the first existing path is returned; the fallback
  // comes back unchecked when nothing matches.
  EXPECT_EQ(_first_existing({"", (dir.path() / "nope").string(), other.string()}, "fb"), other.string());
  EXPECT_EQ(_first_existing({(dir.path() / "nope").string()}, "fb"), "fb");
}

TEST_F(ConfigFixture, LocalFileOverridesAndKeepsDerivedValues) {
  write(opts.base_dir / "config_local.py",
        "SERVER = 'meta.local'\nPG_PORT = 5544\nPG_BIN = '/opt/pg/bin'\nFERNET_KEY = 'k'\nEXTRA = [1, 2]\n");
  // Uses a program folder with no config_local.py, so it holds the values that apply before a
  // local file and serves as the reference below.
  auto plain = build_base_config(BaseConfigOptions{dir.path() / "empty", opts.dockerenv_path});
  auto c = build_base_config(opts);
  EXPECT_EQ(c.SERVER, "meta.local");
  EXPECT_EQ(c.PG_PORT, 5544);
  EXPECT_EQ(c.PG_BIN, "/opt/pg/bin");
  EXPECT_EQ(c.PG_DUMPALL_PATH, plain.PG_DUMPALL_PATH);  // worked out before the file, never again
  // A name that is not a known setting is not an error; its parsed value is kept in local_values.
  EXPECT_EQ(c.local_values.at("EXTRA").items.size(), 2u);

  // A fault on the last line: the start stops and nothing of the file is applied.
  write(opts.base_dir / "config_local.py", "SERVER = 'meta.local'\nPG_PORT = 5544\nPG_BIN = x\n");
  EXPECT_THROW(build_base_config(opts), ConfigLocalError);
  // build_base_config returns nothing when it throws, so the layer is also run directly on an
  // existing object. Two valid lines come before the fault, and unchanged SERVER and PG_PORT show
  // that neither was applied.
  BaseConfig kept = plain;
  EXPECT_THROW(_exec_config_local_py(kept, opts.base_dir / "config_local.py"), ConfigLocalError);
  EXPECT_EQ(kept.SERVER, "127.0.0.1");
  EXPECT_EQ(kept.PG_PORT, 5432);

  // A port that is not a number is refused with its line.
  write(opts.base_dir / "config_local.py", "A = 1\nPG_PORT = 'abc'\n");
  try {
    build_base_config(opts);
    ADD_FAILURE();
  } catch (const ConfigLocalError& e) {
    EXPECT_NE(std::string(e.what()).find("config_local.py: line 2"), std::string::npos) << e.what();
  }
}

TEST_F(ConfigFixture, ProgramDataCopy) {
  // The ProgramData path is empty by default, so both locations are set by hand and the layer is
  // called directly. Each step works on its own copy of this object, while the files carry over
  // from step to step.
  BaseConfig c = build_base_config(opts);
  c.app_config_local_path = opts.base_dir / "config_local.py";
  c.PROGRAMDATA_CONFIG_LOCAL_PATH = (dir.path() / "ProgramData/Brenmoor/config_local.py").string();
  fs::path pd = c.PROGRAMDATA_CONFIG_LOCAL_PATH;

  // Program-folder copy read; the missing ProgramData copy is created, owner-only.
  write(c.app_config_local_path, "SERVER = 'a'\n");
  BaseConfig c1 = c;
  apply_config_local_layer(c1, opts.dockerenv_path);
  EXPECT_EQ(c1.SERVER, "a");
  ASSERT_TRUE(fs::exists(pd));
  EXPECT_EQ(util::read_file(pd), "SERVER = 'a'\n");
  EXPECT_EQ(util::file_mode(pd), 0600);

  // Both present and different: the program-folder copy wins, the other stays as it is.
  write(pd, "SERVER = 'b'\n");
  BaseConfig c2 = c;
  apply_config_local_layer(c2, opts.dockerenv_path);
  EXPECT_EQ(c2.SERVER, "a");
  EXPECT_EQ(util::read_file(pd), "SERVER = 'b'\n");

  // Only the ProgramData copy: it is read and nothing is copied back.
  fs::remove(c.app_config_local_path);
  // The ProgramData file still holds 'b' from the step before, and that is the value expected
  // here.
  BaseConfig c3 = c;
  apply_config_local_layer(c3, opts.dockerenv_path);
  EXPECT_EQ(c3.SERVER, "b");
  EXPECT_FALSE(fs::exists(c.app_config_local_path));
}

TEST_F(ConfigFixture, IgnoreSwitchAndContainerMark) {
  write(opts.base_dir / "config_local.py", "SERVER = 'from-file'\n");
  struct Case {
    std::optional<std::string> var;
    bool dockerenv_file;
    // A folder at the marker path must not count as a container; only a file does.
    bool dockerenv_dir;
    bool ignored;
  };
  // The variable is compared without surrounding blanks and without regard to case. The marker
  // file outweighs it: "0" with the file present still ignores the local configuration.
  const Case cases[] = {
      {std::nullopt, false, false, false}, {" Yes ", false, false, true}, {"TRUE", false, false, true},
      {"0", false, false, false},          {"0", true, false, true},      {std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    // Clears the mark of the previous row, whether it was a file or a folder; a missing path is no
    // error.
    fs::remove_all(opts.dockerenv_path);
    if (c.dockerenv_file) write(opts.dockerenv_path, "");
    if (c.dockerenv_dir) fs::create_directories(opts.dockerenv_path);
    env.set("KELTO_IGNORE_CONFIG_LOCAL", c.var);
    EXPECT_EQ(_ignore_config_local(opts.dockerenv_path), c.ignored) << c.var.value_or("<unset>");
    EXPECT_EQ(build_base_config(opts).SERVER, c.ignored ? "127.0.0.1" : "from-file");
  }
}

TEST_F(ConfigFixture, AppPgJsonRoundTripAndLayout) {
  env.set("KELTO_DATA_DIR", "  " + (dir.path() / "data").string() + "  ");
  // app_pg.json is read only when config_local.py is ignored, so the read-back below depends on
  // this switch.
  env.set("KELTO_IGNORE_CONFIG_LOCAL", "1");
  const std::string pw = "zażółć\"\\😀";
  // The host is trimmed, the empty port becomes 5432 and the blank user becomes postgres.
  persist_docker_app_pg(std::string("  db.example  "), std::string(""), pw, std::string("  "));
  fs::path p = dir.path() / "data/app_pg.json";
  EXPECT_EQ(docker_app_pg_path(), p.string());
  EXPECT_EQ(util::file_mode(p), 0600);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(util::read_file(p),
            "{\"host\": \"db.example\", \"port\": 5432, \"user\": \"postgres\", \"password\": "
            "\"za\\u017c\\u00f3\\u0142\\u0107\\\"\\\\\\ud83d\\ude00\"}");

  // Set to a different port on purpose: the file's 5432 must win and must also replace 6000 in the
  // environment.
  env.set("KELTO_PG_PORT", "6000");
  auto c = build_base_config(opts);
  EXPECT_EQ(c.SERVER, "db.example");
  EXPECT_EQ(c.PG_PORT, 5432);
  EXPECT_EQ(env_text("KELTO_PG_PORT"), "5432");
  EXPECT_EQ(c.PGPASSWORD, pw);
  EXPECT_EQ(env_text("KELTO_PGPASSWORD"), pw);
  EXPECT_EQ(c.PG_ADMIN_USER, "postgres");

  // The port is checked before the stored file is replaced, so a bad one leaves the earlier
  // settings in place.
  EXPECT_THROW(persist_docker_app_pg(std::string("h"), std::string("54a"), std::nullopt),
               std::invalid_argument);
  EXPECT_EQ(util::read_file(p).find("db.example") != std::string::npos, true);  // old file kept
}

TEST_F(ConfigFixture, AppPgJsonMemberVariants) {
  env.set("KELTO_DATA_DIR", (dir.path() / "data").string());
  fs::path p = dir.path() / "data/app_pg.json";
  struct Case {
    const char* json;
    std::string server;
    int port;
    std::string password;
  };
  // A missing, null or zero port means 5432, while an unusable one leaves the current port alone.
  // A fraction is cut off, so 6002.9 gives 6002. A null password changes nothing, but an empty one
  // is taken as given, and a blank host is ignored.
  const Case cases[] = {
      {R"({"host": "h1"})", "h1", 5432, "keep"},
      {R"({"port": null, "password": ""})", "orig", 5432, ""},
      {R"({"port": 0, "password": null})", "orig", 5432, "keep"},
      {R"({"port": " 6001 "})", "orig", 6001, "keep"},
      {R"({"port": 6002.9})", "orig", 6002, "keep"},
      {R"({"port": "abc"})", "orig", 7777, "keep"},
      {R"({"port": [1]})", "orig", 7777, "keep"},
      {R"({"port": -5})", "orig", 7777, "keep"},
      {R"({"host": "   ", "port": 6003})", "orig", 6003, "keep"},
      {R"([1, 2])", "orig", 7777, "keep"},
      {R"({broken)", "orig", 7777, "keep"},
  };
  for (const auto& c : cases) {
    write(p, c.json);
    BaseConfig cfg;
    cfg.SERVER = "orig";
    // 7777 differs from the default 5432, so the result tells "left unchanged" from "set to the
    // default".
    cfg.PG_PORT = 7777;
    cfg.PGPASSWORD = "keep";
    apply_docker_app_pg_file(cfg);
    EXPECT_EQ(cfg.SERVER, c.server) << c.json;
    EXPECT_EQ(cfg.PG_PORT, c.port) << c.json;
    EXPECT_EQ(cfg.PGPASSWORD, c.password) << c.json;
  }
  // Not read while config_local.py is in force.
  env.set("KELTO_SERVER", std::nullopt);
  write(p, R"({"host": "from-json"})");
  EXPECT_EQ(build_base_config(opts).SERVER, "127.0.0.1");
}

TEST_F(ConfigFixture, DotenvNeverOverridesASetVariable) {
  fs::path f = dir.path() / ".env";
  write(f,
        "# comment\nexport KELTO_SERVER=from-file\nKELTO_PG_PORT = 6100 # note\nKELTO_USERNAME=\"quoted # "
        "kept\"\n"
        "KELTO_PASSWORD='single'\nnot a line\n");
  env.set("KELTO_SERVER", "from-env");
  env.set("KELTO_PG_PORT", std::nullopt);
  env.set("KELTO_USERNAME", std::nullopt);
  env.set("KELTO_PASSWORD", std::nullopt);
  // Counts variables actually set: the port, user name and password. The server is skipped because
  // it already has a value, and the comment and the malformed line add nothing.
  EXPECT_EQ(load_dotenv(f), 3);
  EXPECT_EQ(env_text("KELTO_SERVER"), "from-env");
  EXPECT_EQ(env_text("KELTO_PG_PORT"), "6100");
  // Inside quotes a # belongs to the value; in the unquoted port line it starts a comment.
  EXPECT_EQ(env_text("KELTO_USERNAME"), "quoted # kept");
  EXPECT_EQ(env_text("KELTO_PASSWORD"), "single");
  EXPECT_EQ(load_dotenv(dir.path() / "missing.env"), 0);
}

TEST(MetadataConnection, EveryValueIsQuoted) {
  MetadataConnectionSettings s;
  s.host = "db host";
  s.port = 5433;
  s.user = "";
  s.password = "a'b\\c d";
  // Unquoted, this text would be read as further connection settings, including another host.
  // Quoted, it stays one database name.
  s.dbname = "dbname=postgres host=evil";
  const std::string info = metadata_conninfo(s, 5);
  // rfind with position 0 tests for a prefix, so the order of the settings is fixed as well. The
  // empty user becomes postgres, and the quote and the backslash in the password each gain a
  // backslash.
  EXPECT_EQ(info.rfind("host='db host' port='5433' user='postgres' password='a\\'b\\\\c d' "
                       "dbname='dbname=postgres host=evil' connect_timeout='5' keepalives='1' ",
                       0),
            0u)
      << info;
  EXPECT_NE(info.find(" options='-c statement_timeout="), std::string::npos) << info;
  s.port = 0;
  EXPECT_THROW(metadata_conninfo(s, 5), std::invalid_argument);
  // Restores a valid port so that the next throw can only come from the zero timeout.
  s.port = 5432;
  EXPECT_THROW(metadata_conninfo(s, 0), std::invalid_argument);
}
