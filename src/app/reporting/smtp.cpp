/*
 * Sends mail over SMTP, from building the MIME text to the closing QUIT. smtp_connection checks
 * the port, opens the socket, starts TLS (at once on the implicit-TLS port, otherwise through
 * STARTTLS where the server offers it) and hands out a client, on which login and then
 * send_message are called. Socket, TLS session, unread bytes and the server's extension list live
 * in SmtpClient::Impl, which takes no lock, so a client belongs to one thread at a time. Failures
 * travel as exceptions up to send_error_email, which logs them and returns false.
 */
#include "app/reporting/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "app/core/state.h"
#include "app/reporting/text_util.h"
#include "base/config.h"
#include "base/env.h"
#include "metadata/runtime_settings.h"
#include "util/crypto.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::reporting {

namespace {

// Atomic, so the setter for tests can change it while another thread is connecting.
std::atomic<int> g_implicit_tls_port{465};

constexpr size_t kMaxReply = 64 * 1024;  // a server's reply is bounded; more is a protocol error

// Drains this thread's OpenSSL error queue, so no entry is left over to be blamed on a later call.
// Several entries are joined with "; ".
std::string openssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS error" : out;
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
// start_tls uses the answer to choose how the certificate is matched.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name given in EHLO and HELO. The resolver's canonical name replaces the plain host name only
// when it contains a dot; a failed lookup keeps the plain one.
std::string local_fqdn() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  std::string out = name;
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && std::strchr(res->ai_canonname, '.')) out = res->ai_canonname;
    freeaddrinfo(res);
  }
  return out;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// RFC 2047 encoded words, each at most 75 characters, cut only between UTF-8 sequences.
std::string encode_header_words(const std::string& value) {
  if (is_ascii(value)) return value;
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t j = i, take = 0;
    while (j < value.size()) {
      size_t len = 1;
      unsigned char c = static_cast<unsigned char>(value[j]);
      if (c >= 0xF0)
        len = 4;
      else if (c >= 0xE0)
        len = 3;
      else if (c >= 0xC0)
        len = 2;
      // Base64 turns `take` bytes into (take + 2) / 3 * 4 characters. 45 bytes give 60, and with
      // the 12 characters of "=?utf-8?b?" and "?=" the word is 72 long; a 46th byte would make 64
      // characters and is left for the next word.
      if ((take + len + 2) / 3 * 4 > 60) break;
      take += len;
      // A sequence cut short at the end of `value` can carry j past its size; substr clamps the
      // count, and the outer loop then ends.
      j += len;
    }
    if (j == i) j = std::min(value.size(), i + 1);
    // Line break plus space continues the header on a new line. Decoders drop white space between
    // neighbouring encoded words, so the text joins up again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + util::base64_encode(value.substr(i, j - i)) + "?=";
    i = j;
  }
  return out;
}

// Base64 in lines of 76 characters, the MIME limit, which is 57 input bytes a line. Each line ends
// in CRLF, and build_mime_message relies on that when it puts a boundary straight after the data.
// Empty data gives an empty string.
std::string wrap_base64(const std::string& data) {
  const std::string b = util::base64_encode(data);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string rfc5322_date() { return util::local_time_text("%a, %d %b %Y %H:%M:%S %z"); }

// A quote or backslash would disturb the quoted form, so such names take the extended,
// percent-encoded form just as non-ASCII ones do.
std::string filename_param(const std::string& name) {
  if (is_ascii(name) && name.find_first_of("\"\\") == std::string::npos) return "filename=\"" + name + "\"";
  return "filename*=utf-8''" + util::percent_encode(name, "!#$&+-.^_`|~");
}

// The keyed digest for CRAM-MD5: the password is the key and the server's decoded challenge is the
// data.
std::string hmac_md5_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return util::hex_encode(std::string(reinterpret_cast<char*>(out), len));
}

// A blocking socket reports an expired SO_RCVTIMEO or SO_SNDTIMEO as EAGAIN, which is why that
// counts as a timeout. Timeouts and refusals become std::system_error, because smtp_error_kind
// tells them apart by their code.
[[noreturn]] void throw_errno(int err, const std::string& what) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
    throw std::system_error(std::make_error_code(std::errc::timed_out), what + ": timed out");
  if (err == ECONNREFUSED)
    throw std::system_error(std::make_error_code(std::errc::connection_refused),
                            what + ": connection refused");
  throw SmtpNetworkError(what + ": " + std::strerror(err));
}

}  // namespace

// The first matching cast wins, so a derived class has to be tested before its base, or it would
// be reported under the base's name.
std::string smtp_error_kind(const std::exception& e) {
  if (dynamic_cast<const SMTPAuthenticationError*>(&e)) return "SMTPAuthenticationError";
  if (dynamic_cast<const SMTPNotSupportedError*>(&e)) return "SMTPNotSupportedError";
  if (dynamic_cast<const SMTPException*>(&e)) return "SMTPException";
  if (dynamic_cast<const SmtpCertificateError*>(&e)) return "SSLCertVerificationError";
  if (dynamic_cast<const SmtpTlsError*>(&e)) return "SSLError";
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code() == std::errc::timed_out) return "TimeoutError";
    if (se->code() == std::errc::connection_refused) return "ConnectionRefusedError";
    return "OSError";
  }
  if (dynamic_cast<const SmtpNetworkError*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Error";
}

// ---- MIME ---------------------------------------------------------------------------------------

std::vector<std::string> parse_address_list(const std::string& list) {
  // A comma separates only outside quotes and angle brackets: the list "A, B" <c>, d with its
  // quotes yields c and d. Where a piece has brackets, only the text inside the last pair is kept,
  // and empty pieces, as after a trailing comma, are dropped.
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    if (!quoted && c == '>' && angle > 0) --angle;
    if (c == ',' && !quoted && angle == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  std::vector<std::string> out;
  for (auto& p : parts) {
    std::string addr = util::trim(p);
    const auto lt = addr.rfind('<');
    const auto gt = addr.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt)
      addr = util::trim(addr.substr(lt + 1, gt - lt - 1));
    if (!addr.empty()) out.push_back(addr);
  }
  return out;
}

std::string build_mime_message(const MailMessage& m) {
  // These values are copied into header lines, where a CR or LF would end the line and let the
  // rest be read as another header. The body needs no such check, as it travels in base64.
  for (const auto* v : {&m.subject, &m.from, &m.to})
    if (has_line_break(*v))
      throw std::invalid_argument("Header values may not contain linefeed or carriage return characters");
  for (const auto& a : m.attachments)
    if (has_line_break(a.filename) || has_line_break(a.maintype) || has_line_break(a.subtype))
      throw std::invalid_argument("Header values may not contain linefeed or carriage return characters");

  std::string head = "Subject: " + encode_header_words(m.subject) + "\r\nFrom: " + m.from +
                     "\r\nTo: " + m.to + "\r\nDate: " + rfc5322_date() + "\r\nMIME-Version: 1.0\r\n";
  // With base64, long lines and non-ASCII text in the body stay within the line limit. The headers
  // end without the blank line, which each use adds itself.
  const std::string text_part_headers =
      "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n";
  if (m.attachments.empty()) return head + text_part_headers + "\r\n" + wrap_base64(m.body);

  // Standard base64 has no "-", so no line of encoded content can look like a delimiter, which
  // starts with "--".
  const std::string boundary = "===============" + util::hex_encode(util::random_bytes(12)) + "==";
  std::string out = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + text_part_headers + "\r\n" + wrap_base64(m.body);
  for (const auto& a : m.attachments) {
    out += "--" + boundary + "\r\nContent-Type: " + a.maintype + "/" + a.subtype +
           "\r\nContent-Disposition: attachment; " + filename_param(a.filename) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrap_base64(a.content);
  }
  // The trailing "--" marks the end of the last part.
  out += "--" + boundary + "--\r\n";
  return out;
}

// ---- TLS context --------------------------------------------------------------------------------

std::vector<std::string> _smtp_ca_candidates() {
  // The order is the precedence, since _smtp_ca_file takes the first path that exists.
  // REQUESTS_CA_BUNDLE is read only when SSL_CERT_FILE is unset or blank.
  std::vector<std::string> out;
  // The environment comes first, so an internal server with a private CA can be verified.
  std::string env = util::trim(base::env_get("SSL_CERT_FILE").value_or(""));
  if (env.empty()) env = util::trim(base::env_get("REQUESTS_CA_BUNDLE").value_or(""));
  if (!env.empty()) out.push_back(env);
  // The bundle of the CA-certificates package the program ships with.
  out.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  std::error_code ec;
  // On failure the path is empty and `ec` is set; `ec` has to be tested before the calls below
  // reuse it.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  std::vector<fs::path> dirs;
  if (!ec) dirs.push_back(exe_dir);
  try {
    // The code directory is added only if it resolves to another place than the executable's, so
    // the same files aren't listed twice. If this throws, the candidates found so far still stand.
    const fs::path code_dir = core::base_dir();
    if (!code_dir.empty() &&
        (dirs.empty() || fs::weakly_canonical(code_dir, ec) != fs::weakly_canonical(exe_dir, ec)))
      dirs.push_back(code_dir);
  } catch (...) {
  }
  for (const auto& d : dirs) {
    out.push_back((d / "certs" / "cacert.pem").string());
    out.push_back((d / "cacert.pem").string());
  }
  return out;
}

// Tests only that the path is a regular file. Whether it holds usable certificates shows when
// _smtp_tls_context loads it.
std::optional<std::string> _smtp_ca_file() {
  for (const auto& c : _smtp_ca_candidates()) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

// Built anew for each connection, so the CA file is looked up each time. SSL_VERIFY_PEER makes the
// handshake fail on a chain that can't be verified; the match against the host is set per session
// in start_tls.
std::shared_ptr<SSL_CTX> _smtp_tls_context() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throw SmtpTlsError(openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The library's default paths serve only when no candidate file exists. A file that is found but
  // can't be loaded is an error and not a reason to try the next one.
  if (auto ca = _smtp_ca_file()) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx.get(), ca->c_str(), nullptr) != 1)
      throw SmtpTlsError("cannot load CA file " + *ca + ": " + openssl_error_text());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw SmtpTlsError(openssl_error_text());
  }
  return ctx;
}

// ---- connection ---------------------------------------------------------------------------------

struct SmtpClient::Impl {
  std::string host;
  // In seconds. It limits each connection attempt and each blocking send or receive, not the
  // exchange as a whole, so a slow server can take longer in total.
  double timeout = 15;
  // -1 means no socket; close() and the client's destructor go by this.
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<SSL_CTX> ctx;
  // Set once EHLO or its HELO fallback succeeded.
  bool did_ehlo = false;
  bool esmtp = false;
  // Upper-case keyword and its parameters, in the order the server named them. ehlo() rebuilds the
  // list each time.
  std::vector<std::pair<std::string, std::string>> ext;
  // Bytes received but not yet consumed; they can include the start of a following reply.
  std::string inbuf;

  ~Impl() { close(); }

  // May be called repeatedly. The session goes first because it uses the descriptor; SSL_free does
  // not close a descriptor given through SSL_set_fd, so that is done separately.
  void close() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void set_io_timeouts() {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout);
    // The fraction becomes microseconds: 1.5 gives tv_sec 1 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Tries the resolved addresses in turn and keeps the first that connects. The socket is
  // non-blocking during the attempt, so poll can end it after the timeout; several dead addresses
  // each cost a full timeout. If none answers, the error of the last one is thrown.
  void connect_tcp(int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
      throw SmtpNetworkError("name lookup of " + host + " failed: " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int last_err = ECONNREFUSED;
    const int ms = static_cast<int>(timeout * 1000);
    for (auto* ai = res; ai; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        last_err = errno;
        continue;
      }
      const int flags = fcntl(s, F_GETFL, 0);
      fcntl(s, F_SETFL, flags | O_NONBLOCK);
      int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        rc = ::poll(&p, 1, ms);
        if (rc == 0) {
          ::close(s);
          last_err = ETIMEDOUT;
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the attempt is over; SO_ERROR says how it ended. The result is put
        // into rc and errno so that the check below handles immediate and delayed failures alike.
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc != 0) {
        last_err = errno;
        ::close(s);
        continue;
      }
      // Back to blocking mode, because write_all and fill don't poll but wait under the timeouts
      // set next.
      fcntl(s, F_SETFL, flags);
      fd = s;
      set_io_timeouts();
      return;
    }
    throw_errno(last_err, "connect to " + host + ":" + service);
  }

  // Needs a connected `fd` and a `ctx`. If the handshake throws, `ssl` stays set and is released
  // by close() through the destructor.
  void start_tls() {
    ssl = SSL_new(ctx.get());
    if (!ssl) throw SmtpTlsError(openssl_error_text());
    SSL_set_fd(ssl, fd);
    // An address is matched against the certificate's IP entries. Server name indication carries
    // DNS names only, so it is sent just for a host name.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    ERR_clear_error();
    // SSL_ERROR_SYSCALL can come without errno being set; clearing it first keeps a stale value
    // from being reported as the cause.
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc != 1) {
      const int err = SSL_get_error(ssl, rc);
      // A rejected certificate surfaces as a general TLS failure, so the verification result is
      // looked at first to give the precise reason and its own exception type.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        throw SmtpCertificateError(std::string("certificate verify failed: ") +
                                   X509_verify_cert_error_string(verify));
      if (err == SSL_ERROR_SYSCALL && errno != 0) throw_errno(errno, "TLS handshake with " + host);
      throw SmtpTlsError("TLS handshake with " + host + " failed: " + openssl_error_text());
    }
  }

  // Returns only when all of `data` is handed over, since one call may take just a part; `off`
  // counts what has gone out.
  void write_all(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl) {
        ERR_clear_error();
        errno = 0;
        // SSL_write takes its length as an int, so pieces are capped at 1 MiB (1 << 20).
        const int n =
            SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && errno != 0) throw_errno(errno, "send");
          throw SmtpTlsError("TLS write failed: " + openssl_error_text());
        }
        off += static_cast<size_t>(n);
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; this way it is an ordinary error.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_errno(errno, "send");
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  // Reads more bytes; false at end of stream.
  bool fill() {
    char buf[4096];
    if (ssl) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        inbuf.append(buf, static_cast<size_t>(n));
        return true;
      }
      const int err = SSL_get_error(ssl, n);
      // The peer closed the TLS session in the regular way. A bare end of the TCP stream, seen
      // below as a system error with errno 0, counts as end of stream too.
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (err == SSL_ERROR_SYSCALL) {
        if (errno == 0) return false;
        throw_errno(errno, "receive");
      }
      throw SmtpTlsError("TLS read failed: " + openssl_error_text());
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        inbuf.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      throw_errno(errno, "receive");
    }
  }

  // One reply: code and the lines' texts joined by "\n".
  std::pair<int, std::string> read_reply() {
    // Collects lines until one without "-" after the code: "250-A" and "250 B" return 250 and
    // "A\nB". The code is that of the last line. Bytes after it stay in `inbuf` for the next call.
    std::string text;
    for (;;) {
      size_t nl;
      while ((nl = inbuf.find('\n')) == std::string::npos) {
        // Pending and collected bytes count together, so a server that never sends a newline can't
        // make the buffer grow without end.
        if (inbuf.size() + text.size() > kMaxReply) throw SMTPException("line too long", -1);
        if (!fill()) {
          // Closing here sets `fd` to -1, and the client's destructor then doesn't try to send
          // QUIT on a dead connection.
          close();
          throw SMTPException("Connection unexpectedly closed", -1);
        }
      }
      std::string line = inbuf.substr(0, nl);
      inbuf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])))
        throw SMTPException("malformed reply: " + line.substr(0, 200), -1);
      if (text.size() + line.size() > kMaxReply) throw SMTPException("reply too long", -1);
      if (!text.empty()) text += "\n";
      text += line.size() > 4 ? line.substr(4) : "";
      // A bare "250" without any text is also a complete last line. The three digits were checked
      // above, so stoi can't fail.
      if (line.size() < 4 || line[3] != '-') return {std::stoi(line.substr(0, 3)), text};
    }
  }

  // One command, one reply, with no pipelining. `line` must hold no line break, or the server
  // would read two commands and the replies would fall out of step.
  std::pair<int, std::string> command(const std::string& line) {
    write_all(line + "\r\n");
    return read_reply();
  }

  void ehlo() {
    auto [code, text] = command("EHLO " + local_fqdn());
    // The earlier list goes before the new reply is judged, so after STARTTLS or a HELO fallback
    // nothing learned before remains.
    ext.clear();
    if (code != 250) {
      esmtp = false;
      // A server that refuses EHLO gets the older HELO. It names no extensions, so a later login
      // ends for want of AUTH.
      auto [hcode, htext] = command("HELO " + local_fqdn());
      if (hcode != 250) throw SMTPException(htext, hcode);
      did_ehlo = true;
      return;
    }
    esmtp = true;
    did_ehlo = true;
    bool first = true;
    size_t start = 0;
    // After the last line `start` becomes text.size() + 1, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (first) {  // the greeting line of the reply
        first = false;
        continue;
      }
      line = util::trim(line);
      if (line.empty()) continue;
      // Both separators split once: "SIZE 1000" gives SIZE and "1000", "AUTH=LOGIN" gives AUTH and
      // "LOGIN". Without a separator the whole line is the keyword.
      const auto sp = line.find_first_of(" =");
      std::string kw = util::upper_ascii(line.substr(0, sp));
      std::string params = sp == std::string::npos ? "" : util::trim(line.substr(sp + 1));
      bool merged = false;
      for (auto& [k, v] : ext)
        if (k == kw) {  // "AUTH=LOGIN" and "AUTH PLAIN" lines add up
          v += " " + params;
          merged = true;
        }
      if (!merged) ext.emplace_back(kw, params);
    }
  }

  void ehlo_if_needed() {
    if (!did_ehlo) ehlo();
  }

  const std::string* extension(const std::string& kw) const {
    for (const auto& [k, v] : ext)
      if (k == kw) return &v;
    return nullptr;
  }
};

SmtpClient::SmtpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Says QUIT only while a socket is open, and waits for the answer up to the I/O timeout. Errors
// are swallowed because an exception leaving a destructor would end the program.
SmtpClient::~SmtpClient() {
  if (!impl_ || impl_->fd < 0) return;
  try {
    impl_->command("QUIT");
  } catch (...) {
  }
  impl_->close();
}

bool SmtpClient::encrypted() const { return impl_->ssl != nullptr; }

const std::vector<std::pair<std::string, std::string>>& SmtpClient::extensions() const { return impl_->ext; }

void SmtpClient::login(const std::string& user, const std::string& password) {
  auto& c = *impl_;
  // Credentials are not sent over a plain connection, which is what smtp_connection leaves when
  // the server didn't offer STARTTLS.
  if (!c.ssl) throw SMTPNotSupportedError("STARTTLS extension not supported by server.");
  c.ehlo_if_needed();
  const std::string* auth = c.extension("AUTH");
  if (!auth) throw SMTPNotSupportedError("SMTP AUTH extension not supported by server.");
  std::vector<std::string> offered;
  {
    std::string cur;
    // The added space ends the last word, so it is pushed like the others.
    for (char ch : *auth + " ") {
      if (ch == ' ' || ch == '\t') {
        if (!cur.empty()) offered.push_back(util::upper_ascii(cur));
        cur.clear();
      } else {
        cur += ch;
      }
    }
  }
  std::vector<std::string> mechanisms;
  // The order of this list decides which mechanism is tried first, not the order in the server's
  // offer.
  for (const char* m : {"CRAM-MD5", "PLAIN", "LOGIN"})
    if (std::find(offered.begin(), offered.end(), m) != offered.end()) mechanisms.emplace_back(m);
  if (mechanisms.empty()) throw SMTPException("No suitable authentication method found.");

  std::optional<SMTPAuthenticationError> last;
  // A refused mechanism is remembered and the next one tried. As there is at least one, `last` is
  // set whenever the loop runs out.
  for (const auto& mech : mechanisms) {
    std::pair<int, std::string> r;
    if (mech == "CRAM-MD5") {
      r = c.command("AUTH CRAM-MD5");
      if (r.first == 334) {
        // A challenge that isn't valid base64 counts as empty; the server then judges the
        // response.
        const auto challenge = util::base64_decode(util::trim(r.second)).value_or("");
        r = c.command(util::base64_encode(user + " " + hmac_md5_hex(password, challenge)));
      }
    } else if (mech == "PLAIN") {
      // The form is NUL, user, NUL, password, with an empty authorization identity in front. The
      // NULs are built by count, because a "\0" literal would convert to an empty string.
      r = c.command("AUTH PLAIN " +
                    util::base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + password));
    } else {
      r = c.command("AUTH LOGIN");
      // Login and password each go out only after a 334; otherwise `r` keeps the refusal for the
      // check below.
      if (r.first == 334) r = c.command(util::base64_encode(user));
      if (r.first == 334) r = c.command(util::base64_encode(password));
    }
    if (r.first == 235 || r.first == 503) return;  // 503: already authenticated
    last.emplace(r.second, r.first);
  }
  throw *last;
}

void SmtpClient::send_message(const MailMessage& message) {
  auto& c = *impl_;
  // Built before any command, so a refused header throws while the session is still untouched.
  const std::string data = build_mime_message(message);
  c.ehlo_if_needed();
  const auto from = parse_address_list(message.from);
  const auto to = parse_address_list(message.to);
  // The envelope takes the first sender address only; with none it is "<>", the null sender.
  auto r = c.command("MAIL FROM:<" + (from.empty() ? std::string() : from.front()) + ">");
  if (r.first != 250) {
    c.command("RSET");
    throw SMTPException(r.second, r.first);
  }
  int accepted = 0;
  std::string refused;
  for (const auto& addr : to) {
    if (has_line_break(addr)) throw std::invalid_argument("address holds a line break");
    auto rr = c.command("RCPT TO:<" + addr + ">");
    // 251 means the server will forward the mail for a user who isn't local, so it counts as
    // accepted.
    if (rr.first == 250 || rr.first == 251) {
      ++accepted;
    } else {
      refused += (refused.empty() ? "" : "; ") + addr + ": " + std::to_string(rr.first) + " " + rr.second;
    }
  }
  // One accepted recipient is enough to go on. If there is none, RSET drops the open transaction
  // before the error is thrown.
  if (accepted == 0) {
    c.command("RSET");
    throw SMTPException("all recipients were refused" + (refused.empty() ? std::string() : ": " + refused));
  }
  r = c.command("DATA");
  if (r.first != 354) throw SMTPException(r.second, r.first);
  // Dot-stuffing: a line that starts with "." gets another.
  std::string payload;
  payload.reserve(data.size() + 64);
  // True at first because the message begins on a fresh line. A line ".x" goes out as "..x" and
  // the server removes the extra dot; undoubled, a line holding just "." would end the message
  // early.
  bool line_start = true;
  for (char ch : data) {
    if (line_start && ch == '.') payload += '.';
    payload += ch;
    line_start = ch == '\n';
  }
  // The closing dot must stand on a line of its own, so a missing line end is supplied first.
  if (!payload.empty() && payload.back() != '\n') payload += "\r\n";
  payload += ".\r\n";
  c.write_all(payload);
  r = c.read_reply();
  if (r.first != 250) throw SMTPException(r.second, r.first);
}

int smtp_implicit_tls_port() { return g_implicit_tls_port.load(); }
void set_smtp_implicit_tls_port_for_tests(int port) { g_implicit_tls_port.store(port); }

std::unique_ptr<SmtpClient> smtp_connection(const std::string& host, const std::string& port_text,
                                            double timeout) {
  const std::string t = util::trim(port_text);
  size_t used = 0;
  long long port = 0;
  try {
    port = std::stoll(t, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be the number: for "587x" stoll reads 3 of 4 characters and it is refused.
  // Text without digits or beyond the range of long long makes stoll throw and ends here too.
  if (t.empty() || used != t.size() || port < 0 || port > 65535)
    throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  if (port == 110 || port == 143 || port == 993 || port == 995)
    throw SMTPException(
        "Port " + std::to_string(port) +
        " is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 (SSL) to send mail.");
  auto impl = std::make_unique<SmtpClient::Impl>();
  impl->host = host;
  // Zero or a negative value means 15 seconds.
  impl->timeout = timeout > 0 ? timeout : 15;
  impl->ctx = _smtp_tls_context();
  impl->connect_tcp(static_cast<int>(port));
  // Here the handshake precedes the server's greeting. No EHLO is sent yet; login and send_message
  // do that through ehlo_if_needed.
  if (port == smtp_implicit_tls_port()) {
    impl->start_tls();
    auto [code, text] = impl->read_reply();
    if (code != 220) throw SMTPException(text, code);
  } else {
    auto [code, text] = impl->read_reply();
    if (code != 220) throw SMTPException(text, code);
    impl->ehlo();
    // Without this offer the connection stays plain, encrypted() returns false and login refuses
    // to run.
    if (impl->extension("STARTTLS")) {
      auto [scode, stext] = impl->command("STARTTLS");
      if (scode != 220) throw SMTPException(stext, scode);
      impl->inbuf.clear();  // nothing read before the upgrade may count after it
      impl->start_tls();
      // A second EHLO is needed, as servers may offer other extensions under TLS, often AUTH only
      // then.
      impl->ehlo();
    }
  }
  return std::unique_ptr<SmtpClient>(new SmtpClient(std::move(impl)));
}

std::unique_ptr<SmtpClient> smtp_connection(const std::string& host, int port, double timeout) {
  return smtp_connection(host, std::to_string(port), timeout);
}

// ---- report e-mail ------------------------------------------------------------------------------

bool _smtp_configured() {
  // Reads the settings without the fallback to the configuration that mail_settings applies.
  return !util::trim(metadata::_opt("smtp_server").value_or("")).empty() &&
         !util::trim(metadata::_opt("email_to").value_or("")).empty();
}

namespace {

std::string not_placeholder(std::string v) { return v == base::UNSET_PLACEHOLDER ? std::string() : v; }

// The mail settings in force: the stored ones, else the configuration's.
struct MailSettings {
  std::string host, port, sender, recipients, login, stored_pass, password;
};

MailSettings mail_settings() {
  // For host, port, sender and recipients the configuration steps in only when _opt returns
  // nothing, so an empty stored text stands. Login and password fall back when the stored value is
  // blank as well.
  const auto& cfg = base::base_config();
  MailSettings m;
  m.host = metadata::_opt("smtp_server").value_or(cfg.SMTP_SERVER);
  m.port = metadata::_opt("smtp_port").value_or(std::to_string(cfg.SMTP_PORT));
  m.sender = metadata::_opt("email_from").value_or(cfg.EMAIL_FROM);
  m.recipients = metadata::_opt("email_to").value_or(cfg.EMAIL_TO);
  const std::string stored_login = util::trim(metadata::_opt("email_user").value_or(""));
  m.login = !stored_login.empty() ? stored_login : util::trim(cfg.EMAIL_USER);
  m.stored_pass = util::trim(metadata::_opt("email_pass").value_or(""));
  // A password equal to the placeholder counts as none, whichever source it came from, while
  // `stored_pass` keeps the raw value.
  m.password = not_placeholder(!m.stored_pass.empty() ? m.stored_pass : util::trim(cfg.EMAIL_PASS));
  return m;
}

}  // namespace

std::string mail_unready_reason() {
  // A fresh installation's placeholders name reserved ".invalid" hosts that can never answer.
  const auto placeholder = [](const std::string& v) {
    const std::string t = util::lower_ascii(util::trim(v));
    return t.empty() || t.ends_with(".invalid");
  };
  // An empty result means mail can be sent as far as the settings tell; no connection is tried.
  // The first problem found is the one reported.
  try {
    const auto m = mail_settings();
    if (!_smtp_configured() || placeholder(m.host) || placeholder(m.recipients))
      return "no mail server or recipient is set up (Settings → Application settings → E-mail reports)";
    if (m.sender.empty() || m.recipients.empty()) return "no sender address is set up for e-mail";
    if (m.login.empty() || m.password.empty()) return "the mail server needs a login and password, and none is set up";
    return "";
  } catch (const std::exception& e) {
    spdlog::warn("mail_unready_reason: {}", e.what());
    return "the e-mail settings cannot be read";
  }
}

bool send_error_email(const std::string& subject, const std::string& body,
                      const std::vector<MailAttachment>& attachments) {
  // Declared outside the try block so that the handler for a refused login can still log it.
  std::string login;
  try {
    const auto m = mail_settings();
    const std::string& host = m.host;
    const std::string& port = m.port;
    const std::string& sender = m.sender;
    const std::string& recipients = m.recipients;
    login = m.login;
    const std::string& stored_pass = m.stored_pass;
    const std::string& password = m.password;

    metadata::log_debug("Wysyłanie e-maila: SMTP=" + host + ":" + port + ", From=" + sender +
                        ", To=" + recipients + ", User=" + login);
    // Shows which source the password came from without revealing it: "(None/brak)" followed by
    // "***" means the configuration's is used.
    metadata::log_debug(std::string("Hasło z bazy: ") +
                        (not_placeholder(stored_pass).empty() ? "(None/brak)" : "***") +
                        ", używam: " + (password.empty() ? "(brak)" : "***"));
    if (sender.empty() || recipients.empty()) {
      spdlog::error("Brak adresu nadawcy lub odbiorcy w ustawieniach e-mail");
      return false;
    }
    if (login.empty() || password.empty()) {
      spdlog::error("Brak loginu lub hasła SMTP w ustawieniach e-mail");
      return false;
    }
    MailMessage msg{subject, sender, recipients, body, attachments};
    (void)build_mime_message(msg);  // a refused header ends here, before any connection
    {
      // The inner block ends the client's life, and with it sends QUIT, before success is logged.
      // A failure while closing is swallowed there and doesn't turn a delivered mail into an
      // error.
      auto client = smtp_connection(host, port, 10);
      metadata::log_debug("Próba logowania SMTP: user='" + login + "'");
      client->login(login, password);
      metadata::log_debug("✅ Logowanie SMTP zakończone sukcesem");
      client->send_message(msg);
    }
    spdlog::info("✅ E-mail wysłany pomyślnie do {}", recipients);
    return true;
  } catch (const SMTPAuthenticationError& e) {
    spdlog::error("❌ Błąd autoryzacji SMTP: {}", e.what());
    metadata::log_debug("DEBUG: user='" + login + "'");
  } catch (const SMTPException& e) {
    spdlog::error("Błąd SMTP: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::error("Błąd wysyłki e-mail: {}: {}", smtp_error_kind(e), e.what());
    spdlog::error("send_error_email: {} raised in the SMTP exchange: {}", smtp_error_kind(e), e.what());
  }
  return false;
}

}  // namespace brenmoor::app::reporting
