#include "base/config.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/app_pg.h"
#include "base/env.h"
#include "base/platform.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace brenmoor::base {
namespace {

std::string env_or(const char* name, const std::string& def) { return env_get(name).value_or(def); }

// Decimal integer with blanks around it; anything else is the start-up's number-parsing error.
int parse_int_env(const char* name, int def) {
  auto v = env_int(name);
  if (!v) return def;
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string("invalid literal for int() with base 10: '") + *env_get(name) +
                                "' (" + name + ")");
  return static_cast<int>(*v);
}

// The text settings a set variable replaces, by variable name.
constexpr std::pair<const char*, std::string BaseConfig::*> kTextVariables[] = {
    {"KELTO_SERVER", &BaseConfig::SERVER},         {"KELTO_PGPASSWORD", &BaseConfig::PGPASSWORD},
    {"KELTO_PG_ADMIN_USER", &BaseConfig::PG_ADMIN_USER}, {"KELTO_DB_NAME", &BaseConfig::DB_NAME},
    {"KELTO_USERNAME", &BaseConfig::USERNAME},     {"KELTO_PASSWORD", &BaseConfig::PASSWORD},
    {"KELTO_SMTP_SERVER", &BaseConfig::SMTP_SERVER}, {"KELTO_EMAIL_FROM", &BaseConfig::EMAIL_FROM},
    {"KELTO_EMAIL_TO", &BaseConfig::EMAIL_TO},     {"KELTO_EMAIL_USER", &BaseConfig::EMAIL_USER},
    {"KELTO_EMAIL_PASS", &BaseConfig::EMAIL_PASS}, {"KELTO_FERNET_KEY", &BaseConfig::FERNET_KEY},
};

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::mutex g_config_mutex;
std::unique_ptr<BaseConfig> g_config;

}  // namespace

std::string _first_existing(const std::vector<std::string>& paths, const std::string& fallback) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!p.empty() && fs::exists(p, ec)) return p;
  }
  return fallback;
}

bool _ignore_config_local(const fs::path& dockerenv_path) {
  if (is_truthy(env_text("KELTO_IGNORE_CONFIG_LOCAL"))) return true;
  return regular_file(dockerenv_path);
}

void _exec_config_local_py(BaseConfig& cfg, const fs::path& path) {
  const std::string shown = path.string();
  std::string text = util::read_file(path);
  auto assignments = parse_config_local(text, shown);

  // Apply to a copy: the whole file or nothing of it.
  BaseConfig next = cfg;
  auto refuse = [&](const ConfigAssignment& a, const char* want) {
    throw ConfigLocalError("Invalid value for " + a.name + " in " + shown + ": line " +
                           std::to_string(a.line) + " (expected " + want + ")");
  };
  std::map<std::string, std::string BaseConfig::*> texts = {
      {"SERVER", &BaseConfig::SERVER},
      {"PGPASSWORD", &BaseConfig::PGPASSWORD},
      {"PG_ADMIN_USER", &BaseConfig::PG_ADMIN_USER},
      {"DB_NAME", &BaseConfig::DB_NAME},
      {"USERNAME", &BaseConfig::USERNAME},
      {"PASSWORD", &BaseConfig::PASSWORD},
      {"BACKUP_DIR", &BaseConfig::BACKUP_DIR},
      {"PG_BIN", &BaseConfig::PG_BIN},
      {"PG_DUMPALL_PATH", &BaseConfig::PG_DUMPALL_PATH},
      {"SEVEN_ZIP", &BaseConfig::SEVEN_ZIP},
      {"SMTP_SERVER", &BaseConfig::SMTP_SERVER},
      {"EMAIL_FROM", &BaseConfig::EMAIL_FROM},
      {"EMAIL_TO", &BaseConfig::EMAIL_TO},
      {"EMAIL_USER", &BaseConfig::EMAIL_USER},
      {"EMAIL_PASS", &BaseConfig::EMAIL_PASS},
      {"FERNET_KEY", &BaseConfig::FERNET_KEY},
      {"PROGRAMDATA_CONFIG_LOCAL_PATH", &BaseConfig::PROGRAMDATA_CONFIG_LOCAL_PATH},
  };
  std::map<std::string, int BaseConfig::*> ints = {{"PG_PORT", &BaseConfig::PG_PORT},
                                                   {"SMTP_PORT", &BaseConfig::SMTP_PORT}};
  for (const auto& a : assignments) {
    if (auto t = texts.find(a.name); t != texts.end()) {
      auto v = a.value.as_text();
      if (!v) refuse(a, "a text");
      next.*(t->second) = *v;
    } else if (auto n = ints.find(a.name); n != ints.end()) {
      auto v = a.value.as_integer();
      if (!v || *v < 0 || *v > 65535) refuse(a, "a port number");
      next.*(n->second) = static_cast<int>(*v);
    }
    next.local_values[a.name] = a.value;
  }
  cfg = std::move(next);
}

void apply_config_local_layer(BaseConfig& cfg, const fs::path& dockerenv_path) {
  if (_ignore_config_local(dockerenv_path)) return;
  const fs::path app_copy = cfg.app_config_local_path;
  const std::string programdata = cfg.PROGRAMDATA_CONFIG_LOCAL_PATH;
  if (!app_copy.empty() && regular_file(app_copy)) {
    _exec_config_local_py(cfg, app_copy);
    if (!programdata.empty() && !regular_file(programdata)) {
      // The setup wizard's second place; a failure here must not stop the start.
      try {
        fs::create_directories(fs::path(programdata).parent_path());
        util::atomic_write(programdata, util::read_file(app_copy), 0600);
      } catch (const std::exception&) {
      }
    }
    return;
  }
  if (!programdata.empty() && regular_file(programdata)) _exec_config_local_py(cfg, programdata);
}

BaseConfig build_base_config(const BaseConfigOptions& options) {
  BaseConfig c;
  c.base_dir = options.base_dir.empty() ? platform::program_dir() : fs::absolute(options.base_dir);

  for (const auto& [name, field] : kTextVariables) c.*field = env_or(name, c.*field);
  c.PG_PORT = parse_int_env("KELTO_PG_PORT", c.PG_PORT);
  c.SMTP_PORT = parse_int_env("KELTO_SMTP_PORT", c.SMTP_PORT);
  c.BACKUP_DIR = env_or("KELTO_BACKUP_DIR", platform::default_backup_dir(c.base_dir));

  // The candidate search runs first; a set variable then replaces its result. PG_DUMPALL_PATH is
  // searched with the PG_BIN settled here and is never recomputed by a later layer.
  auto cand = platform::client_candidates(c.base_dir);
  c.PG_BIN = _first_existing(cand.pg_bin, cand.pg_bin_fallback);
  if (auto v = env_get("KELTO_PG_BIN")) c.PG_BIN = *v;
  std::vector<std::string> dumpall = cand.pg_dumpall_before_pg_bin;
  if (!c.PG_BIN.empty()) dumpall.push_back((fs::path(c.PG_BIN) / cand.pg_dumpall_name).string());
  dumpall.insert(dumpall.end(), cand.pg_dumpall_after_pg_bin.begin(), cand.pg_dumpall_after_pg_bin.end());
  c.PG_DUMPALL_PATH = _first_existing(dumpall, cand.pg_dumpall_fallback);
  if (auto v = env_get("KELTO_PG_DUMPALL_PATH")) c.PG_DUMPALL_PATH = *v;
  c.SEVEN_ZIP = _first_existing(cand.seven_zip, cand.seven_zip_fallback);
  if (auto v = env_get("KELTO_SEVEN_ZIP")) c.SEVEN_ZIP = *v;

  auto pd = platform::programdata_brenmoor_dir();
  c.PROGRAMDATA_CONFIG_LOCAL_PATH = pd ? (*pd / "config_local.py").string() : std::string();
  c.app_config_local_path = c.base_dir / "config_local.py";

  apply_config_local_layer(c, options.dockerenv_path);
  if (_ignore_config_local(options.dockerenv_path)) apply_docker_app_pg_file(c);
  return c;
}

const BaseConfig& init_base_config(const BaseConfigOptions& options) {
  std::lock_guard lock(g_config_mutex);
  if (!g_config) g_config = std::make_unique<BaseConfig>(build_base_config(options));
  return *g_config;
}

const BaseConfig& base_config() {
  {
    std::lock_guard lock(g_config_mutex);
    if (g_config) return *g_config;
  }
  return init_base_config();
}

MetadataConnectionSettings metadata_connection_settings(const BaseConfig& cfg) {
  MetadataConnectionSettings s;
  s.host = cfg.SERVER;
  s.port = cfg.PG_PORT;
  s.user = trim(cfg.PG_ADMIN_USER).empty() ? std::string("postgres") : trim(cfg.PG_ADMIN_USER);
  s.password = cfg.PGPASSWORD;
  s.dbname = trim(cfg.DB_NAME).empty() ? std::string("Brenmoor") : cfg.DB_NAME;
  return s;
}

MetadataConnectionSettings metadata_connection_settings() {
  return metadata_connection_settings(base_config());
}

int load_dotenv(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return 0;
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) continue;
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos)
      continue;
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
        value.find(value[0], 1) != std::string::npos) {
      char q = value[0];
      std::string out;
      size_t i = 1;
      for (; i < value.size() && value[i] != q; ++i) {
        if (q == '"' && value[i] == '\\' && i + 1 < value.size()) {
          char e = value[++i];
          out += e == 'n' ? '\n' : e;
        } else {
          out += value[i];
        }
      }
      value = out;
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      value = trim(value.substr(0, hash));
    }
    if (env_get(name)) continue;  // a set variable keeps its value
    env_set(name, value, false);
    ++set;
  }
  return set;
}

}  // namespace brenmoor::base
