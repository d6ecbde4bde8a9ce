/*
 * Checks the engine layer's own decisions, mostly without a database server: which adapter or
 * refusal an engine name gives, whether a backup is supported, how database names are checked and
 * quoted, and how error bytes become readable text. Tables of cases drive many of the tests, and a
 * refusal is recognised by its exception type, its text or both. For the MySQL programs a fixture
 * puts a scratch directory first on PATH, where small shell scripts play mysqldump and mysql and
 * write what they receive to a log. A script has to be in place before the adapter call that looks
 * it up. One import test also needs a real MySQL server, and the code page test needs Python 3.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/translations.h"
#include "db_engines/capabilities.h"
#include "db_engines/factory.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/test_helpers.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_script;

// No name and an empty name both mean PostgreSQL, but a name of blanks does not: it is refused
// like an unknown one. Blanks and case are ignored for matching, while the error text repeats the
// input untouched, which is why three blanks follow the colon.
TEST(EngineFactory, EngineNamesGiveAdaptersOrClearRefusals) {
  struct Case {
    std::optional<std::string> engine;
    std::string expected;  // adapter engine, or the error text
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, "postgres", true},
      {"", "postgres", true},
      {" MySQL ", "mysql", true},
      {"POSTGRES", "postgres", true},
      {"   ", "Unsupported database engine:    ", false},
      {"Oracle", "Unsupported database engine: Oracle", false},
      {"MSSQL", "mssql", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("<none>"));
    // Passed as an optional so that "no name" and "empty name" stay different inputs. The view
    // points into the case's own string, which outlives the call.
    std::optional<std::string_view> e;
    if (c.engine) e = *c.engine;
    if (c.ok) {
      auto a = get_adapter(e, {});
      EXPECT_EQ(a->engine(), c.expected);
    } else {
      try {
        get_adapter(e, {});
        // ADD_FAILURE records the failure and goes on, so one wrongly accepted name does not hide
        // the remaining cases.
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& ex) {
        EXPECT_EQ(std::string(ex.what()), c.expected);
      }
    }
  }
}

// Unlike get_adapter, this does not refuse a name it does not know: "oracle" and blanks fall back
// to 5432, so a port returned here says nothing about whether the engine is supported.
TEST(EngineFactory, DefaultPorts) {
  EXPECT_EQ(default_port_for_engine("mysql"), 3306);
  EXPECT_EQ(default_port_for_engine(" MSSQL "), 1433);
  EXPECT_EQ(default_port_for_engine(std::nullopt), 5432);
  EXPECT_EQ(default_port_for_engine("oracle"), 5432);
  EXPECT_EQ(default_port_for_engine("  "), 5432);
}

// A target that differs from an existing database only in case is that database on SQL Server: a
// migration or restore that missed it would drop it unasked or call it new.
TEST(EngineFactory, DatabaseNamesCompareAsTheServerDoes) {
  struct Case {
    const char* engine;
    const char* a;
    const char* b;
    bool same;
  };
  // Case is the one difference forgiven, and for SQL Server alone: "shop " with a trailing blank
  // is another name there too, and the other two engines compare exactly.
  for (const Case& c : {Case{"mssql", "Shop", "shop", true}, Case{"MSSQL", "SHOP_copy", "shop_COPY", true},
                        Case{"mssql", "shop", "shop2", false}, Case{"mssql", "shop", "shop ", false},
                        Case{"postgres", "Shop", "shop", false}, Case{"mysql", "Shop", "shop", false},
                        Case{"postgres", "shop", "shop", true}}) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.a + " / " + c.b);
    EXPECT_EQ(same_database_name(c.engine, c.a, c.b), c.same);
  }
}

TEST(BackupCapability, EnginesAndServerMajors) {
  struct Case {
    std::optional<std::string> engine;
    std::optional<int> server_major;
    std::optional<std::vector<int>> available;
    std::string code;  // "" = passes
    base::TextValues fmt;
  };
  // For PostgreSQL a backup passes when some available client major is at least the server's: 17
  // serves a server 16, but 15 and 12 do not. A missing list and an empty one both mean the
  // built-in majors 9 to 17, and a server major that is absent or 0 is not checked. MySQL and SQL
  // Server ignore the version, hence their 99. The refusal lists the majors sorted, and it carries
  // the application version, so that text has to follow each version change.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "", {}},
      {" MySQL ", 99, std::vector<int>{}, "", {}},
      {" MSSQL ", 99, std::nullopt, "", {}},
      {"Oracle",
       std::nullopt,
       std::nullopt,
       "unsupported_engine",
       {{"engine", "ORACLE"}, {"app_version", "1.0.64"}}},
      {"   ", std::nullopt, std::nullopt, "unsupported_engine", {{"engine", ""}, {"app_version", "1.0.64"}}},
      {"postgres",
       18,
       std::nullopt,
       "pg_requires_app_update",
       {{"server_major", "18"},
        {"app_version", "1.0.64"},
        {"available", "9, 10, 11, 12, 13, 14, 15, 16, 17"}}},
      {"postgres",
       18,
       std::vector<int>{},
       "pg_requires_app_update",
       {{"server_major", "18"},
        {"app_version", "1.0.64"},
        {"available", "9, 10, 11, 12, 13, 14, 15, 16, 17"}}},
      {"postgres",
       16,
       std::vector<int>{15, 12},
       "pg_requires_app_update",
       {{"server_major", "16"}, {"app_version", "1.0.64"}, {"available", "12, 15"}}},
      {"postgres", 17, std::vector<int>{16, 17}, "", {}},
      {"postgres", 16, std::vector<int>{17}, "", {}},
      {"postgres", 0, std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("<none>") + " " + std::to_string(c.server_major.value_or(-1)));
    std::optional<std::string_view> e;
    if (c.engine) e = *c.engine;
    try {
      assert_backup_engine_supported(e, c.server_major, c.available);
      // Reached when nothing was thrown. For a case that expects a refusal the code is not empty,
      // so a wrongly accepted input fails here.
      EXPECT_EQ(c.code, "");
    } catch (const EngineCapabilityError& ex) {
      EXPECT_EQ(ex.code, c.code);
      EXPECT_EQ(ex.fmt, c.fmt);
    }
  }
}

TEST(BackupCapability, MessagesAreTranslated) {
  try {
    assert_backup_engine_supported("  ");
    FAIL();
  } catch (const EngineCapabilityError& ex) {
    // what() holds the untranslated key, and message() looks it up and fills in the values. The
    // engine name is blank after trimming, which explains the two spaces in the expected texts.
    EXPECT_EQ(ex.what(), std::string(UNSUPPORTED_ENGINE_KEY));
    EXPECT_EQ(ex.message("en"),
              "Backup for engine  requires a newer Brenmoor version (current: 1.0.64). Please update the "
              "application.");
    EXPECT_EQ(ex.message("pl"),
              "Backup silnika  wymaga nowszej wersji Brenmoor (obecna: 1.0.64). Zaktualizuj aplikację.");
  }
}

TEST(PgStatements, NameRule) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> accepted;  // the trimmed name, or refused
  };
  // One letter and 62 more make 63, the longest name PostgreSQL keeps. The server silently cuts a
  // longer one, so a 64-character name could end up addressing another database; it is refused
  // instead.
  const std::string n63 = "a" + std::string(62, 'b');
  const Case cases[] = {
      {"_tmp1", "_tmp1"},
      {"a-b", "a-b"},
      {"  Sales-2024 \n", "Sales-2024"},
      {n63, n63},
      {n63 + "c", std::nullopt},
      {"1abc", "1abc"},
      {"zażółć", "zażółć"},
      {"a b", "a b"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"-x", std::nullopt},
      {"a=b host=evil", std::nullopt},
      {"a`b", std::nullopt},
      {"a\\b", std::nullopt},
      {"..", std::nullopt},
      {"a'b", "a'b"},
      {"a\"b", "a\"b"},
      {"a;b", "a;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    std::optional<std::string_view> n;
    if (c.name) n = *c.name;
    if (c.accepted) {
      EXPECT_EQ(_pg_validate_db_name(n), *c.accepted);
    } else {
      EXPECT_THROW(_pg_validate_db_name(n), std::invalid_argument);
      // A missing name cannot be passed to the builders below, and an empty one is left out
      // because pg_client_connection_args accepts it.
      if (c.name && !c.name->empty()) {
        EXPECT_THROW(_pg_psql_c_drop_database(*c.name), std::invalid_argument);
        // The client's connection string carries every name a backup accepts (blanks, quotes, a
        // leading digit, any script); it refuses what could act as an option, a path or a keyword.
        const bool backup_accepts = c.name->size() <= 63 && c.name->find_first_of("=`\\") == std::string::npos &&
                                    *c.name != ".." && c.name->front() != '-';
        if (!backup_accepts) EXPECT_THROW(pg_client_connection_args({}, *c.name), std::invalid_argument);
      }
    }
  }
}

TEST(PgStatements, Texts) {
  // The outer blanks are gone from the statement: the builders use the trimmed name. A caller
  // comparing with its own untrimmed text would look for a different database.
  EXPECT_EQ(_pg_psql_c_select_datname_exists(" Sales-2024 "),
            "SELECT 1 FROM pg_database WHERE datname = 'Sales-2024';");
  EXPECT_EQ(_pg_psql_c_terminate_backends("Sales-2024"),
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'Sales-2024';");
  EXPECT_EQ(_pg_psql_c_drop_database("Sales-2024"), "DROP DATABASE IF EXISTS \"Sales-2024\";");
  EXPECT_EQ(_pg_psql_c_create_database("Sales-2024"), "CREATE DATABASE \"Sales-2024\"");
  // Each kind of quoting doubles its own delimiter: a double quote inside an identifier, a single
  // quote inside a string literal on the next line.
  EXPECT_EQ(_pg_psql_c_drop_database("a\"b"), "DROP DATABASE IF EXISTS \"a\"\"b\";");
  EXPECT_EQ(_pg_psql_c_select_datname_exists("it's"), "SELECT 1 FROM pg_database WHERE datname = 'it''s';");
  Credentials c;
  c.host = "db.local";
  const auto args = pg_client_connection_args(c, "Sales-2024");
  // One for -w and two each for -h, -p, -U and -d make 9. Only the host was set, so 5432 and
  // postgres are the defaults.
  ASSERT_EQ(args.size(), 9u);
  // -w: a client never waits on a password prompt, whatever the stored password is.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"-w", "-h", "db.local", "-p", "5432", "-U", "postgres", "-d"}));
  // The database is one quoted value; the connection's time-outs follow as their own keywords.
  EXPECT_EQ(args[8].rfind("dbname='Sales-2024' connect_timeout='8' keepalives='1' ", 0), 0u) << args[8];
  EXPECT_NE(args[8].find(" options='-c statement_timeout=0'"), std::string::npos) << args[8];
  EXPECT_EQ(pg_client_connection_args(c, "").front(), "-w");
}

TEST(PgStatements, ChildEnvironmentHoldsOnlyWhatTheChildNeeds) {
  // The parent gets three variables the child must not see as they are: one of the panel's own, a
  // password that belongs to another connection, and PGHOST, which libpq would use as a default
  // server.
  ScopedEnv secret("KELTO_PGPASSWORD", "panel-secret");
  ScopedEnv inherited("PGPASSWORD", "inherited");
  ScopedEnv redirect("PGHOST", "evil.example");
  auto env = _pg_subprocess_env(std::nullopt);
  // at() throws when the key is missing, so this asserts that the variable is present and empty.
  // No password given means an explicit blank, not whatever the parent happened to have.
  EXPECT_EQ(env.at("PGPASSWORD"), "");
  EXPECT_EQ(env.count("KELTO_PGPASSWORD"), 0u);
  EXPECT_EQ(env.count("PGHOST"), 0u);
  EXPECT_FALSE(env.at("PATH").empty());
  EXPECT_EQ(_pg_subprocess_env(std::string("s3cret")).at("PGPASSWORD"), "s3cret");
}

// ---- error texts ----

TEST(PgErrorTexts, WindowsCodePagesDecodeByTheirTables) {
  // Every byte 0x80..0xFF against Python's strict codecs (an independent reference table).
  for (const char* codec : {"cp1250", "cp1252"}) {
    // The Python program prints one line for each byte from 128 to 255: the character in UTF-8, or
    // "-" where the code page defines none. The reader below relies on that order to know which
    // byte a line belongs to.
    std::string cmd =
        std::string(
            "/usr/bin/python3 -c \"import sys\nfor b in range(128,256):\n  try: "
            "sys.stdout.buffer.write(bytes([b]).decode('") +
        codec +
        "').encode('utf-8') + b'\\n')\n  except UnicodeDecodeError: sys.stdout.buffer.write(b'-\\n')\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    ::pclose(p);
    std::istringstream lines(all);
    std::string line;
    int b = 128;
    int checked = 0;
    while (std::getline(lines, line) && b < 256) {
      if (line != "-") {
        // A byte defined in this code page, forced to decode through it: pair it with a byte the
        // earlier code pages leave undefined, so the whole value takes this codec.
        const std::string raw =
            codec == std::string("cp1250") ? std::string(1, char(b)) : std::string("\x83") + char(b);
        // In Windows-1252 the byte \x83 is ƒ, in UTF-8 the two bytes C6 92, so that prefix is
        // expected in front of the tested character.
        const std::string want = codec == std::string("cp1250") ? line : std::string("\xC6\x92") + line;
        if (codec == std::string("cp1250") ||
            (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D)) {
          EXPECT_EQ(_decode_maybe_bytes(raw), want) << codec << " byte " << b;
          ++checked;
        }
      }
      // Advances for skipped lines too; otherwise each undefined byte would shift the rest against
      // their lines.
      ++b;
    }
    // Guards against a run that checks nothing, for example when Python is missing and prints no
    // lines. Each code page leaves 5 of the 128 bytes undefined, so 123 are normally checked.
    EXPECT_GT(checked, 100) << codec;
  }
}

TEST(PgErrorTexts, DecodingOrderAndFallbacks) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Tried in turn are UTF-8, Windows-1250, Windows-1252 and Latin-1, and the first that fits the
  // whole text wins. Latin-1 has a character for every byte, so decoding cannot fail. In the last
  // row the d and the a are written as escapes because a plain letter there would be read as a
  // further hex digit.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xB3", "ł"},                                // Windows-1250
      {"\x81", "\xC2\x81"},                         // undefined in both Windows pages: Latin-1
      {"\x83", "ƒ"},                                // undefined in 1250, defined in 1252
      {"has\xC5\x82o", "hasło"},                    // valid UTF-8 stays
      {"b\xB3\xB9\x64 has\xB3\x61", "błąd hasła"},  // a Polish login refusal in 1250
  };
  for (const auto& c : cases) EXPECT_EQ(_decode_maybe_bytes(c.bytes), c.text) << c.text;
}

TEST(PgErrorTexts, SafeMessageChecksInOrder) {
  EXPECT_EQ(safe_pg_error_message(TextDecodingError("x")), PG_WINDOWS_ENCODING_HINT);
  // The most specific text wins: the last argument before the second one, and that before what().
  // Here "first" is passed over for the bytes, which are then decoded as Windows-1250.
  EXPECT_EQ(safe_pg_error_message(PgClientError("ignored", std::string("first"), "b\xB3\xB9\x64")), "błąd");
  EXPECT_EQ(safe_pg_error_message(PgClientError("ignored", std::string("has\xB3o"))), "hasło");
  EXPECT_EQ(safe_pg_error_message(PgClientError("", std::nullopt)), "");
  EXPECT_EQ(safe_pg_error_message(std::invalid_argument("invalid port")), "invalid port");
  // The fixed message passes through unchanged; it must not be taken for server text and altered
  // on the way to the user.
  PgConnectionError unreadable(PG_UNREADABLE_CONNECT_MESSAGE, std::string(PG_UNREADABLE_CONNECT_MESSAGE));
  EXPECT_EQ(safe_pg_error_message(unreadable), PG_UNREADABLE_CONNECT_MESSAGE);
}

TEST(PgConnect, DefaultsNeverReplaceTheCallersValues) {
  auto p = pg_connect_params({{"connect_timeout", "5"}});
  EXPECT_EQ(p.at("connect_timeout"), "5");
  EXPECT_EQ(p.at("client_encoding"), "UTF8");
  p = pg_connect_params({{"client_encoding", "LATIN2"}});
  EXPECT_EQ(p.at("connect_timeout"), "8");
  EXPECT_EQ(p.at("client_encoding"), "LATIN2");
  // A value can never start another keyword.
  EXPECT_EQ(pg_conninfo({{"dbname", "a' host='evil"}}), "dbname='a\\' host=\\'evil'");
}

// ---- MySQL client programs, with fake programs on PATH ----

class FakeMysqlClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch bin comes first so that a fake wins over an installed program. The system
    // directories stay because the fakes themselves call env, sed, cat and sleep.
    path_.emplace("PATH", dir_.str() + "/bin:/usr/bin:/bin");
    log_ = dir_.path() / "log";
  }
  // Writing the same name again replaces the earlier program, which lets one test go through
  // several behaviours.
  void fake(const std::string& name, const std::string& body) {
    write_script(dir_.path() / "bin" / name, body);
  }
  // Gives an empty string when no log was written, so a search in it fails as if the program had
  // not run.
  std::string read_log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  MysqlAdapter adapter() {
    Credentials c;
    c.password = "Pa55-secret";
    return MysqlAdapter(c);
  }
  ScratchDir dir_;
  // Declared after dir_ and so destroyed before it: PATH is put back while the directory it names
  // still exists.
  std::optional<ScopedEnv> path_;
  std::filesystem::path log_;
};

TEST_F(FakeMysqlClients, DumpArgumentsEnvironmentAndProgress) {
  // Each argument is printed on its own line with a prefix, so the test sees the boundaries
  // between arguments as well as their order. The first redirection starts the log afresh, the
  // second appends the environment.
  fake("mysqldump", "for a in \"$@\"; do echo \"arg:$a\"; done > " + log_.string() +
                        "; env | sed 's/^/env:/' >> " + log_.string() + "; echo 'CREATE TABLE t (x int);'");
  ScopedEnv secret("KELTO_PGPASSWORD", "panel-secret");
  auto a = adapter();
  std::vector<int> seen;
  const auto out = dir_.path() / "dump.sql";
  // mysqldump writes the structures; the rows are the panel's, and no server answers here.
  EXPECT_THROW(a.export_database_sql("shop", out.string(), [&](int p, const std::string&) { seen.push_back(p); }),
               std::runtime_error);
  const std::string log = read_log();
  // The order is part of the check: the MySQL programs honour --no-defaults only as the first
  // option. The database name comes last.
  EXPECT_NE(log.find("arg:--no-defaults\narg:-h\narg:127.0.0.1\narg:-P\narg:3306\narg:-u\narg:root\n"
                     "arg:--single-transaction\narg:--routines\narg:--triggers\narg:--events\n"
                     "arg:--max-allowed-packet=1G\narg:--no-data\narg:--skip-triggers\narg:--skip-events\narg:shop\n"),
            std::string::npos)
      << log;
  // The password travels in MYSQL_PWD, because command lines can be read by other users in the
  // process list.
  EXPECT_EQ(log.find("arg:Pa55-secret"), std::string::npos);
  EXPECT_NE(log.find("env:MYSQL_PWD=Pa55-secret"), std::string::npos);
  EXPECT_EQ(log.find("KELTO_"), std::string::npos);
  // The export gets as far as 10 and then fails on reading the rows; reporting 100 would claim a
  // dump that was not finished.
  EXPECT_EQ(seen, (std::vector<int>{10}));
}

TEST_F(FakeMysqlClients, DumpFailuresAndStop) {
  auto a = adapter();
  const auto out = (dir_.path() / "dump.sql").string();
  fake("mysqldump", "exit 2");
  try {
    a.export_database_sql("shop", out);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mysqldump exit code 2");
  }
  fake("mysqldump", "echo 'Warning: x' >&2; echo ' Got error: 1049 ' >&2; exit 2");
  try {
    a.export_database_sql("shop", out);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The program's error output is used as a whole and trimmed at its ends only: the blank before
    // "Got" is inside the text and stays, the one after 1049 goes. With no error output, as in the
    // case above, the exit code has to serve as the message.
    EXPECT_STREQ(e.what(), "Warning: x\n Got error: 1049");
  }
  // A warning of a run that ended well is no failure: what fails then is the rows' reader.
  fake("mysqldump", "echo 'Warning: only a warning' >&2; echo data");
  try {
    a.export_database_sql("shop", out);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("only a warning"), std::string::npos) << e.what();
  }

  // The program ignores SIGTERM and so does the sleep it starts, since an ignored signal is
  // inherited. A stop that relied on a polite request would take the full 30 seconds; staying
  // under 4 shows that it goes on to a signal that cannot be ignored.
  fake("mysqldump", "trap '' TERM; sleep 30");
  int registered = 0, unregistered = 0;
  a._register_proc = [&](const auto&) { ++registered; };
  a._unregister_proc = [&](const auto&) { ++unregistered; };
  const auto start = std::chrono::steady_clock::now();
  try {
    a.export_database_sql("shop", out, {}, [&] {
      return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CANCELLED");
    EXPECT_NE(dynamic_cast<const brenmoor::util::Stopped*>(&e), nullptr) << "a stop is told by its type";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Both hooks run exactly once even though the export ends by an exception; a process left
  // registered could be signalled after it is gone.
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(unregistered, 1);
}

TEST_F(FakeMysqlClients, ImportReadsTheScriptAsStdinWithClientCommandsOff) {
  fake("mysqldump", "true");  // the client is looked up beside mysqldump
  // Writes the arguments first and then appends standard input, so "arg:shop" followed directly by
  // the SQL shows two things at once: the database is the last argument, and the script arrives as
  // input and not as a file name.
  fake("mysql", "for a in \"$@\"; do echo \"arg:$a\"; done > " + log_.string() + "; cat >> " + log_.string());
  const auto script = dir_.path() / "in.sql";
  std::ofstream(script) << "SELECT 1;\n";
  // The load signs in as a login of its own, which only a real server makes; the clients are fakes.
  BRENMOOR_REQUIRE_MYSQL(my);
  Credentials c;
  c.host = my.host;
  c.port = my.port;
  c.username = my.user;
  c.password = my.password;
  MysqlAdapter a(c);
  std::vector<int> seen;
  a.execute_sql_file("shop", script.string(), [&](int p, const std::string&) { seen.push_back(p); });
  const std::string log = read_log();
  // --binary-mode makes the mysql client stop acting on commands such as \! in input it reads from
  // a file or pipe.
  EXPECT_NE(log.find("arg:--no-defaults\narg:--binary-mode\n"), std::string::npos) << log;
  EXPECT_NE(log.find("arg:shop\nSELECT 1;"), std::string::npos) << log;
  EXPECT_EQ(seen, (std::vector<int>{10, 100}));

  // Reads its input to the end before failing; a program that exits at once could break the pipe
  // while the script is still being written, and the error might then be a different one.
  fake("mysql", "cat > /dev/null; echo 'ERROR 1064 (42000) at line 1: syntax' >&2; exit 1");
  try {
    a.execute_sql_file("shop", script.string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR 1064 (42000) at line 1: syntax");
  }
  EXPECT_THROW(a.execute_sql_file("shop", (dir_.path() / "missing.sql").string()), std::runtime_error);
}

TEST_F(FakeMysqlClients, HostileNamesNeverReachAProgram) {
  // Either program leaves the log when started, so the missing file at the end shows that no name
  // got as far as a process. The missing d.sql shows that the check also comes before the output
  // file is opened.
  fake("mysqldump", "echo ran > " + log_.string());
  fake("mysql", "echo ran > " + log_.string());
  const auto script = dir_.path() / "in.sql";
  std::ofstream(script) << "SELECT 1;\n";
  auto a = adapter();
  for (const std::string name : {"-x", "--defaults-file=/etc/passwd", "a`b", "a\\b", "..", "", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(a.export_database_sql(name, (dir_.path() / "d.sql").string()), std::invalid_argument);
    EXPECT_THROW(a.execute_sql_file(name, script.string()), std::invalid_argument);
    EXPECT_THROW(a.create_database(name), std::invalid_argument);
    EXPECT_THROW(a.drop_database(name), std::invalid_argument);
  }
  EXPECT_FALSE(std::filesystem::exists(log_));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "d.sql"));
}

TEST_F(FakeMysqlClients, ClientLookup) {
  // Nothing beside the program and nothing on PATH: bare names.
  ScopedEnv empty_path("PATH", dir_.str() + "/nothing");
  // A bare name is returned instead of an error, so a missing program shows up later, when it is
  // started.
  EXPECT_EQ(resolve_mysqldump(), "mysqldump");
  EXPECT_EQ(resolve_mysql_client(), "mysql");
  ScopedEnv with_path("PATH", dir_.str() + "/bin");
  // The file appears after the PATH was set and after an earlier lookup found nothing. The next
  // call must find it, so a lookup may not remember a failed result.
  fake("mysqldump", "true");
  EXPECT_EQ(resolve_mysqldump(), (dir_.path() / "bin" / "mysqldump").string());
  EXPECT_EQ(resolve_mysql_client(), "mysql");  // beside mysqldump there is no mysql, nor on PATH
  fake("mysql", "true");
  EXPECT_EQ(resolve_mysql_client(), (dir_.path() / "bin" / "mysql").string());
}

}  // namespace
}  // namespace brenmoor::db_engines
