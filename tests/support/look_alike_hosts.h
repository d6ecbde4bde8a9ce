#pragma once
// Authorities that look like the panel's own and are not, for every check of "our own host". The
// panel listens on 127.0.0.1:`port` and has "panel.corp" among its allowed hosts.
#include <string>
#include <vector>

namespace brenmoor::testing {

inline std::vector<std::string> look_alike_hosts(int port) {
  const std::string p = std::to_string(port);
  return {
      "127.0.0.1.evil.example:" + p,
      "127.0.0.1.evil.example",
      "127.0.0.1evil.example:" + p,
      "127.0.0.1:" + p + ".evil",
      "127.0.0.1.:" + p,
      "127.0.0.1@evil:" + p,
      "evil@127.0.0.1:" + p,
      "user:pw@127.0.0.1:" + p,
      "LOCALHOST.evil:" + p,
      "[::1].evil:" + p,
      "[::1]evil:" + p,
      "0x7f.1:" + p,
      "127.1:" + p,
      "127.0.1:" + p,
      "127.0.0.01:" + p,
      "127.0.0.1:" + std::to_string(port + 1),  // another program's port
      "127.0.0.1",                              // port 80
      "localhost:443",
      "127.0.0.1:8445",  // the front proxy's port while no proxy is trusted
      "127.0.0.1:",
      "127.0.0.1:%38%34",
      "127.0.0.1%2e:" + p,
      "panel.corp.evil.example:" + p,
      "panel.corpevil:" + p,
      "evilpanel.corp:" + p,
      "sub.panel.corp:" + p,
  };
}

//! Names the same panel accepts, as controls.
inline std::vector<std::string> own_hosts(int port) {
  const std::string p = std::to_string(port);
  return {"127.0.0.1:" + p,  "localhost:" + p,  "[::1]:" + p,
          "127.8.9.10:" + p, "panel.corp:" + p, "Panel.Corp"};
}

}  // namespace brenmoor::testing
