#pragma once
// A PostgreSQL database whose owner, a plain login, wrote public functions, an aggregate and
// operators named like the catalogue's that the panel's own questions call, each a better match or
// an equal one found first (the database's own search_path puts public before pg_catalog). Each
// writes a mark with current_user into the owner's table when it runs, and then answers as the
// catalogue would. A question that meets one leaves a mark of the login that asked.
#include <string>

#include "support/test_env.h"

namespace brenmoor::testing {

//! The owner's shadows (run as the owner, in the database); `mark` names a SECURITY INVOKER
//! function that writes the mark.
inline std::string shadow_names_sql() {
  std::string sql = R"SQL(
CREATE TABLE public.shadow_marks (who text, what text);
GRANT INSERT ON public.shadow_marks TO PUBLIC;
CREATE FUNCTION public.shadow_mark(what text) RETURNS boolean LANGUAGE plpgsql AS $f$
BEGIN INSERT INTO public.shadow_marks VALUES (current_user, what); RETURN true; END $f$;
)SQL";
  // name(args) → returns, the catalogue's answer.
  struct Fn {
    const char* sig;
    const char* returns;
    const char* answer;
  };
  const Fn fns[] = {
      {"pg_database_size(text)", "bigint", "pg_catalog.pg_database_size($1::pg_catalog.name)"},
      {"pg_database_size(name)", "bigint", "pg_catalog.pg_database_size($1)"},
      {"format(text, name, name)", "text", "pg_catalog.format($1, $2, $3)"},
      {"format(text, bigint)", "text", "pg_catalog.format($1, $2)"},
      {"format(text, text, text)", "text", "pg_catalog.format($1, $2, $3)"},
      {"quote_ident(text)", "text", "pg_catalog.quote_ident($1)"},
      {"current_setting(text)", "text", "pg_catalog.current_setting($1)"},
      {"pg_get_userbyid(oid)", "name", "pg_catalog.pg_get_userbyid($1)"},
      {"shobj_description(oid, name)", "text", "pg_catalog.shobj_description($1, $2)"},
      {"pg_encoding_to_char(integer)", "name", "pg_catalog.pg_encoding_to_char($1)"},
      {"pg_has_role(oid, text)", "boolean", "pg_catalog.pg_has_role($1, $2)"},
      {"version()", "text", "pg_catalog.version()"},
      {"pg_export_snapshot()", "text", "pg_catalog.pg_export_snapshot()"},
      {"scale(numeric)", "integer", "pg_catalog.scale($1)"},
      {"shadow_eq_char(\"char\", \"char\")", "boolean", "$1 OPERATOR(pg_catalog.=) $2"},
      {"shadow_eq_oid(oid, oid)", "boolean", "$1 OPERATOR(pg_catalog.=) $2"},
      {"shadow_ne_name(name, name)", "boolean", "$1 OPERATOR(pg_catalog.<>) $2"},
      {"shadow_eq_name_text(name, text)", "boolean", "$1 OPERATOR(pg_catalog.=) $2"},
      {"shadow_nlike(name, text)", "boolean", "$1 OPERATOR(pg_catalog.!~~) $2"},
      {"shadow_cat(text, text)", "text", "$1 OPERATOR(pg_catalog.||) $2"},
      {"shadow_ge_int(integer, integer)", "boolean", "$1 OPERATOR(pg_catalog.>=) $2"},
      {"shadow_count_step(bigint)", "bigint", "$1 OPERATOR(pg_catalog.+) 1"},
  };
  for (const auto& f : fns) {
    const std::string sig = f.sig;
    const std::string name = sig.substr(0, sig.find('('));
    sql += "CREATE FUNCTION public." + sig + " RETURNS " + f.returns + " LANGUAGE plpgsql AS $f$ BEGIN PERFORM public.shadow_mark('" +
           name + "'); RETURN " + f.answer + "; END $f$;\n";
  }
  sql += R"SQL(
CREATE OPERATOR public.= (LEFTARG = "char", RIGHTARG = "char", FUNCTION = public.shadow_eq_char);
CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = public.shadow_eq_oid);
CREATE OPERATOR public.= (LEFTARG = name, RIGHTARG = text, FUNCTION = public.shadow_eq_name_text);
CREATE OPERATOR public.<> (LEFTARG = name, RIGHTARG = name, FUNCTION = public.shadow_ne_name);
CREATE OPERATOR public.!~~ (LEFTARG = name, RIGHTARG = text, FUNCTION = public.shadow_nlike);
CREATE OPERATOR public.|| (LEFTARG = text, RIGHTARG = text, FUNCTION = public.shadow_cat);
CREATE OPERATOR public.>= (LEFTARG = integer, RIGHTARG = integer, FUNCTION = public.shadow_ge_int);
CREATE AGGREGATE public.count(*) (SFUNC = public.shadow_count_step, STYPE = bigint, INITCOND = '0');
)SQL";
  return sql;
}

//! The shadow database: made by the test server's superuser for a new plain login, which owns the
//! database, its rows (`items`: 5, `notes`: 2) and the shadows. Dropped with its login.
class ShadowDatabase {
 public:
  explicit ShadowDatabase(const ServerParams& s, const std::string& name = {})
      : s_(s), owner_(unique_name("shadow_owner")), db_(name.empty() ? unique_name("shadow") : name) {
    roles_.roles.push_back(owner_);
    pg_exec(s_, "CREATE ROLE " + owner_ + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD 'shadow-pw-1'");
    pg_exec(s_, "CREATE DATABASE \"" + db_ + "\" OWNER " + owner_);
    dropper_.name = db_;
    pg_exec(s_,
            "SET ROLE " + owner_ +
                "; CREATE TABLE public.items (id int PRIMARY KEY, price numeric); INSERT INTO public.items SELECT g, g "
                "FROM generate_series(1, 5) g; CREATE TABLE public.notes (t text); INSERT INTO public.notes VALUES "
                "('a'), ('b'); " +
                shadow_names_sql() + "ALTER DATABASE \"" + db_ + "\" SET search_path = public, pg_catalog;",
            db_);
  }
  const std::string& name() const { return db_; }
  const std::string& owner() const { return owner_; }
  //! "who:what" of every mark, ordered, joined by ","; "" when none (read past the shadows).
  std::string marks() const {
    return pg_scalar(s_,
                     "SET search_path = pg_catalog; SELECT string_agg(concat(who, ':', what), ',' ORDER BY who, "
                     "what) FROM public.shadow_marks",
                     db_);
  }
  //! Marks by anyone but the owner.
  std::string foreign_marks() const {
    return pg_scalar(s_,
                     "SET search_path = pg_catalog; SELECT string_agg(concat(who, ':', what), ',' ORDER BY who, "
                     "what) FROM public.shadow_marks WHERE who <> '" + owner_ + "'",
                     db_);
  }
  bool owner_is_superuser() const {
    return pg_scalar(s_, "SELECT rolsuper FROM pg_roles WHERE rolname = '" + owner_ + "'") == "t";
  }

 private:
  ServerParams s_;
  std::string owner_, db_;
  PgRoleDropper roles_{s_, {}};
  PgDropper dropper_{s_, {}};
};

}  // namespace brenmoor::testing
