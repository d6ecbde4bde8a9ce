#pragma once
// The one HTTP client (libcurl): one request at a time on one connection handle. Callers set the
// protocol rules, time-outs and redirect policy on each request; TLS certificates are verified
// unless a request names its own CA file, which is then the only trust anchor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::util::http {

//! What ended a transfer that brought no usable answer; `none` when it completed.
enum class Failure {
  none,
  couldnt_connect,       // refused, no route, missing socket
  timed_out,             // connect or transfer time-out, or the low-speed limit
  aborted,               // a callback of the request asked to stop
  http_error,            // fail_on_error and the status was 400 or more
  weird_reply,           // the peer did not speak HTTP
  unsupported_protocol,  // a scheme outside the request's allowed protocols (also on a redirect)
  too_many_redirects,
  tls,                   // handshake or certificate
  other,
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT (an upload) or any other verb
  std::string url;
  //! Wire header lines "Name: value"; "Name:" removes a header libcurl would add.
  std::vector<std::string> headers;
  //! The body of a POST/PUT/other verb, read in place (must outlive perform()).
  const std::string* body = nullptr;
  //! A streamed body instead: fills up to `n` bytes, returns how many (0 at the end) or
  //! std::nullopt to abort the transfer. `body_size` must then be the exact length.
  std::function<std::optional<size_t>(char* buf, size_t n)> body_reader;
  long long body_size = -1;
  long upload_buffer_size = 0;  // 0: libcurl's default

  std::string protocols = "http,https";           // schemes the URL may use
  std::optional<std::string> redirect_protocols;  // schemes a redirect may go to (default: protocols)
  bool follow_redirects = false;
  long max_redirects = 5;

  long connect_timeout_ms = 30000;
  long timeout_s = 0;           // the whole transfer; 0: none
  long low_speed_time_s = 0;    // fewer than low_speed_limit bytes/s for this long fails; 0: off
  long low_speed_limit = 1;
  std::string ca_file;          // empty: the system trust store
  std::string unix_socket;      // talk HTTP over this socket instead of TCP
  bool http_1_1 = false;        // pin HTTP/1.1
  bool forbid_reuse = false;    // close the connection after the answer
  bool fail_on_error = false;   // a status of 400 or more ends the transfer before its body
  std::string user_agent;
  //! SigV4 signing ("aws:amz:<region>:<service>") with the key pair as user and password.
  std::string aws_sigv4;
  std::string username;
  std::string password;

  //! Each raw header line of the answer as it arrives (status lines included).
  std::function<void(std::string_view line)> on_header;
  //! Each piece of the answer body; false aborts the transfer. Unset: the body is dropped.
  std::function<bool(std::string_view piece)> on_body;
  //! Progress ticks (also while idle); false aborts the transfer.
  std::function<bool(long long dl_total, long long dl_now, long long ul_total, long long ul_now)> on_progress;
};

struct Result {
  Failure failure = Failure::none;
  long status = 0;        // the last answer's status (0 when none came)
  long os_errno = 0;      // the operating system's error of a failed connect, if any
  std::string summary;    // libcurl's text for the failure kind; empty on success
  std::string detail;     // libcurl's own description of this failure, may be empty
  bool ok() const { return failure == Failure::none; }
  //! The detail when there is one, else the summary.
  std::string message() const { return detail.empty() ? summary : detail; }
};

class Client {
 public:
  //! Throws std::runtime_error when libcurl cannot start a handle.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  //! Runs one request to the end. Transport problems come back in the result; an exception
  //! thrown by a callback stops the transfer and is rethrown here.
  Result perform(const Request& request);

  //! Inside a callback of perform(): the status of the answer being read, and its
  //! Content-Length (-1 when absent).
  long response_status() const;
  long long response_content_length() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenmoor::util::http
