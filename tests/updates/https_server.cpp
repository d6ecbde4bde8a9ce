/*
 * Creates certificates with the openssl command in a temporary folder, then runs two TLS servers
 * on free loopback ports whose requests all end in Impl::serve. Tests change the answers through
 * set and clear while server threads read them, so one mutex guards the answers and the hit
 * counts. Start-up order matters: certificates, servers, handlers, ports, then the listening
 * threads.
 */
#include "https_server.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/http_listen.h"

namespace fs = std::filesystem;

namespace brenmoor::testing {

struct ReleaseSite::Impl {
  fs::path dir;
  std::unique_ptr<httplib::SSLServer> server, untrusted;
  std::thread t1, t2;
  int port = 0, untrusted_port = 0;
  mutable std::mutex mu;
  std::map<std::string, SiteAnswer> answers;
  std::map<std::string, int> hits;

  void serve(const httplib::Request& req, httplib::Response& res) {
    SiteAnswer a;
    {
      std::lock_guard lock(mu);
      // Counted before the lookup, so a request that ends in 404 is a hit too. The path excludes
      // the query string, so "/cut?token=secret" finds the answer set for "/cut".
      ++hits[req.path];
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      // The answer is copied so that the lock is released before any pause; otherwise a delayed
      // answer would block set, hits and the other server.
      a = it->second;
    }
    if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    if (!a.redirect_to.empty()) {
      res.set_redirect(a.redirect_to);
      return;
    }
    res.status = a.status;
    if (a.chunked) {
      // The provider runs after serve has returned, so it captures its own copy of the answer.
      res.set_chunked_content_provider("application/octet-stream", [a](size_t, httplib::DataSink& sink) {
        sink.write(a.body.data(), a.body.size());
        sink.done();
        return true;
      });
      return;
    }
    res.set_content_provider(a.body.size(), "application/octet-stream",
                             [a](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t half = a.body.size() / 2;
                               size_t end = a.body.size();
                               // With a body of 200000 and cut_after 100000, the first call writes
                               // 100000 bytes; the second arrives at offset 100000 and returns
                               // false, which drops the connection short of the announced length.
                               if (a.cut_after && offset >= a.cut_after) return false;
                               if (a.cut_after) end = a.cut_after;
                               if (a.stall_ms && offset < half) end = half;
                               // Applied after the stall limit, so small pieces still meet the
                               // halfway point exactly, and the pause below is reached once. For
                               // 20000 bytes it comes after byte 10000 has been written.
                               if (a.piece) end = std::min(end, offset + a.piece);
                               sink.write(a.body.data() + offset, end - offset);
                               if (a.stall_ms && end == half)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(a.stall_ms));
                               return true;
                             });
  }
};

namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

ReleaseSite::ReleaseSite() : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/brenmoor-release-site-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  impl_->dir = tmpl;
  const std::string d = impl_->dir.string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj '/CN=Brenmoor test CA'");
  run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d + "/server.csr -subj '/CN=localhost'");
  std::ofstream(impl_->dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  // This certificate names the right address as well, which leaves the missing trust as the one
  // reason to refuse it.
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/self.key -out " + d +
      "/self.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'");
  impl_->server = std::make_unique<httplib::SSLServer>((d + "/server.pem").c_str(), (d + "/server.key").c_str());
  impl_->untrusted = std::make_unique<httplib::SSLServer>((d + "/self.pem").c_str(), (d + "/self.key").c_str());
  for (auto* s : {impl_->server.get(), impl_->untrusted.get()}) {
    if (!s->is_valid()) throw std::runtime_error("TLS server setup failed");
    s->Get(".*", [this](const httplib::Request& q, httplib::Response& r) { impl_->serve(q, r); });
  }
  // Binding here, before the threads start, means the ports are known when the constructor
  // returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->untrusted_port = impl_->untrusted->bind_to_any_port("127.0.0.1");
  impl_->t1 = testing::listen_in_background(*impl_->server);
  impl_->t2 = testing::listen_in_background(*impl_->untrusted);
}

// The listening threads end once their servers stop, so joining first would hang. The error_code
// form keeps a failed removal from throwing out of the destructor.
ReleaseSite::~ReleaseSite() {
  impl_->server->stop();
  impl_->untrusted->stop();
  impl_->t1.join();
  impl_->t2.join();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

std::string ReleaseSite::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string ReleaseSite::untrusted_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->untrusted_port);
}
std::string ReleaseSite::ca_file() const { return (impl_->dir / "ca.pem").string(); }

void ReleaseSite::set(const std::string& path, SiteAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

// The site is shared by the tests of a program, so counts are dropped along with answers;
// otherwise hits() would include requests of earlier tests.
void ReleaseSite::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->answers.clear();
  impl_->hits.clear();
}

int ReleaseSite::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

// The static local is built once even when threads race for it, so the three RSA keys are
// generated a single time per program.
ReleaseSite& release_site() {
  static ReleaseSite site;
  return site;
}

}  // namespace brenmoor::testing
