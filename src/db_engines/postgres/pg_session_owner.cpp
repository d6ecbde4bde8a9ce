/*
 * Turns single PostgreSQL statements into facts about ownership: the ALTER ... OWNER TO matching a
 * CREATE, a CREATE SCHEMA ... AUTHORIZATION split into a load without its role and an owner
 * change, and the role a session has after SET, RESET and transaction statements. Each reader
 * takes the body from pg_statement_body, tokenises it and walks it with a Cur; names and arguments
 * are cut from the text by token offsets, so their quoting stays as written. The first two keep no
 * state. PgSessionRole does, so it must be given the statements in the order they run.
 */
#include "db_engines/postgres/pg_deferred_statements.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/postgres/pg_statement_tokens.h"
#include "util/text.h"

namespace brenmoor::db_engines {

// ---- the owner a session authorization gives -----------------------------------------------------------

namespace {

using namespace pg_tokens;

//! Tokens [from, to) as the statement wrote them.
std::string written(std::string_view s, const Cur& c, std::size_t from, std::size_t to) {
  // Needs `to` greater than `from`: the end comes from token to - 1. Blanks and comments between
  // the tokens are copied along.
  return std::string(s.substr(c.tok(from).begin, c.tok(to - 1).end - c.tok(from).begin));
}

//! The "(" ... ")" at the cursor as an argument list of ALTER: each argument as written, without its
//! DEFAULT when `defaults` are cut; nothing when the list does not close where read.
std::optional<std::string> argument_list(Cur& c, std::string_view s, bool defaults) {
  if (!c.punct("(")) return std::nullopt;
  std::string out;
  // `cut` is the token where the current argument's default begins; SIZE_MAX means none has been
  // seen, so the min below falls back to the separator.
  std::size_t from = c.at(), cut = SIZE_MAX;
  // Nesting keeps the comma of numeric(10, 2) or of a default such as f(1, 2) from splitting an
  // argument.
  int depth = 0;
  for (; !c.done(); c.skip()) {
    const Tok& t = c.tok(c.at());
    const bool p = t.kind == Tok::punct;
    if (p && (t.text == "(" || t.text == "[")) {
      ++depth;
    } else if (p && depth > 0 && (t.text == ")" || t.text == "]")) {
      --depth;
    } else if (p && depth == 0 && (t.text == ")" || t.text == ",")) {
      // With `defaults`, "(a integer DEFAULT 5, b text)" has its cut at DEFAULT for the first
      // argument and none for the second, which gives "(a integer, b text)".
      const std::size_t to = std::min(cut, c.at());
      // An empty argument is accepted just for a plain "()"; before a comma, or after an earlier
      // argument, it makes the list unreadable.
      if (to > from) out += (out.empty() ? "" : ", ") + written(s, c, from, to);
      else if (t.text == "," || !out.empty()) return std::nullopt;
      if (t.text == ")") return c.skip(), "(" + out + ")";
      from = c.at() + 1;
      cut = SIZE_MAX;
    } else if (defaults && depth == 0 && cut == SIZE_MAX &&
               ((t.kind == Tok::word && t.text == "DEFAULT") || (t.kind == Tok::op && t.text == "="))) {
      cut = c.at();
    }
  }
  // The tokens ended before the list closed, as when a head stops at something the tokeniser does
  // not read.
  return std::nullopt;
}

//! CREATE OPERATOR's argument types: "(left, right)", NONE where it has none.
std::optional<std::string> operator_arguments(Cur& c, std::string_view s) {
  // Clauses may come in any order, and the operand one leaves out stays NONE: "(PROCEDURE = f,
  // RIGHTARG = bigint)" gives "(NONE, bigint)".
  if (!c.punct("(")) return std::nullopt;
  std::string left = "NONE", right = "NONE";
  for (;;) {
    const std::size_t key = c.at();
    if (!c.name() || !c.op() || c.tok(c.at() - 1).text != "=") return std::nullopt;
    const std::size_t from = c.at();
    // A value runs to the comma or ")" at its own level, so a type with a modifier in parentheses
    // stays in one piece.
    int depth = 0;
    for (; !c.done(); c.skip()) {
      const Tok& t = c.tok(c.at());
      if (t.kind != Tok::punct) continue;
      if (t.text == "(") ++depth;
      else if (depth > 0 && t.text == ")") --depth;
      else if (depth == 0 && (t.text == "," || t.text == ")")) break;
    }
    if (c.done() || c.at() == from) return std::nullopt;
    // The kind is checked too, because a quoted "LEFTARG" has the same text but is not the
    // keyword.
    const std::string& k = c.tok(key).text;
    if (c.tok(key).kind == Tok::word && k == "LEFTARG") left = written(s, c, from, c.at());
    if (c.tok(key).kind == Tok::word && k == "RIGHTARG") right = written(s, c, from, c.at());
    if (c.punct(")")) return "(" + left + ", " + right + ")";
    c.skip();  // ","
  }
}

// How the identity after the kind is read: a bare name, a name with optional schema, or one that
// also needs its argument types or its access method to be unique.
enum class Identity { name, qname, routine, aggregate, op, opclass };

//! The "KIND identity" an ALTER ... OWNER TO of what `s` makes names: nothing when `s` makes no
//! object with an owner; empty when it makes one whose identity is not read here.
std::optional<std::string> made_object(std::string_view s, bool scs) {
  // Only a statement's head is read: the rows of the load are never tokenised.
  const std::string first = util::upper_ascii(s.substr(0, 6));
  if (first != "CREATE" && first != "SELECT") return std::nullopt;
  constexpr std::size_t kHead = 64 * 1024;
  // Head mode returns the tokens before the first unreadable thing, so a dollar-quoted function
  // body ends the reading without losing the name in front of it.
  const auto toks = tokens(s.substr(0, kHead), scs, true);
  if (!toks || toks->empty()) return std::nullopt;
  Cur c(*toks);
  if (c.kw("SELECT")) {
    // pg_dump makes a large object so.
    if (!(c.kw("PG_CATALOG") && c.punct(".") && c.kw("LO_CREATE") && c.punct("("))) return std::nullopt;
    const std::size_t at = c.at();
    if (!(c.literal() && c.punct(")") && c.end())) return std::string();
    const std::string& oid = c.tok(at).text;
    // An oid is an unsigned 32-bit number, at most 4294967295, hence ten digits. The digit check
    // matters because the literal's text goes unquoted into the ALTER statement.
    if (oid.empty() || oid.size() > 10 || !std::all_of(oid.begin(), oid.end(), [](char d) { return d >= '0' && d <= '9'; }))
      return std::string();
    return "LARGE OBJECT " + oid;
  }
  if (!c.kw("CREATE")) return std::nullopt;
  c.kws({"OR", "REPLACE"});
  struct Kind {
    std::initializer_list<std::string_view> words;
    const char* alter;  // as pg_dump's own ALTER ... OWNER TO names it
    Identity identity;
  };
  // The first matching row wins, so OPERATOR CLASS and OPERATOR FAMILY must stand before plain
  // OPERATOR. Views and sequences map to TABLE because ALTER TABLE ... OWNER TO takes them as
  // well.
  static const Kind kinds[] = {
      {{"SCHEMA"}, "SCHEMA", Identity::name},
      {{"TABLE"}, "TABLE", Identity::qname},
      {{"UNLOGGED", "TABLE"}, "TABLE", Identity::qname},
      {{"VIEW"}, "TABLE", Identity::qname},
      {{"RECURSIVE", "VIEW"}, "TABLE", Identity::qname},
      {{"MATERIALIZED", "VIEW"}, "TABLE", Identity::qname},
      {{"SEQUENCE"}, "TABLE", Identity::qname},
      {{"UNLOGGED", "SEQUENCE"}, "TABLE", Identity::qname},
      {{"FOREIGN", "TABLE"}, "FOREIGN TABLE", Identity::qname},
      {{"FOREIGN", "DATA", "WRAPPER"}, "FOREIGN DATA WRAPPER", Identity::name},
      {{"SERVER"}, "SERVER", Identity::name},
      {{"PUBLICATION"}, "PUBLICATION", Identity::name},
      {{"EVENT", "TRIGGER"}, "EVENT TRIGGER", Identity::name},
      {{"TYPE"}, "TYPE", Identity::qname},
      {{"DOMAIN"}, "DOMAIN", Identity::qname},
      {{"COLLATION"}, "COLLATION", Identity::qname},
      {{"CONVERSION"}, "CONVERSION", Identity::qname},
      {{"DEFAULT", "CONVERSION"}, "CONVERSION", Identity::qname},
      {{"TEXT", "SEARCH", "CONFIGURATION"}, "TEXT SEARCH CONFIGURATION", Identity::qname},
      {{"TEXT", "SEARCH", "DICTIONARY"}, "TEXT SEARCH DICTIONARY", Identity::qname},
      {{"STATISTICS"}, "STATISTICS", Identity::qname},
      {{"LANGUAGE"}, "LANGUAGE", Identity::name},
      {{"PROCEDURAL", "LANGUAGE"}, "LANGUAGE", Identity::name},
      {{"TRUSTED", "LANGUAGE"}, "LANGUAGE", Identity::name},
      {{"TRUSTED", "PROCEDURAL", "LANGUAGE"}, "LANGUAGE", Identity::name},
      {{"FUNCTION"}, "FUNCTION", Identity::routine},
      {{"PROCEDURE"}, "PROCEDURE", Identity::routine},
      {{"AGGREGATE"}, "AGGREGATE", Identity::aggregate},
      {{"OPERATOR", "CLASS"}, "OPERATOR CLASS", Identity::opclass},
      {{"OPERATOR", "FAMILY"}, "OPERATOR FAMILY", Identity::opclass},
      {{"OPERATOR"}, "OPERATOR", Identity::op},
  };
  const Kind* kind = nullptr;
  // kws puts the cursor back when a row fails half way, so each row starts at the same token;
  // after a match it stands on the object's name.
  for (const auto& k : kinds)
    if (c.kws(k.words)) {
      kind = &k;
      break;
    }
  // CREATE INDEX, for one, matches no row: the caller gets nothing, not the empty string that
  // marks an unread identity.
  if (!kind) return std::nullopt;
  // Forms pg_dump never writes, whose first word is no name.
  if (c.kws({"IF", "NOT", "EXISTS"}) || c.kw("AUTHORIZATION")) return std::string();
  const std::size_t from = c.at();
  // An operator's name ends in a symbol, which neither name() nor qname() reads; its own case
  // below does that.
  const bool named = kind->identity == Identity::op || (kind->identity == Identity::name ? c.name() : c.qname());
  if (!named) return std::string();
  std::string out = std::string(kind->alter) + " ";
  switch (kind->identity) {
    case Identity::name:
    case Identity::qname:
      // Nothing but the next clause may follow the name.
      if (!c.done() && c.tok(c.at()).kind != Tok::word &&
          !(c.tok(c.at()).kind == Tok::punct && (c.tok(c.at()).text == "(" || c.tok(c.at()).text == ";")))
        return std::string();
      // "CREATE UNLOGGED TABLE public.t (...)" comes out as "TABLE public.t". A third dotted part
      // was turned away above, since its "." is no accepted follower.
      return out + written(s, c, from, c.at());
    case Identity::routine:
    case Identity::aggregate: {
      const std::string name = written(s, c, from, c.at());
      // ALTER FUNCTION and ALTER PROCEDURE identify a routine by arguments without defaults, so
      // these are cut for routines; an aggregate's list is kept whole.
      const auto args = argument_list(c, s, kind->identity == Identity::routine);
      if (!args) return std::string();
      return out + name + *args;
    }
    case Identity::op: {
      const std::size_t at = c.at();
      // First tries schema, dot and symbol; if that fails the cursor must return to the start,
      // because name() may already have consumed a token.
      if (!(c.name() && c.punct(".") && c.op())) {
        c.back_to(at);
        if (!c.op()) return std::string();
      }
      const std::string name = written(s, c, from, c.at());
      const auto args = operator_arguments(c, s);
      if (!args) return std::string();
      // "CREATE OPERATOR public.=== (LEFTARG = integer, RIGHTARG = integer)" gives "OPERATOR
      // public.=== (integer, integer)".
      return out + name + " " + *args;
    }
    case Identity::opclass: {
      const std::string name = written(s, c, from, c.at());
      // Steps over DEFAULT FOR TYPE and the like up to USING: the same class name may exist once
      // per access method, so the method belongs to the identity.
      while (!c.done() && !c.kw("USING")) {
        if (c.tok(c.at()).kind == Tok::punct && c.tok(c.at()).text == ";") return std::string();
        c.skip();
      }
      const std::size_t am = c.at();
      if (c.done() || !c.name()) return std::string();
      return out + name + " USING " + written(s, c, am, c.at());
    }
  }
  return std::string();
}

}  // namespace

// Both failure results of made_object pass through unchanged, so the caller can tell "no owned
// object" from "owned, but not readable". The role is quoted and therefore taken as given, without
// case folding: a view public.v and role app give ALTER TABLE public.v OWNER TO "app";
std::optional<std::string> pg_owner_statement(std::string_view statement, std::string_view role,
                                              bool standard_strings) {
  const auto object = made_object(pg_statement_body(statement), standard_strings);
  if (!object || object->empty()) return object;
  return "ALTER " + *object + " OWNER TO " + util::enclose_doubling(role, '"') + ";";
}

// ---- CREATE SCHEMA ... AUTHORIZATION ---------------------------------------------------------------------

std::optional<PgSchemaAuthorization> pg_schema_authorization(std::string_view statement, bool standard_strings) {
  const std::string_view s = pg_statement_body(statement);
  if (util::upper_ascii(s.substr(0, 6)) != "CREATE") return std::nullopt;
  // Only the head is read: the elements that may follow keep their own text.
  const auto toks = tokens(s, standard_strings, true);
  if (!toks) return std::nullopt;
  Cur c(*toks);
  if (!c.kws({"CREATE", "SCHEMA"})) return std::nullopt;
  PgSchemaAuthorization out;
  out.if_not_exists = c.kws({"IF", "NOT", "EXISTS"});
  std::optional<std::size_t> name;
  // AUTHORIZATION is tried before a name because name() accepts any unquoted word and would take
  // the keyword for the schema.
  if (!c.kw("AUTHORIZATION")) {
    name = c.at();
    if (!c.name() || !c.kw("AUTHORIZATION")) return std::nullopt;
  }
  // Both paths have just consumed AUTHORIZATION, so the token before the cursor is that keyword;
  // the load text is cut there.
  const std::size_t keyword = c.at() - 1, role = c.at();
  if (!c.name()) return std::nullopt;
  const Tok& r = c.tok(role);
  // With no name of its own the schema is named after the role (CURRENT_USER and the like are
  // then a name the panel does not know here).
  const bool role_keyword =
      r.kind == Tok::word && (r.text == "CURRENT_USER" || r.text == "SESSION_USER" || r.text == "CURRENT_ROLE");
  if (!name && role_keyword) return std::nullopt;
  const Tok& n = c.tok(name.value_or(role));
  out.schema = n.kind == Tok::word ? util::lower_ascii(n.text) : n.text;
  // Anything other than the closing ";" after the role counts as schema elements, which stay in
  // `load` as written.
  out.elements = !c.punct(";");
  if (!out.elements && !c.done()) return std::nullopt;
  const std::string quoted = util::enclose_doubling(out.schema, '"');
  // "CREATE SCHEMA s AUTHORIZATION bob;" becomes "CREATE SCHEMA s ;". With no name of its own,
  // "CREATE SCHEMA AUTHORIZATION bob;" becomes CREATE SCHEMA "bob" ; so the schema still gets the
  // role's name.
  out.load = std::string(s.substr(0, c.tok(keyword).begin)) + (name ? "" : quoted + " ") + std::string(s.substr(r.end));
  // The role keeps its written form, so a quoted name or CURRENT_USER means the same here as in
  // the statement.
  out.owner = "ALTER SCHEMA " + quoted + " OWNER TO " + std::string(s.substr(r.begin, r.end - r.begin)) + ";";
  return out;
}

// ---- the session's role ------------------------------------------------------------------------------------

namespace {

//! A name as the server reads it.
std::string read_name(const Tok& t) { return t.kind == Tok::word ? util::lower_ascii(t.text) : t.text; }

}  // namespace

// Updates the tracked role from one statement. A result comes back just when the statement rolls
// back to a known point: it is the `kept` value given when that transaction or savepoint began.
std::optional<std::size_t> PgSessionRole::read(std::string_view statement, bool standard_strings,
                                               std::size_t kept) {
  const std::string_view s = pg_statement_body(statement);
  static constexpr std::string_view kFirst[] = {"SET", "RESET", "BEGIN", "START", "COMMIT", "END", "ROLLBACK",
                                                "ABORT", "SAVEPOINT", "RELEASE", "PREPARE"};
  // SAVEPOINT, the longest word in the list, has nine letters; reading stops at ten, so a longer
  // word matches none.
  std::size_t n = 0;
  while (n < s.size() && n < 10 && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
  const std::string first = util::upper_ascii(s.substr(0, n));
  if (std::find(std::begin(kFirst), std::end(kFirst), first) == std::end(kFirst)) return std::nullopt;
  // Without head mode a statement that cannot be read in full gives nothing, and the state stays
  // as it was.
  const auto toks = tokens(s, standard_strings);
  if (!toks) return std::nullopt;
  Cur c(*toks);
  const auto work = [&c] {
    if (!c.kw("WORK")) c.kw("TRANSACTION");
  };
  // COMMIT or ROLLBACK [AND [NO] CHAIN]: the next transaction starts at once where chained.
  const auto chained = [&c] {
    if (!c.kw("AND")) return false;
    const bool no = c.kw("NO");
    return c.kw("CHAIN") && !no;
  };
  // With `keep` it rolls back to the named savepoint, which stays defined while later ones go;
  // without it, it releases that savepoint and the later ones and leaves the role alone.
  const auto savepoint = [&](bool keep) {
    c.kw("SAVEPOINT");
    const std::size_t at = c.at();
    if (!c.name() || !c.end()) return false;
    const std::string name = read_name(c.tok(at));
    // Searches from the newest, because a name may be used again and the latest savepoint of that
    // name is the one meant.
    const auto it = std::find_if(savepoints_.rbegin(), savepoints_.rend(),
                                 [&](const Savepoint& p) { return p.name == name; });
    if (it == savepoints_.rend()) return false;
    // A reverse iterator's base() points one past its element, so one step back gives the
    // savepoint itself.
    const auto from = it.base() - 1;
    if (!keep) {
      savepoints_.erase(from, savepoints_.end());
      return false;
    }
    now_ = from->state;
    savepoints_.erase(from + 1, savepoints_.end());
    return true;
  };
  if (c.kw("SET") || (c.back_to(0), c.kw("RESET"))) {
    const bool reset = c.tok(0).text == "RESET";
    bool local = false;
    if (!reset) {
      local = c.kw("LOCAL");
      // In SET SESSION SESSION AUTHORIZATION the first SESSION is the scope. Stepping back one
      // token leaves the second for the match below.
      if (!local && c.kws({"SESSION", "SESSION"})) c.back_to(c.at() - 1);
    }
    if (!c.kws({"SESSION", "AUTHORIZATION"})) return std::nullopt;
    std::string role;  // empty: the session's own login
    if (!reset && !c.kw("DEFAULT")) {
      const std::size_t at = c.at();
      if (!(c.name() || c.literal())) return std::nullopt;
      role = read_name(c.tok(at));
    }
    if (!c.end()) return std::nullopt;
    if (!local) {
      // The state holds the session-wide role and an optional local one that lies over it until
      // the transaction ends.
      now_ = {role, std::nullopt};  // also over a SET LOCAL of this transaction
    } else if (begun_) {
      now_.local = role;  // outside a transaction SET LOCAL does nothing
    }
    return std::nullopt;
  }
  c.back_to(0);
  if (c.kw("BEGIN") || c.kws({"START", "TRANSACTION"})) {
    // A second BEGIN inside a transaction must not replace the saved state, or a rollback would
    // return to the wrong point.
    if (!begun_) begun_ = Begun{now_, kept};
    return std::nullopt;
  }
  c.back_to(0);
  if (c.kw("COMMIT") || c.kw("END") || c.kws({"PREPARE", "TRANSACTION"})) {
    if (c.tok(0).text != "PREPARE") work();
    // COMMIT PREPARED finishes some other, prepared transaction, so the current one is left
    // untouched.
    if (!begun_ || c.kw("PREPARED")) return std::nullopt;
    // A session-wide change survives the commit; the local role ends with the transaction.
    now_.local.reset();
    savepoints_.clear();
    begun_.reset();
    if (chained()) begun_ = Begun{now_, kept};
    return std::nullopt;
  }
  c.back_to(0);
  if (c.kw("ROLLBACK") || c.kw("ABORT")) {
    if (c.kw("PREPARED")) return std::nullopt;
    work();
    if (c.kw("TO")) {
      const auto back = savepoint(true);
      if (!back) return std::nullopt;
      // savepoint(true) has just dropped the later entries, so the last one is the savepoint
      // rolled back to.
      return savepoints_.back().kept;
    }
    if (!begun_) return std::nullopt;
    // Copied because begun_ is cleared before its values are last used. With role a, BEGIN at kept
    // 3, a change to b and then ROLLBACK, the role is a again and 3 is returned.
    const Begun was = *begun_;
    now_ = was.state;
    now_.local.reset();
    savepoints_.clear();
    begun_.reset();
    if (chained()) begun_ = Begun{now_, kept};
    return was.kept;
  }
  c.back_to(0);
  if (c.kw("SAVEPOINT")) {
    const std::size_t at = c.at();
    // Equal names are stacked, not replaced, so releasing the newer one brings the older back into
    // reach.
    if (begun_ && c.name() && c.end()) savepoints_.push_back({read_name(c.tok(at)), now_, kept});
    return std::nullopt;
  }
  c.back_to(0);
  if (c.kw("RELEASE")) savepoint(false);
  return std::nullopt;
}

}  // namespace brenmoor::db_engines
