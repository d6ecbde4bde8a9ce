#include "metadata/master_key.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/served_text.h"
#include "metadata/base_bridge.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "metadata/metadata_db.h"
#include "util/text.h"
#include "base/fernet.h"

namespace brenmoor::metadata {

namespace {

// The key text and the cipher built from it, always replaced together.
struct KeyPair {
  std::string key;
  std::shared_ptr<const base::Fernet> cipher;
};
std::mutex g_key_lock;
std::shared_ptr<const KeyPair> g_pair;
std::mutex g_key_change_lock;  // one master key change at a time

std::shared_ptr<const KeyPair> current() {
  std::lock_guard<std::mutex> g(g_key_lock);
  return g_pair;
}

std::shared_ptr<const KeyPair> build_pair(const std::string& key) {
  auto cipher = std::make_shared<const base::Fernet>(key);
  // Self-test: a key that cannot seal and open a short text is not installed.
  if (cipher->decrypt(cipher->encrypt("test")) != "test") throw std::runtime_error("self-test failed");
  return std::make_shared<const KeyPair>(KeyPair{key, std::move(cipher)});
}

}  // namespace

void set_process_master_key(const std::string& key) {
  std::shared_ptr<const KeyPair> pair;
  try {
    pair = build_pair(key);
  } catch (const std::exception& e) {
    spdlog::error("❌ Błąd inicjalizacji Fernet z podanym kluczem: {}", e.what());
    throw std::runtime_error(base::served_text("Invalid encryption key: {reason}", {{"reason", e.what()}}));
  }
  std::lock_guard<std::mutex> g(g_key_lock);
  g_pair = std::move(pair);
}

std::string process_master_key() {
  auto p = current();
  return p ? p->key : std::string();
}

std::string seal_secret(const std::string& plaintext) {
  auto p = current();
  if (!p) throw std::runtime_error("no master key installed");
  return p->cipher->encrypt(plaintext);
}

std::optional<std::string> open_secret(const std::string& token) {
  auto p = current();
  if (!p) return std::nullopt;
  try {
    return p->cipher->decrypt(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _backup_encryption_key() {
  auto v = _opt("backup_encryption_key");
  if (v) {
    std::string t = util::trim(*v);
    if (!t.empty()) return t;
  }
  return process_master_key();
}

namespace {

// Re-seals, in one transaction, every token that opens with `from` under `to`; the rest stays.
// A database or table that does not exist holds nothing to re-seal.
int reseal_stored_secrets(const base::Fernet& from, const base::Fernet& to) {
  std::optional<db::Conn> c;
  try {
    c.emplace(db::Conn::open(5));
  } catch (const db::Error& e) {
    if (e.sqlstate() == "3D000") return 0;
    throw;
  }
  int changed = 0;
  db::in_transaction(*c, [&] {
    for (const auto& sc : SEALED_COLUMNS) {
      const std::string table = sc.table, column = sc.column;
      auto exists = c->exec("SELECT to_regclass($1) IS NOT NULL", {db::txt("public." + table)});
      if (exists.empty() || exists[0][0].value_or("f") != "t") continue;
      auto rows = c->exec("SELECT ctid::text, " + column + " FROM " + table + " WHERE " + column +
                          " IS NOT NULL FOR UPDATE");
      for (const auto& r : rows) {
        std::optional<std::string> plain;
        try {
          plain = from.decrypt(db::Conn::bytea(*r[1]));
        } catch (const std::exception&) {
          continue;
        }
        c->exec("UPDATE " + table + " SET " + column + " = $1 WHERE ctid = $2::tid",
                {db::bin(to.encrypt(*plain)), db::txt(*r[0])});
        ++changed;
      }
    }
  });
  return changed;
}

}  // namespace

void apply_master_encryption_key(const std::optional<std::string>& key) {
  const std::string k = util::trim(key.value_or(""));
  if (!base_bridge::valid_master_key(k))
    throw std::invalid_argument(
        base::served_text("Invalid encryption key (Fernet/base64 format of 32 bytes required)."));
  std::lock_guard<std::mutex> change(g_key_change_lock);
  auto pair = build_pair(k);
  const auto old = current();
  const std::optional<std::string> old_file = base_bridge::read_key_file();
  // 1. The key file first, read back: a key that is not durable is never used to seal.
  base_bridge::persist_key_file(k);
  // 2. Every stored secret under the new key, all or nothing.
  if (old && old->key != k) {
    try {
      const int n = reseal_stored_secrets(*old->cipher, *pair->cipher);
      spdlog::info("Master key changed: {} stored secrets re-sealed", n);
    } catch (...) {
      try {
        if (old_file)
          base_bridge::persist_key_file(*old_file);
        else
          base_bridge::remove_key_file();
      } catch (const std::exception& e) {
        spdlog::error("Master key change: the previous key file could not be restored: {}", e.what());
      }
      throw;
    }
  }
  // 3. Memory, as one pair.
  {
    std::lock_guard<std::mutex> g(g_key_lock);
    g_pair = pair;
  }
  _invalidate_setting_cache();
  // A value sealed by another thread between the re-seal and the swap still carries the old key.
  if (old && old->key != k) {
    try {
      reseal_stored_secrets(*old->cipher, *pair->cipher);
    } catch (const std::exception& e) {
      spdlog::warn("Master key change: second re-seal pass failed: {}", e.what());
    }
  }
  base_bridge::write_key_hint(k);
}

void _sync_backup_encryption_key_with_fernet() {
  SettingLookup r;
  try {
    r = get_setting_checked("app", "backup_encryption_key");
  } catch (const std::exception& e) {
    spdlog::debug("_sync_backup_encryption_key_with_fernet: {}", e.what());
    return;
  }
  if (r.state == SettingRead::undecryptable) {
    // Sealed under another master key: replacing it would make every backup made with it
    // unrestorable, even once the right master key is back.
    const std::string text = base_bridge::key_mismatch_message();
    spdlog::error("❌ {}", text);
    throw std::runtime_error(text);
  }
  if (r.state != SettingRead::absent) return;
  try {
    const std::string key = process_master_key();
    if (!key.empty()) set_setting("app", "backup_encryption_key", key);
  } catch (const std::exception& e) {
    spdlog::debug("_sync_backup_encryption_key_with_fernet: {}", e.what());
  }
}

}  // namespace brenmoor::metadata
