/*
 * Runs HTTP requests one after another on a libcurl easy handle that the Client keeps between
 * calls. perform resets the handle, turns the Request into options, lets curl call back for
 * headers, body and progress, and maps the outcome to a Result. A Transfer on its stack ties the
 * callbacks to the request: an exception from one is stored there, curl is told to stop, and
 * perform throws it again afterwards. The two response getters read what the last transfer left in
 * the handle. Nothing locks the handle, so two threads must not use one Client at once.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace brenmoor::util::http {

namespace {

void global_init() {
  static std::once_flag once;
  // Global setup has to precede the first handle and is not thread-safe in every libcurl build;
  // call_once covers Clients first made on several threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Failure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return Failure::none;
    case CURLE_COULDNT_CONNECT: return Failure::couldnt_connect;
    case CURLE_OPERATION_TIMEDOUT: return Failure::timed_out;
    // These are the codes curl gives when a callback ends the transfer: a short count from
    // on_write or on_header_line shows up as a write error, an abort from on_read or on_xfer as
    // aborted by callback.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR: return Failure::aborted;
    case CURLE_HTTP_RETURNED_ERROR: return Failure::http_error;
    case CURLE_WEIRD_SERVER_REPLY: return Failure::weird_reply;
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::unsupported_protocol;
    case CURLE_TOO_MANY_REDIRECTS: return Failure::too_many_redirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return Failure::tls;
    default: return Failure::other;
  }
}

// What the callbacks see of one perform(): the request and the first exception one of them threw.
struct Transfer {
  const Request* rq = nullptr;
  std::exception_ptr thrown;
  size_t body_pos = 0;  // the in-memory body of a PUT
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->rq->on_body) return len;
  try {
    // curl takes a count other than len as a failure, so a false from on_body stops the transfer
    // by returning 0.
    return t->rq->on_body(std::string_view(data, len)) ? len : 0;
  } catch (...) {
    // The exception must not unwind through curl's C frames, so it is parked here for perform.
    t->thrown = std::current_exception();
    return 0;
  }
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->rq->on_header) return len;
  try {
    // curl passes one complete header line per call, line ending included. The status line comes
    // this way too, as do the headers of each redirect response.
    t->rq->on_header(std::string_view(data, len));
    return len;
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;
  }
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  if (!t->rq->body_reader) {
    static const std::string none;
    const std::string& b = t->rq->body ? *t->rq->body : none;
    // A body of 100,000 bytes read with 65,536 bytes of room goes out as 65,536, then 34,464, then
    // 0, which tells curl that it is complete.
    const size_t k = std::min(room, b.size() - t->body_pos);
    std::memcpy(buf, b.data() + t->body_pos, k);
    t->body_pos += k;
    return k;
  }
  try {
    const auto got = t->rq->body_reader(buf, room);
    // An empty optional aborts the upload, whereas a value of 0 marks the normal end of the body.
    return got ? *got : CURL_READFUNC_ABORT;
  } catch (...) {
    t->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_xfer(void* user, curl_off_t dlt, curl_off_t dln, curl_off_t ult, curl_off_t uln) {
  auto* t = static_cast<Transfer*>(user);
  try {
    // The meaning flips here: on_progress returns true to go on, while curl goes on at 0.
    return t->rq->on_progress(dlt, dln, ult, uln) ? 0 : 1;
  } catch (...) {
    t->thrown = std::current_exception();
    return 1;
  }
}

}  // namespace

struct Client::Impl {
  CURL* curl = nullptr;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->curl = curl_easy_init();
  if (!impl_->curl) throw std::runtime_error("the HTTP client (libcurl) could not be started");
}

Client::~Client() {
  if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

long Client::response_status() const {
  // Stays 0 when no response has been received.
  long status = 0;
  curl_easy_getinfo(impl_->curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long long Client::response_content_length() const {
  // curl reports -1 when the size is not known, for example for a chunked response.
  curl_off_t cl = -1;
  curl_easy_getinfo(impl_->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  return cl;
}

Result Client::perform(const Request& rq) {
  CURL* c = impl_->curl;
  // A reset keeps the open connections: a client used again talks on the same one.
  curl_easy_reset(c);
  // Lives on this stack frame, which is enough because the callbacks run just within
  // curl_easy_perform below.
  Transfer t;
  t.rq = &rq;
  char errbuf[CURL_ERROR_SIZE] = {0};
  static const std::string empty;

  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, rq.protocols.c_str());
  // Redirects are held to the request's own protocols unless it names a separate set for them.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   rq.redirect_protocols ? rq.redirect_protocols->c_str() : rq.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, rq.follow_redirects ? 1L : 0L);
  if (rq.follow_redirects) curl_easy_setopt(c, CURLOPT_MAXREDIRS, rq.max_redirects);
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, rq.connect_timeout_ms);
  // With 0 there is no limit on the total time. The low-speed pair below instead ends a transfer
  // that stays under low_speed_limit bytes per second for low_speed_time_s seconds.
  if (rq.timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, rq.timeout_s);
  if (rq.low_speed_time_s > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, rq.low_speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, rq.low_speed_time_s);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name, on top of the chain check above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rq.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, rq.ca_file.c_str());
  if (!rq.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, rq.unix_socket.c_str());
  if (rq.http_1_1) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (rq.forbid_reuse) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (rq.fail_on_error) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (!rq.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, rq.user_agent.c_str());
  if (!rq.aws_sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, rq.aws_sigv4.c_str());
    // For this signing scheme curl takes the access key from the user name and the secret key from
    // the password.
    curl_easy_setopt(c, CURLOPT_USERNAME, rq.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, rq.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& h : rq.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) throw std::bad_alloc();
    // Append returns the head of the list, which for a list with entries is the pointer already
    // owned. Without the release, reset would free the list it is about to hold.
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const bool streamed = static_cast<bool>(rq.body_reader);
  if (rq.method == "HEAD") {
    // Setting just the method word to HEAD would leave curl waiting for a body that does not come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (rq.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // A streamed body must state its length in body_size; a PUT without a body is sent with length
    // 0.
    const long long size = streamed ? rq.body_size : static_cast<long long>(rq.body ? rq.body->size() : 0);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (rq.method != "GET" || rq.body || streamed) {
    // A streamed body needs curl's POST mode whatever the method, and the custom request then
    // replaces just the method word. A streamed PATCH sets both options, a DELETE without a body
    // just the second.
    if (rq.method == "POST" || streamed) curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (rq.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    if (streamed) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body_size));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
    } else if (rq.body || rq.method == "POST") {
      const std::string& b = rq.body ? *rq.body : empty;
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // curl keeps this pointer without copying, so the bytes must last until the transfer ends;
      // rq.body and the static `empty` both do. A bodyless POST still gets a pointer here, since
      // curl would otherwise ask its read function for data. The explicit size allows zero bytes
      // inside the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    }
  }
  if (rq.upload_buffer_size > 0) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, rq.upload_buffer_size);

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (rq.on_progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress is off by default, and the callback would not be called without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  // The handle must not point at this call's buffers once it returns.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Comes before the result is built, so the caller gets its own exception and not a plain
  // `aborted`.
  if (t.thrown) std::rethrow_exception(t.thrown);

  Result r;
  r.failure = failure_of(rc);
  // Read on failure too: with fail_on_error a 404 gives Failure::http_error together with status
  // 404.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (rc != CURLE_OK) {
    r.summary = curl_easy_strerror(rc);
    r.detail = errbuf;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &r.os_errno);
  }
  return r;
}

}  // namespace brenmoor::util::http
