// Engine client rules that need no engine: encodings, image names, load answers, the create body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docker/docker_engine.h"
#include "support/scoped_env.h"

namespace d = brenmoor::docker;
using brenmoor::testing::ScopedEnv;
using nlohmann::json;

TEST(DockerRules, SocketPathAndEncodings) {
  struct Case {
    std::optional<std::string> env;
    const char* path;
  };
  const Case cases[] = {{std::nullopt, "/var/run/docker.sock"},
                        {std::string(""), "/var/run/docker.sock"},
                        {std::string("   "), "/var/run/docker.sock"},
                        {std::string(" /x/d.sock "), "/x/d.sock"}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KELTO_DOCKER_SOCK", c.env}};
    EXPECT_EQ(d::docker_socket_path(), c.path);
  }
  ScopedEnv env{{"KELTO_DOCKER_SOCK", "/x/d.sock"}};
  EXPECT_EQ(d::DockerEngine().socket_path(), "/var/run/docker.sock");
  EXPECT_FALSE(d::docker_socket_usable(std::string("/nonexistent/docker.sock")));

  EXPECT_EQ(d::encode_id("a/b c~d.e_f-g"), "a%2Fb%20c~d.e_f-g");
  EXPECT_EQ(d::encode_id("zażółć"), "za%C5%BC%C3%B3%C5%82%C4%87");
  EXPECT_EQ(d::encode_image("reg:5000/a/b:1@sha256:ab"), "reg:5000/a/b:1@sha256:ab");
  EXPECT_EQ(d::encode_image("a b"), "a%20b");
  EXPECT_EQ(d::form_query({{"name", "a b/c+d"}, {"t", "25"}}), "name=a+b%2Fc%2Bd&t=25");
}

TEST(DockerRules, SplitImage) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char* in;
    P out;
  };
  const Case cases[] = {
      {"", {"", "latest"}},
      {"   ", {"", "latest"}},
      {"app", {"app", "latest"}},
      {"org/app:1.2", {"org/app", "1.2"}},
      {"reg:5000/org/app", {"reg:5000/org/app", "latest"}},
      {"reg:5000/org/app:2", {"reg:5000/org/app", "2"}},
      {"app:", {"app", ""}},
      {"app:1@sha256:abc", {"app:1@sha256:abc", ""}},
      {"  app:1  ", {"app", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(d::_split_image(c.in), c.out) << c.in;
}

TEST(DockerRules, LoadedImageFromTheAnswer) {
  struct Case {
    const char* text;
    const char* ref;
  };
  const Case cases[] = {
      {"{\"stream\":\"Loaded image: app:1.2\\n\"}\n", "app:1.2"},
      {"{\"stream\":\"Loaded image: a:1\\n\"}\n{\"stream\":\"Loaded image: b:2\\n\"}\n", "b:2"},
      {"Loaded image: app:1.2\n", "app:1.2"},
      {"{\"stream\":\"\",\"status\":\"Loaded image: s:1\"}", "s:1"},
      {"\n   \n", ""},
      {"", ""},
      {"{\"stream\":\"Loaded image ID: sha256:abc\\n\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(d::_parse_loaded_image(c.text), c.ref) << c.text;
  try {
    d::_parse_loaded_image("{\"stream\":\"Loaded image: a:1\\n\"}\n{\"error\":\"disk full\"}\n");
    ADD_FAILURE();
  } catch (const d::DockerEngineError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(DockerRules, CreateBodyFromAnInspectRecord) {
  const json info = json::parse(R"({
    "Config": {"Image": "old:1", "Env": ["A=1"], "Cmd": ["run"], "User": "1000:1000", "Tty": true,
               "Labels": {}, "Hostname": "h", "Domainname": "x"},
    "HostConfig": {"Privileged": false, "Memory": 0, "Dns": [], "Tmpfs": {}, "Runtime": "", "PidsLimit": 5,
                   "Binds": ["/var/run/docker.sock:/var/run/docker.sock", "/srv/b:/app/backups"],
                   "Mounts": [{"Type": "bind"}], "NetworkMode": "bridge"},
    "NetworkSettings": {"Networks": {"front": {"IPAddress": "10.0.0.2"}, "back": {"Aliases": ["x"]}}}
  })");
  const auto body = d::spec_from_inspect(info, "new:2");
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Image", "Env", "Cmd", "Entrypoint", "Labels", "WorkingDir",
                                            "ExposedPorts", "Hostname", "User", "Tty", "OpenStdin",
                                            "StopSignal", "HostConfig", "NetworkingConfig"}));
  EXPECT_EQ(body["Image"], "new:2");
  // The socket bind does not make the new container root.
  EXPECT_EQ(body["User"], "1000:1000");
  const auto& host = body["HostConfig"];
  EXPECT_EQ(host["Privileged"], false);
  EXPECT_EQ(host["Memory"], 0);
  for (const char* gone : {"Dns", "Tmpfs", "Runtime", "PidsLimit", "Mounts", "NetworkMode"})
    EXPECT_FALSE(host.contains(gone)) << gone;
  EXPECT_EQ(body["NetworkingConfig"].dump(), R"({"EndpointsConfig":{"back":{},"front":{}}})");

  struct Mode {
    const char* mode;
    bool kept;
  };
  for (const Mode m : {Mode{"host", true}, Mode{"none", true}, Mode{"container:abc", true},
                       Mode{"default", false}, Mode{"mynet", false}}) {
    json i = info;
    i["HostConfig"]["NetworkMode"] = m.mode;
    const auto b = d::spec_from_inspect(i, "n");
    EXPECT_EQ(b["HostConfig"].contains("NetworkMode"), m.kept) << m.mode;
    EXPECT_EQ(b.contains("NetworkingConfig"), !m.kept) << m.mode;
  }
  json mounts_only = info;
  mounts_only["HostConfig"].erase("Binds");
  EXPECT_TRUE(d::spec_from_inspect(mounts_only, "n")["HostConfig"].contains("Mounts"));

  const auto empty = d::spec_from_inspect(json::object(), "n");
  EXPECT_EQ(
      empty.dump(),
      R"({"Image":"n","Env":[],"Cmd":null,"Entrypoint":null,"Labels":{},"WorkingDir":"","ExposedPorts":{},)"
      R"("Hostname":"","User":"","Tty":false,"OpenStdin":false,"StopSignal":"SIGTERM","HostConfig":{}})");
}

TEST(DockerRules, OwnContainerIdsFromMountsAndCgroups) {
  const std::string id1(64, 'a'), id2 = std::string(63, 'b') + "c";
  const auto dir = std::filesystem::temp_directory_path() / ("self-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mountinfo") << "612 600 0:50 /var/lib/docker/containers/" << id1
                                   << "/hostname /etc/hostname rw - ext4 /dev/vda rw\n"
                                   << "613 600 0:50 / /app/backups rw - ext4 /dev/vda rw\n";
  std::ofstream(dir / "cgroup") << "0::/system.slice/docker-" << id2 << ".scope\n"
                                << "4:memory:/docker/" << id1 << "\n";
  d::SelfProbe probe{dir / "mountinfo", dir / "cgroup", dir / "hostname", std::string("h")};
  EXPECT_EQ(d::own_container_ids(probe), (std::vector<std::string>{id1, id2}));
  d::SelfProbe none{dir / "missing", dir / "missing", dir / "missing", std::string("h")};
  EXPECT_TRUE(d::own_container_ids(none).empty());
  std::filesystem::remove_all(dir);
}
