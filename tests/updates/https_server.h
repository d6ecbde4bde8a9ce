#pragma once
// A local HTTPS release site for the updater's tests: a test CA and a server certificate made with
// openssl for this run, routes whose answers each test sets, and a second server whose certificate
// no trusted CA signed.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brenmoor::testing {

struct SiteAnswer {
  SiteAnswer(int status_ = 200, std::string body_ = {}, bool chunked_ = false, size_t cut_after_ = 0,
             int stall_ms_ = 0, int delay_ms_ = 0, std::string redirect_to_ = {}, size_t piece_ = 0)
      : status(status_), body(std::move(body_)), chunked(chunked_), cut_after(cut_after_), stall_ms(stall_ms_),
        delay_ms(delay_ms_), redirect_to(std::move(redirect_to_)), piece(piece_) {}
  int status = 200;
  std::string body;
  bool chunked = false;       // no Content-Length
  size_t cut_after = 0;       // >0: announce the whole length, send this many bytes, drop the line
  int stall_ms = 0;           // pause after the first half of the body
  int delay_ms = 0;           // pause before the answer
  std::string redirect_to;    // a 302 to this path
  size_t piece = 0;           // >0: the body goes out in writes of at most this size
};

class ReleaseSite {
 public:
  //! Starts both servers (throws when openssl or the listen fails).
  ReleaseSite();
  ~ReleaseSite();
  std::string url() const;          // https://127.0.0.1:PORT
  std::string untrusted_url() const;  // same site, a certificate no trusted CA signed
  std::string ca_file() const;
  void set(const std::string& path, SiteAnswer answer);
  void clear();
  int hits(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

//! The one site of a test program, started on first use.
ReleaseSite& release_site();

}  // namespace brenmoor::testing
