#pragma once
// The raw loopback client the front benchmarks drive the panel with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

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

}  // namespace bench_socket
