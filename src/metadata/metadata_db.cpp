#include "metadata/metadata_db.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <unordered_map>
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
  // A locking read (FOR UPDATE, FOR SHARE) must reach the server.
  if (s.find(" for ") != std::string::npos) return false;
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

// Whether a statement that is not a catalogue_read may change a catalogue table's rows: one naming
// `repositories` or `db_servers` that is no plain SELECT, and any that drops, empties, alters or
// loads tables wholesale.
bool catalogue_write(const std::string& s) {
  for (std::string_view w : {"drop ", "truncate ", "alter ", "copy "})
    if (s.rfind(w, 0) == 0) return true;
  if (s.rfind("select ", 0) == 0) return false;
  for (std::string_view table : {"repositories", "db_servers"})
    for (auto at = s.find(table); at != std::string::npos; at = s.find(table, at + 1)) {
      const bool before = at > 0 && word_char(s[at - 1]);
      const bool after = at + table.size() < s.size() && word_char(s[at + table.size()]);
      if (!before && !after) return true;
    }
  return false;
}

// What a statement's text says of it, worked out once per text and thread: the page views send
// the same few dozen statements over and over.
struct Classified {
  base::StatementEffect effect = base::StatementEffect::session;
  bool read = false;              // catalogue_read
  bool writes = false;            // catalogue_write, for one that is no catalogue read
  bool keeps_scope_memo = false;  // leaves the request's catalogue reads as they are
};

const Classified& classified(const std::string& sql) {
  thread_local std::unordered_map<std::string, Classified> known;
  if (auto it = known.find(sql); it != known.end()) return it->second;
  if (known.size() >= 256) known.clear();  // bounded: statements with values written in vary
  Classified c;
  c.effect = base::statement_effect(sql);
  const std::string lower = util::lower_ascii(util::trim(sql));
  c.read = catalogue_read(lower, c.effect);
  c.writes = !c.read && catalogue_write(lower);
  c.keeps_scope_memo = c.effect == base::StatementEffect::begins ||
                       (c.effect == base::StatementEffect::ends && lower.starts_with("commit")) ||
                       (c.effect == base::StatementEffect::none && lower.starts_with("select"));
  return known.emplace(sql, c).first->second;
}

// Catalogue reads kept for the whole process (query_kept): every page reads the servers and
// repositories, and they change only when someone edits them. Every statement of this process that
// may change them forgets everything kept (once when it runs and, inside a transaction, once more
// when that ends), and a read is kept only when nothing changed while it ran. Another process on
// the same metadata database (two panels during a swap, an administrator's psql) is not heard: an
// entry lasts a second at most.
struct KeptRead {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point at;
  Result result;
};
std::mutex g_kept_mu;
std::map<std::string, KeptRead, std::less<>> g_kept;  // guarded by g_kept_mu
constexpr auto kKeptFor = std::chrono::seconds(1);
constexpr std::size_t kKeptEntries = 256;

void catalogue_changed() {
  base::note_catalogue_change();
  std::lock_guard lock(g_kept_mu);
  g_kept.clear();
}

std::optional<Result> kept_read(const std::string& key) {
  std::lock_guard lock(g_kept_mu);
  auto it = g_kept.find(key);
  if (it == g_kept.end()) return std::nullopt;
  if (it->second.generation != base::catalogue_generation() ||
      std::chrono::steady_clock::now() - it->second.at > kKeptFor) {
    g_kept.erase(it);
    return std::nullopt;
  }
  return it->second.result;
}

// `generation` was read before the statement ran: a change since leaves the entry never served.
void keep_read(std::string key, std::uint64_t generation, const Result& result) {
  std::lock_guard lock(g_kept_mu);
  if (generation != base::catalogue_generation()) return;
  if (g_kept.size() >= kKeptEntries) g_kept.clear();
  g_kept.insert_or_assign(std::move(key), KeptRead{generation, std::chrono::steady_clock::now(), result});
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
  // What this connection's statements left: an open transaction (BEGIN), or anything that may hold
  // one or other session state; its reads are then never served from, nor kept in, the process's.
  bool in_transaction = false;
  bool session_state = false;
  // A catalogue change inside a transaction: what was kept is forgotten again when it ends.
  bool changed_in_transaction = false;
  ~Impl() {
    if (changed_in_transaction) catalogue_changed();  // ended (rolled back) with the connection
  }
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

Result Conn::query(const std::string& sql, const std::vector<Param>& params) { return query(sql, params, false); }

Result Conn::query_kept(const std::string& sql, const std::vector<Param>& params) { return query(sql, params, true); }

std::vector<Row> Conn::exec_kept(const std::string& sql, const std::vector<Param>& params) {
  return query(sql, params, true).rows;
}

Result Conn::query(const std::string& sql, const std::vector<Param>& params, bool keep) {
  const std::uint64_t scope = base::read_only_request_scope();
  if (t_memo.scope != scope) {
    t_memo.results.clear();
    t_memo.scope = scope;
  }
  const Classified kind = classified(sql);
  const base::StatementEffect effect = kind.effect;
  const bool read = kind.read;
  std::string key;
  if (scope != 0 && !impl_->target.empty()) {
    if (read) {
      key = memo_key(impl_->target, sql, params);
      if (auto it = t_memo.results.find(key); it != t_memo.results.end()) return it->second;
    } else if (!kind.keeps_scope_memo) {
      t_memo.results.clear();  // a write or a rollback may change what the catalogue reads give
    }
  }
  const bool keepable =
      keep && read && !impl_->target.empty() && !impl_->in_transaction && !impl_->session_state;
  std::uint64_t generation = 0;
  if (keepable) {
    if (key.empty()) key = memo_key(impl_->target, sql, params);
    if (auto kept = kept_read(key)) return std::move(*kept);
    generation = base::catalogue_generation();
  }
  const bool writes = kind.writes;
  // Forgotten after the statement (and, in a transaction, after its end too): a read that ran
  // before the change became visible is then never kept.
  auto after = [&] {
    if (writes) {
      catalogue_changed();
      if (impl_->in_transaction || impl_->session_state) impl_->changed_in_transaction = true;
    }
    if (effect == base::StatementEffect::ends && impl_->changed_in_transaction) {
      catalogue_changed();
      impl_->changed_in_transaction = false;
    }
  };
  Result out;
  try {
    out = run(sql, params, effect);
  } catch (...) {
    after();
    impl_->session_state = true;  // a failed statement may leave the transaction open and aborted
    throw;
  }
  after();
  if (effect == base::StatementEffect::begins) impl_->in_transaction = true;
  if (effect == base::StatementEffect::ends) impl_->in_transaction = false;
  if (effect == base::StatementEffect::session) impl_->session_state = true;
  if (keepable) keep_read(key, generation, out);
  if (!key.empty() && scope != 0 && t_memo.results.size() < kMemoEntries) {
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
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    g_db_name = name;
  }
  catalogue_changed();
}

void set_metadata_server(const std::optional<base::MetadataConnectionSettings>& settings) {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    g_server = settings;
  }
  // Connections made with the old server's login are not lent again.
  base::drain_metadata_pool();
  catalogue_changed();
}

base::MetadataConnectionSettings metadata_server() {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    if (g_server) return *g_server;
  }
  return base::metadata_connection_settings();
}

}  // namespace brenmoor::metadata::db
