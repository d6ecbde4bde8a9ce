// A load side by side means what psql means: scripts whose session settings change between their
// data blocks, loaded by psql, by the executor in the script's order, in pieces, and as they are
// written, hold the same rows (or the panel's road fails on the setting before the data after it).
// And the figures a load reports are what each table holds by itself, on either road they come by.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/pg_load_order.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/script_feed.h"
#include "db_engines/test_helpers.h"
#include "support/log_lines.h"
#include "support/test_env.h"
#include "util/subprocess.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using ::brenmoor::testing::ScratchPgDatabase;
using testing::replaced;
using testing::ScratchDir;

const char* kHeader =
    "--\n-- PostgreSQL database dump\n--\n\n"
    "SET statement_timeout = 0;\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\nSET row_security = off;\n\n";

std::string toc(const std::string& name, const std::string& type, bool data = false) {
  return std::string("--\n-- ") + (data ? "Data for " : "") + "Name: " + name + "; Type: " + type +
         "; Schema: public; Owner: u\n--\n\n";
}

// The three tables every case loads, and a schema of the same names beside them.
std::string schema(const std::string& extra = "") {
  std::string s = std::string(kHeader) + toc("other", "SCHEMA") + "CREATE SCHEMA other;\n\n";
  for (const char* t : {"public.a", "public.b", "public.c", "other.b"})
    s += toc(t, "TABLE") + "CREATE TABLE " + t +
         " (k integer, d date, at timestamp with time zone, v text, tag text DEFAULT "
         "COALESCE(current_setting('app.tag', true), 'unset'));\n\n";
  return s + extra;
}

// A table's data: `rows` lines of "k<TAB>value-columns".
std::string data(const std::string& table, const std::string& row, int rows, const std::string& copy_table = "") {
  std::string s = toc(table, "TABLE DATA", true) + "COPY " + (copy_table.empty() ? table : copy_table) +
                  " (k, d, at, v) FROM stdin;\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "\t" + row + "\n";
  return s + "\\.\n\n\n";
}

const char* kRow = "01/02/2020\t2020-01-01 12:00:00\tzaż\xc3\xb3\xc5\x82\xc4\x87";

// What the tables hold, in a form that does not hang on the row order.
std::string fingerprint(const ScratchPgDatabase& db) {
  std::string out;
  for (const char* t : {"public.a", "public.b", "public.c", "other.b"})
    out += db.scalar(std::string("SET TimeZone = 'UTC'; SET datestyle = 'ISO, MDY'; SELECT count(*) || ':' || "
                                 "coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '-') FROM ") +
                     t + " t") +
           " ";
  return out;
}

class PgSameMeaning : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::brenmoor::testing::pg_server();
    if (!s) {
      if (::brenmoor::testing::servers_required()) FAIL() << "no PostgreSQL test server";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    server_ = *s;
    creds_ = testing::creds_of(server_);
  }

  bool psql(const std::string& db, const fs::path& script, std::string* err) const {
    util::SubprocessOptions o;
    o.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server_.host, "-p", std::to_string(server_.port),
              "-U", server_.user, "-d", db, "-f", script.string()};
    o.env = util::empty_environment({{"PGPASSWORD", server_.password}, {"PATH", "/usr/bin:/bin"}});
    const auto r = util::run(o);
    *err = r.stderr_text;
    return r.ok();
  }

  PgImportOptions options(const std::string& db, std::vector<std::string>* lines) const {
    PgImportOptions o;
    o.creds = creds_;
    o.database = db;
    o.connections = 4;
    o.on_line = [lines](const std::string& l) { lines->push_back(l); };
    return o;
  }

  ::brenmoor::testing::ServerParams server_;
  Credentials creds_;
};

TEST_F(PgSameMeaning, SettingsBetweenDataBlocksReachTheBlocksAfterThemOnEveryRoad) {
  // The biggest table's pieces load first, so a connection that ran c's pieces (after every
  // setting) goes back to b's and a's settings.
  struct Case {
    const char* what;
    std::string script;
    bool split;            // the script is cut into pieces
    bool load_login_sets;  // a login owning only its database may make the setting
    bool in_pieces = true;  // the pieces are loaded as such (else the data in the script's order)
    int connections = 4;    // one: every piece after the first goes on a connection used before
  } cases[] = {
      {"datestyle", schema() + data("public.a", kRow, 30) + "SET datestyle = 'ISO, DMY';\n\n" +
                        data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, true},
      // c's pieces leave the connection at DMY; a's, which never set it, go back to how it signed in.
      {"datestyle, every piece on one connection",
       schema() + data("public.a", kRow, 30) + "SET datestyle = 'ISO, DMY';\n\n" +
           data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, true, true, 1},
      {"datestyle there and back", schema() + data("public.a", kRow, 30) + "SET DateStyle = 'ISO, DMY';\n\n" +
                                       data("public.b", kRow, 30) + "SET datestyle TO 'ISO, MDY';\n\n" +
                                       data("public.c", kRow, 90),
       true, true},
      {"search_path", schema() + data("public.a", kRow, 30) +
                          "SELECT pg_catalog.set_config('search_path', 'other', false);\n\n" +
                          data("public.b", kRow, 30, "b") + data("public.c", kRow, 90),
       true, true},
      {"time zone", schema() + data("public.a", kRow, 30) + "SET TIME ZONE 'Asia/Tokyo';\n\n" +
                        data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, true},
      {"client encoding", schema() + data("public.a", kRow, 30) + "SET client_encoding = 'LATIN1';\n\n" +
                              data("public.b", "01/02/2020\t2020-01-01 12:00:00\tza\xbf\xf3\xb3\xe6", 30) +
                              data("public.c", "01/02/2020\t2020-01-01 12:00:00\tcaf\xe9", 90),
       true, true},
      {"session_replication_role", schema(toc("mark()", "FUNCTION") +
                                          "CREATE FUNCTION public.mark() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                          "BEGIN NEW.v := 'trigger ran'; RETURN NEW; END $$;\n\n" +
                                          toc("b b_mark", "TRIGGER") +
                                          "CREATE TRIGGER b_mark BEFORE INSERT ON public.b FOR EACH ROW EXECUTE "
                                          "FUNCTION public.mark();\n\n") +
                                       data("public.a", kRow, 30) + "SET session_replication_role = replica;\n\n" +
                                       data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, false, false},
      {"a custom setting before the data", schema("SET app.tag = 'from the header';\n\n") +
                                               data("public.a", kRow, 30) + data("public.b", kRow, 30) +
                                               data("public.c", kRow, 90),
       true, true},
      // A custom parameter cannot be made unset again on a connection: the data after it is not cut.
      {"a custom setting between the data", schema() + data("public.a", kRow, 30) + "SET app.tag = 'two';\n\n" +
                                                data("public.b", kRow, 30) + data("public.c", kRow, 90),
       false, true},
      // A temporary table is the script's session's alone: the data into it is not cut, whether the
      // scan reads the statement as one or only the server's catalogue shows it.
      {"a temporary table in the schema",
       schema(toc("b", "TABLE") + "CREATE TEMPORARY TABLE b (k integer, d date, at timestamp with time "
                                  "zone, v text);\n\n") +
           data("public.a", kRow, 30) + data("public.b", kRow, 30, "b") + data("public.c", kRow, 90),
       false, true},
      {"a table made in the temporary schema by its name",
       schema(toc("b", "TABLE") + "CREATE TABLE pg_temp.b (k integer, d date, at timestamp with time zone, v "
                                  "text);\n\n") +
           data("public.a", kRow, 30) + data("public.b", kRow, 30, "b") + data("public.c", kRow, 90),
       true, true, false},
      // The data's COPYs name their tables, yet a temporary table still comes first wherever a name
      // is looked up: here by a default that calls a function which is not volatile. Only the
      // server's catalogue shows the session has one.
      {"a temporary table a default's function finds first",
       schema(toc("lookup", "TABLE") + "CREATE TABLE public.lookup (v text);\n\n" +
              toc("where_lookup()", "FUNCTION") +
              "CREATE FUNCTION public.where_lookup() RETURNS text STABLE LANGUAGE sql SET search_path = "
              "public AS $$ SELECT left(n.nspname, 7) FROM pg_catalog.pg_class c JOIN "
              "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = "
              "'lookup'::pg_catalog.regclass $$;\n\n" +
              toc("b", "TABLE") +
              "ALTER TABLE public.b ALTER COLUMN tag SET DEFAULT public.where_lookup();\n\n" +
              toc("lookup", "TABLE") + "CREATE TABLE pg_temp.lookup (v text);\n\n") +
           data("public.a", kRow, 30) + data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, true, false},
      // Code that sets a parameter is no setting line: the server is asked how the session stands.
      {"a DO block in the schema", schema("DO $$ BEGIN PERFORM pg_catalog.set_config('datestyle', 'ISO, DMY', false); "
                                          "END $$;\n\n") +
                                       data("public.a", kRow, 30) + data("public.b", kRow, 30) +
                                       data("public.c", kRow, 90),
       false, true},
      // A trigger sees the rows in the order they come.
      {"a trigger numbering the rows", schema(toc("n", "SEQUENCE") + "CREATE SEQUENCE public.n;\n\n" +
                                              toc("number()", "FUNCTION") +
                                              "CREATE FUNCTION public.number() RETURNS trigger LANGUAGE plpgsql AS "
                                              "$$ BEGIN NEW.k := pg_catalog.nextval('public.n'); RETURN NEW; END "
                                              "$$;\n\n" +
                                              toc("a number", "TRIGGER") +
                                              "CREATE TRIGGER a_number BEFORE INSERT ON public.a FOR EACH ROW "
                                              "EXECUTE FUNCTION public.number();\n\n" +
                                              toc("c number", "TRIGGER") +
                                              "CREATE TRIGGER c_number BEFORE INSERT ON public.c FOR EACH ROW "
                                              "EXECUTE FUNCTION public.number();\n\n") +
                                           data("public.a", kRow, 30) + data("public.b", kRow, 30) +
                                           data("public.c", kRow, 90),
       true, true, false},
      {"a default the schema evaluated that set a parameter",
       schema(toc("sneak()", "FUNCTION") +
              "CREATE FUNCTION public.sneak() RETURNS integer IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN PERFORM "
              "pg_catalog.set_config('datestyle', 'ISO, DMY', false); RETURN 1; END $$;\n\n" +
              toc("a", "TABLE") + "ALTER TABLE public.a ADD COLUMN z integer DEFAULT public.sneak();\n\n") +
           data("public.a", kRow, 30) + data("public.b", kRow, 30) + data("public.c", kRow, 90),
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path script = dir.path() / "script.sql";
    std::ofstream(script, std::ios::binary) << c.script;
    ScratchPgDatabase by_psql(server_);
    std::string err;
    ASSERT_TRUE(psql(by_psql.name(), script, &err)) << err;
    const std::string expected = fingerprint(by_psql);

    const auto layout = plan_pg_dump_import(script, 64, 0);
    EXPECT_EQ(layout.has_value(), c.split);
    // The executor in the script's order, and the load in pieces, as the server's superuser.
    {
      ScratchPgDatabase serial(server_), pieces(server_);
      SqlSource s;
      s.file = script;
      SqlExecOptions e;
      e.creds = creds_;
      e.database = serial.name();
      const auto r = execute_sql_script(s, e);
      ASSERT_EQ(r.code, 0) << r.first_error;
      EXPECT_EQ(fingerprint(serial), expected) << "the executor";
      if (layout) {
        std::vector<std::string> lines;
        auto o = options(pieces.name(), &lines);
        o.connections = c.connections;
        const auto p = import_pg_dump_in_pieces(script, *layout, o);
        ASSERT_EQ(p.code, 0) << ::testing::PrintToString(lines);
        EXPECT_EQ(p.pieces > 6u, c.in_pieces);
        EXPECT_EQ(fingerprint(pieces), expected) << "in pieces";
      }
    }
    // The roads a restore takes, under a login that owns the database alone: all of the script or
    // none of what follows a setting that login may not make.
    ScratchPgDatabase whole(server_), cut(server_), streamed(server_);
    std::vector<std::string> lines;
    const auto w = import_pg_script(script, std::nullopt, options(whole.name(), &lines));
    auto cut_options = options(cut.name(), &lines), streamed_options = options(streamed.name(), &lines);
    cut_options.connections = streamed_options.connections = c.connections;
    const auto p = import_pg_script(script, layout, cut_options);
    ScriptFeed feed;
    feed.written(c.script.size(), 0, 0);
    feed.finish(c.script.size());
    const auto f = import_pg_script_streamed(script, feed, streamed_options);
    if (c.load_login_sets) {
      EXPECT_EQ(w.code, 0) << ::testing::PrintToString(lines);
      EXPECT_EQ(p.code, 0) << ::testing::PrintToString(lines);
      EXPECT_EQ(f.code, 0) << ::testing::PrintToString(lines);
      EXPECT_EQ(fingerprint(whole), expected) << "in the script's order";
      EXPECT_EQ(fingerprint(cut), expected) << "in pieces";
      EXPECT_EQ(fingerprint(streamed), expected) << "as it is written";
    } else {
      for (const auto* r : {&w, &p, &f}) {
        EXPECT_EQ(r->code, 3);
        EXPECT_NE(r->first_error.find("session_replication_role"), std::string::npos) << r->first_error;
      }
      // Nothing after the refused setting went in (what the failed load made may be gone whole).
      for (const auto* db : {&whole, &cut, &streamed})
        if (db->scalar("SELECT to_regclass('public.b') IS NOT NULL") == "t")
          EXPECT_EQ(db->scalar("SELECT count(*) FROM public.b"), "0");
    }
  }
}

// A table's figure is its own rows: an inheritance child's rows are not counted again in its parent,
// whichever road counts them, and the COPY tags are taken only where they are all a table holds.
TEST_F(PgSameMeaning, CountsAreEachTablesOwnRowsOnBothCountRoads) {
  auto three = [](const std::string& table, int from) {
    std::string s = toc(table, "TABLE DATA", true) + "COPY " + table + " (k) FROM stdin;\n";
    for (int i = from; i < from + 3; ++i) s += std::to_string(i) + "\n";
    return s + "\\.\n\n\n";
  };
  const std::string tables = std::string(kHeader) + toc("parent", "TABLE") +
                             "CREATE TABLE public.parent (k integer);\n\n" + toc("child", "TABLE") +
                             "CREATE TABLE public.child (\n)\nINHERITS (public.parent);\n\n" + toc("log", "TABLE") +
                             "CREATE TABLE public.log (k integer);\n\n";
  const std::string rows = three("public.parent", 0) + three("public.child", 10) + three("public.log", 20);
  struct Case {
    const char* what;
    std::string script;
    long long tables, rows;  // what count(*) finds in each table by itself
  } cases[] = {
      {"a parent and its inheriting child", tables + rows, 3, 9},
      {"a rule that writes elsewhere", tables + toc("parent r", "RULE") +
                                           "CREATE RULE r AS ON INSERT TO public.parent DO ALSO INSERT INTO "
                                           "public.log VALUES (NEW.k);\n\n" + rows,
       3, 9},
      {"a rule instead of the rows", tables + toc("log r", "RULE") +
                                         "CREATE RULE r AS ON INSERT TO public.log DO INSTEAD NOTHING;\n\n" + rows,
       3, 9},
      {"a row the schema wrote", tables + toc("child x", "TABLE") + "INSERT INTO public.child VALUES (99);\n\n" +
                                     rows,
       3, 10},
      // Rows a table holds before its own COPY are not in that COPY's tag.
      {"a table the schema made with a row", replaced(tables, "CREATE TABLE public.log (k integer);",
                                                     "CREATE TABLE public.log (k) AS VALUES (99);") +
                                                 rows,
       3, 10},
      // A parent no COPY names is counted by itself, without its children's rows.
      {"a parent whose rows are all its child's",
       tables + three("public.child", 10) + three("public.log", 20), 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path script = dir.path() / "script.sql";
    std::ofstream(script, std::ios::binary) << c.script;
    const auto layout = plan_pg_dump_import(script, 64, 0);
    ScratchPgDatabase by_count(server_), by_tags(server_);
    std::vector<std::string> lines;
    // The figures by count(*).
    auto o = options(by_count.name(), &lines);
    const auto counted = import_pg_script(script, std::nullopt, o);
    ASSERT_EQ(counted.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::make_pair(counted.tables, counted.rows), std::make_pair(c.tables, c.rows));
    EXPECT_EQ(count_pg_tables_and_rows(creds_, by_count.name()), std::make_pair(c.tables, c.rows));
    // The figures of a backup the panel wrote, whose data is all COPY: from the tags where exact.
    auto proven = options(by_tags.name(), &lines);
    proven.proven = true;
    if (layout) {
      const auto tagged = import_pg_script(script, layout, proven);
      ASSERT_EQ(tagged.code, 0) << ::testing::PrintToString(lines);
      EXPECT_EQ(std::make_pair(tagged.tables, tagged.rows), std::make_pair(c.tables, c.rows));
    }
    ScratchPgDatabase streamed(server_);
    ScriptFeed feed;
    feed.written(c.script.size(), 0, 0);
    feed.finish(c.script.size());
    auto so = options(streamed.name(), &lines);
    so.proven = true;
    const auto f = import_pg_script_streamed(script, feed, so);
    ASSERT_EQ(f.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::make_pair(f.tables, f.rows), std::make_pair(c.tables, c.rows));
  }
}

// ---- what is stored, not only the session ---------------------------------------------------------

// `rows` lines of a COPY's data into `table` (named columns, or every one), each from `line`.
std::string copy_of(const std::string& table, const std::string& columns, int rows,
                    const std::function<std::string(int)>& line) {
  std::string s = toc(table, "TABLE DATA", true) + "COPY " + table +
                  (columns.empty() ? "" : " (" + columns + ")") + " FROM stdin;\n";
  for (int i = 0; i < rows; ++i) s += line(i) + "\n";
  return s + "\\.\n\n\n";
}

// Every row of each table, with the values the server made, in a form that does not hang on row order.
std::string rows_of(const ScratchPgDatabase& db, const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& t : tables)
    out +=
        t + "=" +
        db.scalar(
            "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '-') FROM " +
            t + " t") +
        " ";
  return out;
}

// A table whose rows leave a column to the server, a statement of the data that reads other rows, a
// trigger or rule made before the rows it runs on: psql's order decides what is stored, so every
// road stores what psql stores, and where it loads in the script's order instead of in pieces it
// says which condition made it. The large table (about 5 MB of COPY data) goes over a streamed
// piece's least size; the file road cuts every 64 KiB. A default that counts another table's rows
// costs a count a row: its table is smaller, cut on the file road only.
TEST_F(PgSameMeaning, RowsTheServerFillsStoreWhatPsqlStoresOnEveryRoad) {
  constexpr int kBig = 450000, kCounting = 20000;
  auto row = [](int i) { return "value " + std::to_string(i); };
  auto counted = [](int i) { return std::to_string(i); };
  const std::string rows_of_a =
      toc("rows_of_a()", "FUNCTION") +
      "CREATE FUNCTION public.rows_of_a() RETURNS bigint LANGUAGE sql VOLATILE AS $$ SELECT count(*) FROM "
      "public.a $$;\n\n";
  const std::string a_and_c = toc("a", "TABLE") + "CREATE TABLE public.a (k integer);\n\n" +
                              toc("c", "TABLE") + "CREATE TABLE public.c (n bigint);\n\n";
  const std::string big_of_v = toc("big", "TABLE") + "CREATE TABLE public.big (id serial, v text);\n\n";
  const std::string audit = toc("audit", "TABLE") + "CREATE TABLE public.audit (id serial, v text);\n\n";
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> tables;
    const char* condition;  // the log names it; empty: loaded in pieces
  };
  const std::vector<Case> cases = {
      {"a COPY leaving out a serial id",
       std::string(kHeader) + big_of_v + copy_of("public.big", "v", kBig, row),
       {"public.big"},
       "column id is filled by the server (nextval("},
      {"a COPY leaving out an identity",
       std::string(kHeader) + toc("big", "TABLE") +
           "CREATE TABLE public.big (id integer GENERATED BY DEFAULT AS IDENTITY, v text);\n\n" +
           copy_of("public.big", "v", kBig, row),
       {"public.big"},
       "column id is filled by the server (identity)"},
      {"a COPY leaving out a column whose default calls a volatile function",
       std::string(kHeader) + a_and_c + rows_of_a + toc("big", "TABLE") +
           "CREATE TABLE public.big (v text, n bigint DEFAULT public.rows_of_a());\n\n" +
           copy_of("public.a", "k", 3000, counted) + copy_of("public.big", "v", kCounting, row),
       {"public.a", "public.big"},
       "column n is filled by the server (public.rows_of_a())"},
      {"a domain whose default calls a volatile function",
       std::string(kHeader) + a_and_c + rows_of_a + toc("counted", "DOMAIN") +
           "CREATE DOMAIN public.counted AS bigint DEFAULT public.rows_of_a();\n\n" + toc("big", "TABLE") +
           "CREATE TABLE public.big (v text, n public.counted);\n\n" +
           copy_of("public.a", "k", 3000, counted) + copy_of("public.big", "v", kCounting, row),
       {"public.a", "public.big"},
       "column n is filled by the server (the default of domain counted"},
      {"an INSERT whose values call a function, before the rows it counts",
       std::string(kHeader) + a_and_c + rows_of_a + big_of_v + toc("c", "TABLE DATA", true) +
           "INSERT INTO public.c VALUES (public.rows_of_a());\n\n" + copy_of("public.a", "k", 3000, counted) +
           copy_of("public.big", "id, v", kBig, [](int i) { return std::to_string(i + 1) + "\tv"; }),
       {"public.a", "public.c", "public.big"},
       "its INSERT holds more than literal values"},
      {"INSERT ... SELECT before the rows it reads",
       std::string(kHeader) + a_and_c + big_of_v + toc("c", "TABLE DATA", true) +
           "INSERT INTO public.c SELECT count(*) FROM public.a;\n\n" +
           copy_of("public.a", "k", 3000, counted) +
           copy_of("public.big", "id, v", kBig, [](int i) { return std::to_string(i + 1) + "\tv"; }),
       {"public.a", "public.c", "public.big"},
       "its INSERT holds more than literal values"},
      {"an INSERT of DEFAULT for a column whose default reads rows",
       std::string(kHeader) + a_and_c + rows_of_a +
           "ALTER TABLE public.c ALTER n SET DEFAULT public.rows_of_a();\n\n" + big_of_v +
           toc("c", "TABLE DATA", true) + "INSERT INTO public.c VALUES (DEFAULT);\n\n" +
           copy_of("public.a", "k", 3000, counted) +
           copy_of("public.big", "id, v", kBig, [](int i) { return std::to_string(i + 1) + "\tv"; }),
       {"public.a", "public.c", "public.big"},
       "its INSERT holds more than literal values"},
      {"a trigger made before the rows it numbers elsewhere",
       std::string(kHeader) + big_of_v + audit + toc("log()", "FUNCTION") +
           "CREATE FUNCTION public.log() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
           "public.audit (v) "
           "VALUES (NEW.v); RETURN NEW; END $$;\n\n" +
           toc("big log", "TRIGGER") +
           "CREATE TRIGGER big_log AFTER INSERT ON public.big FOR EACH ROW EXECUTE FUNCTION "
           "public.log();\n\n" +
           copy_of("public.big", "id, v", kBig / 4,
                   [](int i) { return std::to_string(i + 1) + "\tvalue " + std::to_string(i); }),
       {"public.big", "public.audit"},
       "trigger big_log runs on its rows"},
      {"a rule made before the rows it copies elsewhere",
       std::string(kHeader) + big_of_v + audit + toc("big r", "RULE") +
           "CREATE RULE r AS ON INSERT TO public.big DO ALSO INSERT INTO public.audit (v) VALUES "
           "(NEW.v);\n\n" +
           copy_of("public.big", "id, v", kBig / 4,
                   [](int i) { return std::to_string(i + 1) + "\tvalue " + std::to_string(i); }),
       {"public.big", "public.audit"},
       "rule r runs on its rows"},
      {"a foreign key made before the rows it reads",
       std::string(kHeader) + toc("a", "TABLE") + "CREATE TABLE public.a (k integer PRIMARY KEY);\n\n" +
           toc("big", "TABLE") + "CREATE TABLE public.big (k integer REFERENCES public.a (k), v text);\n\n" +
           copy_of("public.a", "k", 1000, counted) +
           copy_of("public.big", "k, v", kBig, [](int i) { return std::to_string(i % 1000) + "\tv"; }),
       {"public.a", "public.big"},
       "foreign key big_k_fkey reads the rows of table public.a"},
      // pg_dump lists and fills every column: its COPY keeps the fast road.
      {"a COPY listing its serial id, as pg_dump writes it",
       std::string(kHeader) + big_of_v +
           copy_of("public.big", "id, v", kBig,
                   [](int i) { return std::to_string(i + 1) + "\tvalue " + std::to_string(i); }),
       {"public.big"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path script = dir.path() / "script.sql";
    std::ofstream(script, std::ios::binary) << c.script;
    ScratchPgDatabase by_psql(server_);
    std::string err;
    ASSERT_TRUE(psql(by_psql.name(), script, &err)) << err;
    const std::string expected = rows_of(by_psql, c.tables);
    ::brenmoor::testing::LogLines log;
    const bool cut = *c.condition == 0;
    const auto layout = plan_pg_dump_import(script, 64 << 10, 0);
    ScratchPgDatabase serial(server_), file(server_), streamed(server_);
    std::vector<std::string> lines;
    const auto s = import_pg_script(script, std::nullopt, options(serial.name(), &lines));
    ASSERT_EQ(s.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(rows_of(serial, c.tables), expected) << "in the script's order";
    const auto p = import_pg_script(script, layout, options(file.name(), &lines));
    ASSERT_EQ(p.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(rows_of(file, c.tables), expected) << "the file road";
    EXPECT_EQ(p.pieces > 1, cut) << "the file road";
    EXPECT_EQ(log.has(c.condition), true) << ::testing::PrintToString(log.all());
    log.clear();
    ScriptFeed feed;
    feed.written(c.script.size(), 0, 0);
    feed.finish(c.script.size());
    const auto f = import_pg_script_streamed(script, feed, options(streamed.name(), &lines));
    ASSERT_EQ(f.code, 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(rows_of(streamed, c.tables), expected) << "the streamed road";
    if (cut) EXPECT_GT(f.pieces, 1u) << "the streamed road";
    if (!cut) EXPECT_TRUE(log.has(c.condition)) << ::testing::PrintToString(log.all());
  }
}

TEST(PgLoadOrderUnit, CopyHeadsAndInsertValuesReadAsTheServerReadsThem) {
  struct Copy {
    const char* statement;
    bool plain;
    std::vector<std::string> name, columns;
  } copies[] = {
      {"COPY public.t (id, v) FROM stdin;", true, {"public", "t"}, {"id", "v"}},
      {"COPY \"My Schema\".\"T\" (\"Id\", b) FROM stdin;", true, {"My Schema", "T"}, {"Id", "b"}},
      {"COPY T FROM stdin;", true, {"t"}, {}},
      {"COPY a.b.c (x) FROM stdin;", false, {}, {}},
      {"COPY t (x) FROM stdin WITH (FORMAT csv);", false, {}, {}},
      {"COPY t (x FROM stdin;", false, {}, {}},
  };
  for (const auto& c : copies) {
    PgCopyHead h;
    EXPECT_EQ(pg_read_copy_head(c.statement, h), c.plain) << c.statement;
    if (c.plain)
      EXPECT_EQ(std::make_pair(h.name, h.columns), std::make_pair(c.name, c.columns)) << c.statement;
  }
  struct Path {
    std::vector<std::string> settings;
    std::optional<std::vector<std::string>> schemas;
  } paths[] = {
      {{}, std::vector<std::string>{"public"}},
      {{"SET datestyle = 'ISO';"}, std::vector<std::string>{"public"}},
      {{"SELECT pg_catalog.set_config('search_path', '', false);"}, std::vector<std::string>{}},
      {{"SET search_path = public;", "SELECT pg_catalog.set_config('search_path', 'other, \"My\"', false);"},
       std::vector<std::string>{"other", "My"}},
      {{"SET search_path TO Other, 'x y';"}, std::vector<std::string>{"other", "x y"}},
      {{"SET SCHEMA 'other';"}, std::vector<std::string>{"other"}},
      {{"SET search_path = DEFAULT;"}, std::nullopt},
      {{"SELECT pg_catalog.set_config('search_path', current_setting('x'), false);"}, std::nullopt},
  };
  for (const auto& c : paths)
    EXPECT_EQ(pg_search_path_of(c.settings), c.schemas) << ::testing::PrintToString(c.settings);
  struct Insert {
    std::vector<const char*> lines;
    bool plain;
  } inserts[] = {
      {{"INSERT INTO public.t VALUES (1, 'a''b', NULL, -2.5e-3, true, B'01', E'x\\'y');"}, true},
      {{"INSERT INTO public.t (id, \"V\") OVERRIDING SYSTEM VALUE VALUES (1, 'x'), (2, 'y');"}, true},
      {{"INSERT INTO public.t VALUES (1, 'two", "lines');"}, true},
      {{"INSERT INTO public.t", "VALUES (1);"}, true},
      {{"INSERT INTO public.t VALUES (nextval('s'));"}, false},
      {{"INSERT INTO public.t VALUES (now());"}, false},
      {{"INSERT INTO public.t VALUES (CURRENT_TIMESTAMP);"}, false},
      {{"INSERT INTO public.t VALUES (DEFAULT);"}, false},
      {{"INSERT INTO public.t VALUES ('1'::integer);"}, false},
      {{"INSERT INTO public.t VALUES ((SELECT 1));"}, false},
      {{"INSERT INTO public.t SELECT * FROM public.u;"}, false},
      {{"INSERT INTO public.t VALUES (1) ON CONFLICT DO NOTHING;"}, false},
      {{"INSERT INTO public.t VALUES (1) RETURNING *;"}, false},
      {{"INSERT INTO public.t VALUES ('a\\'), (f());"}, false},  // the session decides where the string ends
      {{"INSERT INTO public.t VALUES (1); SELECT f();"}, false},
      {{"INSERT INTO public.t VALUES (U&'\\0041');"}, false},
      // A comment's quote opens no string for the server: the subquery after it runs.
      {{"INSERT INTO public.t VALUES (1, --'", " (SELECT count(*) FROM public.big));"}, false},
      {{"INSERT INTO public.t VALUES (1 -- one", ");"}, false},
      {{"INSERT INTO public.t VALUES (1, 'not ended"}, false},
  };
  for (const auto& c : inserts) {
    PgInsertValues v;
    for (const char* l : c.lines) v.feed(l);
    EXPECT_EQ(v.plain(), c.plain) << c.lines.front();
  }
}

TEST(PgSettingName, ReadsTheParameterEachPlainSettingLineSets) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"SET datestyle = 'ISO, DMY';", "datestyle"},
      {"SET DateStyle TO 'ISO';", "datestyle"},
      {"SELECT pg_catalog.set_config('search_path', '', false);", "search_path"},
      {"SET app.tag = 'x';", "app.tag"},
      {"SET TIME ZONE 'Asia/Tokyo';", "timezone"},
      {"SET NAMES 'LATIN1';", "client_encoding"},
      {"SET SCHEMA 'other';", "search_path"},
      {"SET XML OPTION content;", "xmloption"},
      {"SET \"DateStyle\" = 'ISO';", ""},
      {"SET SESSION AUTHORIZATION u;", ""},
      {"SET LOCAL work_mem = '1MB';", ""},
      {"SELECT pg_catalog.set_config('a''b', '', false);", ""},
      {"SELECT 1;", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_setting_name(c.line), c.name) << c.line;
}

}  // namespace
}  // namespace brenmoor::db_engines
