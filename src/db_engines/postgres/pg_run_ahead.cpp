#include "db_engines/postgres/pg_run_ahead.h"

#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_statement_tokens.h"

namespace brenmoor::db_engines {

namespace {

using pg_tokens::Cur;
using pg_tokens::Tok;

//! "(" anything with its brackets matched ")".
bool bracketed(Cur& c) {
  if (!c.punct("(")) return false;
  for (int depth = 1; !c.done();) {
    const Tok& t = c.tok(c.at());
    c.skip();
    if (t.kind != Tok::punct) continue;
    if (t.text == "(") ++depth;
    if (t.text == ")" && --depth == 0) return true;
  }
  return false;
}

//! A sequence's options: words, names, numbers and signs only (START WITH -1, AS bigint, CACHE 1).
void sequence_options(Cur& c) {
  while (!c.done()) {
    const Tok& t = c.tok(c.at());
    const bool ok = t.kind == Tok::word || t.kind == Tok::quoted || t.kind == Tok::number ||
                    (t.kind == Tok::punct && t.text == ".") || (t.kind == Tok::op && t.text == "-");
    if (!ok) return;
    c.skip();
  }
}

//! CREATE [UNLOGGED] TABLE name (columns) and the clauses pg_dump writes after them. A new table
//! has no rows: its defaults, checks and generated columns are not evaluated. Partition bounds are
//! (PARTITION OF ... FOR VALUES), as is the query of CREATE TABLE ... AS: neither is this form.
bool table_form(Cur& c) {
  if (!c.kw("CREATE")) return false;
  c.kw("UNLOGGED");
  if (!c.kw("TABLE") || !c.qname() || !bracketed(c)) return false;
  for (;;) {
    if (c.kw("INHERITS")) {
      if (!c.punct("(")) return false;
      do {
        if (!c.qname()) return false;
      } while (c.punct(","));
      if (!c.punct(")")) return false;
    } else if (c.kws({"PARTITION", "BY"})) {
      if (!c.name() || !bracketed(c)) return false;
    } else if (c.kw("USING") || c.kw("TABLESPACE")) {
      if (!c.name()) return false;
    } else if (c.kw("WITH")) {
      if (!bracketed(c)) return false;
    } else {
      return c.end();
    }
  }
}

bool sequence_form(Cur& c) {
  if (!c.kws({"CREATE", "SEQUENCE"}) || !c.qname()) return false;
  sequence_options(c);
  return c.end();
}

//! ALTER SEQUENCE name OWNED BY table.column | NONE.
bool sequence_owner_form(Cur& c) {
  if (!c.kws({"ALTER", "SEQUENCE"}) || !c.qname() || !c.kws({"OWNED", "BY"})) return false;
  if (!c.kw("NONE")) {
    if (!c.qname()) return false;
    if (c.punct(".") && !c.name()) return false;
  }
  return c.end();
}

//! ALTER TABLE [ONLY] name ALTER [COLUMN] column, then ADD GENERATED ... AS IDENTITY [(options)] or
//! SET DEFAULT nextval('sequence'::regclass): the column's one change, nothing evaluated.
bool column_form(Cur& c) {
  if (!c.kws({"ALTER", "TABLE"})) return false;
  c.kw("ONLY");
  if (!c.qname() || !c.kw("ALTER")) return false;
  c.kw("COLUMN");
  if (!c.name()) return false;
  if (c.kws({"ADD", "GENERATED"})) {
    if (!c.kw("ALWAYS") && !c.kws({"BY", "DEFAULT"})) return false;
    if (!c.kws({"AS", "IDENTITY"})) return false;
    if (c.punct("(")) {
      sequence_options(c);
      if (!c.punct(")")) return false;
    }
    return c.end();
  }
  if (!c.kws({"SET", "DEFAULT", "NEXTVAL"}) || !c.punct("(") || !c.literal()) return false;
  return c.punct(":") && c.punct(":") && c.kw("REGCLASS") && c.punct(")") && c.end();
}

}  // namespace

bool pg_runs_ahead(std::string_view statement, bool scs) {
  std::string_view s = pg_statement_body(statement);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  if (!pg_tokens::first_word_in(s, {"CREATE", "ALTER"})) return false;  // rows above all
  // Read as a head, so that "::" casts (pg_dump's defaults) are read; the whole of it, to its ";".
  const auto toks = pg_tokens::tokens(s, scs, true);
  if (!toks || toks->empty() || toks->back().end != s.size()) return false;
  for (bool (*form)(Cur&) : {table_form, sequence_form, sequence_owner_form, column_form}) {
    Cur c(*toks);
    if (form(c)) return true;
  }
  return false;
}

}  // namespace brenmoor::db_engines
