#pragma once
// Starts a bound cpp-httplib server's loop on a thread of its own and waits until it runs: a stop()
// that comes before the loop has started is lost, and the join would then wait for ever.
#include <chrono>
#include <thread>

namespace brenmoor::testing {

template <class Server>
std::thread listen_in_background(Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 60000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace brenmoor::testing
