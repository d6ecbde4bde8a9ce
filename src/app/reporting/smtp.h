#pragma once
// The SMTP client of the panel: one connection per exchange (plain, STARTTLS or implicit TLS on 465),
// AUTH with CRAM-MD5, PLAIN or LOGIN, a MIME message writer, and the report e-mail sender.
// An own client on OpenSSL: libcurl picks one SASL mechanism in its own order and ends on the first
// refusal, and it runs login and send as one transfer, so the mechanism fall-back and the separate
// login / send steps with their failure kinds cannot be had through it.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace brenmoor::app::reporting {

//! The SMTP error family; `code` is the server's reply code (0 when there was no reply).
class SMTPException : public std::runtime_error {
 public:
  explicit SMTPException(const std::string& text, int code = 0) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
//! The server refused the credentials (its reply is the text).
class SMTPAuthenticationError : public SMTPException {
 public:
  using SMTPException::SMTPException;
};
//! This connection cannot authenticate (no encryption, no AUTH).
class SMTPNotSupportedError : public SMTPException {
 public:
  using SMTPException::SMTPException;
};
//! A TLS failure other than certificate verification.
class SmtpTlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! The server certificate did not verify; the text contains "certificate verify failed".
class SmtpCertificateError : public SmtpTlsError {
 public:
  using SmtpTlsError::SmtpTlsError;
};
//! Name lookup, reset and other network failures. A refused connection and a time-out are
//! std::system_error with std::errc::connection_refused / std::errc::timed_out.
class SmtpNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Short name of an error's kind, for log lines ("SMTPException", "TimeoutError", ...).
std::string smtp_error_kind(const std::exception& e);

struct MailAttachment {
  std::string filename;
  std::string content;  // bytes
  std::string maintype = "application";
  std::string subtype = "octet-stream";
};

struct MailMessage {
  std::string subject, from, to;  // `to`: an RFC 5322 address list, written as given
  std::string body;               // UTF-8 text
  std::vector<MailAttachment> attachments;
};

//! The message as RFC 5322 / MIME text with CRLF line ends. Throws std::invalid_argument for a
//! header value (or attachment name) holding a line break.
std::string build_mime_message(const MailMessage& message);
//! The addresses of an address list ("A <a@x>, b@y" gives a@x, b@y).
std::vector<std::string> parse_address_list(const std::string& list);

//! A TLS client context: TLS 1.2+, chain and host name verified, the CA file of _smtp_ca_file()
//! or the default trust store. Throws SmtpTlsError when a CA file holds no usable certificate.
std::shared_ptr<SSL_CTX> _smtp_tls_context();
//! The CA file candidates in the order they are tried (existing or not).
std::vector<std::string> _smtp_ca_candidates();
//! The first candidate that exists as a file, else nothing (default trust store).
std::optional<std::string> _smtp_ca_file();

//! One connection to the SMTP server, for one exchange on one thread. Destroying it sends QUIT
//! (failures ignored) and closes the connection.
class SmtpClient {
 public:
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  //! AUTH with the first listed of CRAM-MD5, PLAIN, LOGIN that the server accepts. Never sends
  //! credentials over an unencrypted connection. Throws SMTPNotSupportedError,
  //! SMTPAuthenticationError, SMTPException, or the network/TLS errors.
  void login(const std::string& user, const std::string& password);
  //! MAIL FROM the From address, RCPT TO every To address, DATA. Throws SMTPException when every
  //! recipient is refused or a step is answered with an error.
  void send_message(const MailMessage& message);

  bool encrypted() const;
  //! Extension keywords of the last EHLO reply (upper case) with their parameters.
  const std::vector<std::pair<std::string, std::string>>& extensions() const;

  struct Impl;

 private:
  friend std::unique_ptr<SmtpClient> smtp_connection(const std::string&, const std::string&, double);
  explicit SmtpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! Connects (see the port rules: 110/143/993/995 refused before any network activity; 465 implicit
//! TLS; else EHLO and STARTTLS when offered). `timeout` bounds the connect and every reply wait.
//! Throws std::invalid_argument for a port that is no whole number, SMTPException, SmtpTlsError,
//! std::system_error or SmtpNetworkError; nothing half-open is left.
std::unique_ptr<SmtpClient> smtp_connection(const std::string& host, const std::string& port,
                                            double timeout = 15);
std::unique_ptr<SmtpClient> smtp_connection(const std::string& host, int port, double timeout = 15);

//! The port that speaks TLS from the first byte (465; tests move it to a free port).
int smtp_implicit_tls_port();
void set_smtp_implicit_tls_port_for_tests(int port);

//! True when the runtime `smtp_server` and `email_to` are both non-blank.
bool _smtp_configured();

//! Why a report mail cannot go with the stored settings, as an English text key (no server or
//! recipient, no sender, no login or password); empty when it can be tried. Never throws.
std::string mail_unready_reason();

//! Sends one message with attachments to the configured recipients; true when the server took it.
//! Never throws; failures are logged without any part of the password.
bool send_error_email(const std::string& subject, const std::string& body,
                      const std::vector<MailAttachment>& attachments = {});

}  // namespace brenmoor::app::reporting
