/*
 * Feeds fixed samples of system output to the parsers that tell who listens on a port, then checks
 * how the listen settings are put together from environment variables and options. The parsers
 * take plain text, so their tests need no network and run on any system. Two of them answer for an
 * address and port with a list, which is empty when nothing matches, and the third turns a process
 * listing into an image name. The settings test changes the process environment and passes in a
 * lookup that records which options were asked for.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/platform.h"
#include "base/process_entry.h"
#include "support/scoped_env.h"

using namespace brenmoor::base;
using namespace brenmoor::base::platform;
using brenmoor::testing::ScopedEnv;

TEST(PortGuardParsers, NetstatLines) {
  const char* out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           "
      "PID\r\n"
      "  TCP    0.0.0.0:8444           0.0.0.0:0              LISTENING       4100\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       5200\r\n"
      "  tcp    127.0.0.1:8444         0.0.0.0:0              listening       5200\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       3100\r\n"
      "  TCP    127.0.0.1:84440        0.0.0.0:0              LISTENING       6000\r\n"
      "  TCP    127.0.0.1:8444         127.0.0.1:50000        ESTABLISHED     7000\r\n"
      "  TCP    127.0.0.1:8444         0.0.0.0:0              LISTENING       0\r\n"
      "  TCP    127.0.0.10:8444        0.0.0.0:0              LISTENING       8000\r\n"
      "  TCP    127x0x0x1:8444         0.0.0.0:0              LISTENING       8100\r\n"
      "  TCP    [::]:8444              [::]:0                 LISTENING       4100\r\n";
  // 5200 is listed twice, once in lower case, and ahead of 3100, yet the answer is {3100, 5200}:
  // sorted and without repeats. The ESTABLISHED row and the one with PID 0 do not count.
  EXPECT_EQ(parse_netstat_listening_pids(out, "127.0.0.1", 8444), (std::vector<int>{3100, 5200}));
  EXPECT_EQ(parse_netstat_listening_pids(out, "0.0.0.0", 8444), (std::vector<int>{4100}));
  // Host names are not resolved, so localhost matches no row.
  EXPECT_TRUE(parse_netstat_listening_pids(out, "localhost", 8444).empty());
  EXPECT_TRUE(parse_netstat_listening_pids("", "127.0.0.1", 8444).empty());
}

TEST(PortGuardParsers, TasklistOutput) {
  const char* row =
      "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
      "========================= ======== ================ =========== ============\r\n"
      "Brenmoor.exe                  5200 Services                   0     81,220 K\r\n";
  // The heading and the rule under it are passed over, and the name comes back in lower case.
  EXPECT_EQ(parse_tasklist_image_name(row), "brenmoor.exe");
  // The message for "no such process" has no table row, so it must not be taken for a name.
  EXPECT_EQ(parse_tasklist_image_name("INFO: No tasks are running which match the specified criteria.\r\n"),
            "");
  EXPECT_EQ(parse_tasklist_image_name(""), "");
}

TEST(PortGuardParsers, ProcNetTcp) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 "
      "100 0 0 10 0\n"
      "   1: 00000000:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 "
      "100 0 0 10 0\n"
      "   2: 0100007F:20FC 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0 "
      "100 0 0 10 0\n";
  EXPECT_EQ(parse_proc_net_tcp_listeners(v4, "127.0.0.1", 8444, false), (std::vector<unsigned long>{111}));
  EXPECT_EQ(parse_proc_net_tcp_listeners(v4, "0.0.0.0", 8444, false), (std::vector<unsigned long>{222}));
  EXPECT_TRUE(parse_proc_net_tcp_listeners(v4, "localhost", 8444, false).empty());
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:20FC 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:20FC 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(parse_proc_net_tcp_listeners(v6, "127.0.0.1", 8444, true), (std::vector<unsigned long>{444}));
}

TEST(ListenSettings, EnvironmentOverOptions) {
  ScopedEnv env{{"KELTO_WAITRESS_HOST", std::nullopt},
                {"KELTO_WAITRESS_PORT", std::nullopt},
                {"KELTO_WAITRESS_THREADS", std::nullopt}};
  std::vector<std::string> asked;
  // Answers 9001 for the port and hands back the caller's default for other names, so the 8
  // threads expected below are the reader's own default.
  auto opt = [&](const std::string& k, long long d) {
    asked.push_back(k);
    return k == "waitress_port" ? 9001 : d;
  };
  auto s = read_listen_settings(opt);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.threads, 8);

  env.set("KELTO_WAITRESS_HOST", " 0.0.0.0");  // used exactly as read
  // Blanks around a number are accepted, unlike those around the host.
  env.set("KELTO_WAITRESS_PORT", " 8555 ");
  env.set("KELTO_WAITRESS_THREADS", "3");
  asked.clear();
  s = read_listen_settings(opt);
  EXPECT_EQ(s.host, " 0.0.0.0");
  EXPECT_EQ(s.port, 8555);
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(asked, (std::vector<std::string>{"waitress_port", "waitress_threads"}));  // read even when set

  struct Bad {
    const char* var;
    const char* value;
  };
  // A variable that is set but empty is an error, not the same as an unset one. 70000 is above
  // 65535, the highest port, and a thread count must be at least 1.
  const Bad bad[] = {{"KELTO_WAITRESS_PORT", ""},      {"KELTO_WAITRESS_PORT", "abc"},
                     {"KELTO_WAITRESS_PORT", "70000"}, {"KELTO_WAITRESS_THREADS", "0"},
                     {"KELTO_WAITRESS_THREADS", "-2"}, {"KELTO_WAITRESS_THREADS", ""}};
  for (const auto& b : bad) {
    ScopedEnv one{{b.var, std::string(b.value)}};
    EXPECT_THROW(read_listen_settings(opt), std::invalid_argument) << b.var << "=" << b.value;
  }
}
