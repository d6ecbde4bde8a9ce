#pragma once
// The raw loopback client the front benchmarks drive the panel with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench_socket {

inline int connect_to(int port, int timeout_sec) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_sec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer (head and Content-Length body); the status, or -1.
inline int read_answer(int fd, std::string& carry) {
  char buf[16384];
  size_t head_end;
  while ((head_end = carry.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    carry.append(buf, static_cast<size_t>(n));
  }
  int status = std::atoi(carry.c_str() + 9);
  size_t length = 0;
  std::string head = carry.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cl = head.find("content-length:");
  if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
  const size_t total = head_end + 4 + length;
  while (carry.size() < total) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    carry.append(buf, static_cast<size_t>(n));
  }
  carry.erase(0, total);
  return status;
}

//! A GET of `path`; `cookie` is the whole Cookie header value, if any.
inline std::string request_for(const std::string& path, const std::string& cookie, bool keep_alive) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  return r + "\r\n";
}

//! Answer times of the 200 answers, and how many requests failed.
struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

//! One line: count, failures, p50/p99/max and requests per second over `wall_sec`.
inline void print(const char* what, Figures f, double wall_sec) {
  std::sort(f.ms.begin(), f.ms.end());
  auto pct = [&](double p) { return f.ms.empty() ? 0.0 : f.ms[std::min(f.ms.size() - 1, size_t(p * f.ms.size()))]; };
  std::printf("%-44s n=%-6zu failed=%-4d p50=%8.2f ms  p99=%8.2f ms  max=%8.2f ms  %7.1f req/s\n", what, f.ms.size(),
              f.failed, pct(0.50), pct(0.99), f.ms.empty() ? 0.0 : f.ms.back(),
              wall_sec > 0 ? f.ms.size() / wall_sec : 0.0);
}

//! One keep-alive client: sends what `next_request()` gives until it gives nothing, timing each
//! answer; a failed answer counts and the client connects again.
template <class NextRequest>
Figures keep_alive_client(int port, NextRequest next_request) {
  using Clock = std::chrono::steady_clock;
  Figures mine;
  int fd = connect_to(port, 30);
  std::string carry;
  while (const std::optional<std::string> req = next_request()) {
    const auto s = Clock::now();
    const int st = fd >= 0 && send_all(fd, *req) ? read_answer(fd, carry) : -1;
    if (st != 200) {
      ++mine.failed;
      if (fd >= 0) ::close(fd);
      fd = connect_to(port, 30);
      carry.clear();
      continue;
    }
    mine.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  if (fd >= 0) ::close(fd);
  return mine;
}

}  // namespace bench_socket
