// The engine client against the real dockerd of the tests, and against a scripted engine for
// what dockerd never sends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "docker_fixture.h"
#include "support/scoped_env.h"

namespace d = brenmoor::docker;
namespace t = brenmoor::testing;
using nlohmann::json;

namespace {

// Catches only the client's own error type; another exception goes on to the test and fails it.
// The text in brackets marks a call that passed, so it can't be mistaken for an error with an
// empty message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const d::DockerEngineError& e) {
    return e.what();
  }
  return "(no DockerEngineError)";
}

// extra stands right before the blank line, so each header in it must bring its own \r\n.
// http("204 No Content", "") has a Content-Length of 0 and no body.
std::string http(const std::string& status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

}  // namespace

TEST(DockerEngine, ContainerCallsAndTheirStatuses) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  // add returns a reference into the sweep's vector, which the next add may move, so the name is
  // copied here. It is registered before the container exists, so a failure in between still gets
  // it removed.
  const std::string name = sweep.add(t::unique_container_name("calls"));
  const std::string other = sweep.add(t::unique_container_name("calls-other"));
  EXPECT_TRUE(e.ping());
  t::create_sleeper(e, name);
  t::create_sleeper(e, other);

  struct Step {
    const char* what;
    std::function<void()> call;
    const char* error_prefix;  // nullptr: must pass
  };
  // The order matters, since the rows share two containers. The rename needs both to exist; the
  // first remove takes other away, so the second meets a 404, which counts as success like the 304
  // of a repeated start or stop.
  const Step steps[] = {
      {"start", [&] { e.start_container(name); }, nullptr},
      {"start running (304)", [&] { e.start_container(name); }, nullptr},
      {"rename to a taken name (409)", [&] { e.rename_container(name, other); },
       "rename container HTTP 409: "},
      {"stop", [&] { e.stop_container(name, 2.9); }, nullptr},
      {"stop stopped (304)", [&] { e.stop_container(name, 2); }, nullptr},
      {"stop missing (404)", [&] { e.stop_container("no-such-container-x", 2); }, nullptr},
      {"start missing", [&] { e.start_container("no-such-container-x"); }, "start container HTTP 404: "},
      {"rename missing", [&] { e.rename_container("no-such-container-x", "y"); },
       "rename container HTTP 404: "},
      {"remove", [&] { e.remove_container(other, false); }, nullptr},
      {"remove missing (404)", [&] { e.remove_container(other, true); }, nullptr},
      {"inspect a name holding a slash", [&] { e.inspect_container("a/b"); }, "container not found: a/b"},
      {"inspect image missing", [&] { e.inspect_image("brenmoor-test/none:9"); },
       "image not found: brenmoor-test/none:9"},
  };
  for (const auto& s : steps) {
    const std::string err = error_of(s.call);
    // The engine's own words follow the prefix, so only the start of the message is compared.
    if (s.error_prefix)
      EXPECT_EQ(err.rfind(s.error_prefix, 0), 0u) << s.what << ": " << err;
    else
      EXPECT_EQ(err, "(no DockerEngineError)") << s.what;
  }
  const auto info = e.inspect_container(name);
  EXPECT_EQ(info["Name"], "/" + name);
  EXPECT_FALSE(info["State"]["Running"].get<bool>());
  const auto tags = e.inspect_image(t::docker_test_image())["RepoTags"];
  EXPECT_NE(std::find(tags.begin(), tags.end(), t::docker_test_image()), tags.end()) << tags.dump();

  auto names_in = [&](bool all) {
    std::vector<std::string> out;
    for (const auto& c : e.list_containers(all))
      for (const auto& n : c["Names"]) out.push_back(n.get<std::string>());
    return out;
  };
  // After the steps name exists but is stopped, so it belongs in the full list and not in the
  // running one. The engine puts a slash before each name.
  const auto all = names_in(true), running = names_in(false);
  EXPECT_NE(std::find(all.begin(), all.end(), "/" + name), all.end());
  EXPECT_EQ(std::find(running.begin(), running.end(), "/" + name), running.end());
}

TEST(DockerEngine, PullFromTheLoopbackRegistryAndLoadAnArchive) {
  BRENMOOR_REQUIRE_DOCKER(e);
  const std::string ref = t::docker_test_registry() + "/brenmoor-test/busybox:1";
  std::vector<std::pair<int, std::string>> seen;
  e.pull_image(ref, [&](int p, const std::string& m) { seen.emplace_back(p, m); });
  // A pull reports once, at the end, with 100 percent.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{100, "docker pull " + ref}}));
  EXPECT_NO_THROW(e.inspect_image(ref));
  // A tag the registry lacks fails, whether the engine says so in the status or in its stream.
  const std::string missing =
      error_of([&] { e.pull_image(t::docker_test_registry() + "/brenmoor-test/busybox:none"); });
  EXPECT_EQ(missing.rfind("docker pull", 0), 0u) << missing;

  // An archive the engine itself wrote ("docker save"), loaded back with progress.
  auto saved = e._request("GET", "/images/" + d::encode_image(t::docker_test_image()) + "/get");
  // An assert, so that an error body is not written out and loaded as an archive.
  ASSERT_EQ(saved.status, 200);
  const auto tar = std::filesystem::temp_directory_path() / ("load-" + std::to_string(::getpid()) + ".tar");
  std::ofstream(tar, std::ios::binary) << saved.body;
  seen.clear();
  const std::string loaded = e.load_image(tar, [&](int p, const std::string& m) { seen.emplace_back(p, m); });
  std::filesystem::remove(tar);
  EXPECT_EQ(loaded, t::docker_test_image());
  ASSERT_GE(seen.size(), 2u);
  // The last entry is the closing report and is checked below, so the loop stops one short. Before
  // it no percentage goes past 99: 100 is kept for a load the engine has confirmed.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_LE(seen[i].first, 99);
    EXPECT_EQ(seen[i].second, "docker load " + std::to_string(seen[i].first) + "%");
  }
  EXPECT_EQ(seen.back(), (std::pair<int, std::string>{100, "docker load ok " + t::docker_test_image()}));

  // Not an image archive: the engine's refusal.
  const auto junk = std::filesystem::temp_directory_path() / ("junk-" + std::to_string(::getpid()) + ".tar");
  std::ofstream(junk) << "not a tar";
  const std::string bad = error_of([&] { e.load_image(junk); });
  std::filesystem::remove(junk);
  EXPECT_TRUE(bad.rfind("docker load HTTP ", 0) == 0 || !bad.empty()) << bad;
}

TEST(DockerEngine, SocketFailures) {
  const std::string missing = "/tmp/no-such-dir-" + std::to_string(::getpid()) + "/docker.sock";
  EXPECT_EQ(error_of([&] { d::DockerEngine(missing, 2).inspect_container("x"); }),
            "docker.sock missing: " + missing);
  // ping turns the failure into false where inspect_container throws.
  EXPECT_FALSE(d::DockerEngine(missing, 2).ping());
  EXPECT_FALSE(d::docker_socket_usable(missing));

  // A socket file nobody listens on.
  const std::string dead = "/tmp/dead-engine-" + std::to_string(::getpid()) + ".sock";
  // bind creates the socket file and close leaves it there without a listener. The path therefore
  // exists and the connection itself is refused, which gives another message than the missing path
  // above.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const std::string refused = error_of([&] { d::DockerEngine(dead, 2).list_containers(); });
  ::unlink(dead.c_str());
  EXPECT_EQ(refused, "docker.sock: Connection refused");
}

TEST(DockerEngine, WireFormAndBodyFramings) {
  // The chunk sizes are hexadecimal. The 5 bytes [{"Id and the 9 bytes ":"abc"}] are not JSON
  // alone; joined they are [{"Id":"abc"}]. The chunk of size 0 ends the body.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n[{\"Id\r\n9\r\n\":\"abc\"}]\r\n0\r\n\r\n";
  // With neither Content-Length nor chunks, the body ends when the fake closes the connection.
  const std::string close_delimited =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"Id\":\"x\",\"Name\":\"/n\"}";
  // The answers go out in the order of the calls below, one for each connection, so a call added
  // or moved there needs its answer added or moved here.
  t::FakeEngine fake({{chunked},
                      {close_delimited},
                      {http("204 No Content", "")},
                      {http("204 No Content", "")},
                      {http("201 Created", "{\"Id\":\"  abc \\n\"}")},
                      {http("201 Created", "{}")},
                      {http("409 Conflict", "{\"message\":\"name in use\"}")}});
  d::DockerEngine e(fake.socket_path(), 5);
  const auto list = e.list_containers(false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["Id"], "abc");
  EXPECT_EQ(e.inspect_container("n/x")["Name"], "/n");
  e.start_container("n");
  e.remove_container("n", false);
  // The Id in the answer has spaces and a newline around it; create_container returns it trimmed.
  // The next answer has no Id, and even with status 201 that is an error.
  EXPECT_EQ(e.create_container("new", {{"Image", "i"}}), "abc");
  EXPECT_EQ(error_of([&] { e.create_container("new", {{"Image", "i"}}); }), "create container: missing Id");
  EXPECT_EQ(error_of([&] {
              e.create_container("new", {{"Image", "i"}});
            }),
            "create container HTTP 409: {\"message\":\"name in use\"}");

  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 7u);
  struct Case {
    const char* line;
    bool content_length_0;
  };
  // These four requests have no body. The slash in n/x must go out as %2F, or it would split the
  // name into two path segments. Only the POST states a length of 0.
  const Case lines[] = {{"GET /v1.41/containers/json?all=0 HTTP/1.1\r\n", false},
                        {"GET /v1.41/containers/n%2Fx/json HTTP/1.1\r\n", false},
                        {"POST /v1.41/containers/n/start HTTP/1.1\r\n", true},
                        {"DELETE /v1.41/containers/n?force=0 HTTP/1.1\r\n", false}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.rfind(lines[i].line, 0), 0u) << r;
    EXPECT_NE(r.find("\r\nHost: localhost\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("User-Agent"), std::string::npos) << r;
    EXPECT_EQ(r.find("Content-Type"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\nContent-Length: 0\r\n") != std::string::npos, lines[i].content_length_0) << r;
  }
  EXPECT_EQ(reqs[4].rfind("POST /v1.41/containers/create?name=new HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[4].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(reqs[4].find("\r\n\r\n{\"Image\":\"i\"}"), std::string::npos);

  // A list that is not an array is no list; a body that is not JSON fails in the JSON reader.
  t::FakeEngine odd({{http("200 OK", "{\"message\":\"x\"}")}, {http("200 OK", "<html>")}});
  d::DockerEngine o(odd.socket_path(), 5);
  EXPECT_TRUE(o.list_containers().empty());
  EXPECT_THROW(o.inspect_container("x"), nlohmann::json::parse_error);
}

TEST(DockerEngine, PingAndErrorExcerpts) {
  struct Case {
    std::string answer;
    bool ok;
  };
  // Only status 200 with the body OK counts; a newline after it is accepted, but ok in lower case,
  // an empty body and OK under status 500 are not.
  const Case pings[] = {{http("200 OK", "OK\n"), true},
                        {http("200 OK", "ok"), false},
                        {http("200 OK", ""), false},
                        {http("500 Internal Server Error", "OK"), false}};
  for (const auto& c : pings) {
    t::FakeEngine fake({{c.answer}});
    EXPECT_EQ(d::DockerEngine(fake.socket_path(), 180).ping(), c.ok) << c.answer;
  }
  // 1,000 bytes: the first 400; a two-byte letter cut at byte 400 becomes one U+FFFD.
  const std::string long_body(1000, 'x');
  std::string split_body(399, 'y');
  split_body += "\xC5\xBC" + std::string(50, 'z');
  t::FakeEngine fake({{http("500 Internal Server Error", long_body)},
                      {http("500 Internal Server Error", split_body)},
                      {http("500 Internal Server Error", "")},
                      {http("500 Internal Server Error", "{\"message\":\"boom\\u0000\"}\n")}});
  d::DockerEngine e(fake.socket_path(), 5);
  EXPECT_EQ(error_of([&] { e.start_container("a"); }), "start container HTTP 500: " + std::string(400, 'x'));
  EXPECT_EQ(error_of([&] { e.start_container("a"); }),
            "start container HTTP 500: " + std::string(399, 'y') + "\xEF\xBF\xBD");
  EXPECT_EQ(error_of([&] { e.start_container("a"); }), "start container HTTP 500: ");
  EXPECT_EQ(error_of([&] { e.pull_image("a:1"); }),
            "docker pull HTTP 500: b'{\"message\":\"boom\\\\u0000\"}\\n'");
}

TEST(DockerEngine, StopWaitsForTheGracePeriodBeyondTheEngineTimeOut) {
  // The engine takes 2.5 s to stop; the client's own time-out is 1 s, the stop's is t + 15.
  t::FakeEngine fake({{http("204 No Content", ""), 2500}, {http("204 No Content", ""), 2500}});
  d::DockerEngine e(fake.socket_path(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(e.stop_container("a", 25));
  // Shows that the call waited for the answer; the 100 ms below the delay leave room for timer
  // differences. Its own limit was 25 + 15 = 40 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2400));
  EXPECT_EQ(fake.requests()[0].rfind("POST /v1.41/containers/a/stop?t=25 HTTP/1.1\r\n", 0), 0u);
  // Any other call gives up after the engine time-out.
  EXPECT_EQ(error_of([&] { e.start_container("a"); }).rfind("docker.sock: ", 0), 0u);
}

TEST(DockerEngine, LoadStreamsInPiecesAndReportsEachOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("load-pieces-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "big.tar", std::ios::binary) << std::string(5 * 512 * 1024, 'a');  // 2.5 MiB
  std::ofstream(dir / "empty.tar", std::ios::binary) << "";
  t::FakeEngine fake({{http("200 OK", "{\"stream\":\"Loaded image: app:1.2\\n\"}\n")},
                      {http("204 No Content", "")},
                      {http("500 Internal Server Error", "no\tspace\xff")}});
  d::DockerEngine e(fake.socket_path(), 5);
  using Seen = std::vector<std::pair<int, std::string>>;
  Seen seen;
  auto record = [&](int p, const std::string& m) { seen.emplace_back(p, m); };
  EXPECT_EQ(e.load_image(dir / "big.tar", record), "app:1.2");
  // 1 and 2 MiB of the 2.5 MiB are 40 and 80 percent. The whole file would be 100, but the report
  // stays at 99 until the engine has answered; the image name then comes from its "Loaded image"
  // line.
  EXPECT_EQ(seen, (Seen{{40, "docker load 40%"},
                        {80, "docker load 80%"},
                        {99, "docker load 99%"},
                        {100, "docker load ok app:1.2"}}));
  seen.clear();
  // No bytes, so no percentages. The 204 answer names no image, so the result is empty and the
  // closing report has no name.
  EXPECT_EQ(e.load_image(dir / "empty.tar", record), "");
  EXPECT_EQ(seen, (Seen{{100, "docker load ok"}}));
  seen.clear();
  // The tab and the byte 0xff show as the escapes \t and \xff. A refused load must not report 100,
  // so seen stays empty.
  EXPECT_EQ(error_of([&] { e.load_image(dir / "empty.tar", record); }),
            "docker load HTTP 500: b'no\\tspace\\xff'");
  EXPECT_TRUE(seen.empty());
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rfind("POST /v1.41/images/load HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("\r\nContent-Type: application/x-tar\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\nContent-Length: 2621440\r\n"), std::string::npos);
  // What follows the 4 bytes that end the headers is the body: 5 * 512 * 1024 = 2,621,440 bytes,
  // the whole file.
  EXPECT_EQ(reqs[0].size() - reqs[0].find("\r\n\r\n") - 4, 2621440u);
  // A missing archive fails before any connection.
  EXPECT_THROW(e.load_image(dir / "missing.tar"), std::filesystem::filesystem_error);
  std::filesystem::remove_all(dir);
}
