#include "metadata/metadata_db.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <pqxx/pqxx>

#include "base/metadata_connection.h"
#include "base/request_scope.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::metadata::db {

namespace {

std::mutex g_target_lock;
// Unset: the configuration's DB_NAME ("Brenmoor" by default), the same database the key probes use.
std::optional<std::string> g_db_name;
std::optional<base::MetadataConnectionSettings> g_server;

std::string strip(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// Catalogue reads repeated within one page view: a page asks for the repositories and servers a
// dozen times over, in several forms. Only plain reads of one catalogue table are kept, only for
// the read-only request this thread serves, and any other statement on the thread forgets them,
// so a request reads its own writes and the next request reads afresh.
struct ScopeMemo {
  std::uint64_t scope = 0;
  std::map<std::string, Result, std::less<>> results;
};
thread_local ScopeMemo t_memo;
constexpr std::size_t kMemoEntries = 64;

void forget_memo() {
  t_memo.results.clear();
  t_memo.scope = 0;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A SELECT whose only table is `repositories` or `db_servers`, calling no function but COALESCE,
// LOWER and COUNT (nothing volatile, nothing that reads another table). Anything else is read afresh.
// `s` is the statement in lower case, `effect` what it leaves on its session.
bool catalogue_read(const std::string& s, base::StatementEffect effect) {
  if (effect != base::StatementEffect::none || s.rfind("select ", 0) != 0) return false;
  std::size_t tables = 0;
  for (std::size_t at = s.find(" from "); at != std::string::npos; at = s.find(" from ", at + 1)) {
    std::string_view rest = std::string_view(s).substr(at + 6);
    std::size_t name = rest.rfind("repositories", 0) == 0 ? 12 : rest.rfind("db_servers", 0) == 0 ? 10 : 0;
    if (name == 0 || (rest.size() > name && word_char(rest[name]))) return false;
    // No second table after a comma (the FROM list ends at the next clause).
    rest.remove_prefix(name);
    std::size_t end = rest.size();
    for (std::string_view clause : {" where ", " order ", " group ", " limit ", ")"})
      end = std::min(end, rest.find(clause));
    if (rest.substr(0, end).find(',') != std::string_view::npos) return false;
    ++tables;
  }
  if (tables != 1 || s.find(" join ") != std::string::npos) return false;
  if (s.find("current_") != std::string::npos || s.find("localtime") != std::string::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '(') continue;
    std::size_t e = i;
    while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::size_t b = e;
    while (b > 0 && word_char(s[b - 1])) --b;
    const std::string_view word = std::string_view(s).substr(b, e - b);
    bool known = word.empty();
    for (std::string_view w : {"coalesce", "lower", "count", "in", "not", "and", "or", "where"}) known |= word == w;
    if (!known) return false;
  }
  return true;
}

std::string memo_key(const std::string& target, const std::string& sql, const std::vector<Param>& params) {
  std::string k = target;
  k += '\0';
  k += sql;
  for (const auto& p : params) {
    k += p.value ? (p.binary ? '\2' : '\1') : '\3';
    if (p.value) {
      k += std::to_string(p.value->size());
      k += ':';
      k += *p.value;
    }
  }
  return k;
}

}  // namespace

struct Conn::Impl {
  base::PooledConnection conn;
  std::string target;  // server, port, user and database of a pooled connection; empty: not memoised
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Conn Conn::open(int timeout_sec, const std::optional<std::string>& database) {
  auto settings = metadata_server();
  settings.dbname = database ? *database : metadata_database_name();
  return open_at(settings, timeout_sec);
}

Conn Conn::open_at(const base::MetadataConnectionSettings& settings, int timeout_sec) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->conn = base::pooled_metadata_connection(settings, timeout_sec > 0 ? timeout_sec : 5);
    impl->conn.track_statements();  // every statement goes through query()
    impl->target =
        settings.host + '\0' + std::to_string(settings.port) + '\0' + settings.user + '\0' + settings.dbname;
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  return Conn(std::move(impl));
}

Conn Conn::open_at(const base::MetadataConnectionSettings& settings, const base::PgLimits& limits) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->conn = base::unpooled_connection(base::open_metadata_connection(settings, limits));
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  return Conn(std::move(impl));
}

Conn Conn::adopt(base::PooledConnection conn) {
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  return Conn(std::move(impl));
}

std::vector<Row> Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  return query(sql, params).rows;
}

Result Conn::query(const std::string& sql, const std::vector<Param>& params) {
  const std::uint64_t scope = base::read_only_request_scope();
  if (t_memo.scope != scope) {
    t_memo.results.clear();
    t_memo.scope = scope;
  }
  const base::StatementEffect effect = base::statement_effect(sql);
  std::string key;
  if (scope != 0 && !impl_->target.empty()) {
    const std::string lower = util::lower_ascii(util::trim(sql));
    if (catalogue_read(lower, effect)) {
      key = memo_key(impl_->target, sql, params);
      if (auto it = t_memo.results.find(key); it != t_memo.results.end()) return it->second;
    } else if (!(effect == base::StatementEffect::begins ||
                 (effect == base::StatementEffect::ends && lower.starts_with("commit")) ||
                 (effect == base::StatementEffect::none && lower.starts_with("select")))) {
      t_memo.results.clear();  // a write or a rollback may change what the catalogue reads give
    }
  }
  Result out = run(sql, params, effect);
  if (!key.empty() && t_memo.results.size() < kMemoEntries) {
    base::set_read_only_scope_end_hook(forget_memo);  // nothing is kept past the request
    t_memo.results.emplace(std::move(key), out);
  }
  return out;
}

Result Conn::run(const std::string& sql, const std::vector<Param>& params, base::StatementEffect effect) {
  // Every value goes as text; bytea travels in its hex input form.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> ptrs(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].value) continue;
    texts[i] = params[i].binary ? "\\x" + util::hex_encode(*params[i].value) : *params[i].value;
    ptrs[i] = texts[i].c_str();
  }
  pqxx::result r;
  impl_->conn.note_statement(effect);
  try {
    pqxx::nontransaction w(*impl_->conn);
    r = w.exec_params(sql, pqxx::prepare::make_dynamic_params(ptrs));
  } catch (const pqxx::sql_error& e) {
    impl_->conn.note_result(false);
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    impl_->conn.note_result(false);
    throw Error(strip(e.what()), "");
  }
  impl_->conn.note_result(true);
  Result out;
  for (pqxx::row::size_type j = 0; j < r.columns(); ++j) {
    out.names.emplace_back(r.column_name(j));
    out.types.push_back(r.column_type(j));
  }
  out.client_encoding = impl_->conn->get_client_encoding();
  out.rows.reserve(r.size());
  for (const auto& row : r) {
    Row values(row.size());
    for (pqxx::row::size_type j = 0; j < row.size(); ++j)
      if (!row[j].is_null()) values[j] = std::string(row[j].c_str(), row[j].size());
    out.rows.push_back(std::move(values));
  }
  return out;
}

std::string Conn::bytea(const std::string& text) {
  size_t len = 0;
  unsigned char* out = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &len);
  if (!out) throw Error("cannot decode a bytea value", "");
  std::string s(reinterpret_cast<char*>(out), len);
  PQfreemem(out);
  return s;
}

namespace {

const std::string& present(const std::optional<std::string>& v) {
  if (!v) throw Error("unexpected NULL value", "");
  return *v;
}

}  // namespace

long long as_int(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  long long out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) throw Error("not a whole number: " + t, "");
  return out;
}

double as_double(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  double out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) throw Error("not a number: " + t, "");
  return out;
}

bool as_bool(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  throw Error("not a boolean: " + t, "");
}

Transaction::Transaction(Conn& c) : c_(c) { c_.exec("BEGIN"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    c_.exec("ROLLBACK");
  } catch (...) {
  }
}

std::vector<Row> Transaction::exec(const std::string& sql, const std::vector<Param>& params) {
  return c_.exec(sql, params);
}

void Transaction::commit() {
  c_.exec("COMMIT");
  open_ = false;
}

std::string metadata_database_name() {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    if (g_db_name) return *g_db_name;
  }
  return base::metadata_connection_settings().dbname;
}

void set_metadata_database_name_for_tests(const std::string& name) {
  std::lock_guard<std::mutex> g(g_target_lock);
  g_db_name = name;
}

void set_metadata_server(const std::optional<base::MetadataConnectionSettings>& settings) {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    g_server = settings;
  }
  // Connections made with the old server's login are not lent again.
  base::drain_metadata_pool();
}

base::MetadataConnectionSettings metadata_server() {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    if (g_server) return *g_server;
  }
  return base::metadata_connection_settings();
}

}  // namespace brenmoor::metadata::db
