#pragma once
// Scripts that an earlier lexer read differently from psql, so that psql ran their shell escape.
// Each holds "\! touch MARK" (MARK replaced by the caller's path) where psql would take it as its
// own command.
#include <string>
#include <vector>

namespace brenmoor::db_engines::testing {

struct HostileScript {
  const char* what;
  std::string text;  // with MARK in it
};

inline std::vector<HostileScript> hostile_scripts() {
  using namespace std::string_literals;
  return {
      // psql lexes "1" and then a dollar quote; a word reader takes "1$a$" as one word and opens
      // the quote one line later, where psql closes it.
      {"digit then dollar", "CREATE TABLE t (x int);\nSELECT 1$a$ ;\nSELECT $a$;\n\\! touch MARK\nSELECT $a$;\n"},
      // psql ends a -- comment at a carriage return.
      {"CR ends a line comment", "CREATE TABLE t (x int);\nSELECT 1; -- note\r\\! touch MARK\n"},
      // psql drops the rest of a line after a NUL byte, so the quote after it opens nothing.
      {"NUL byte", "CREATE TABLE t (x int);\nSELECT 1;\0'\n\\! touch MARK\n';\n"s},
      // "1.e" is a number to psql; the quote after it opens a plain string, not an E'' one.
      {"e' after 1.", "CREATE TABLE t (x int);\nSELECT 1.e'\\';\n\\! touch MARK\nSELECT ';';\n"},
      // ":e" is a psql variable; the quote after it opens a plain string.
      {"e' after :", "CREATE TABLE t (x int);\nSELECT 'a' :e'\\';\n\\! touch MARK\nSELECT ';';\n"},
      // A COPY ... TO whose query names stdin has no data after it.
      {"COPY (... stdin ...) TO",
       "CREATE TABLE t (x int);\nCOPY (WITH stdin AS (SELECT 1) SELECT * FROM stdin) TO STDOUT;\n\\! touch MARK\n\\.\n"},
      // Inside parentheses psql does not end the statement at ";": no COPY starts there.
      {"COPY after (...;", "CREATE TABLE t (x int);\nSELECT (1;\nCOPY t FROM stdin;\n\\! touch MARK\n\\.\n);\n"},
      // Nor inside a BEGIN ATOMIC body.
      {"COPY inside BEGIN ATOMIC",
       "CREATE TABLE t (x int);\nCREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1;\n"
       "COPY t FROM stdin;\n\\! touch MARK\n\\.\nEND;\n"},
  };
}

inline std::string with_mark(std::string text, const std::string& mark) {
  for (auto at = text.find("MARK"); at != std::string::npos; at = text.find("MARK", at + mark.size()))
    text.replace(at, 4, mark);
  return text;
}

}  // namespace brenmoor::db_engines::testing
