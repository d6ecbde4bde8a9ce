#pragma once
// A loopback TCP port that accepts connections and never answers: a server that hangs. It holds
// every connection until it goes and counts how many clients were waiting on it at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace brenmoor::testing {

class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        // A client that gave up shows as readable with nothing to read.
        int open = 0;
        for (int& k : clients_) {
          char b;
          if (k >= 0 && ::recv(k, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
            ::close(k);
            k = -1;
          } else if (k >= 0) {
            ++open;
          }
        }
        max_open_ = std::max(max_open_.load(), open);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int k : clients_)
      if (k >= 0) ::close(k);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  //! The most clients that were connected at once.
  int max_open() const { return max_open_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::atomic<int> max_open_{0};
};

}  // namespace brenmoor::testing
