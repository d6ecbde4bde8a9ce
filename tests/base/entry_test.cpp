// The built program as a child process: start-up, key refusal, the port guard against a stale
// instance of itself and against another program. The program is copied into a scratch folder, so
// that folder is its program folder (config_local.py, data/, logs/).
#include <gtest/gtest.h>

#include <regex>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/fernet.h"
#include "support/test_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using brenmoor::testing::ScratchPgDatabase;

namespace {

// The zeroed port field makes the kernel choose a free port, and getsockname reads it back. The
// socket is closed before returning, so the number is not reserved for the caller.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket held by this test process (another program than the panel).
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion cannot be used in a constructor because it returns from the function, so a
    // failed bind is recorded and the test goes on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
};

// Owns one started process. The destructor kills and reaps it if it still runs, so a fatal
// assertion that leaves a test early does not leave a server behind.
struct Child {
  pid_t pid = -1;
  fs::path err;
  int status = -1;
  bool reaped = false;
  ~Child() {
    // The pid test matters because kill(-1) would signal every process it may reach. Once a child
    // is reaped its number can be reused, so it must not be signalled again.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits up to `sec` seconds; true when it ended.
  bool wait(double sec) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
    while (std::chrono::steady_clock::now() < end) {
      if (reaped) return true;
      // WNOHANG makes this a poll, repeated every 50 ms. A process can be reaped only once, so the
      // result is remembered in reaped and later calls return at once with status intact.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reaped;
  }
  // Meaningful after wait has returned true. It gives -1 for a process ended by a signal, which
  // tests tell apart by reading status directly.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  std::string stderr_text() const { return util::read_file(err); }
};

struct EntryFixture : ::testing::Test {
  util::ScopedTempPath dir = util::ScopedTempPath::folder();
  fs::path program;
  // Settings for the child only; the test's own environment is not changed. start reads the map
  // when called, so later edits affect later starts and not processes already running.
  std::map<std::string, std::string> env;

  void SetUp() override {
    fs::path built = brenmoor::testing::brenmoor_binary();
    if (built.empty()) {
      // <build>/tests/base/<this test> -> <build>/brenmoor
      std::error_code ec;
      built = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path() / "brenmoor";
    }
    if (!fs::exists(built)) {
      // A missing binary is a failure where the servers are required and a skip elsewhere. Both
      // return from SetUp, and the test body does not run.
      if (brenmoor::testing::servers_required()) FAIL() << "brenmoor binary not built: " << built;
      GTEST_SKIP() << "brenmoor binary not built";
    }
    program = dir.path() / "brenmoor";
    fs::copy_file(built, program);
    fs::permissions(program, fs::perms::owner_all);
    env["KELTO_DATA_DIR"] = (dir.path() / "data").string();
    env["KELTO_SERVER"] = "127.0.0.1";
    env["KELTO_PG_PORT"] = "1";  // unreachable unless a test points it at the server
  }

  // Returns right after the fork without waiting for the program to be ready, so callers follow it
  // with wait, listening_port or healthy.
  std::unique_ptr<Child> start(const std::vector<std::string>& args = {}) {
    auto c = std::make_unique<Child>();
    static int n = 0;
    // Each start gets its own output file, so a test with several processes can read their
    // messages separately.
    c->err = dir.path() / ("stderr-" + std::to_string(++n) + ".txt");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Inherited KELTO_ variables are dropped, so the child sees only the ones in env and not
      // those of the shell running the tests.
      if (kv.rfind("KELTO_", 0) == 0) continue;
      envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    c->pid = ::fork();
    if (c->pid == 0) {
      // Standard output and standard error are both sent to this file, so stderr_text returns the
      // two mixed.
      FILE* f = std::fopen(c->err.c_str(), "w");
      ::dup2(fileno(f), 2);
      ::dup2(fileno(f), 1);
      ::chdir(dir.path().c_str());
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // execve needs arrays of pointers that end in a null entry. The strings in envs stay alive
      // until the call, which replaces the process image; if it fails, the child ends with 127
      // without running the test program's cleanup.
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return c;
  }

  // The port the started program reports once it listens (it was given port 0), or -1.
  static int listening_port(Child& c, double sec) {
    static const std::regex line(R"(Brenmoor: nasłuchiwanie na 127\.0\.0\.1:(\d+))");
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      std::error_code ec;
      // The child creates the file some time after the fork, so a missing file means "not yet" and
      // is treated as empty text.
      const std::string text = fs::exists(c.err, ec) ? c.stderr_text() : std::string();
      if (std::regex_search(text, m, line)) return std::stoi(m[1]);
      // Serves as the pause between reads and also ends the search early when the process has
      // died, so a failed start does not use up the whole timeout.
      if (c.wait(0.05)) return -1;
    }
    return -1;
  }

  static bool healthy(int port, double sec) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
    while (std::chrono::steady_clock::now() < end) {
      // Each try uses a new client, and a refused connection gives an empty result that is simply
      // retried. The one-second connection timeout keeps a single try short.
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(1);
      auto r = cli.Get("/healthz");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

}  // namespace

TEST_F(EntryFixture, SwapModeIsNotAvailableYet) {
  auto c = start({"--serve", "--apply-docker-update"});
  ASSERT_TRUE(c->wait(20));
  EXPECT_EQ(c->exit_code(), 2);
  // The loading message must be absent: this mode ends with status 2 before the application is
  // loaded.
  EXPECT_EQ(c->stderr_text().find("ładowanie aplikacji"), std::string::npos);
}

TEST_F(EntryFixture, BadListeningSettingsEndTheStart) {
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();  // starts without the server (3 probe tries)
  for (auto [var, value] : {std::pair{"KELTO_WAITRESS_THREADS", "0"}, std::pair{"KELTO_WAITRESS_PORT", ""}}) {
    // Each round starts from the same settings; without the restore, the zero thread count would
    // still be set when the empty port is tried.
    auto saved = env;
    env[var] = value;
    // When the thread count is the bad value, the port is a usable one, so the exit can only come
    // from the setting under test.
    env["KELTO_WAITRESS_PORT"] =
        var == std::string("KELTO_WAITRESS_PORT") ? value : std::to_string(free_port());
    auto c = start();
    ASSERT_TRUE(c->wait(60)) << var;
    EXPECT_EQ(c->exit_code(), 1) << var;
    // The loading message shows that the program got as far as loading the application and failed
    // on the setting afterwards.
    EXPECT_NE(c->stderr_text().find("Brenmoor: ładowanie aplikacji (import app)..."), std::string::npos);
    env = saved;
  }
}

TEST_F(EntryFixture, RefusesAKeyThatDoesNotOpenTheSecrets) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase db(pg);
  db.exec("CREATE TABLE settings (category text, key text, value bytea NOT NULL)");
  // The secret is encrypted with a throwaway key that is not kept. The child gets a different
  // generated key below, so it cannot decrypt the row.
  db.exec("INSERT INTO settings VALUES ('app', 'x', convert_to('" +
          base::Fernet(base::Fernet::generate_key()).encrypt("s") + "', 'UTF8'))");
  env["KELTO_SERVER"] = pg.host;
  env["KELTO_PG_PORT"] = std::to_string(pg.port);
  env["KELTO_PGPASSWORD"] = pg.password;
  env["KELTO_PG_ADMIN_USER"] = pg.user;
  env["KELTO_DB_NAME"] = db.name();
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();
  env["KELTO_WAITRESS_PORT"] = std::to_string(free_port());
  auto c = start();
  ASSERT_TRUE(c->wait(60));
  EXPECT_EQ(c->exit_code(), 1);
  std::string err = c->stderr_text();
  EXPECT_NE(err.find("nie pasuje do danych w bazie PostgreSQL"), std::string::npos) << err;
  EXPECT_EQ(err.find(env["KELTO_FERNET_KEY"]), std::string::npos);  // never the key itself
  // A refused key must not be saved to the data folder either.
  EXPECT_FALSE(fs::exists(dir.path() / "data/fernet.key"));
}

// Outside a container config_local.py names the metadata server and a fault in it stops the start;
// inside one (/.dockerenv) the file is ignored and app_pg.json on the data volume is read instead.
TEST_F(EntryFixture, LocalConfigurationLayers) {
  BRENMOOR_REQUIRE_PG(pg);
  const std::string missing = brenmoor::testing::unique_name("nodb");
  // With port 0 the system picks the port, and the test reads it back from the start-up message.
  env["KELTO_WAITRESS_PORT"] = "0";
  env["KELTO_PG_ADMIN_USER"] = pg.user;
  env["KELTO_DB_NAME"] = missing;  // no database yet: a new installation key is generated
  std::error_code ec;
  // Looks at the real marker file because the child does too; the test follows whichever rule
  // applies on this machine.
  const bool container = fs::is_regular_file("/.dockerenv", ec);
  if (!container) {
    // The raw triple-quoted form lets backslashes and single quotes in the password through
    // unchanged. The file has exactly three lines, which the line number checked at the end
    // depends on.
    std::ofstream(dir.path() / "config_local.py") << "SERVER = '" << pg.host << "'\nPG_PORT = " << pg.port
                                                  << "\nPGPASSWORD = r'''" << pg.password << "'''\n";
  } else {
    // Broken on purpose: if the file were read here, the start would stop, so a healthy server
    // shows that it was ignored.
    std::ofstream(dir.path() / "config_local.py") << "PG_PORT = 5432 +\n";  // ignored here
    fs::create_directories(dir.path() / "data");
    std::ofstream(dir.path() / "data/app_pg.json")
        << "{\"host\": \"" << pg.host << "\", \"port\": " << pg.port << ", \"user\": \"" << pg.user
        << "\", \"password\": \"" << pg.password << "\"}";
  }
  {
    // The inner block ends this process before the configuration is changed and the program is
    // started again.
    auto c = start();
    const int port = listening_port(*c, 30);
    ASSERT_GT(port, 0) << c->stderr_text();
    EXPECT_TRUE(healthy(port, 30)) << c->stderr_text();
    EXPECT_EQ(c->stderr_text().find("niedostępny"), std::string::npos) << c->stderr_text();
    EXPECT_TRUE(fs::exists(dir.path() / "data/fernet.key"));
  }
  if (container) return;
  std::ofstream(dir.path() / "config_local.py", std::ios::app) << "PG_PORT = 5432 +\n";
  auto c = start();
  ASSERT_TRUE(c->wait(30));
  EXPECT_EQ(c->exit_code(), 1);
  EXPECT_NE(c->stderr_text().find("config_local.py: line 4"), std::string::npos) << c->stderr_text();
}

TEST_F(EntryFixture, PortGuardEndsOnlyAStaleInstanceOfItself) {
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();
  env["KELTO_WAITRESS_PORT"] = "0";
  env["KELTO_WAITRESS_THREADS"] = "2";

  auto first = start();
  const int port = listening_port(*first, 40);
  ASSERT_GT(port, 0) << first->stderr_text();
  ASSERT_TRUE(healthy(port, 40)) << first->stderr_text();
  // The first instance already runs on this port; from here on, new starts are told to use the
  // same one.
  env["KELTO_WAITRESS_PORT"] = std::to_string(port);

  // Switch off: the stale instance is left alone and the start fails at once.
  env["KELTO_AUTO_KILL_STALE_PORT"] = " no ";
  auto refused = start();
  ASSERT_TRUE(refused->wait(40));
  EXPECT_EQ(refused->exit_code(), 1);
  EXPECT_NE(refused->stderr_text().find("jest nadal zajęty"), std::string::npos);
  // The refusal must name the process that holds the port, here the first instance.
  EXPECT_NE(refused->stderr_text().find("PID-y: [" + std::to_string(first->pid) + "]"), std::string::npos)
      << refused->stderr_text();
  EXPECT_FALSE(first->wait(0.1));

  // Switch on (TRUE with blanks): the stale instance is ended and the new one serves.
  env["KELTO_AUTO_KILL_STALE_PORT"] = " TRUE ";
  auto second = start();
  // The first instance is a child of this test, so this wait also reaps it. It must be gone before
  // the health check below, so that the answer can only come from the second instance.
  ASSERT_TRUE(first->wait(40));
  // Ended by a signal and not through a normal return, unlike the SIGTERM and SIGINT stops tested
  // below, which give status 0.
  EXPECT_TRUE(WIFSIGNALED(first->status));
  EXPECT_TRUE(healthy(port, 20)) << second->stderr_text();
  EXPECT_FALSE(second->wait(0.1));
}

TEST_F(EntryFixture, PortGuardLeavesAnotherProgramAlone) {
  int port = free_port();
  // The port is held by the test process itself. If the guard ended the holder, the whole test run
  // would die here.
  Listener held(port);
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();
  env["KELTO_WAITRESS_PORT"] = std::to_string(port);
  auto c = start();
  ASSERT_TRUE(c->wait(40));
  EXPECT_EQ(c->exit_code(), 1);
  std::string err = c->stderr_text();
  EXPECT_NE(err.find("PID-y: [" + std::to_string(::getpid()) + "]"), std::string::npos) << err;
  EXPECT_NE(err.find("Port 127.0.0.1:" + std::to_string(port) + " jest nadal zajęty"), std::string::npos)
      << err;
}

// The worker pool has exactly KELTO_WAITRESS_THREADS threads: two starts that differ only in the
// setting differ by that many threads.
TEST_F(EntryFixture, ThreadSettingSizesTheWorkerPool) {
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();
  auto threads_of = [&](int n) {
    env["KELTO_WAITRESS_PORT"] = "0";
    env["KELTO_WAITRESS_THREADS"] = std::to_string(n);
    auto c = start();
    const int port = listening_port(*c, 40);
    // A non-fatal check, because a fatal one cannot be used in a lambda that returns a value.
    EXPECT_TRUE(port > 0 && healthy(port, 40)) << c->stderr_text();
    // Reads the kernel's thread count of the child. The 8 skips "Threads:", and stoi passes over
    // the blank that follows; -1 means the entry could not be read.
    auto count = [&] {
      std::ifstream status("/proc/" + std::to_string(c->pid) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
      return -1;
    };
    // Start-up work comes and goes on threads of its own: take the count once it has settled.
    int last = count(), same = 0;
    // Settled means five equal readings in a row, 200 ms apart, so about one second without
    // change. The loop gives up after 100 rounds, about 20 seconds, and returns the last reading.
    for (int i = 0; i < 100 && same < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int now = count();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };
  int three = threads_of(3);
  int seven = threads_of(7);
  EXPECT_GT(three, 3);
  // Threads outside the pool appear in both counts and cancel out, so 7 minus 3 must leave exactly
  // 4.
  EXPECT_EQ(seven - three, 4);
}

// SIGTERM stops serving and ends the process through its normal return (status 0).
TEST_F(EntryFixture, TerminationSignalStopsCleanly) {
  env["KELTO_FERNET_KEY"] = base::Fernet::generate_key();
  env["KELTO_WAITRESS_PORT"] = "0";
  for (int sig : {SIGTERM, SIGINT}) {
    auto c = start();
    const int port = listening_port(*c, 40);
    ASSERT_GT(port, 0) << c->stderr_text();
    // The signal is sent only after the server has answered, so the test covers stopping a serving
    // process and not one still starting.
    ASSERT_TRUE(healthy(port, 40)) << c->stderr_text();
    ::kill(c->pid, sig);
    ASSERT_TRUE(c->wait(30)) << sig;
    // Status 0 also rules out death by the signal itself, since exit_code would then give -1.
    EXPECT_EQ(c->exit_code(), 0) << sig << c->stderr_text();
    EXPECT_NE(c->stderr_text().find("Serwer HTTP zatrzymany"), std::string::npos) << c->stderr_text();
  }
}
