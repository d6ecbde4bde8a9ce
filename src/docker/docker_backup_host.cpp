#include "docker/docker_backup_host.h"
#include "docker/running_operations.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "docker/docker_path_map.h"
#include "util/dotenv_file.h"
#include "util/environment.h"
#include "util/text.h"

namespace brenmoor::docker {

namespace fs = std::filesystem;

namespace {

constexpr double kEngineTimeout = 180;
constexpr double kStopGrace = 25;

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const nlohmann::json& obj(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : empty;
}

std::string text(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::vector<std::string> string_list(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key]) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// The engine socket's bind ("host:container") and its path inside the container, taken from the
// own container's mounts: the one at this process's socket path first, else any docker.sock bind.
std::pair<std::string, std::string> socket_bind_of(const nlohmann::json& self_info,
                                                   const std::string& socket_path) {
  if (self_info.contains("Mounts") && self_info["Mounts"].is_array())
    for (const auto& m : self_info["Mounts"])
      if (text(m, "Destination") == socket_path && !text(m, "Source").empty())
        return {text(m, "Source") + ":" + socket_path, socket_path};
  for (const auto& b : string_list(obj(self_info, "HostConfig"), "Binds")) {
    if (b.find("docker.sock") == std::string::npos) continue;
    const auto colon = b.find(':');
    if (colon == std::string::npos) continue;
    std::string dest = b.substr(colon + 1);
    dest = dest.substr(0, dest.find(':'));
    return {b, dest};
  }
  return {"", ""};
}

// A container runs with `bind` among its binds.
bool runs_with_bind(const nlohmann::json& info, const std::string& host, std::string_view container_path) {
  if (!obj(info, "State").value("Running", false)) return false;
  for (const auto& b : string_list(obj(info, "HostConfig"), "Binds")) {
    auto parts = split_bind_for_container(b, container_path);
    if (parts && std::get<0>(*parts) == host) return true;
  }
  return false;
}

ApplyResult failure(std::string key, std::string detail) {
  ApplyResult r;
  r.message_key = std::move(key);
  r.detail = std::move(detail);
  return r;
}

}  // namespace

std::string compose_dir() { return util::trim(util::environment_get("KELTO_COMPOSE_DIR").value_or("")); }

ApplyStatus backup_host_apply_status() {
  ApplyStatus s;
  try {
    s.compose_dir = compose_dir();
  } catch (const std::exception&) {
    s.compose_dir.clear();
  }
  try {
    s.can_remount = docker_socket_usable(docker_socket_path());
  } catch (const std::exception&) {
    s.can_remount = false;
  }
  s.can_patch_env = !s.compose_dir.empty() && regular_file(fs::path(s.compose_dir) / ".env");
  return s;
}

std::string rebind_target_name() {
  std::string name = util::trim(util::environment_get("KELTO_CONTAINER_NAME").value_or(""));
  return name.empty() ? "brenmoor" : name;
}

ApplyResult apply_backup_host_path(std::string_view new_host_path, bool remount) {
  const std::string folder = format_host_path_for_env(new_host_path);
  if (folder.empty()) return failure("Backup folder path is required.", "");
  // A folder that .env cannot hold as one literal value is refused before anything changes.
  try {
    (void)util::dotenv_value_field(folder);
  } catch (const util::DotenvError&) {
    return failure("The folder path holds a character that the install configuration (.env) cannot keep.",
                   "");
  }
  // The folder becomes the host part of "folder:/app/backups" (here and in the compose file): a
  // further colon would make the engine read another target or options out of it.
  const bool drive =
      folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0]));
  if (folder.find(':', drive ? 2 : 0) != std::string::npos)
    return failure("The folder path holds a character that the container engine cannot bind.", "");
  const ApplyStatus status = backup_host_apply_status();
  // Re-binding stops this container: a backup, restore or migration in flight would be cut off.
  if (remount && status.can_remount) {
    const std::string running = running_operations_text();
    if (!running.empty())
      return failure("Operations are running; the container is not recreated until they end:", running);
  }
  bool patched = false;
  if (status.can_patch_env) {
    try {
      const fs::path env_file = fs::path(status.compose_dir) / ".env";
      util::set_dotenv_value(env_file, "KELTO_BACKUP_DIR", folder);
      util::set_dotenv_value(env_file, "KELTO_BACKUP_HOST_PATH", folder);
      patched = true;
    } catch (const std::exception& e) {
      spdlog::warn("apply_backup_host_path env patch: {}", e.what());
      return failure("Could not update the install configuration (.env).", e.what());
    }
  }
  // Worker threads read these at any time: the locked overlay, never setenv.
  util::environment_overlay_set("KELTO_BACKUP_DIR", folder);
  util::environment_overlay_set("KELTO_BACKUP_HOST_PATH", folder);

  ApplyResult r;
  r.ok = true;
  r.patched_env = patched;
  r.detail = folder;
  r.message_key = "backup_folder_saved_needs_recreate";
  if (remount && status.can_remount) {
    try {
      const DockerEngine engine(docker_socket_path(), 30);
      auto self = find_self_container(engine);
      if (!self) throw DockerEngineError("container not found: " + rebind_target_name());
      _spawn_rebind_helper(engine, *self, folder);
      r.remount_scheduled = true;
      r.message_key = "backup_folder_remount_scheduled";
    } catch (const std::exception& e) {
      spdlog::error("backup remount could not be started: {}", e.what());
      r.remount_error = e.what();
    }
  }
  return r;
}

void _spawn_rebind_helper(const DockerEngine& engine, const nlohmann::json& self_info,
                          std::string_view new_host) {
  std::string target = text(self_info, "Name");
  while (!target.empty() && target.front() == '/') target.erase(0, 1);
  if (target.empty()) target = rebind_target_name();
  const std::string image = util::trim(text(obj(self_info, "Config"), "Image"));
  if (image.empty()) throw std::runtime_error("container image missing");
  if (obj(self_info, "HostConfig").value("AutoRemove", false))
    throw std::runtime_error("the container removes itself when stopped");
  const auto [sock_bind, socket_in_container] = socket_bind_of(self_info, docker_socket_path());
  if (sock_bind.empty()) throw std::runtime_error("the engine socket is not bound into the container");
  const std::string helper = target + std::string(HELPER_SUFFIX);

  // One re-binding per container at a time: a helper that still runs blocks the next one; one
  // that has ended is removed (its log has served).
  try {
    const auto old = engine.inspect_container(helper);
    if (obj(old, "State").value("Running", false))
      throw std::runtime_error("a backup folder re-binding is already under way");
    engine.remove_container(helper, true);
  } catch (const DockerEngineError&) {
  }

  nlohmann::json entrypoint, cmd = nlohmann::json::array();
  try {
    const auto img = engine.inspect_image(image);
    const auto& cfg = obj(img, "Config");
    if (cfg.contains("Entrypoint")) entrypoint = cfg["Entrypoint"];
    if (cfg.contains("Cmd") && cfg["Cmd"].is_array()) cmd = cfg["Cmd"];
  } catch (const DockerEngineError&) {
    entrypoint = nlohmann::json::array({"/app/brenmoor"});
  }
  const std::string flag(REBIND_HELPER_FLAG);
  nlohmann::json helper_cmd;
  if (entrypoint.is_array() && !entrypoint.empty()) {
    helper_cmd = nlohmann::json::array({flag});
  } else if (!cmd.empty()) {
    helper_cmd = cmd;
    helper_cmd.push_back(flag);
  } else {
    entrypoint = nlohmann::json::array({"/app/brenmoor"});
    helper_cmd = nlohmann::json::array({flag});
  }

  nlohmann::ordered_json body;
  body["Image"] = image;
  body["Entrypoint"] = entrypoint;
  body["Cmd"] = helper_cmd;
  body["Env"] = nlohmann::json::array({"KELTO_REBIND_TARGET=" + target,
                                       "KELTO_REBIND_HOST_PATH=" + std::string(new_host),
                                       "KELTO_DOCKER_SOCK=" + socket_in_container, "KELTO_IN_DOCKER=1"});
  // The user the panel already runs as reaches the socket; the helper gets no more than that.
  body["User"] = text(obj(self_info, "Config"), "User");
  body["Labels"] = {{"brenmoor.role", "backup-rebind"}};
  body["HostConfig"] = {{"Binds", nlohmann::json::array({sock_bind})}, {"NetworkMode", "none"}};
  engine.create_container(helper, body);
  engine.start_container(helper);
  spdlog::info("backup folder re-binding of {} handed to {}", target, helper);
}

bool _remount_backup_bind(const DockerEngine& engine, std::string_view target_in, std::string_view new_host) {
  const std::string target(target_in);
  const auto info = engine.inspect_container(target);
  const std::string image = util::trim(text(obj(info, "Config"), "Image"));
  if (image.empty()) throw std::runtime_error("container image missing");
  // Stopping such a container deletes it: there would be nothing to roll back to.
  if (obj(info, "HostConfig").value("AutoRemove", false))
    throw std::runtime_error("the container removes itself when stopped");
  const std::string parked = target + std::string(PARKED_SUFFIX);
  auto body = spec_from_inspect(info, image);
  nlohmann::ordered_json host = body.contains("HostConfig") && body["HostConfig"].is_object()
                                    ? body["HostConfig"]
                                    : nlohmann::ordered_json::object();
  std::vector<std::string> binds;
  if (host.contains("Binds") && host["Binds"].is_array())
    for (const auto& b : host["Binds"]) binds.push_back(b.is_string() ? b.get<std::string>() : b.dump());
  host["Binds"] = replace_backup_bind(binds, new_host, CONTAINER_BACKUP_ROOT);
  host.erase("Mounts");
  body["HostConfig"] = host;
  std::vector<std::string> env;
  if (body.contains("Env") && body["Env"].is_array())
    for (const auto& e : body["Env"]) env.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  env = set_env_list_value(env, "KELTO_BACKUP_DIR", new_host);
  env = set_env_list_value(env, "KELTO_BACKUP_HOST_PATH", new_host);
  body["Env"] = env;
  const std::string bound_host = format_host_path_for_env(new_host);

  try {
    engine.stop_container(target, kStopGrace);
    try {
      engine.remove_container(parked, true);
    } catch (const std::exception&) {
    }
    engine.rename_container(target, parked);
  } catch (const std::exception& e) {
    // Still under its own name: the old container is started again rather than left stopped.
    spdlog::error("backup remount failed before the swap; restarting {}: {}", target, e.what());
    try {
      engine.start_container(target);
    } catch (const std::exception& e2) {
      spdlog::error("rollback of {} failed: {}", target, e2.what());
    }
    throw;
  }
  try {
    engine.create_container(target, body);
    engine.start_container(target);
    // Started is not enough: the new container must still run, with the new folder bound.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!runs_with_bind(engine.inspect_container(target), bound_host, CONTAINER_BACKUP_ROOT))
      throw std::runtime_error("the new container does not run with the new backup folder");
    engine.remove_container(parked, true);
    spdlog::info("docker backup bind remounted: {} -> {}", target, std::string(new_host));
    return true;
  } catch (const std::exception& e) {
    spdlog::error("backup remount failed; rolling back {}: {}", target, e.what());
    try {
      engine.remove_container(target, true);
    } catch (const std::exception&) {
    }
    try {
      engine.rename_container(parked, target);
      engine.start_container(target);
    } catch (const std::exception& e2) {
      spdlog::error("rollback of {} failed: {}", target, e2.what());
    }
    throw;
  }
}

int docker_rebind_main() {
  const std::string target = util::trim(util::environment_get("KELTO_REBIND_TARGET").value_or(""));
  const std::string folder = util::trim(util::environment_get("KELTO_REBIND_HOST_PATH").value_or(""));
  if (target.empty() || folder.empty()) {
    spdlog::error("KELTO_REBIND_TARGET or KELTO_REBIND_HOST_PATH missing");
    return 2;
  }
  // The panel answers its request before its container goes away.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  try {
    const DockerEngine engine(docker_socket_path(), kEngineTimeout);
    return _remount_backup_bind(engine, target, folder) ? 0 : 1;
  } catch (const std::exception& e) {
    spdlog::error("async backup remount failed: {}", e.what());
    return 1;
  }
}

}  // namespace brenmoor::docker
