/*
 * Opens libpqxx connections from credentials or named parameters, and turns error texts of unknown
 * encoding into UTF-8. Credentials become a parameter map, pg_connect_params adds limits, encoding
 * and search path to it, pg_conninfo joins it into one string, and pg_connect opens that string. A
 * refused connection leaves as a PgConnectionError that still holds the bytes as received, so a
 * caller can decode them itself. Decoding tries strict UTF-8 first and then single-byte tables,
 * ending at one that cannot fail.
 */
#include "db_engines/postgres/pg_connect_util.h"

#include <cstdint>
#include <cstdlib>

#include "base/env.h"
#include "db_engines/engine_text.h"
#include "util/text.h"
#include "db_engines/engine_traits.h"

namespace brenmoor::db_engines {

namespace {

// 0x80..0xFF of the Windows code pages; 0 marks a byte the published table leaves undefined.
constexpr std::uint16_t kCp1250[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

// Covers 0x80..0x9F only: from 0xA0 up, Windows-1252 gives each byte its own value as code point,
// which map_cp1252 returns without a lookup.
constexpr std::uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Strict single-byte decoding through `table` (code point per byte 0x80..0xFF, 0 = undefined).
std::optional<std::string> decode_single_byte(std::string_view bytes, std::uint16_t (*map)(unsigned char)) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    const std::uint16_t cp = map(b);
    // One undefined byte rejects the whole text, so that the caller can try the next code page
    // from the start; the partial output is dropped.
    if (cp == 0) return std::nullopt;
    util::append_utf8(out, cp);
  }
  return out;
}

// The mappers need b >= 0x80, or the index would go negative; decode_single_byte copies ASCII
// bytes before it calls them.
std::uint16_t map_cp1250(unsigned char b) { return kCp1250[b - 0x80]; }
std::uint16_t map_cp1252(unsigned char b) { return b < 0xA0 ? kCp1252High[b - 0x80] : b; }
std::uint16_t map_latin1(unsigned char b) { return b; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length. Continuation bytes, 0xC0 and 0xC1 (overlong forms of ASCII)
    // and 0xF5 up (beyond Unicode) get 0 and fail.
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    // A sequence cut off at the end fails here, before the loop below could read past the text.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const auto c1 = len > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    // Limits on the second byte that the lead byte alone cannot show: E0 below A0 and F0 below 90
    // are overlong forms, ED from A0 up is a surrogate, and F4 from 90 up lies above U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
      return false;
    i += len;
  }
  return true;
}

std::string _decode_maybe_bytes(std::string_view bytes) {
  // UTF-8 must come first, since nearly every UTF-8 text would also decode as a code page, into
  // wrong letters. A lone 0xB3 fails here and becomes U+0142 through Windows-1250.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto s = decode_single_byte(bytes, map_cp1250)) return *s;
  // Reached only when a byte is undefined in Windows-1250: 0x83 has no entry there but is U+0192
  // here. 0x81 is undefined in both and goes on to Latin-1.
  if (auto s = decode_single_byte(bytes, map_cp1252)) return *s;
  // The dereference holds because map_latin1 is called with 0x80 or more and so never returns 0.
  return *decode_single_byte(bytes, map_latin1);
}

void ensure_pg_client_encoding_env() {
  if (!base::env_get("PGCLIENTENCODING")) base::env_set("PGCLIENTENCODING", "UTF8", false);
}

base::PgLimits server_query_limits(int connect_timeout_sec) {
  return base::panel_query_limits(connect_timeout_sec);
}

PgParams pg_connect_params(PgParams params, const base::PgLimits& limits, PgPath path) {
  for (auto& [k, v] : base::pg_limit_keywords(limits)) params.try_emplace(k, v);
  params.try_emplace("client_encoding", "UTF8");
  if (path == PgPath::catalog_only) {
    // A startup option outranks the database's and the role's own settings, which the database's
    // owner may write; the last -c of a name wins.
    std::string& options = params["options"];
    // Appended after the limits are merged, because they may bring an options text too: "-c
    // statement_timeout=0" becomes "-c statement_timeout=0 -c search_path=pg_catalog". Done
    // earlier, the options key would already exist and try_emplace would drop the limits' text.
    options += (options.empty() ? "" : " ") + std::string("-c search_path=pg_catalog");
  }
  return params;
}

std::string pg_conninfo(const PgParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Keys are written without quotes, so only a-z and "_" pass: a key holding a blank or "="
    // could otherwise start another parameter.
    bool key_ok = !k.empty();
    for (char c : k) key_ok = key_ok && ((c >= 'a' && c <= 'z') || c == '_');
    if (!key_ok) throw std::invalid_argument("Invalid connection parameter name: " + k);
    if (!out.empty()) out += ' ';
    out += k + "=" + util::pq_quote(v);
  }
  return out;
}

std::unique_ptr<pqxx::connection> pg_connect(const PgParams& params, const base::PgLimits& limits, PgPath path) {
  // The process-wide PGCLIENTENCODING is set once at start-up (ensure_pg_client_encoding_env):
  // changing the environment here could race with threads reading it. client_encoding below
  // makes the connection UTF-8 either way.
  const std::string conninfo = pg_conninfo(pg_connect_params(params, limits, path));
  try {
    // Only broken_connection is translated below; any other exception leaves unchanged.
    return std::make_unique<pqxx::connection>(conninfo);
  } catch (const pqxx::broken_connection& e) {
    const std::string raw = e.what();
    if (!is_valid_utf8(raw)) {
      // Bytes that are not UTF-8 stay out of what(), which gets a fixed readable text; raw_message
      // keeps them, and cause records why the text was replaced.
      PgConnectionError err(etext(PG_UNREADABLE_CONNECT_MESSAGE), std::string(PG_UNREADABLE_CONNECT_MESSAGE));
      err.cause = std::make_exception_ptr(TextDecodingError("invalid UTF-8 in libpq message"));
      err.raw_message = raw;
      throw err;
    }
    PgConnectionError err(raw, raw);
    err.raw_message = raw;
    throw err;
  }
}

PgParams pg_credential_params(const Credentials& c, const std::string& dbname) {
  PgParams p;
  if (!c.host.empty()) p["host"] = c.host;
  p["port"] = std::to_string(login_port("postgres", c.port));
  p["user"] = login_user("postgres", c.username);
  p["password"] = c.password;
  p["dbname"] = dbname;
  return p;
}

std::unique_ptr<pqxx::connection> pg_connect(const Credentials& c, const std::string& dbname,
                                             const base::PgLimits& limits, PgPath path) {
  return pg_connect(pg_credential_params(c, dbname), limits, path);
}

std::string safe_pg_error_message(const std::exception& exc) {
  // Tested first because this exception's own text describes the decoding step and would tell a
  // user nothing about the login.
  if (dynamic_cast<const TextDecodingError*>(&exc)) return etext(PG_WINDOWS_ENCODING_HINT);
  if (auto* pe = dynamic_cast<const PgClientError*>(&exc)) {
    // The server's own text wins over the message as received, and what() serves only when neither
    // is there. An empty server_error counts as absent, while first_arg is used even when empty.
    if (!pe->server_error.empty()) return _decode_maybe_bytes(pe->server_error);
    if (pe->first_arg) return _decode_maybe_bytes(*pe->first_arg);
    return exc.what();
  }
  // libpqxx errors carry libpq's or the server's text, which may be in a Windows code page.
  if (auto* se = dynamic_cast<const pqxx::sql_error*>(&exc)) return _decode_maybe_bytes(se->what());
  if (dynamic_cast<const pqxx::failure*>(&exc)) return _decode_maybe_bytes(exc.what());
  return _decode_maybe_bytes(exc.what());
}

}  // namespace brenmoor::db_engines
