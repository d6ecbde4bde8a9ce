// Loading a package (bounded), the key samples, the key proof and re-sealing one secret.
#include <zip.h>

#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "util/text.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace brenmoor::installation_migration {

namespace {

constexpr const char* kNotPackage = "Not a valid Brenmoor migration package (.zip)";
constexpr const char* kCorrupt = "Corrupt package.json";

// The member's bytes, refusing an archive that inflates past the cap whatever its header says.
std::string read_member(std::string_view data) {
  if (data.size() > MAX_PACKAGE_BYTES)
    throw MigrationError("The migration package is larger than " + std::to_string(MAX_PACKAGE_BYTES >> 20) +
                         " MiB.");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) throw MigrationError(kNotPackage);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    throw MigrationError(kNotPackage);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t idx = zip_name_locate(za, PACKAGE_MEMBER, 0);
  if (idx < 0) throw MigrationError(kNotPackage);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > MAX_PACKAGE_JSON_BYTES)
    throw MigrationError("The package's package.json is larger than " +
                         std::to_string(MAX_PACKAGE_JSON_BYTES >> 20) + " MiB once unpacked.");
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) throw MigrationError(kNotPackage);
  std::string out;
  char buf[65536];
  zip_int64_t n = 0;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > MAX_PACKAGE_JSON_BYTES) {
      zip_fclose(f);
      throw MigrationError("The package's package.json is larger than " +
                           std::to_string(MAX_PACKAGE_JSON_BYTES >> 20) + " MiB once unpacked.");
    }
  }
  // A damaged member or a checksum mismatch shows up as a read error or at close.
  const int closed = zip_fclose(f);
  if (n < 0 || closed != 0) throw MigrationError(kNotPackage);
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// "Empty" as the package rules use it: missing, null, false, 0, "" and empty containers.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

long long version_number(const Json& v) {
  // A version no whole number of ours can hold is refused, never cast or wrapped into an old one.
  const auto out_of_range = [&] { return std::runtime_error("package_version is out of range: " + v.dump()); };
  if (is_empty_value(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_unsigned()) {  // before is_number_integer, which holds for unsigned values too
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) throw out_of_range();
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double past the range; NaN fails both comparisons.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) throw out_of_range();
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string t = util::trim(v.get<std::string>());
    std::string digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = digits.substr(1);
    if (!util::is_all_digits(digits) || digits.empty())
      throw std::runtime_error("package_version is not a whole number: " + t);
    try {
      return std::stoll(t);
    } catch (const std::out_of_range&) {
      throw out_of_range();
    }
  }
  throw std::runtime_error("package_version is not a whole number");
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(kLogger, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  return l;
}

Json load_package_bytes(std::string_view data) {
  const std::string text = read_member(data);
  // A byte-order mark is a character the JSON text may not start with.
  if (!valid_utf8(text) || text.rfind("\xEF\xBB\xBF", 0) == 0) throw MigrationError(kCorrupt);
  Json pkg;
  try {
    pkg = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
      if (depth > PACKAGE_JSON_DEPTH_LIMIT) throw std::length_error("too deep");
      return true;
    });
  } catch (const std::exception&) {
    throw MigrationError(kCorrupt);
  }
  if (!pkg.is_object()) throw std::runtime_error("package.json does not hold an object");
  auto fmt = pkg.find("format");
  if (fmt == pkg.end() || !fmt->is_string() || fmt->get<std::string>() != PACKAGE_FORMAT)
    throw MigrationError("Unsupported package format");
  auto ver = pkg.find("package_version");
  if (ver != pkg.end() && version_number(*ver) > PACKAGE_VERSION)
    throw MigrationError("Package is newer than this Brenmoor build — update the app first");
  return pkg;
}

std::vector<std::string> collect_fernet_samples(const Json& pkg) {
  std::vector<std::string> samples;
  if (auto proof = pkg.find("fernet_proof"); proof != pkg.end() && proof->is_object()) {
    auto b = proof->find("__b64__");
    if (b != proof->end() && !is_empty_value(*b)) {
      try {
        auto bytes = _unb64(*b);
        if (bytes && !bytes->empty()) samples.push_back(*bytes);
      } catch (const std::exception&) {
        // an unreadable proof is no sample; the stored secrets may still prove the key
      }
    }
  }
  Json tables = Json::object();
  if (auto t = pkg.find("tables"); t != pkg.end()) {
    if (!t->is_object()) throw std::runtime_error("package tables is not an object");
    tables = *t;
  }
  const std::pair<const char*, const char*> sources[] = {
      {"db_servers", "password"}, {"repositories", "password"}, {"settings", "value"}};
  for (const auto& [table, column] : sources) {
    auto rows = tables.find(table);
    if (rows == tables.end() || is_empty_value(*rows)) continue;
    if (!rows->is_array()) throw std::runtime_error(std::string("package table ") + table + " is not a list");
    for (const auto& raw : *rows) {
      const Json row = _decode_row(raw);
      auto cell = row.find(column);
      if (cell == row.end() || !cell->is_binary()) continue;
      std::string bytes = binary_bytes(*cell);
      if (bytes.size() <= 20) continue;
      bool seen = false;
      for (const auto& s : samples) seen = seen || s == bytes;
      if (!seen) samples.push_back(std::move(bytes));
    }
  }
  return samples;
}

base::Fernet prove_fernet_key(const std::string& key, const std::vector<std::string>& samples) {
  const std::string k = util::trim(key);
  if (k.empty()) throw MigrationError("Source Fernet key is required");
  std::optional<base::Fernet> cipher;
  try {
    cipher.emplace(k);
  } catch (const std::exception&) {
    throw MigrationError("Invalid Fernet key format");
  }
  if (samples.empty()) throw MigrationError("Package has no encrypted secrets to verify the Fernet key");
  for (const auto& s : samples) {
    try {
      cipher->decrypt(s);
      return *cipher;
    } catch (const std::exception&) {
    }
  }
  throw MigrationError(_FERNET_UNLOCK_HINT);
}

std::optional<std::string> reencrypt_blob(std::string_view blob, const base::Fernet& src,
                                          const base::Fernet& dst) {
  if (blob.empty()) return std::string();
  std::string plain;
  try {
    plain = src.decrypt(blob);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return dst.encrypt(plain);
}

}  // namespace brenmoor::installation_migration
