#include "metadata/master_key.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "metadata/base_bridge.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "metadata/text_util.h"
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
    throw std::runtime_error(std::string("Nieprawidłowy klucz szyfrowania: ") + e.what());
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
    std::string t = text::trim(*v);
    if (!t.empty()) return t;
  }
  return process_master_key();
}

void apply_master_encryption_key(const std::optional<std::string>& key) {
  const std::string k = text::trim(key.value_or(""));
  if (!base_bridge::valid_master_key(k))
    throw std::invalid_argument("Nieprawidłowy klucz szyfrowania (wymagany format Fernet/base64, 32 bajty).");
  auto pair = build_pair(k);
  {
    std::lock_guard<std::mutex> g(g_key_lock);
    g_pair = std::move(pair);
  }
  base_bridge::persist_key_file(k);
  base_bridge::write_key_hint(k);
}

void _sync_backup_encryption_key_with_fernet() {
  try {
    auto v = get_setting("app", "backup_encryption_key");
    if (!v || text::trim(*v).empty()) {
      const std::string key = process_master_key();
      if (!key.empty()) set_setting("app", "backup_encryption_key", key);
    }
  } catch (const std::exception& e) {
    spdlog::debug("_sync_backup_encryption_key_with_fernet: {}", e.what());
  }
}

}  // namespace brenmoor::metadata
