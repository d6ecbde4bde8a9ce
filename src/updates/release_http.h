#pragma once
// HTTP(S) GETs of the release site: the manifest as text and the artifacts streamed to disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace brenmoor::updates {

//! Addresses the updater may read: https, or http to a loopback host (tests and local mirrors).
bool _update_url_allowed(const std::string& url);
//! Trust this CA file instead of the system store (tests).
void _set_ca_file_for_tests(const std::string& path);

struct HttpGetOptions {
  long connect_timeout_s = 30;
  long timeout_s = 12;        // whole transfer (manifest), 0: none
  long low_speed_time_s = 0;  // read time-out of a stream: no byte for this long fails
  //! Polled while the transfer runs; true ends it as a failure ("stopped").
  std::function<bool()> stop{};
};

//! The body of a GET (status < 400). Throws std::runtime_error with the client's description.
std::string http_get_text(const std::string& url, const HttpGetOptions& options);
//! Streams the body of a GET to `sink` (status < 400; nothing is passed on for an error status).
//! `on_length` gets the Content-Length (0 when absent) before the first piece.
void http_get_stream(const std::string& url, const HttpGetOptions& options,
                     const std::function<void(std::uint64_t)>& on_length,
                     const std::function<void(const char*, size_t)>& sink);

}  // namespace brenmoor::updates
