// config_local.py, app_pg.json and fernet.key: what the next start reads.
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "app/core/answer_text.h"
#include "app/core/state.h"
#include "app/setup/wizard.h"
#include "base/app_pg.h"
#include "base/fernet_key_store.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace fs = std::filesystem;

namespace {

// While set, this path replaces the real config_local.py and also turns off the ProgramData copy.
std::optional<fs::path> g_config_local_override;

// Decides by Unicode category whether a character may stand as itself in the literal. Of the space
// separators only U+0020 passes, so a no-break space is written as an escape and stays visible in
// the file.
bool printable(char32_t cp) {
  if (cp == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string hex_escape(char32_t cp) {
  char buf[16];
  if (cp <= 0xFF)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp <= 0xFFFF)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  return buf;
}

}  // namespace

// The result is source code that the next start reads, so quotes, backslashes and line breaks in a
// password must be escaped, or they would end the literal early or change its value.
std::string python_text_literal(std::string_view value) {
  const std::u32string cps = util::decode_utf8(value);
  const bool has_apos = value.find('\'') != std::string_view::npos;
  const bool has_quote = value.find('"') != std::string_view::npos;
  // Double quotes are used just when the text holds an apostrophe and no double quote: it's
  // becomes "it's" unescaped. With both kinds present, single quotes stay and each apostrophe gets
  // a backslash.
  const char quote = has_apos && !has_quote ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : cps) {
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += hex_escape(cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      util::append_utf8(out, cp);
    } else {
      out += hex_escape(cp);
    }
  }
  out += quote;
  return out;
}

std::string config_local_text(const base::MetadataConnectionSettings& server, const std::string& master_key) {
  std::string t;
  t += "# -*- coding: utf-8 -*-\n";
  t += "# Wygenerowane przez kreator /setup. Nie commituj do repozytorium.\n";
  t += "\n";
  t += "SERVER = " + python_text_literal(server.host) + "\n";
  t += "PG_PORT = " + std::to_string(server.port) + "\n";
  t += "PGPASSWORD = " + python_text_literal(server.password) + "\n";
  t += "PG_ADMIN_USER = " + python_text_literal(server.user.empty() ? "postgres" : server.user) + "\n";
  const std::string k = util::trim(master_key);
  // An unset key is left out altogether, so the file never holds an empty or placeholder key as if
  // it were a real one.
  if (!k.empty() && k != base::UNSET_PLACEHOLDER) {
    t += "FERNET_KEY = " + python_text_literal(master_key) + "\n";
    t += "KELTO_FERNET_KEY = " + python_text_literal(master_key) + "\n";
  }
  return t;
}

fs::path config_local_path() {
  if (g_config_local_override) return *g_config_local_override;
  return core::base_dir() / "config_local.py";
}

void set_config_local_path_for_tests(const std::optional<fs::path>& path) { g_config_local_override = path; }

// Saves the server and key that the process holds at this moment, so both must be in place before
// the call. The files are written one after another; an exception may leave the earlier ones
// already replaced, which MetadataSwitch undoes for the files it copied.
void persist_config_local_for_service_restart() {
  const auto server = metadata::db::metadata_server();
  const std::string key = metadata::process_master_key();
  const std::string text = config_local_text(server, key);
  try {
    // Mode 0600 keeps the file to its owner, since it holds the database password and the key in
    // plain text.
    util::atomic_write(config_local_path(), text, 0600);
    const std::string programdata = base::base_config().PROGRAMDATA_CONFIG_LOCAL_PATH;
    if (!programdata.empty() && !g_config_local_override) {
      // This copy is optional: a failure is logged as a warning, and the remaining files are still
      // written.
      try {
        fs::create_directories(fs::path(programdata).parent_path());
        util::atomic_write(programdata, text, 0600);
      } catch (const std::exception& e) {
        spdlog::warn("Nie udalo sie zapisac config_local.py w ProgramData: {}", e.what());
      }
    }
    spdlog::info("Zapisano config_local.py (katalog aplikacji + opcjonalnie ProgramData).");
    // The container's connection file is what its next start reads: a failure is a failure.
    base::persist_docker_app_pg(server.host, server.port, server.password, server.user);
    try {
      base::persist_fernet_key_file(util::trim(key));
      base::write_docker_fernet_env_hint(util::trim(key));
    } catch (const std::exception& e) {
      spdlog::error("Nie udało się zapisać fernet.key: {}", e.what());
      throw std::runtime_error(
          core::ui_text("The configuration was saved in the database, but the Fernet key did not reach the "
                        "installation file. Without it a container restart may use another key from .env. "
                        "Details: ") +
          e.what());
    }
  } catch (const std::exception& e) {
    spdlog::error("Nie udalo sie zapisac config_local.py: {}", e.what());
    // Rethrown after logging, so that the caller does not go on as if the next start had its
    // configuration.
    throw;
  }
}

}  // namespace brenmoor::app::setup
