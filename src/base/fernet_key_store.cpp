/*
 * Finds, checks and stores the Fernet key that matches the encrypted values in the PostgreSQL
 * database. Candidates are gathered in a fixed order (key file, environment, configured key) and
 * tried on stored values. resolve_fernet_key settles the key at start and tries to leave it in the
 * key file, where the next run finds it first; resolve_import_fernet_key makes a similar choice
 * for another database without writing the file. Both keep an unreachable database apart from one
 * without secrets, because they generate a new key only in the second case and with no candidate
 * at hand.
 */
#include "base/fernet_key_store.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <pqxx/binarystring>
#include <pqxx/except>
#include <pqxx/transaction>
#include <thread>

#include "base/config.h"
#include "base/env.h"
#include "base/fernet.h"
#include "base/metadata_connection.h"
#include "base/platform.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::base {
namespace {

constexpr const char* kCheckText = "brenmoor-key-check";
constexpr const char* kBytea = "17";

// Existence is all that matters here, so one row per place is enough. Keep the places in step with
// kValues: one listed only here would report secrets that key_unlocks_database never tests a key
// on.
const char* const kPresence[] = {
    "SELECT 1 FROM settings WHERE value IS NOT NULL LIMIT 1",
    "SELECT 1 FROM repositories WHERE password IS NOT NULL LIMIT 1",
    "SELECT 1 FROM db_servers WHERE password IS NOT NULL LIMIT 1",
};
const char* const kValues[] = {
    "SELECT value FROM settings WHERE value IS NOT NULL LIMIT 1",
    "SELECT password FROM repositories WHERE password IS NOT NULL LIMIT 1",
    "SELECT password FROM db_servers WHERE password IS NOT NULL LIMIT 1",
};

// The archive module's key reading: URL-safe base64 (extra padding tolerated), else standard.
bool usable_as_archive_key(const std::string& key) {
  std::string t = trim(key);
  auto raw = util::base64_decode(t);
  return raw && raw->size() == 32;
}

// Database error texts can end in a newline, which would break up the message they are put into.
std::string clean_error(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A field's bytes: BYTEA comes back from libpq in its escaped text form.
std::string field_bytes(const pqxx::field& f) {
  // Only BYTEA needs unescaping; taken as plain text, its escaped form would not decrypt under the
  // right key either.
  if (std::to_string(f.type()) == kBytea) return pqxx::binarystring(f).str();
  return f.c_str();
}

}  // namespace

// ---- key text, key file, hint ----

bool is_valid_fernet_key(const std::optional<std::string>& key) {
  // The trimmed key has to build a Fernet and read back its own token. Whatever is thrown on the
  // way, such as invalid_argument for a wrong length, counts as an invalid key.
  try {
    if (!key || key->empty()) return false;
    std::string k = trim(*key);
    if (k.empty() || k == UNSET_PLACEHOLDER) return false;
    Fernet f(k);
    return f.decrypt(f.encrypt(kCheckText)) == kCheckText;
  } catch (...) {
    return false;
  }
}

// The key must satisfy both readers, the Fernet class and the archive module's decoding, before it
// is accepted from a user.
bool validate_master_encryption_key(const std::optional<std::string>& key) {
  if (!is_valid_fernet_key(key)) return false;
  try {
    return usable_as_archive_key(*key);
  } catch (...) {
    return false;
  }
}

std::string generate_master_encryption_key() { return Fernet::generate_key(); }

fs::path _base_dir() { return platform::program_dir(); }

// Reading and writing both ask for the path here, so they agree as long as KELTO_DATA_DIR stays
// the same. A blank value counts as unset and falls through to the platform directory, then to the
// program's own.
fs::path fernet_key_file_path() {
  std::string data = trim(env_text("KELTO_DATA_DIR"));
  if (!data.empty()) return fs::path(data) / "fernet.key";
  if (auto pd = platform::programdata_brenmoor_dir()) return *pd / "fernet.key";
  return _base_dir() / "data" / "fernet.key";
}

// A missing, unreadable or invalid file all give nullopt, so callers simply move on to the next
// key source.
std::optional<std::string> read_persisted_fernet_key() {
  fs::path p = fernet_key_file_path();
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  try {
    std::string k = trim(util::read_file(p));
    if (is_valid_fernet_key(k)) return k;
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::debug("read_persisted_fernet_key {}: {}", p.string(), e.what());
    return std::nullopt;
  }
}

void persist_fernet_key_file(const std::optional<std::string>& key) {
  std::string k = trim(key.value_or(""));
  if (!is_valid_fernet_key(k)) throw std::invalid_argument("Invalid Fernet key");
  fs::path p = fernet_key_file_path();
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  util::atomic_write(p, k + "\n", 0600);
  // The file is read back to prove that a later start will find this key. The newline written
  // after it is trimmed on reading, so the comparison holds.
  if (read_persisted_fernet_key() != k)
    throw KeyFileError(
        "Klucz Fernet nie został zapisany poprawnie w " + p.string() +
        " (wolumen danych / uprawnienia?). Bez tego pliku restart kontenera użyje innego klucza z .env.");
  spdlog::info("Klucz Fernet zapisany w {}", p.string());
}

// The hint is written only inside Docker, with a valid key and a data directory; otherwise the
// call does nothing and reports nothing. A failed write does throw.
void write_docker_fernet_env_hint(const std::optional<std::string>& key) {
  if (trim(env_text("KELTO_IN_DOCKER")) != "1") return;
  std::string k = trim(key.value_or(""));
  if (!is_valid_fernet_key(k)) return;
  std::string data = trim(env_text("KELTO_DATA_DIR"));
  if (data.empty()) return;
  util::atomic_write(
      fs::path(data) / "KELTO_FERNET_KEY.txt",
      "# Skopiuj wartość do pliku .env obok docker-compose.prod.yml\nKELTO_FERNET_KEY=" + k + "\n", 0600);
}

// ---- probes ----

std::unique_ptr<pqxx::connection> _connect_brenmoor(const ProbeTarget& t) {
  MetadataConnectionSettings s;
  s.host = t.host;
  s.port = t.port;
  // A blank user falls back to "postgres"; the other settings are passed on as given.
  s.user = trim(t.user).empty() ? std::string("postgres") : trim(t.user);
  s.password = t.password;
  s.dbname = t.dbname;
  return open_metadata_connection(s, PROBE_CONNECT_TIMEOUT_SEC);
}

bool _is_missing_brenmoor_db(const std::string& error_text, const std::string& sqlstate,
                             const std::string& dbname) {
  try {
    // The SQLSTATE is decisive when there is one. A failed connection may carry only localized
    // text, so the phrases are tried next, and the database name must appear too: a message about
    // a missing role that does not mention the database is not mistaken for a missing database.
    if (sqlstate == "3D000") return true;
    std::string text = util::lower_ascii(error_text);
    if (text.find(util::lower_ascii(dbname)) == std::string::npos) return false;
    for (const char* phrase :
         {"does not exist", "nie istnieje", "n'existe pas", "nicht vorhanden", "no existe"})
      if (text.find(phrase) != std::string::npos) return true;
    return false;
  } catch (...) {
    return false;
  }
}

bool database_has_encrypted_secrets(const ProbeTarget& t) {
  std::unique_ptr<pqxx::connection> conn;
  try {
    conn = _connect_brenmoor(t);
  } catch (const std::exception& e) {
    std::string msg = clean_error(e.what());
    std::string state;
    if (auto* se = dynamic_cast<const pqxx::sql_error*>(&e)) state = se->sqlstate();
    // A database that does not exist yet holds no secrets, which is the normal state of a new
    // installation. Other connection failures must throw, or they would pass for an empty
    // database.
    if (_is_missing_brenmoor_db(msg, state, t.dbname)) return false;
    throw KeyProbeError("Nie można sprawdzić klucza Fernet — brak połączenia z PostgreSQL (" + t.host + ":" +
                        std::to_string(t.port) + "): " + msg);
  }
  for (const char* sql : kPresence) {
    try {
      // Each query gets its own transaction, since PostgreSQL refuses further statements in one
      // that has failed.
      pqxx::work w(*conn);
      auto r = w.exec(sql);
      if (!r.empty()) return true;
    } catch (const pqxx::sql_error&) {
      // A missing table: the transaction is rolled back and the next place is tried.
    }
  }
  return false;
}

bool _database_has_encrypted_secrets_with_retry(const ProbeTarget& t, int attempts, double delay_sec) {
  std::string last;
  for (int i = 1; i <= attempts; ++i) {
    try {
      return database_has_encrypted_secrets(t);
    } catch (const KeyProbeError& e) {
      last = e.what();
      // No pause follows the last attempt: 8 attempts with 1.5 s between them wait 7 times, 10.5 s
      // in all, plus the connection time. Only KeyProbeError is retried.
      if (i < attempts) {
        spdlog::warn("Probe Fernet/PostgreSQL ({}/{}) — ponawiam za {:.1f}s: {}", i, attempts, delay_sec,
                     last);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay_sec));
      }
    }
  }
  throw KeyProbeError(last);
}

// Tries the key on one stored value from each place until one decrypts. False also covers a
// malformed key and a failed connection, so callers probe the database first to tell these apart.
bool key_unlocks_database(const std::string& key, const ProbeTarget& t) {
  std::unique_ptr<Fernet> f;
  std::unique_ptr<pqxx::connection> conn;
  try {
    if (key.empty() || trim(key) == UNSET_PLACEHOLDER) return false;
    f = std::make_unique<Fernet>(key);
    conn = _connect_brenmoor(t);
  } catch (const std::exception&) {
    return false;
  }
  bool tested = false;
  for (const char* sql : kValues) {
    std::optional<std::string> token;
    try {
      pqxx::work w(*conn);
      auto r = w.exec(sql);
      if (!r.empty() && !r[0][0].is_null()) token = field_bytes(r[0][0]);
    } catch (const pqxx::sql_error&) {
      continue;
    }
    if (!token) continue;
    tested = true;
    try {
      f->decrypt(*token);
      // One success settles it, so a damaged token in one place does not rule out a key that opens
      // another.
      return true;
    } catch (const InvalidToken&) {
      // Another key or a damaged token: try the next place.
    }
  }
  // With no value to test, nothing speaks against the key and it is accepted; it fails only if
  // values were found and none opened.
  return !tested;
}

// ---- resolution ----

std::vector<KeyCandidate> _collect_candidates(const std::optional<std::string>& config_key) {
  std::vector<KeyCandidate> out;
  auto add = [&](const char* label, const std::optional<std::string>& v) {
    std::string k = trim(v.value_or(""));
    if (!is_valid_fernet_key(k)) return;
    // A repeated key keeps its first label: the same key in the file and the environment is listed
    // once, as "file".
    for (const auto& c : out)
      if (c.key == k) return;
    out.push_back({label, k});
  };
  add("file", read_persisted_fernet_key());
  add("env", env_get("KELTO_FERNET_KEY"));
  add("config", config_key);
  return out;
}

// The list must not be empty. A failed write is only logged, because the key still works for this
// run and its source remains.
std::string _persist_install_fernet_candidate(const std::vector<KeyCandidate>& candidates) {
  const std::string& key = candidates.front().key;
  try {
    if (read_persisted_fernet_key() != key) persist_fernet_key_file(key);
  } catch (const std::exception& e) {
    spdlog::warn("Nie udało się zapisać klucza Fernet: {}", e.what());
  }
  return key;
}

std::optional<std::string> preferred_install_fernet_key(const std::optional<std::string>& config_key) {
  auto c = _collect_candidates(config_key);
  if (c.empty()) return std::nullopt;
  return c.front().key;
}

// A pasted key wins but must be valid; a bad one throws instead of being replaced silently. The
// flag is true only when a key already known to the installation is reused.
std::pair<std::string, bool> choose_initial_setup_fernet_key(const std::optional<std::string>& user_key,
                                                             bool /*generate_requested*/,
                                                             const std::optional<std::string>& config_key) {
  std::string pasted = trim(user_key.value_or(""));
  if (!pasted.empty()) {
    if (validate_master_encryption_key(pasted)) return {pasted, false};
    throw std::invalid_argument("Invalid Fernet key");
  }
  if (auto k = preferred_install_fernet_key(config_key)) return {*k, true};
  return {generate_master_encryption_key(), false};
}

bool is_companion_db_host(const std::string& host) {
  std::string h = util::lower_ascii(trim(host));
  return h == "postgres" || h == "brenmoor-postgres";
}

std::string resolve_fernet_key(const std::optional<std::string>& config_key, const ProbeTarget& t) {
  auto candidates = _collect_candidates(config_key);
  bool companion = is_companion_db_host(t.host);
  // A database on a companion host gets more and longer waits than one elsewhere, which is tried 3
  // times with 1 s between.
  int attempts = companion ? 8 : 3;
  double delay = companion ? 1.5 : 1.0;

  bool has_secrets = false;
  try {
    has_secrets = _database_has_encrypted_secrets_with_retry(t, attempts, delay);
  } catch (const KeyProbeError& e) {
    // Without a candidate the error goes on to the caller: a key generated now might not match
    // secrets in the database that could not be reached.
    if (candidates.empty()) throw;
    spdlog::error(
        "PostgreSQL {}:{} niedostępny przy starcie — panel wstanie na kluczu instalacyjnym (otwórz /setup). "
        "{}",
        t.host, t.port, e.what());
    return _persist_install_fernet_candidate(candidates);
  }

  if (has_secrets) {
    for (const auto& c : candidates) {
      if (!key_unlocks_database(c.key, t)) continue;
      try {
        // The matching key replaces whatever the file holds, so the next start tries it first. A
        // write failure does not stop this run.
        if (read_persisted_fernet_key() != c.key) persist_fernet_key_file(c.key);
      } catch (const std::exception& e) {
        spdlog::warn("Nie udało się zapisać klucza Fernet: {}", e.what());
      }
      if (c.label != "file")
        spdlog::info("Klucz Fernet z {} pasuje do bazy; używam go (plik instalacyjny zaktualizowany).",
                     c.label);
      return c.key;
    }
    // Secrets exist but no candidate opens them. Generating a key here would leave them
    // unreadable, so the start is refused.
    throw KeyProbeError(KEY_MISMATCH_MESSAGE);
  }

  if (!candidates.empty()) return _persist_install_fernet_candidate(candidates);
  std::string fresh = generate_master_encryption_key();
  // Unlike the cases above, a write failure is not caught: this key exists nowhere else, and
  // secrets encrypted with it would be lost on restart.
  persist_fernet_key_file(fresh);
  spdlog::info("Nowa instalacja: wygenerowano klucz Fernet ({})", fernet_key_file_path().string());
  return fresh;
}

// Returns the key and a flag that is true when the database holds secrets no known key opens; the
// key is then nullopt and the caller has to obtain one. An unreachable database throws from the
// first probe.
std::pair<std::optional<std::string>, bool> resolve_import_fernet_key(
    const ProbeTarget& t, const std::optional<std::string>& user_provided_key,
    const std::optional<std::string>& config_key) {
  bool has_secrets = database_has_encrypted_secrets(t);
  std::vector<std::string> keys;
  auto add = [&](const std::optional<std::string>& v) {
    std::string k = trim(v.value_or(""));
    if (!is_valid_fernet_key(k)) return;
    for (const auto& x : keys)
      if (x == k) return;
    keys.push_back(k);
  };
  // The user's key goes first, ahead of those of this installation; an invalid one is skipped
  // without an error.
  add(user_provided_key);
  for (const auto& c : _collect_candidates(config_key)) add(c.key);
  for (const auto& k : keys)
    if (key_unlocks_database(k, t)) return {k, false};
  if (has_secrets) return {std::nullopt, true};
  // Reached, for example, when the database does not exist: no key can be tested over a
  // connection, so the most preferred one is taken.
  if (!keys.empty()) return {keys.front(), false};
  return {generate_master_encryption_key(), false};
}

}  // namespace brenmoor::base
