// The parallel import of pg_dump scripts: where a script is cut (from written scripts) and what
// lands in a real database (against a real dump, compared with its source).
#include "db_engines/postgres/pg_parallel_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/script_feed.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"
#include "util/subprocess.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const char* kHeader =
    "--\n-- PostgreSQL database dump\n--\n\n"
    "SET statement_timeout = 0;\nSET client_encoding = 'UTF8';\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\nSET row_security = off;\n\n";

std::string toc(const std::string& name, const std::string& type, bool data = false) {
  return std::string("--\n-- ") + (data ? "Data for " : "") + "Name: " + name + "; Type: " + type +
         "; Schema: public; Owner: u\n--\n\n";
}

std::string table(const std::string& n) { return toc(n, "TABLE") + "CREATE TABLE public." + n + " (a int);\n\n"; }
std::string data(const std::string& n, int rows) {
  std::string s = toc(n, "TABLE DATA", true) + "COPY public." + n + " (a) FROM stdin;\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "\n";
  return s + "\\.\n\n\n";
}

fs::path write(const ScratchDir& dir, const std::string& text) {
  const fs::path p = dir.path() / "script.sql";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string read_all(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

struct LayoutCase {
  const char* name;
  std::string script;
  bool parallel;         // a layout is found
  std::size_t copies;    // COPY pieces (piece size 64 bytes)
  std::size_t keys;      // index and key statements run side by side
  bool other_data;       // data entries left to psql
};

TEST(PgDumpLayout, CutsOnlyWherePsqlWouldReadTheSame) {
  const std::string fk = toc("b b_fk", "FK CONSTRAINT") +
                         "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT b_fk FOREIGN KEY (a) REFERENCES public.a(a);\n\n";
  const std::string pk = toc("a a_pkey", "CONSTRAINT") +
                         "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT a_pkey PRIMARY KEY (a);\n\n";
  const std::string idx = toc("b_idx", "INDEX") + "CREATE INDEX b_idx ON public.b USING btree (a);\n\n";
  // A function whose body reads like the dump's own comments, a COPY and a setting.
  const std::string fn = toc("f()", "FUNCTION") +
                         "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql AS $$\n--\n"
                         "-- Data for Name: a; Type: TABLE DATA; Schema: public; Owner: u\n--\n"
                         "COPY public.a (a) FROM stdin;\nSET default_tablespace = 'nowhere';\nSELECT 1\n$$;\n\n";
  const std::string base = std::string(kHeader) + table("a") + table("b") + fn;
  const std::vector<LayoutCase> cases = {
      {"plain dump", base + data("a", 40) + data("b", 3) + pk + idx + fk, true, 3, 2, false},
      {"fake comments in a function body", base + data("a", 1) + pk, true, 1, 1, false},
      {"inserts instead of COPY", base + toc("a", "TABLE DATA", true) + "INSERT INTO public.a VALUES (1);\n\n" +
                                      data("b", 2) + fk, true, 1, 0, true},
      {"sequence values beside the data", base + data("a", 2) + toc("s", "SEQUENCE SET") +
                                              "SELECT pg_catalog.setval('public.s', 3, true);\n\n" + pk,
       true, 1, 1, true},
      {"foreign key first ends the parallel keys", base + data("a", 2) + fk + pk, true, 1, 0, false},
      {"closing backslash line begins the rest, its entry's key runs beside the others",
       base + data("a", 2) + pk + "\\unrestrict abc\n", true, 1, 1, false},
      {"backslash line before a key's statement keeps it in order", base + data("a", 2) + toc("a a_pkey", "CONSTRAINT") +
                                                                     "\\unrestrict abc\nALTER TABLE ONLY public.a\n    ADD CONSTRAINT a_pkey PRIMARY KEY (a);\n",
       true, 1, 1, false},
      {"no data at all", base + pk, false, 0, 0, false},
      {"session authorization", base + "SET SESSION AUTHORIZATION u;\n\n" + data("a", 2), false, 0, 0, false},
      {"role change", base + "SET role = u;\n\n" + data("a", 2), false, 0, 0, false},
      {"statement in the header", std::string(kHeader) + "CREATE TABLE x (a int);\n" + table("a") + data("a", 2),
       false, 0, 0, false},
      {"schema between data entries", base + data("a", 2) + table("c") + data("b", 2), false, 0, 0, false},
      {"setting over two lines", base + data("a", 2) + "SET default_tablespace =\n'';\n" + pk, false, 0, 0, false},
      {"transaction around the keys", base + data("a", 2) + "BEGIN;\n" + pk, false, 0, 0, false},
      {"transaction inside a data entry", base + data("a", 2) + toc("BLOBS", "BLOBS", true) +
                                              "BEGIN;\nSELECT pg_catalog.lo_open('1', 131072);\nCOMMIT;\n\n" + pk,
       true, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto layout = plan_pg_dump_import(write(dir, c.script), 64, 0);
    ASSERT_EQ(layout.has_value(), c.parallel);
    if (!layout) continue;
    EXPECT_EQ(layout->copies.size(), c.copies);
    EXPECT_EQ(layout->parallel_keys.size(), c.keys);
    EXPECT_EQ(!layout->other_data.empty(), c.other_data);
    EXPECT_EQ(layout->session_settings.size(), 4u);
    EXPECT_LE(layout->rest_begin, layout->size);
    // Every byte of the keys and the rest is run: the keys end where the rest begins.
    if (!layout->parallel_keys.empty()) {
      EXPECT_EQ(layout->parallel_keys.back().end, layout->rest_begin);
    }
    if (c.script.find("\\unrestrict") != std::string::npos) {
      EXPECT_EQ(c.script.substr(layout->rest_begin, 12), "\\unrestrict ");
    }
    // Every byte of COPY data is in exactly one piece, cut at line starts.
    std::uint64_t bytes = 0;
    for (const auto& p : layout->copies) {
      bytes += p.end - p.begin;
      EXPECT_EQ(c.script[p.end - 1], '\n');
      EXPECT_EQ(p.statement.rfind("COPY public.", 0), 0u);
    }
    EXPECT_EQ(bytes, layout->copy_bytes);
  }
}

TEST(PgDumpLayout, StillRefusesClientCommandsAndSmallScripts) {
  ScratchDir dir;
  EXPECT_THROW(plan_pg_dump_import(write(dir, std::string(kHeader) + table("a") + "\\! id\n" + data("a", 2)), 64, 0),
               ScriptRefused);
  // Below the size where a single psql is as quick, nothing is cut.
  EXPECT_FALSE(plan_pg_dump_import(write(dir, std::string(kHeader) + table("a") + data("a", 100))).has_value());
}

// A script whose header says pg_dump wrote it ends with pg_dump's closing line, on every check a
// load's road makes before anything is created: the executor's own road, the one of a load in
// pieces, and the plain check of a test database or an upload. Cut at a statement's end (here
// before its keys) it would load and say nothing.
TEST(PgDumpLayout, ADumpWithPgDumpsHeaderEndsWithItsClosingLineOnEveryCheck) {
  ScratchDir dir;
  const std::string body = std::string(kHeader) + table("a") + data("a", 3);
  const std::string keys = toc("a a_pkey", "CONSTRAINT") +
                           "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT a_pkey PRIMARY KEY (a);\n\n";
  const std::string closing = "--\n-- PostgreSQL database dump complete\n--\n\n";
  struct Case {
    const char* what;
    std::string script;
    bool refused;
  } cases[] = {
      {"whole", body + keys + closing, false},
      {"whole, with \\unrestrict and the panel's properties",
       body + keys + closing + "\\unrestrict aB3\n\n-- brenmoor-database-properties: {}\n", false},
      {"whole, CRLF",
       "--\r\n-- PostgreSQL database dump\r\n--\r\n\r\nSELECT 1;\r\n--\r\n"
       "-- PostgreSQL database dump complete\r\n--\r\n",
       false},
      {"cut before its keys", body, true},
      {"cut before its closing line", body + keys, true},
      {"closing line with more after it", body + keys + closing + "SELECT 1;\n", true},
      {"written by hand, no pg_dump header", table("a") + data("a", 3), false},
      {"pg_dump's header line later is no header", "SELECT 1;\n-- PostgreSQL database dump\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write(dir, c.script);
    auto refused = [&](const std::function<void()>& check) {
      try {
        check();
        return false;
      } catch (const ScriptRefused& e) {
        EXPECT_NE(std::string(e.what()).find("lacks pg_dump's closing line"), std::string::npos) << e.what();
        return true;
      }
    };
    EXPECT_EQ(refused([&] { check_psql_script_file(p); }), c.refused) << "the plain check";
    for (const bool pieces : {true, false}) {
      PostgresAdapter pg(Credentials{});
      pg.parallel_load = pieces;
      EXPECT_EQ(refused([&] { pg.check_script_file(p.string()); }), c.refused)
          << (pieces ? "in pieces" : "whole");
    }
  }
}

TEST(PgDumpLayout, KeysWaitOnlyForTheirOwnTablesData) {
  const std::string odd = "\"Odd \"\"name\"\"\"";
  const std::string odd_table = toc("Odd", "TABLE") + "CREATE TABLE public." + odd + " (a int);\n\n";
  const std::string odd_data = toc("Odd", "TABLE DATA", true) + "COPY public." + odd + " (a) FROM stdin;\n1\n\\.\n\n";
  auto pk = [](const std::string& t) {
    return toc(t + " pk", "CONSTRAINT") + "ALTER TABLE ONLY public." + t + "\n    ADD CONSTRAINT pk PRIMARY KEY (a);\n\n";
  };
  auto index = [](const std::string& t) {
    return toc("i", "INDEX") + "CREATE INDEX i ON ONLY public." + t + " USING btree (a);\n\n";
  };
  const std::string base = std::string(kHeader) + table("a") + table("b") + odd_table;
  struct Case {
    const char* name;
    std::string script;
    bool copy_only;
    std::vector<std::string> after;  // per key, in order
  };
  const std::vector<Case> cases = {
      {"each key after its table", base + data("a", 3) + data("b", 3) + pk("a") + index("b"), true,
       {"public.a", "public.b"}},
      {"quoted name", base + data("a", 3) + odd_data + pk(odd), true, {"public." + odd}},
      {"table without data waits for all", base + data("a", 3) + pk("a") + pk("b"), true, {"public.a", ""}},
      {"inserts elsewhere: all keys wait", base + data("a", 3) + toc("b", "TABLE DATA", true) +
                                               "INSERT INTO public.b VALUES (1);\n\n" + pk("a"),
       false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto layout = plan_pg_dump_import(write(dir, c.script), 64, 0);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->copy_only, c.copy_only);
    std::vector<std::string> after;
    for (const auto& k : layout->parallel_keys) after.push_back(k.after_table);
    EXPECT_EQ(after, c.after);
    for (const auto& p : layout->copies) EXPECT_FALSE(p.table.empty());
  }
}

//! A statement read into the two parts it names, or not read where `first` is empty.
void expect_split(const std::optional<std::pair<std::string, std::string>>& got, const std::string& first,
                  const std::string& second) {
  ASSERT_EQ(got.has_value(), !first.empty());
  if (!got) return;
  EXPECT_EQ(got->first, first);
  EXPECT_EQ(got->second, second);
}

// A primary or unique key of pg_dump's plainest shape is split into the build of its index, which
// takes only a CREATE INDEX's lock, and the statement that makes that index the key; every other
// shape, and a key of a table not loaded by COPY here, runs as the script wrote it.
TEST(PgDumpLayout, PlainKeysOfLoadedTablesAreSplitIntoTheirIndexBuild) {
  struct Case {
    const char* name;
    std::string statement;
    std::string build, attach;  // empty: not split
  } cases[] = {
      {"primary key", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT a_pkey PRIMARY KEY (a);",
       "CREATE UNIQUE INDEX a_pkey ON public.a USING btree (a);",
       "ALTER TABLE ONLY public.a ADD CONSTRAINT a_pkey PRIMARY KEY USING INDEX a_pkey;"},
      {"unique over quoted names", "ALTER TABLE ONLY s.\"Odd \"\"x\"\"\"\n    ADD CONSTRAINT \"U);\" UNIQUE (\"Id\", b2);",
       "CREATE UNIQUE INDEX \"U);\" ON s.\"Odd \"\"x\"\"\" USING btree (\"Id\", b2);",
       "ALTER TABLE ONLY s.\"Odd \"\"x\"\"\" ADD CONSTRAINT \"U);\" UNIQUE USING INDEX \"U);\";"},
      {"include", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k UNIQUE (a) INCLUDE (b);", "", ""},
      {"storage option", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k PRIMARY KEY (a) WITH (fillfactor='70');", "", ""},
      {"deferrable", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k UNIQUE (a) DEFERRABLE INITIALLY DEFERRED;", "", ""},
      {"nulls not distinct", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k UNIQUE NULLS NOT DISTINCT (a);", "", ""},
      {"exclusion", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k EXCLUDE USING gist (a WITH =);", "", ""},
      {"check", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k CHECK ((a > 0)) NOT VALID;", "", ""},
      {"a second statement on its line", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k PRIMARY KEY (a); DROP TABLE b;",
       "", ""},
      {"a dotted column", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k PRIMARY KEY (a.b);", "", ""},
      {"an expression", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k PRIMARY KEY ((a + 1));", "", ""},
      {"other spacing", "ALTER TABLE ONLY public.a ADD CONSTRAINT k PRIMARY KEY (a);", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_split(split_key_constraint(c.statement), c.build, c.attach);
  }
  // In a script: the key of a loaded table with another index is split; the one of a table without
  // data is not, nor the one of a loaded table it would hold nothing up on.
  auto pk = [](const std::string& t) {
    return toc(t + " " + t + "_pkey", "CONSTRAINT") + "ALTER TABLE ONLY public." + t + "\n    ADD CONSTRAINT " + t +
           "_pkey PRIMARY KEY (a);\n\n";
  };
  const std::string index = toc("a_i", "INDEX") + "CREATE INDEX a_i ON public.a USING btree (a);\n\n";
  ScratchDir dir;
  const auto layout = plan_pg_dump_import(
      write(dir, std::string(kHeader) + table("a") + table("b") + table("c") + data("a", 3) + data("c", 3) + pk("a") +
                     pk("b") + index + pk("c")),
      64, 0);
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->parallel_keys.size(), 4u);
  const auto& a = layout->parallel_keys[0];
  EXPECT_EQ(a.build, "CREATE UNIQUE INDEX a_pkey ON public.a USING btree (a);");
  EXPECT_EQ(a.table, "public.a");
  EXPECT_TRUE(a.exclusive);
  EXPECT_TRUE(layout->parallel_keys[1].build.empty());
  EXPECT_EQ(layout->parallel_keys[1].table, "public.b");
  EXPECT_FALSE(layout->parallel_keys[2].exclusive);
  EXPECT_EQ(layout->parallel_keys[2].table, "public.a");
  EXPECT_EQ(layout->parallel_keys[3].table, "public.c");
  EXPECT_TRUE(layout->parallel_keys[3].build.empty());
}

// A foreign key of pg_dump's plainest shape names both its tables; any other shape (a second
// subcommand, a clause the server never writes of a foreign key, other spacing) runs where the
// script has it, on the script's session.
TEST(PgDumpLayout, PlainForeignKeysNameBothTheirTables) {
  struct Case {
    const char* name;
    std::string statement;
    std::string table, references;  // empty: not of the plain shape
  } cases[] = {
      {"plain", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT b_fk FOREIGN KEY (a) REFERENCES public.a(id);",
       "public.b", "public.a"},
      {"quoted names, two columns",
       "ALTER TABLE ONLY s.\"Odd \"\"x\"\"\"\n    ADD CONSTRAINT \"F);\" FOREIGN KEY (\"Id\", b) REFERENCES "
       "\"T\".\"P q\"(\"Id\", b);",
       "s.\"Odd \"\"x\"\"\"", "\"T\".\"P q\""},
      {"every clause the server writes",
       "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a, c) REFERENCES public.a(id, c) MATCH FULL ON "
       "UPDATE CASCADE ON DELETE SET NULL (a) DEFERRABLE INITIALLY DEFERRED NOT VALID;",
       "public.b", "public.a"},
      {"restrict and set default", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES "
                                   "public.a(id) ON UPDATE RESTRICT ON DELETE SET DEFAULT;",
       "public.b", "public.a"},
      {"self reference", "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT k FOREIGN KEY (up) REFERENCES public.a(id);",
       "public.a", "public.a"},
      {"a partitioned table's (no ONLY)",
       "ALTER TABLE public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(id);", "", ""},
      {"a second subcommand", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(id), "
                              "ADD CONSTRAINT j FOREIGN KEY (c) REFERENCES public.c(id);",
       "", ""},
      {"a second statement", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(id); "
                             "DROP TABLE public.c;",
       "", ""},
      {"an unknown clause", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(id) "
                            "ON DELETE SET NULL, ALTER a SET DEFAULT 1;",
       "", ""},
      {"no referenced columns", "ALTER TABLE ONLY public.b\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a;",
       "", ""},
      {"other spacing", "ALTER TABLE ONLY public.b ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(id);", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_split(split_foreign_key(c.statement), c.table, c.references);
  }

  // In a script: the run of foreign keys after a trigger, up to the first that is not plain; what
  // stands before it, and from there on, runs on the script's session.
  auto fk = [](const std::string& t, const std::string& ref, const std::string& extra = "") {
    return toc(t + " " + t + "_fk", "FK CONSTRAINT") + extra + "ALTER TABLE ONLY public." + t + "\n    ADD CONSTRAINT " +
           t + "_fk FOREIGN KEY (a) REFERENCES public." + ref + "(a);\n\n";
  };
  const std::string trigger = toc("a t", "TRIGGER") +
                              "CREATE TRIGGER t BEFORE INSERT ON public.a FOR EACH ROW EXECUTE FUNCTION public.f();\n\n";
  const std::string acl = toc("TABLE a", "ACL") + "GRANT SELECT ON TABLE public.a TO u;\n\n";
  const std::string base = std::string(kHeader) + table("a") + table("b") + table("c") + data("a", 3);
  struct Run {
    const char* name;
    std::string script;
    std::vector<std::string> tables;  // the run's keys, in order
    const char* after;                // what the rest goes on with after them
  } runs[] = {
      {"after a trigger, before the grants", base + trigger + fk("b", "a") + fk("c", "b") + fk("a", "a") + acl,
       {"public.b", "public.c", "public.a"}, "--\n-- Name: TABLE a; Type: ACL"},
      {"a setting inside one ends the run", base + fk("b", "a") + fk("c", "a", "SET search_path = x;\n") + acl,
       {"public.b"}, "--\n-- Name: c c_fk"},
      {"another shape ends the run", base + fk("b", "a") + toc("c k", "FK CONSTRAINT") +
                                         "ALTER TABLE public.c\n    ADD CONSTRAINT k FOREIGN KEY (a) REFERENCES public.a(a);\n\n" +
                                         fk("a", "b"),
       {"public.b"}, "--\n-- Name: c k"},
      {"only foreign keys, to the end", base + fk("b", "a") + fk("c", "a"), {"public.b", "public.c"}, ""},
      {"the closing backslash line ends the run", base + fk("b", "a") + fk("c", "a") + "\\unrestrict abc\n",
       {"public.b", "public.c"}, "\\unrestrict abc"},
      {"none", base + trigger + acl, {}, ""},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    ScratchDir dir;
    const auto layout = plan_pg_dump_import(write(dir, r.script), 64, 0);
    ASSERT_TRUE(layout.has_value());
    std::vector<std::string> tables;
    for (const auto& k : layout->foreign_keys) {
      tables.push_back(k.table);
      const std::string head = "--\n-- Name: " + k.table.substr(7) + " ";
      EXPECT_EQ(r.script.substr(k.begin, head.size()), head);
      EXPECT_EQ(k.settings.size(), 4u);
    }
    EXPECT_EQ(tables, r.tables);
    if (tables.empty()) continue;
    EXPECT_LE(layout->rest_begin, layout->foreign_keys.front().begin);
    for (std::size_t i = 1; i < layout->foreign_keys.size(); ++i)
      EXPECT_EQ(layout->foreign_keys[i - 1].end, layout->foreign_keys[i].begin);
    EXPECT_EQ(layout->foreign_end, layout->foreign_keys.back().end);
    EXPECT_EQ(r.script.substr(layout->foreign_end, std::string(r.after).size()), r.after);
    EXPECT_EQ(layout->foreign_end_settings.size(), 4u);
  }
}

// ---- against the server ----------------------------------------------------------------------------

class PgParallelImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::brenmoor::testing::pg_server();
    if (!s) {
      if (::brenmoor::testing::servers_required()) FAIL() << "no PostgreSQL test server";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    server_ = *s;
    creds_.host = server_.host;
    creds_.port = server_.port;
    creds_.username = server_.user;
    creds_.password = server_.password;
  }

  std::vector<std::string> pg_args(const std::string& db) const {
    return {"-h", server_.host, "-p", std::to_string(server_.port), "-U", server_.user, "-d", db};
  }

  util::RunResult tool(std::vector<std::string> argv, const fs::path& out = {}) const {
    util::SubprocessOptions o;
    o.argv = std::move(argv);
    o.env = util::empty_environment({{"PGPASSWORD", server_.password}, {"PATH", "/usr/bin:/bin"}});
    o.stdout_file = out;
    o.capture_stdout = out.empty();
    return util::run(o);
  }

  fs::path dump(const std::string& db, const fs::path& to) const {
    auto argv = std::vector<std::string>{"pg_dump"};
    for (auto& a : pg_args(db)) argv.push_back(a);
    const auto r = tool(argv, to);
    EXPECT_TRUE(r.ok()) << r.stderr_text;
    return to;
  }

  //! The script loaded by psql into `db`, as an administrator loads it, stopping at its first error.
  void psql_load(const fs::path& script, const std::string& db) const {
    auto psql = std::vector<std::string>{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", script.string()};
    for (auto& a : pg_args(db)) psql.push_back(a);
    const auto r = tool(psql);
    ASSERT_TRUE(r.ok()) << r.stderr_text;
  }

  PgImportOptions options(const std::string& db, const ScratchDir&, std::vector<std::string>* lines) {
    PgImportOptions o;
    o.creds = creds_;
    o.database = db;
    o.connections = 4;
    o.on_line = [lines](const std::string& l) { lines->push_back(l); };
    return o;
  }

  //! What the database holds, in a form that does not depend on row order.
  std::string fingerprint(const ::brenmoor::testing::ScratchPgDatabase& db) const {
    std::string out;
    for (const char* q :
         {"SELECT count(*) || ':' || md5(string_agg(t::text, '|' ORDER BY t::text)) FROM public.big t",
          "SELECT count(*) || ':' || md5(string_agg(t::text, '|' ORDER BY t::text)) FROM public.parted t",
          "SELECT count(*) FROM public.empty", "SELECT last_value || ':' || is_called FROM public.big_id_seq",
          "SELECT md5(lo_get(oid)) FROM pg_largeobject_metadata",
          "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'public'",
          "SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE connamespace = "
          "'public'::regnamespace",
          "SELECT public.f()",
          // The tables' options as they were: the load keeps autovacuum off them only while it runs.
          "SELECT string_agg(c.relname || coalesce(c.reloptions::text, '-') || coalesce(t.reloptions::text, '-'), ',' "
          "ORDER BY c.relname) FROM pg_class c LEFT JOIN pg_class t ON t.oid = c.reltoastrelid WHERE "
          "c.relnamespace = 'public'::regnamespace AND c.relkind = 'r'"})
      out += db.scalar(q) + "\n";
    return out;
  }

  ::brenmoor::testing::ServerParams server_;
  Credentials creds_;
};

//! Sessions on `db` other than the caller's, once they had up to 5 s to end (a backend ends a
//! moment after its client closed it).
std::string sessions_left(const ::brenmoor::testing::ScratchPgDatabase& db) {
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                     "pg_backend_pid()");
    if (left == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

const char* kSource = R"SQL(
CREATE TABLE big (id bigserial PRIMARY KEY, t text, b bytea, n numeric, at timestamptz DEFAULT now())
  WITH (fillfactor = 90, toast.autovacuum_vacuum_cost_delay = 5);
INSERT INTO big (t, b, n)
  SELECT CASE WHEN g % 7 = 0 THEN NULL ELSE 'zażółć ' || g || E'\ttab\nline\\back' END,
         CASE WHEN g % 5 = 0 THEN NULL ELSE decode(md5(g::text) || '00ff', 'hex') END, g / 3.0
  FROM generate_series(1, 20000) g;
CREATE INDEX big_t ON big (t);
CREATE UNIQUE INDEX big_n ON big (n, id);
CREATE TABLE child (id int PRIMARY KEY, big_id bigint REFERENCES big(id)) WITH (autovacuum_enabled = true);
INSERT INTO child SELECT g, g FROM generate_series(1, 500) g;
CREATE TABLE parted (k int, v text) PARTITION BY RANGE (k);
CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (1000);
CREATE TABLE parted_2 PARTITION OF parted FOR VALUES FROM (1000) TO (3000);
INSERT INTO parted SELECT g, repeat('v', g % 50) FROM generate_series(0, 2999) g;
CREATE INDEX parted_k ON parted (k);
CREATE TABLE empty (a int) WITH (toast.autovacuum_enabled = false);
CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $$
--
-- Data for Name: big; Type: TABLE DATA; Schema: public; Owner: x
--
SELECT 'COPY public.big (id) FROM stdin;'::text
$$;
CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.t := 'trigger ran'; RETURN NEW; END $$;
CREATE TRIGGER big_touch BEFORE INSERT ON big FOR EACH ROW EXECUTE FUNCTION touch();
SELECT lo_from_bytea(0, 'large object bytes');
)SQL";

TEST_F(PgParallelImport, LoadsWhatTheSourceHeldInPiecesAndLeavesNoFiles) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir.path() / "dump.sql");
  const auto layout = plan_pg_dump_import(script, 128 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  EXPECT_GT(layout->copies.size(), 6u);  // the big table in several pieces
  EXPECT_GE(layout->parallel_keys.size(), 4u);
  std::vector<std::string> lines;
  std::vector<double> progress;
  auto o = options(target.name(), dir, &lines);
  o.on_progress = [&](double p) { progress.push_back(p); };
  std::mutex bytes_mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
  o.on_bytes = [&](std::uint64_t sent, std::uint64_t size) {
    std::lock_guard lock(bytes_mu);
    bytes.emplace_back(sent, size);
  };
  ASSERT_EQ(import_pg_dump_parallel(script, *layout, o), 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(fingerprint(target), fingerprint(source));
  // The bytes sent rise to nearly the whole script: its COPY data and the parts run in order.
  ASSERT_FALSE(bytes.empty());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i].second, fs::file_size(script));
    EXPECT_LE(bytes[i].first, bytes[i].second);
    if (i) EXPECT_GE(bytes[i].first, bytes[i - 1].first);
  }
  EXPECT_GT(bytes.back().first, layout->copy_bytes);
  // The trigger came after the data, as in the dump: loaded rows kept their text.
  EXPECT_EQ(target.scalar("SELECT count(*) FROM big WHERE t = 'trigger ran'"), "0");
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"dump.sql"});
}

// Statistics that hang on what the script built after the data are the load's to take; every
// other table's are autovacuum's once the load lets it in, as after pg_restore.
TEST_F(PgParallelImport, StatisticsAfterTheScriptAreTheLoadsThePlainTablesAreAutovacuums) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  // Statistics that only exist once what the script builds after the data is there.
  source.exec("CREATE INDEX big_lower ON big (lower(t)); CREATE STATISTICS big_tn ON t, n FROM big; "
              "CREATE MATERIALIZED VIEW big_tens AS SELECT id % 10 AS d, count(*) FROM big GROUP BY 1; "
              "CREATE TABLE heir (x int) INHERITS (child); INSERT INTO heir SELECT g, NULL, g FROM "
              "generate_series(1000, 1099) g;");
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir.path() / "dump.sql");
  const auto layout = plan_pg_dump_import(script, 128 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  std::vector<std::string> lines;
  const auto r = import_pg_dump_in_pieces(script, *layout, options(target.name(), dir, &lines));
  ASSERT_EQ(r.code, 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(r.analyzed);
  // Statistics of the partitioned table over its partitions, the inheritance parent, the table
  // with an expression index and extended statistics, and the materialised view.
  EXPECT_EQ(target.scalar("SELECT string_agg(DISTINCT tablename, ',' ORDER BY tablename) FROM pg_stats "
                          "WHERE schemaname = 'public'"),
            "big,big_lower,big_tens,child,parted,parted_1,parted_2");
  // A plain table is left to autovacuum: not analysed by the load, its rows counted as changes
  // since, and autovacuum not held off it any more.
  EXPECT_EQ(target.scalar("SELECT analyze_count || ',' || n_mod_since_analyze FROM pg_stat_user_tables WHERE relname "
                          "= 'heir'"),
            "0,100");
  EXPECT_EQ(target.scalar("SELECT coalesce(array_to_string(reloptions, ','), 'none') FROM pg_class WHERE relname = "
                          "'heir'"),
            "none");
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_stats_ext WHERE statistics_name = 'big_tn' AND n_distinct "
                          "IS NOT NULL AND dependencies IS NOT NULL"),
            "1");
  // The parent's statistics over its heirs: 500 rows of its own and 100 of heir's.
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_stats WHERE tablename = 'child' AND attname = 'id' AND "
                          "inherited"),
            "1");
  EXPECT_EQ(fingerprint(target), fingerprint(source));
}

TEST_F(PgParallelImport, BadDataFailsTheImportWithTheServersMessage) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir.path() / "dump.sql");
  // One row of the big table loses its columns.
  std::string text = read_all(script);
  const auto at = text.find("\n15000\t");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, text.find('\n', at + 1) - at - 1, "15000");
  std::ofstream(script, std::ios::binary | std::ios::trunc) << text;
  const auto layout = plan_pg_dump_import(script, 128 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  std::vector<std::string> lines;
  EXPECT_EQ(import_pg_dump_parallel(script, *layout, options(target.name(), dir, &lines)), 3);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("missing data for column"), std::string::npos) << lines.back();
}

// A key or index that cannot be built fails the import, and the failure names it.
TEST_F(PgParallelImport, AKeyOrIndexThatFailsFailsTheImportAndSaysWhich) {
  struct Case {
    const char* what;
    std::string entry;
    const char* name;
  } cases[] = {
      {"primary key over duplicate rows",
       toc("a a_pkey", "CONSTRAINT") + "ALTER TABLE ONLY public.a\n    ADD CONSTRAINT a_pkey PRIMARY KEY (a);\n\n",
       "a_pkey"},
      {"unique index over duplicate rows", toc("a_u", "INDEX") + "CREATE UNIQUE INDEX a_u ON public.a USING btree (a);\n\n",
       "a_u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase target(server_);
    ScratchDir dir;
    // One value forty times: the data loads, a key over it cannot be built.
    std::string rows = toc("a", "TABLE DATA", true) + "COPY public.a (a) FROM stdin;\n";
    for (int i = 0; i < 40; ++i) rows += "7\n";
    rows += "\\.\n\n\n";
    const std::string ok_index = toc("a_plain", "INDEX") + "CREATE INDEX a_plain ON public.a USING btree (a);\n\n";
    const std::string text = std::string(kHeader) + table("a") + rows + ok_index + c.entry;
    const fs::path script = write(dir, text);
    const auto layout = plan_pg_dump_import(script, 64, 0);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->parallel_keys.size(), 2u);
    std::vector<std::string> lines;
    const auto r = import_pg_dump_in_pieces(script, *layout, options(target.name(), dir, &lines));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.first_error.find(c.name), std::string::npos) << r.first_error;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.name), std::string::npos) << lines.back();
    // A statement the script holds is named by its line in the script, not in the part that ran.
    if (const auto at = text.find("CREATE UNIQUE INDEX"); at != std::string::npos)
      EXPECT_EQ(r.first_error.rfind("line " + std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n')) +
                                        ": ERROR:",
                                    0),
                0u)
          << r.first_error;
  }
}

// Keys built from an index of their own leave what psql leaves: the same schema as pg_dump reads it
// back, the same constraints and indexes in the catalog, down to the partitioned table whose rows a
// dump loads through its root.
TEST_F(PgParallelImport, KeysBuiltApartLeaveWhatPsqlLeaves) {
  ::brenmoor::testing::ScratchPgDatabase source(server_);
  source.exec(R"SQL(
CREATE TABLE a (id bigint PRIMARY KEY, u int UNIQUE, v int, w int);
CREATE INDEX a_v ON a (v);
ALTER TABLE a ADD CONSTRAINT a_w_late UNIQUE (w) DEFERRABLE INITIALLY DEFERRED;
INSERT INTO a SELECT g, g, g % 7, g FROM generate_series(1, 3000) g;
CREATE TABLE "Odd ""Name""" ("Id" int, "Part" text, payload text, PRIMARY KEY ("Id", "Part"),
  UNIQUE (payload) INCLUDE ("Id"));
INSERT INTO "Odd ""Name""" SELECT g, 'p' || g, 'x' || g FROM generate_series(1, 2000) g;
CREATE TABLE ff (id int, CONSTRAINT ff_pkey PRIMARY KEY (id) WITH (fillfactor = 70));
INSERT INTO ff SELECT generate_series(1, 500);
CREATE TABLE parted (k int PRIMARY KEY, v text) PARTITION BY RANGE (k);
CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (1000);
CREATE TABLE parted_2 PARTITION OF parted FOR VALUES FROM (1000) TO (3000);
CREATE INDEX parted_v ON parted (v);
INSERT INTO parted SELECT g, 'v' || g FROM generate_series(0, 2999) g;
CREATE TABLE lone (id int PRIMARY KEY);
INSERT INTO lone SELECT generate_series(1, 500);
)SQL");
  auto schema = [&](const ::brenmoor::testing::ScratchPgDatabase& db) {
    auto argv = std::vector<std::string>{"pg_dump", "-s"};
    for (auto& a : pg_args(db.name())) argv.push_back(a);
    const auto r = tool(argv);
    EXPECT_TRUE(r.ok()) << r.stderr_text;
    std::string out;
    std::istringstream in(r.stdout_text);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("\\restrict ", 0) != 0 && l.rfind("\\unrestrict ", 0) != 0) out += l + "\n";
    return out;
  };
  auto catalog = [](const ::brenmoor::testing::ScratchPgDatabase& db) {
    return db.scalar("SELECT string_agg(format('%s %s %s %s %s %s %s', conrelid::regclass, conname, contype, "
                     "condeferrable, condeferred, conindid::regclass, pg_get_constraintdef(oid)), E'\\n' ORDER BY "
                     "conrelid::regclass::text, conname) FROM pg_constraint WHERE connamespace = "
                     "'public'::regnamespace") +
           "\n" +
           db.scalar("SELECT string_agg(format('%s %s %s %s %s %s %s', i.indexrelid::regclass, indisprimary, "
                     "indisunique, indimmediate, indisvalid, c.reloptions, pg_get_indexdef(i.indexrelid)), E'\\n' "
                     "ORDER BY i.indexrelid::regclass::text) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                     "WHERE c.relnamespace = 'public'::regnamespace") +
           "\n" +
           db.scalar("SELECT string_agg(format('%s %s %s', d.objid::regclass, d.deptype, x.conname), ',' ORDER BY "
                     "d.objid::regclass::text) FROM pg_depend d JOIN pg_constraint x ON x.oid = d.refobjid WHERE "
                     "d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_constraint'::regclass AND "
                     "x.connamespace = 'public'::regnamespace");
  };
  for (const bool via_root : {false, true}) {
    SCOPED_TRACE(via_root ? "partitions loaded through their root" : "plain dump");
    ::brenmoor::testing::ScratchPgDatabase ours(server_), theirs(server_);
    ScratchDir dir;
    auto argv = std::vector<std::string>{"pg_dump"};
    if (via_root) argv.push_back("--load-via-partition-root");
    for (auto& a : pg_args(source.name())) argv.push_back(a);
    const fs::path script = dir.path() / "dump.sql";
    ASSERT_TRUE(tool(argv, script).ok());
    const auto layout = plan_pg_dump_import(script, 4 << 10, 0);
    ASSERT_TRUE(layout.has_value());
    const auto split = std::count_if(layout->parallel_keys.begin(), layout->parallel_keys.end(),
                                     [](const PgDumpLayout::Statement& k) { return !k.build.empty(); });
    // a's two, the odd table's and the partitions' (or their root's); lone's key holds nothing up
    EXPECT_EQ(split, via_root ? 4 : 5);
    std::vector<std::string> lines;
    ASSERT_EQ(import_pg_dump_parallel(script, *layout, options(ours.name(), dir, &lines)), 0)
        << ::testing::PrintToString(lines);
    ASSERT_NO_FATAL_FAILURE(psql_load(script, theirs.name()));
    EXPECT_EQ(schema(ours), schema(theirs));
    EXPECT_EQ(catalog(ours), catalog(theirs));
    EXPECT_EQ(ours.scalar("SELECT count(*) FROM a") + ours.scalar("SELECT count(*) FROM parted"), "30003000");
  }
}

// Foreign keys made side by side leave what psql leaves, whatever tables they share: two that refer
// to each other's tables, one to its own table, several to one table, and keys after one to a
// partitioned table (which run on the script's session). One that the rows break fails the load
// and names itself.
TEST_F(PgParallelImport, ForeignKeysMadeSideBySideLeaveWhatPsqlLeaves) {
  ::brenmoor::testing::ScratchPgDatabase source(server_);
  source.exec(R"SQL(
CREATE TABLE a (id int PRIMARY KEY, b_id int, up int);
CREATE TABLE b (id int PRIMARY KEY, a_id int);
CREATE TABLE c (id int PRIMARY KEY, a_id int, b_id int);
CREATE TABLE d (id int PRIMARY KEY, a_id int);
CREATE TABLE parted (k int PRIMARY KEY) PARTITION BY RANGE (k);
CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (100000);
CREATE TABLE e (id int PRIMARY KEY, k int, a_id int);
INSERT INTO a SELECT g, g, CASE WHEN g > 1 THEN g - 1 END FROM generate_series(1, 20000) g;
INSERT INTO b SELECT g, g FROM generate_series(1, 20000) g;
INSERT INTO c SELECT g, g % 100 + 1, g FROM generate_series(1, 5000) g;
INSERT INTO d SELECT g, g FROM generate_series(1, 5000) g;
INSERT INTO parted SELECT generate_series(0, 999);
INSERT INTO e SELECT g, g % 1000, g FROM generate_series(1, 3000) g;
ALTER TABLE a ADD CONSTRAINT a_b FOREIGN KEY (b_id) REFERENCES b(id);
ALTER TABLE b ADD CONSTRAINT b_a FOREIGN KEY (a_id) REFERENCES a(id) ON DELETE CASCADE;
ALTER TABLE a ADD CONSTRAINT a_up FOREIGN KEY (up) REFERENCES a(id) DEFERRABLE INITIALLY DEFERRED;
ALTER TABLE c ADD CONSTRAINT c_a FOREIGN KEY (a_id) REFERENCES a(id) MATCH FULL;
ALTER TABLE c ADD CONSTRAINT c_b FOREIGN KEY (b_id) REFERENCES b(id) NOT VALID;
ALTER TABLE d ADD CONSTRAINT d_a FOREIGN KEY (a_id) REFERENCES a(id) ON UPDATE CASCADE;
ALTER TABLE e ADD CONSTRAINT e_k FOREIGN KEY (k) REFERENCES parted(k);
ALTER TABLE e ADD CONSTRAINT e_z FOREIGN KEY (a_id) REFERENCES a(id);
)SQL");
  auto constraints = [](const ::brenmoor::testing::ScratchPgDatabase& db) {
    return db.scalar("SELECT string_agg(format('%s %s %s %s %s %s', conrelid::regclass, conname, contype, convalidated, "
                     "conindid::regclass, pg_get_constraintdef(oid)), E'\\n' ORDER BY conrelid::regclass::text, "
                     "conname) FROM pg_constraint WHERE connamespace = 'public'::regnamespace") +
           "\n" +
           db.scalar("SELECT count(*) FROM pg_trigger WHERE tgisinternal AND tgrelid::regclass::text <> 'parted'");
  };
  // And what the tables hold.
  auto rows = [](const ::brenmoor::testing::ScratchPgDatabase& db) {
    std::string out;
    for (const char* t : {"a", "b", "c", "d", "e", "parted"})
      out += db.scalar(std::string("SELECT count(*) || ':' || md5(string_agg(t::text, '|' ORDER BY t::text)) FROM public.") +
                       t + " t") +
             "\n";
    return out;
  };
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir.path() / "dump.sql");
  const auto layout = plan_pg_dump_import(script, 4 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  // Every foreign key of the dump stands in the run, the last one up to the closing line; the run
  // stops at e_k, which refers to a partitioned table, and e_z follows it on the script's session.
  ASSERT_EQ(layout->foreign_keys.size(), 8u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::brenmoor::testing::ScratchPgDatabase ours(server_), theirs(server_), serial(server_);
    std::vector<std::string> lines;
    ASSERT_EQ(import_pg_dump_parallel(script, *layout, options(ours.name(), dir, &lines)), 0)
        << ::testing::PrintToString(lines);
    ASSERT_NO_FATAL_FAILURE(psql_load(script, theirs.name()));
    SqlExecOptions one;
    one.creds = creds_;
    one.database = serial.name();
    SqlSource whole;
    whole.file = script;
    const auto by_one = execute_sql_script(whole, one);
    ASSERT_EQ(by_one.code, 0) << by_one.first_error;
    EXPECT_EQ(constraints(ours), constraints(theirs));
    EXPECT_EQ(constraints(serial), constraints(theirs));
    EXPECT_EQ(rows(ours), rows(theirs));
    EXPECT_EQ(rows(serial), rows(theirs));
    EXPECT_EQ(sessions_left(ours), "0");
  }

  // A row of d that refers to no row of a: its key fails the load, named by the server.
  std::string text = read_all(script);
  const auto at = text.find("COPY public.d (id, a_id) FROM stdin;\n");
  ASSERT_NE(at, std::string::npos);
  text.insert(text.find('\n', at) + 1, "999999\t888888\n");
  const fs::path broken = dir.path() / "broken.sql";
  std::ofstream(broken, std::ios::binary) << text;
  const auto bad = plan_pg_dump_import(broken, 4 << 10, 0);
  ASSERT_TRUE(bad.has_value());
  ::brenmoor::testing::ScratchPgDatabase target(server_);
  std::vector<std::string> lines;
  const auto r = import_pg_dump_in_pieces(broken, *bad, options(target.name(), dir, &lines));
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.first_error.find("d_a"), std::string::npos) << r.first_error;
  EXPECT_EQ(sessions_left(target), "0");
}

// A key built when nothing else is left to hand out may use the memory of the connections that
// stand idle, never more than the load's connections hold together, and never against the
// script's own setting. The probe index fails on purpose and names the memory it was built with.
TEST_F(PgParallelImport, AKeyBuiltAtTheEndBorrowsOnlyTheIdleConnectionsMemory) {
  ::brenmoor::testing::ScratchPgDatabase target(server_);
  const long long base = std::stoll(target.scalar("SELECT setting FROM pg_settings WHERE name = 'maintenance_work_mem'"));
  const std::string workers = target.scalar("SELECT current_setting('max_parallel_maintenance_workers')");
  const bool parallel_builds = target.scalar("SELECT current_setting('max_parallel_maintenance_workers')::int > 0 AND "
                                             "current_setting('max_parallel_workers')::int > 0") == "t";
  const std::string probe =
      toc("probe(integer)", "FUNCTION") +
      "CREATE FUNCTION public.probe(integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RAISE "
      "EXCEPTION 'built with % kB, % workers', (SELECT setting FROM pg_settings WHERE name = 'maintenance_work_mem'), "
      "current_setting('max_parallel_maintenance_workers'); END $$;\n\n";
  const std::string probe_index =
      toc("a_probe", "INDEX") + "CREATE INDEX a_probe ON public.a USING btree (public.probe(a));\n\n";
  const std::string plain_index = toc("a_plain", "INDEX") + "CREATE INDEX a_plain ON public.a USING btree (a);\n\n";
  struct Case {
    const char* name;
    std::string header_extra, keys;
    long long kb;
    std::string workers;
  } cases[] = {
      {"the last key borrows the two idle connections", "", probe_index, parallel_builds ? base * 3 : base,
       parallel_builds ? "2" : workers},
      {"a key taken while another waits borrows none", "", probe_index + plain_index, base, workers},
      {"the script's own setting stands", "SET maintenance_work_mem = '5MB';\n", probe_index, 5120, workers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    ScratchDir dir;
    const fs::path script =
        write(dir, std::string(kHeader) + c.header_extra + table("a") + probe + data("a", 40) + c.keys);
    const auto layout = plan_pg_dump_import(script, 64, 0);
    ASSERT_TRUE(layout.has_value());
    std::vector<std::string> lines;
    auto o = options(db.name(), dir, &lines);
    o.connections = 3;
    const auto r = import_pg_dump_in_pieces(script, *layout, o);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.first_error.find("built with " + std::to_string(c.kb) + " kB, " + c.workers + " workers"),
              std::string::npos)
        << r.first_error;
  }
}

// A pool session sends only the settings it has not run yet: each key is still built under the
// settings the script set before it, whether the header set them, a line after the data or one
// between two keys (it ends the earlier key's range, which then leaves its session otherwise, and
// the next key on that session gets all of its own). One connection builds
// both keys; the probe index fails on purpose and names the setting it was built with.
TEST_F(PgParallelImport, EveryKeyIsBuiltUnderTheSettingsSetBeforeIt) {
  const std::string probe =
      toc("probe(integer)", "FUNCTION") +
      "CREATE FUNCTION public.probe(integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RAISE "
      "EXCEPTION 'built with work_mem %', current_setting('work_mem'); END $$;\n\n";
  const std::string plain_index = toc("a_plain", "INDEX") + "CREATE INDEX a_plain ON public.a USING btree (a);\n\n";
  const std::string probe_index =
      toc("b_probe", "INDEX") + "CREATE INDEX b_probe ON public.b USING btree (public.probe(a));\n\n";
  struct Case {
    const char* name;
    std::string header_extra, keys;
    bool sets[2];  // each key's range holds a setting
    const char* work_mem;
  } cases[] = {
      {"a setting after the data, before the keys", "", "SET work_mem = '2MB';\n\n" + plain_index + probe_index,
       {false, false}, "2MB"},
      {"a setting between the keys", "", plain_index + "SET work_mem = '2MB';\n\n" + probe_index, {true, false}, "2MB"},
      {"the header's setting", "SET work_mem = '3MB';\n", plain_index + probe_index, {false, false}, "3MB"},
      {"the header's, then another between the keys", "SET work_mem = '3MB';\n",
       plain_index + "SET work_mem = '5MB';\n\n" + probe_index, {true, false}, "5MB"},
      // The heavier table's key is built first and leaves its session at 5MB: the probe, earlier in
      // the script, is built as the header left it.
      {"the header's, then another after the keys", "SET work_mem = '3MB';\n",
       probe_index + plain_index + "SET work_mem = '5MB';\n\n", {false, true}, "3MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    ScratchDir dir;
    const fs::path script = write(dir, std::string(kHeader) + c.header_extra + table("a") + table("b") + probe +
                                           data("a", 40) + data("b", 3) + c.keys);
    const auto layout = plan_pg_dump_import(script, 64, 0);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->parallel_keys.size(), 2u);
    EXPECT_EQ(layout->parallel_keys[0].sets, c.sets[0]);
    EXPECT_EQ(layout->parallel_keys[1].sets, c.sets[1]);
    std::vector<std::string> lines;
    auto o = options(db.name(), dir, &lines);
    o.connections = 1;
    const auto r = import_pg_dump_in_pieces(script, *layout, o);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.first_error.find(std::string("built with work_mem ") + c.work_mem), std::string::npos)
        << r.first_error;
  }
}

TEST_F(PgParallelImport, StopEndsTheLoadAndSaysSo) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir.path() / "dump.sql");
  const auto layout = plan_pg_dump_import(script, 4 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  std::vector<std::string> lines;
  auto o = options(target.name(), dir, &lines);
  o.connections = 1;
  int calls = 0;
  o.stop = [&calls] { return ++calls > 1; };  // after the schema, during the data
  EXPECT_EQ(import_pg_dump_parallel(script, *layout, o), -1);
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'big_t'"), "0");
}


TEST(PgDumpLayout, TheLargestTableLoadsFirstEachTableInItsOrder) {
  ScratchDir dir;
  const std::string script = std::string(kHeader) + table("a") + table("b") + data("a", 20) + data("b", 60);
  const auto layout = plan_pg_dump_import(write(dir, script), 64, 0);
  ASSERT_TRUE(layout.has_value());
  ASSERT_GT(layout->copies.size(), 3u);
  std::vector<std::string> order;
  std::uint64_t last_begin = 0;
  for (const auto& p : layout->copies) {
    if (order.empty() || order.back() != p.table) {
      order.push_back(p.table);
      last_begin = 0;
    }
    EXPECT_GT(p.begin, last_begin) << p.table;  // a table's pieces in the script's order
    last_begin = p.begin;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"public.b", "public.a"}));
}

// A scan that knows the size of the script being written shrinks the pieces towards its end, so
// the data that lands last spreads over the connections; every data line is in exactly one piece.
TEST(PgDumpScan, PiecesShrinkTowardsTheEndOfAScriptBeingWritten) {
  struct Pieces : PgDumpStream {
    std::vector<CopyPiece> got;
    void schema(std::uint64_t, std::vector<std::string>) override {}
    void piece(CopyPiece p) override { got.push_back(std::move(p)); }
    void table_done(const std::string&) override {}
  };
  const std::string script = std::string(kHeader) + table("a") + data("a", 1'500'000);
  const std::uint64_t copy_begin = script.find("FROM stdin;\n") + 12;
  const std::uint64_t copy_end = script.rfind("\\.\n");
  const std::uint64_t piece = 4ull << 20, mib = 1ull << 20;
  const auto connections = static_cast<std::uint64_t>(pg_import_connections());
  struct Case {
    const char* name;
    std::uint64_t size;  // the script size the scan is told, 0: none
  };
  for (const Case& c : {Case{"size unknown", 0}, Case{"size known", script.size()}}) {
    SCOPED_TRACE(c.name);
    Pieces out;
    PgDumpScan scan(piece, &out, c.size);
    for (std::size_t at = 0; at < script.size(); at += 100'000) scan.feed(std::string_view(script).substr(at, 100'000));
    ASSERT_TRUE(scan.finish(0).has_value());
    ASSERT_GE(out.got.size(), 3u);
    std::uint64_t at = copy_begin;
    for (const auto& p : out.got) {
      EXPECT_EQ(p.begin, at);
      EXPECT_EQ(script[p.begin - 1], '\n');  // cut at a line's start
      at = p.end;
    }
    EXPECT_EQ(at, copy_end);
    const auto& last = out.got[out.got.size() - 2];  // the last one cut by size
    if (c.size == 0) {
      EXPECT_GE(last.end - last.begin, piece);
    } else {
      EXPECT_LT(last.end - last.begin, mib + 16);
      for (const auto& p : out.got)
        EXPECT_LE(p.end - p.begin, std::max((script.size() - p.begin) / connections, mib) + 16) << p.begin;
    }
  }
}

// A load that fails or is stopped ends every connection it opened before it returns.
TEST_F(PgParallelImport, FailureAndStopLeaveNoSessionOfTheLoad) {
  ::brenmoor::testing::ScratchPgDatabase source(server_);
  source.exec(kSource);
  ScratchDir dir;
  const fs::path good = dump(source.name(), dir.path() / "dump.sql");
  std::string text = read_all(good);
  const auto at = text.find("\n15000\t");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, text.find('\n', at + 1) - at - 1, "15000");
  const fs::path bad = write(dir, text);
  struct Case {
    const char* what;
    fs::path script;
    bool stop;
    int code;
  } cases[] = {{"bad data", bad, false, 3}, {"stop during the data", good, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase target(server_);
    const auto layout = plan_pg_dump_import(c.script, 4 << 10, 0);
    ASSERT_TRUE(layout.has_value());
    std::vector<std::string> lines;
    auto o = options(target.name(), dir, &lines);
    int calls = 0;
    if (c.stop) o.stop = [&calls] { return ++calls > 2; };
    EXPECT_EQ(import_pg_dump_in_pieces(c.script, *layout, o).code, c.code);
    EXPECT_EQ(sessions_left(target), "0");
  }
}

TEST_F(PgParallelImport, CountsEveryTableExactlySideBySide) {
  ::brenmoor::testing::ScratchPgDatabase db(server_), none(server_);
  db.exec(kSource);
  db.exec("CREATE SCHEMA \"Odd Schema\"; CREATE TABLE \"Odd Schema\".\"T-1 \"\"x\"\"\" (a int); "
          "INSERT INTO \"Odd Schema\".\"T-1 \"\"x\"\"\" SELECT generate_series(1, 3); CREATE VIEW v AS SELECT * FROM big;");
  // big, child, the two partitions, empty and the odd one; the view and the partitioned parent hold no rows.
  const std::pair<long long, long long> expected{6, 20000 + 500 + 3000 + 3};
  for (int connections : {1, 4})
    EXPECT_EQ(count_pg_tables_and_rows(creds_, db.name(), connections), expected) << connections;
  EXPECT_EQ(count_pg_tables_and_rows(creds_, none.name()), (std::pair<long long, long long>{0, 0}));
  EXPECT_THROW(count_pg_tables_and_rows(creds_, db.name() + "_missing"), std::runtime_error);

  // A load counts at its very end: a row the script's last line adds is in its figures.
  ScratchDir dir;
  const fs::path script = dump(db.name(), dir.path() / "dump.sql");
  {
    std::ofstream out(script, std::ios::app);
    out << "INSERT INTO public.empty VALUES (1);\n";
  }
  const auto layout = plan_pg_dump_import(script, 128 << 10, 0);
  ASSERT_TRUE(layout.has_value());
  std::vector<std::string> lines;
  const auto r = import_pg_dump_in_pieces(script, *layout, options(none.name(), dir, &lines));
  ASSERT_EQ(r.code, 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::make_pair(r.tables, r.rows), std::make_pair(expected.first, expected.second + 1));
  EXPECT_EQ(count_pg_tables_and_rows(creds_, none.name()), std::make_pair(r.tables, r.rows));
}

// ---- a script loaded while it is written -----------------------------------------------------------

//! Writes `text` into `path` in slices, telling `feed`; from byte `hold` on it waits (up to 20 s)
//! until `release` says so, then writes the rest and ends the file.
std::thread write_gradually(const fs::path& path, std::string text, ScriptFeed& feed, std::size_t hold,
                            std::function<bool()> release = {}) {
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  return std::thread([path, text = std::move(text), &feed, hold, release] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::size_t at = 0;
    while (at < text.size()) {
      if (at >= hold && release)
        for (int i = 0; i < 200 && !release(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t n = std::min<std::size_t>(64 << 10, text.size() - at);
      out.write(text.data() + at, static_cast<std::streamsize>(at < hold && at + n > hold ? hold - at : n));
      out.flush();
      at += at < hold && at + n > hold ? hold - at : n;
      feed.written(at, 0, 0);
    }
    feed.finish(text.size());
  });
}

// A panel's own backup is counted from its COPY tags only where every row came in through its
// table's own COPY: a trigger on during the data, a check that writes elsewhere or a statement
// after the data that adds rows sends it back to count(*). Either way the figures are what count(*)
// finds in the loaded database.
TEST_F(PgParallelImport, AProvenScriptsFiguresAreExactWhateverWroteRowsBesideItsCopies) {
  const char* kLogged = R"SQL(
CREATE TABLE log (n int);
INSERT INTO log SELECT generate_series(1, 5);
CREATE FUNCTION log_it(v int) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.log VALUES (v); RETURN true; END $$;
CREATE FUNCTION log_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO public.log VALUES (NEW.id); RETURN NEW; END $$;
)SQL";
  struct Case {
    const char* label;
    std::string seed;
    std::string before_data;  // put in the script where its data begins
    std::string at_end;       // put at the script's end
  } cases[] = {
      {"tables, partitions and an empty table", kSource, "", ""},
      {"a trigger on while the data goes in", std::string(kLogged) + "CREATE TABLE t (id int, v text);"
                                               "INSERT INTO t SELECT g, 'v' FROM generate_series(1, 300) g;",
       "CREATE TRIGGER t_log AFTER INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION public.log_row();\n", ""},
      {"a check that writes elsewhere", std::string(kLogged) + "CREATE TABLE t (id int CHECK (public.log_it(id)));"
                                                "INSERT INTO t SELECT generate_series(1, 300);",
       "", ""},
      {"rows added after the data", std::string(kLogged) + "CREATE TABLE t (id int PRIMARY KEY);"
                                          "INSERT INTO t SELECT generate_series(1, 300);",
       "", "INSERT INTO public.t SELECT generate_series(301, 307);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
    source.exec(c.seed);
    ScratchDir dir;
    const fs::path script = dump(source.name(), dir.path() / "dump.sql");
    std::string text = read_all(script);
    if (!c.before_data.empty()) {
      const auto at = text.find("\n--\n-- Data for Name: ");
      ASSERT_NE(at, std::string::npos);
      text.insert(at + 1, c.before_data);
    }
    text += c.at_end;
    std::ofstream(script, std::ios::binary | std::ios::trunc) << text;
    const auto layout = plan_pg_dump_import(script, 4 << 10, 0);
    ASSERT_TRUE(layout.has_value());
    std::vector<std::string> lines;
    auto o = options(target.name(), dir, &lines);
    o.proven = true;
    const auto r = import_pg_dump_in_pieces(script, *layout, o);
    ASSERT_EQ(r.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::make_pair(r.tables, r.rows), count_pg_tables_and_rows(creds_, target.name()));
    // The same script loaded as it is written, under a login of its own.
    ::brenmoor::testing::ScratchPgDatabase streamed(server_);
    ScriptFeed feed;
    feed.written(text.size(), 0, 0);
    feed.finish(text.size());
    auto so = options(streamed.name(), dir, &lines);
    so.proven = true;
    const auto sr = import_pg_script_streamed(script, feed, so);
    ASSERT_EQ(sr.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::make_pair(sr.tables, sr.rows), count_pg_tables_and_rows(creds_, streamed.name()));
  }
}

// The data loads while the rest of the script is still being written, and the result is the source.
TEST_F(PgParallelImport, AScriptLoadsWhileItIsWrittenAndMatchesItsSource) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const std::string text = read_all(dump(source.name(), dir.path() / "dump.sql"));
  // Everything up to the first entry after the data is written; the rest waits for the load.
  const auto post = text.find("; Type: INDEX; Schema: public;");
  ASSERT_NE(post, std::string::npos);
  const std::size_t hold = text.rfind("\n--\n", post) + 1;
  ScriptFeed feed;
  std::atomic<double> loaded{0};
  std::atomic<bool> held_back_while_loading{false};
  const fs::path script = dir.path() / "live.sql";
  std::string options_while_loading;
  std::thread writer = write_gradually(script, text, feed, hold, [&] {
    if (loaded > 0 && !feed.view().complete && !held_back_while_loading) {
      held_back_while_loading = true;
      options_while_loading =
          target.scalar("SELECT reloptions::text FROM pg_class WHERE oid = 'public.big'::regclass");
    }
    return loaded > 0;
  });
  std::vector<std::string> lines;
  auto o = options(target.name(), dir, &lines);
  o.on_progress = [&](double p) { loaded = std::max<double>(loaded, p); };
  const auto r = import_pg_script_streamed(script, feed, o);
  writer.join();
  ASSERT_EQ(r.code, 0) << ::testing::PrintToString(lines);
  EXPECT_TRUE(held_back_while_loading) << "no COPY data was loaded before the script was whole";
  // No autovacuum worker takes a loaded table before its statistics and keys.
  EXPECT_EQ(options_while_loading, "{fillfactor=90,autovacuum_enabled=false}");
  EXPECT_TRUE(r.analyzed);
  // big, child, the two partitions and empty, counted at the load's end.
  EXPECT_EQ(std::make_pair(r.tables, r.rows), std::make_pair(5LL, 23500LL));
  EXPECT_GE(r.pieces, 4u);
  EXPECT_EQ(fingerprint(target), fingerprint(source));
  EXPECT_EQ(target.scalar("SELECT count(*) FROM big WHERE t = 'trigger ran'"), "0");
}

// A line psql would run on the host, at the very end: refused before it is sent, after the data
// went into the database being loaded (and only there).
TEST_F(PgParallelImport, AHostileLineAtTheEndOfAScriptBeingWrittenNeverRuns) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), by_psql(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const fs::path mark = dir.path() / "MARK";
  const std::string text =
      read_all(dump(source.name(), dir.path() / "dump.sql")) + "\n\\! touch " + mark.string() + "\n";
  const fs::path whole = dir.path() / "hostile.sql";
  std::ofstream(whole, std::ios::binary) << text;
  // psql runs it: the line is a real danger.
  const auto ran = tool({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server_.host, "-p",
                         std::to_string(server_.port), "-U", server_.user, "-d", by_psql.name(), "-f", whole.string()});
  ASSERT_TRUE(ran.ok()) << ran.stderr_text;
  ASSERT_TRUE(fs::exists(mark)) << "psql did not run the line";
  fs::remove(mark);

  ScriptFeed feed;
  std::thread writer = write_gradually(dir.path() / "live.sql", text, feed, text.size() - 40);
  std::vector<std::string> lines;
  EXPECT_THROW(import_pg_script_streamed(dir.path() / "live.sql", feed, options(target.name(), dir, &lines)),
               ScriptRefused);
  writer.join();
  EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the host";
  // Nothing outside the database being loaded was touched, and no session of the load is left.
  EXPECT_EQ(sessions_left(target), "0");
}

// Scripts that look like pg_dump's up to their data and turn out otherwise later: what was handed
// out stays, the rest runs in the script's order, and the result is psql's.
TEST_F(PgParallelImport, ScriptsFoundIrregularLateLoadAsPsqlLoadsThem) {
  const std::string index_a = toc("a_i", "INDEX") + "CREATE INDEX a_i ON public.a USING btree (a);\n\n";
  auto raw_data = [](const std::string& n, int from, int rows, const std::string& after) {
    std::string s = toc(n, "TABLE DATA", true) + "COPY public." + n + " (a) FROM stdin;\n";
    for (int i = from; i < from + rows; ++i) s += std::to_string(i) + "\n";
    return s + "\\.\n" + after + "\n\n";
  };
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"data after the keys", std::string(kHeader) + table("a") + table("b") + data("a", 500) + index_a +
                                  data("b", 300) + raw_data("a", 1000, 5, "")},
      {"a statement after a COPY", std::string(kHeader) + table("a") + table("b") +
                                       raw_data("a", 0, 400, "UPDATE public.a SET a = a + 100000;\n") +
                                       data("b", 200) + index_a},
      {"a transaction over entries", std::string(kHeader) + table("a") + table("b") + data("a", 100) +
                                         toc("s", "SEQUENCE SET") + "BEGIN;\n\n" + data("b", 250) +
                                         toc("t", "SEQUENCE SET") + "ROLLBACK;\n\n" + index_a},
      {"a RESET among the data", std::string(kHeader) + table("a") + table("b") + data("a", 100) +
                                     toc("r", "SEQUENCE SET") + "RESET ALL;\n\n" + data("b", 50)},
  };
  const char* fingerprint_sql =
      "SELECT (SELECT count(*) || ':' || coalesce(sum(a), 0) FROM public.a) || '/' || "
      "(SELECT count(*) || ':' || coalesce(sum(a), 0) FROM public.b) || '/' || "
      "(SELECT count(*) FROM pg_indexes WHERE schemaname = 'public')";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase by_psql(server_), target(server_);
    ScratchDir dir;
    const fs::path whole = dir.path() / "whole.sql";
    std::ofstream(whole, std::ios::binary) << c.script;
    const auto ran = tool({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server_.host, "-p",
                           std::to_string(server_.port), "-U", server_.user, "-d", by_psql.name(), "-f",
                           whole.string()});
    ASSERT_TRUE(ran.ok()) << ran.stderr_text;
    ScriptFeed feed;
    std::thread writer = write_gradually(dir.path() / "live.sql", c.script, feed, c.script.size() / 2);
    std::vector<std::string> lines;
    const auto r = import_pg_script_streamed(dir.path() / "live.sql", feed, options(target.name(), dir, &lines));
    writer.join();
    ASSERT_EQ(r.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(target.scalar(fingerprint_sql), by_psql.scalar(fingerprint_sql));
  }
}

// A script cut inside a COPY's data (psql would load the rows it has and go on) is a failed load,
// however it is read.
TEST_F(PgParallelImport, AScriptThatEndsInsideCopyDataFails) {
  const std::string script = std::string(kHeader) + table("a") + table("b") + data("a", 100) +
                             toc("b", "TABLE DATA", true) + "COPY public.b (a) FROM stdin;\n1\n2\n3\n";
  ::brenmoor::testing::ScratchPgDatabase target(server_);
  ScratchDir dir;
  const fs::path whole = dir.path() / "whole.sql";
  std::ofstream(whole, std::ios::binary) << script;
  try {
    plan_pg_dump_import(whole, 64, 0);
    ADD_FAILURE() << "the plan took a script cut inside COPY data";
  } catch (const ScriptRefused& e) {
    const auto copy_line = 1 + std::count(script.begin(), script.begin() + script.find("COPY public.b"), '\n');
    EXPECT_NE(std::string(e.what()).find("(line " + std::to_string(copy_line) +
                                         "): the script ends inside the data of a COPY"),
              std::string::npos)
        << e.what();
  }
  ScriptFeed feed;
  std::thread writer = write_gradually(dir.path() / "live.sql", script, feed, script.size() / 2);
  std::vector<std::string> lines;
  EXPECT_THROW(import_pg_script_streamed(dir.path() / "live.sql", feed, options(target.name(), dir, &lines)),
               ScriptRefused);
  writer.join();
  EXPECT_EQ(sessions_left(target), "0");
}

// The writing fails half way: the load ends and says so, and leaves no session behind.
TEST_F(PgParallelImport, AWritingThatFailsEndsTheLoad) {
  ::brenmoor::testing::ScratchPgDatabase source(server_), target(server_);
  source.exec(kSource);
  ScratchDir dir;
  const std::string text = read_all(dump(source.name(), dir.path() / "dump.sql"));
  const fs::path script = dir.path() / "live.sql";
  std::ofstream(script, std::ios::binary) << text.substr(0, text.size() / 2);
  ScriptFeed feed;
  feed.written(text.size() / 2, 0, 0);
  std::thread failer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feed.fail();
  });
  std::vector<std::string> lines;
  EXPECT_THROW(import_pg_script_streamed(script, feed, options(target.name(), dir, &lines)), ScriptFeedFailed);
  failer.join();
}

}  // namespace
}  // namespace brenmoor::db_engines
