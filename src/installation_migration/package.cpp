// The package format: cell encoding both ways, the ZIP writer and the export.
#include <spdlog/spdlog.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <pqxx/array>
#include <pqxx/internal/encoding_group.hxx>

#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::installation_migration {

namespace {

// Type OIDs of the built-in types the cell encoding distinguishes.
enum : unsigned {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kTimetz = 1266,
  kNumeric = 1700,
  kJsonb = 3802
};

// PostgreSQL's ISO output to the package's ISO 8601 text: "T" between date and time, a fraction
// of six digits only when it is not zero, an offset as ±HH:MM.
std::string iso_time_part(std::string_view t) {
  std::string clock, offset;
  size_t cut = t.find_first_of("+-");
  clock = std::string(t.substr(0, cut));
  if (cut != std::string_view::npos) offset = std::string(t.substr(cut));
  std::string frac;
  if (auto dot = clock.find('.'); dot != std::string::npos) {
    frac = clock.substr(dot + 1);
    clock.resize(dot);
  }
  while (frac.size() < 6) frac += '0';
  std::string out = clock;
  if (frac.find_first_not_of('0') != std::string::npos) {
    out += '.';
    out.append(frac, 0, 6);
  }
  if (!offset.empty()) {
    std::string hh = offset.substr(1, 2), mm = "00";
    if (offset.size() >= 6 && offset[3] == ':') mm = offset.substr(4, 2);
    out += offset.substr(0, 1) + hh + ":" + mm;
  }
  return out;
}

std::string iso_cell(unsigned oid, std::string_view text) {
  if (oid == kDate) return std::string(text);
  if (oid == kTime || oid == kTimetz) return iso_time_part(text);
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::string(text);  // infinity and the like
  return std::string(text.substr(0, sp)) + "T" + iso_time_part(text.substr(sp + 1));
}

namespace db = metadata::db;
using pqxx::internal::encoding_group;

// How the array parser steps through text in the connection's client encoding: the multibyte
// ones by name, every other one a byte at a time.
encoding_group encoding_of(const std::string& name) {
  static const std::pair<const char*, encoding_group> kMultibyte[] = {
      {"BIG5", encoding_group::BIG5},
      {"EUC_CN", encoding_group::EUC_CN},
      {"EUC_JP", encoding_group::EUC_JP},
      {"EUC_JIS_2004", encoding_group::EUC_JIS_2004},
      {"EUC_KR", encoding_group::EUC_KR},
      {"EUC_TW", encoding_group::EUC_TW},
      {"GB18030", encoding_group::GB18030},
      {"GBK", encoding_group::GBK},
      {"JOHAB", encoding_group::JOHAB},
      {"MULE_INTERNAL", encoding_group::MULE_INTERNAL},
      {"SJIS", encoding_group::SJIS},
      {"SHIFT_JIS_2004", encoding_group::SHIFT_JIS_2004},
      {"UHC", encoding_group::UHC},
      {"UTF8", encoding_group::UTF8},
  };
  for (const auto& [n, g] : kMultibyte)
    if (name == n) return g;
  return encoding_group::MONOBYTE;
}

Json array_cell(const std::string& text, encoding_group encoding) {
  // One JSON array per level; elements as their text form.
  pqxx::array_parser parser(text.c_str(), encoding);
  Json root = Json::array();
  std::vector<Json*> stack{&root};
  for (auto step = parser.get_next(); step.first != pqxx::array_parser::done; step = parser.get_next()) {
    switch (step.first) {
      case pqxx::array_parser::row_start: {
        stack.back()->push_back(Json::array());
        stack.push_back(&stack.back()->back());
        break;
      }
      case pqxx::array_parser::row_end:
        stack.pop_back();
        break;
      case pqxx::array_parser::null_value:
        stack.back()->push_back(nullptr);
        break;
      case pqxx::array_parser::string_value:
        stack.back()->push_back(step.second);
        break;
      default:
        break;
    }
  }
  // The parser reports the outermost brackets as a row of their own.
  if (root.size() == 1 && root[0].is_array()) return root[0];
  return root;
}

bool is_array_type(db::Conn& c, unsigned oid, std::map<unsigned, bool>& cache) {
  if (auto it = cache.find(oid); it != cache.end()) return it->second;
  auto r = c.exec("SELECT typcategory = 'A' FROM pg_type WHERE oid = $1", {db::num(oid)});
  const bool is = !r.empty() && db::as_bool(r[0][0]);
  cache[oid] = is;
  return is;
}

Json encode_cell(const std::optional<std::string>& f, unsigned oid, bool is_array,
                 encoding_group encoding) {
  if (!f) return nullptr;
  const std::string_view text(*f);
  switch (oid) {
    case kBytea:
      return Json{{"__b64__", *_b64(db::Conn::bytea(*f))}};
    case kBool:
      return text == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return std::stoll(std::string(text));
    case kFloat4:
    case kFloat8: {
      const double d = std::stod(std::string(text));
      return d;
    }
    case kJson:
    case kJsonb:
      return Json{{"__json__", Json::parse(text)}};
    case kDate:
    case kTime:
    case kTimetz:
    case kTimestamp:
    case kTimestamptz:
      return iso_cell(oid, text);
    case kNumeric:
    case kInterval:
    case kMoney:
      throw std::runtime_error("cannot write a value of type " +
                               std::string(oid == kNumeric    ? "numeric"
                                           : oid == kInterval ? "interval"
                                                              : "money") +
                               " into a migration package");
    default:
      break;
  }
  if (is_array) return Json{{"__json__", array_cell(*f, encoding)}};
  return std::string(text);
}

std::string zip_error_text(zip_error_t* e) { return e ? zip_error_strerror(e) : "ZIP error"; }

}  // namespace

std::string first_line(const std::exception& e) {
  std::string s = util::trim(e.what());
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

bool is_app_key_kept_on_target(std::string_view key) {
  for (const char* k : APP_KEYS_KEEP_ON_TARGET)
    if (key == k) return true;
  return false;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::optional<std::string> _b64(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  return util::base64_encode(*data);
}

std::optional<std::string> _unb64(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw std::invalid_argument("__b64__ value is not text");
  std::string kept;
  for (unsigned char c : value.get_ref<const std::string&>()) {
    if (c >= 0x80) throw std::invalid_argument("__b64__ value is not ASCII");
    if (std::isalnum(c) || c == '+' || c == '/' || c == '=') kept += static_cast<char>(c);
  }
  if (kept.empty()) return std::string();
  if (kept.size() % 4 != 0) throw std::invalid_argument("__b64__ value is not complete base64");
  auto bytes = util::base64_decode(kept);
  if (!bytes) throw std::invalid_argument("__b64__ value does not decode");
  return bytes;
}

Json _decode_row(const Json& row) {
  if (!row.is_object()) throw std::runtime_error("a package row is not an object");
  Json out = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const Json& v = it.value();
    if (v.is_object() && v.contains("__b64__")) {
      auto bytes = _unb64(v["__b64__"]);
      out[it.key()] =
          bytes ? Json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end())) : Json(nullptr);
    } else if (v.is_object() && v.size() == 1 && v.contains("__json__")) {
      out[it.key()] = v["__json__"];
    } else {
      out[it.key()] = v;
    }
  }
  return out;
}

std::string binary_bytes(const Json& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

std::string zip_single_member(const std::string& name, const std::string& content, std::time_t mtime) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw std::runtime_error(zip_error_text(&err));
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw std::runtime_error(zip_error_text(&err));
  }
  zip_source_keep(src);  // read back after the archive is closed
  auto fail = [&](const std::string& what) {
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error(what);
  };
  zip_source_t* member = zip_source_buffer(za, content.data(), content.size(), 0);
  if (!member) fail(zip_strerror(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), member, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(member);
    fail(zip_strerror(za));
  }
  if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) < 0) fail(zip_strerror(za));
  if (zip_file_set_mtime(za, idx, mtime, 0) < 0) fail(zip_strerror(za));
  if (zip_close(za) < 0) fail(zip_strerror(za));
  std::string out;
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    throw std::runtime_error("cannot read the built archive");
  }
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_source_close(src);
  zip_source_free(src);
  if (n < 0) throw std::runtime_error("cannot read the built archive");
  return out;
}

std::string utc_iso_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out + "+00:00";
}

std::string package_json_text(const Json& pkg) {
  return pkg.dump(2, ' ', false, Json::error_handler_t::strict);
}

ExportResult export_package(const ConnFactory& conn_factory, const std::string& source_distribution,
                            const std::string& source_version, const std::optional<std::string>& fernet_key) {
  Json tables = Json::object();
  Json counts = Json::object();
  {
    auto conn = conn_factory();
    std::map<unsigned, bool> array_types;
    conn.exec("SET DateStyle = ISO");
    for (const char* table : EXPORT_TABLES) {
      Json rows = Json::array();
      // Live reset tokens grant access: a package never carries them.
      if (std::string_view(table) != "password_reset_tokens") {
        db::Result r;
        try {
          db::Transaction w(conn);
          r = conn.query("SELECT * FROM " + quote_ident(table));
          w.commit();
        } catch (const db::Error& e) {
          if (e.sqlstate().empty()) throw;  // the connection, not the table
          logger()->info("migration export skip table {}: {}", table, first_line(e));
          continue;
        }
        const auto encoding = encoding_of(r.client_encoding);
        std::vector<bool> arrays;
        for (unsigned oid : r.types) arrays.push_back(is_array_type(conn, oid, array_types));
        for (const auto& row : r.rows) {
          Json obj = Json::object();
          for (std::size_t i = 0; i < r.names.size(); ++i)
            obj[r.names[i]] = encode_cell(row[i], r.types[i], arrays[i], encoding);
          rows.push_back(std::move(obj));
        }
      } else {
        try {
          conn.exec("SELECT 1 FROM " + quote_ident(table) + " LIMIT 0");
        } catch (const db::Error& e) {
          if (e.sqlstate().empty()) throw;
          logger()->info("migration export skip table {}: {}", table, first_line(e));
          continue;
        }
      }
      counts[table] = rows.size();
      tables[table] = std::move(rows);
    }
  }

  Json proof = nullptr;
  const std::string key = util::trim(fernet_key.value_or(""));
  if (!key.empty()) {
    try {
      base::Fernet f(key);
      proof = Json{{"__b64__", *_b64(f.encrypt(_FERNET_PROOF_PLAIN))}};
    } catch (const std::exception& e) {
      logger()->warn("migration export: could not build fernet_proof: {}", e.what());
    }
  }
  Json source = Json{{"distribution", source_distribution}, {"app_version", source_version}};
  Json pkg = Json::object();
  pkg["format"] = PACKAGE_FORMAT;
  pkg["package_version"] = PACKAGE_VERSION;
  pkg["exported_at"] = utc_iso_now();
  pkg["source"] = source;
  pkg["fernet_proof"] = proof;
  pkg["tables"] = std::move(tables);
  ExportResult out;
  out.bytes = zip_single_member(PACKAGE_MEMBER, package_json_text(pkg), std::time(nullptr));
  out.summary = Json{{"tables", counts}, {"source", source}};
  return out;
}

}  // namespace brenmoor::installation_migration
