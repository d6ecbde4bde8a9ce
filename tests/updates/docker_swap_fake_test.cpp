// The container update's swap and rollback as the helper container runs them (its entry,
// docker_recreate_main), against a scripted engine on a socket: where no container engine runs,
// what the helper asks of the engine, in which order, and what it leaves in the install's .env.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "docker_fixture.h"
#include "support/scoped_env.h"
#include "updates/app_updater.h"
#include "util/files.h"

namespace t = brenmoor::testing;
namespace up = brenmoor::updates;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Content-Length is the body's size in bytes, which tells the client where the answer ends; the
// 204 answer has an empty body and length 0.
std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// In nlohmann/json a braced list becomes an object only when each item is a pair starting with a
// string, so Env and Binds come out as arrays of one string. The empty Networks needs
// json::object(), since {} would give null.
const std::string kOldInspect =
    json{{"Id", "old-id"},
         {"Name", "/panel"},
         {"Config", {{"Image", "old:1"}, {"Env", {"KELTO_FERNET_KEY=keep-me"}}}},
         {"HostConfig", {{"NetworkMode", "bridge"}, {"Binds", {"/srv/panel:/data"}}}},
         {"NetworkSettings", {{"Networks", json::object()}}}}
        .dump();
const std::string kRunning = json{{"Id", "new-id"}, {"State", {{"Running", true}}}}.dump();
const std::string kEnded = json{{"Id", "new-id"}, {"State", {{"Running", false}, {"ExitCode", 1}}}}.dump();
const std::string k204 = http("204 No Content", "");
const std::string k404 = http("404 Not Found", "{\"message\":\"No such container\"}");

// The request lines the engine got, as "METHOD path" without the API version.
std::vector<std::string> calls(const t::FakeEngine& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) {
    const std::string line = r.substr(0, r.find(" HTTP/1.1"));
    // The 6 skipped characters are "/v1.41" itself: "GET /v1.41/containers/panel/json" becomes
    // "GET /containers/panel/json". A line without the version is kept whole.
    const auto v = line.find("/v1.41");
    out.push_back(v == std::string::npos ? line : line.substr(0, v) + line.substr(v + 6));
  }
  return out;
}

}  // namespace

TEST(UpdateSwapOnAScriptedEngine, TheHelperSwapsTheContainerOrPutsTheOldOneBack) {
  const std::string image = "registry.example/panel:2";
  // These calls are the same in every case. The rename frees the name "panel" for the new
  // container and keeps the old one for a rollback; a leftover under the -preupdate name would
  // block it, so that is deleted first.
  const std::vector<std::string> swap_start = {
      "GET /containers/panel/json",        "POST /containers/panel/stop?t=25",
      "DELETE /containers/panel-preupdate?force=1", "POST /containers/panel/rename?name=panel-preupdate",
      "POST /containers/create?name=panel",
  };
  struct Case {
    const char* name;
    std::vector<t::FakeEngine::Answer> answers;
    int exit_code;
    std::vector<std::string> after_create;  // the calls after the new container's create
    bool env_names_new_image;
  };
  // Each case scripts one answer per expected call, the five of swap_start plus those in
  // after_create: 8, 10 and 8. A change to the helper's calls therefore needs both lists changed.
  // The 404 as third answer says there was no leftover to delete, which must not stop the swap. In
  // a rollback the new container is deleted before the rename because it may hold the name
  // "panel"; after a failed create that delete gets a 404 too, and the old container must still be
  // renamed and started.
  const Case cases[] = {
      {"the new container keeps running",
       {{http("200 OK", kOldInspect)}, {k204}, {k404}, {k204}, {http("201 Created", "{\"Id\":\"new-id\"}")}, {k204},
        {http("200 OK", kRunning)}, {k204}},
       0,
       {"POST /containers/panel/start", "GET /containers/panel/json", "DELETE /containers/panel-preupdate?force=1"},
       true},
      {"the new container ends at once: the old one is put back",
       {{http("200 OK", kOldInspect)}, {k204}, {k404}, {k204}, {http("201 Created", "{\"Id\":\"new-id\"}")}, {k204},
        {http("200 OK", kEnded)}, {k204}, {k204}, {k204}},
       1,
       {"POST /containers/panel/start", "GET /containers/panel/json", "DELETE /containers/panel?force=1",
        "POST /containers/panel-preupdate/rename?name=panel", "POST /containers/panel/start"},
       false},
      {"the engine has no such image: the old one is put back",
       {{http("200 OK", kOldInspect)}, {k204}, {k404}, {k204}, {http("404 Not Found", "{\"message\":\"No such image\"}")},
        {k404}, {k204}, {k204}},
       1,
       {"DELETE /containers/panel?force=1", "POST /containers/panel-preupdate/rename?name=panel",
        "POST /containers/panel/start"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case starts with its own script and an empty record of requests.
    t::FakeEngine fake(c.answers);
    const auto dir = brenmoor::util::ScopedTempPath::folder();
    const fs::path env_file = dir.path() / ".env";
    const std::string env_before = "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=old:1\n";
    brenmoor::util::atomic_write(env_file, env_before, 0600);
    // docker_recreate_main takes no arguments, so the socket, target, image and .env path reach it
    // through the environment, which has to be set before the call.
    t::ScopedEnv env{{"KELTO_DOCKER_SOCK", fake.socket_path()},
                     {"KELTO_UPDATE_TARGET", "panel"},
                     {"KELTO_UPDATE_IMAGE", image},
                     {"KELTO_UPDATE_ENV_FILE", env_file.string()},
                     {"KELTO_UPDATE_LOG", std::nullopt}};
    EXPECT_EQ(up::docker_recreate_main(), c.exit_code);
    std::vector<std::string> want = swap_start;
    want.insert(want.end(), c.after_create.begin(), c.after_create.end());
    // The whole list is compared, so an extra, missing or misplaced call fails the case.
    EXPECT_EQ(calls(fake), want);
    // The new container is the old one's settings under the new image.
    const auto reqs = fake.requests();
    // The create request is read by index below, so the test has to stop here if fewer than five
    // requests came.
    ASSERT_GE(reqs.size(), 5u);
    // Index 4 is the create call, the last of swap_start; its JSON body begins 4 characters after
    // the start of the blank line that ends the headers.
    const json spec = json::parse(reqs[4].substr(reqs[4].find("\r\n\r\n") + 4));
    EXPECT_EQ(spec["Image"], image);
    EXPECT_EQ(spec["HostConfig"]["Binds"], json::array({"/srv/panel:/data"}));
    // Only a successful swap changes KELTO_IMAGE; after a rollback the file must equal env_before,
    // still naming old:1.
    EXPECT_EQ(brenmoor::util::read_file(env_file),
              c.env_names_new_image ? "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=" + image + "\n" : env_before);
  }
}
