#include "base/process_entry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/config.h"
#include "base/env.h"
#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "base/platform.h"
#include "util/heap.h"

namespace brenmoor::base {
namespace {

std::string join_pids(const std::vector<int>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) s += (i ? ", " : "") + std::to_string(pids[i]);
  return s + "]";
}

}  // namespace

int docker_recreate_main_unavailable() {
  std::fputs("Tryb --apply-docker-update nie jest dostępny w tej wersji.\n", stderr);
  spdlog::error("--apply-docker-update: container-swap mode is not available in this build");
  return 2;
}

ListenSettings read_listen_settings(const std::function<long long(const std::string&, long long)>& opt_int) {
  ListenSettings s;
  s.host = env_get("KELTO_WAITRESS_HOST").value_or("127.0.0.1");
  // The runtime options are read even when the variables are set.
  long long port = opt_int ? opt_int("waitress_port", 8444) : 8444;
  if (auto e = env_int("KELTO_WAITRESS_PORT")) port = *e;
  long long threads = opt_int ? opt_int("waitress_threads", 8) : 8;
  if (auto e = env_int("KELTO_WAITRESS_THREADS")) threads = *e;
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535: " + std::to_string(port));
  // A pool without workers would accept connections and never answer them.
  if (threads < 1 || threads > 1024)
    throw std::invalid_argument("invalid thread count: " + std::to_string(threads));
  s.port = static_cast<int>(port);
  s.threads = static_cast<int>(threads);
  return s;
}

bool _can_bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Linux refuses a plain bind while closed connections of an ended listener linger in TIME_WAIT;
  // the HTTP server binds with SO_REUSEADDR, so the test asks what the server will ask. A live
  // listener still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> _list_listening_pids(const std::string& host, int port) {
  try {
    return platform::listening_pids(host, port);
  } catch (const std::exception& e) {
    spdlog::error("Nie udało się pobrać PID z netstat: {}", e.what());
    return {};
  }
}

void ensure_port_available(const std::string& host, int port) {
  if (_can_bind(host, port)) return;
  bool auto_kill = is_truthy(env_get("KELTO_AUTO_KILL_STALE_PORT").value_or("1"));
  auto pids = _list_listening_pids(host, port);
  const int self = static_cast<int>(::getpid());
  pids.erase(std::remove(pids.begin(), pids.end(), self), pids.end());
  spdlog::warn("Port {}:{} zajęty. PID-y: {}", host, port, join_pids(pids));
  if (auto_kill) {
    for (int pid : pids) {
      // Only a stale instance of this very program is ended; anything else is left alone.
      if (!platform::is_own_program(pid)) continue;
      spdlog::warn("Kończę nieaktualny proces panelu blokujący port: PID={}", pid);
      platform::kill_process(pid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!_can_bind(host, port))
    throw std::runtime_error(
        "Port " + host + ":" + std::to_string(port) +
        " jest nadal zajęty. Zatrzymaj proces blokujący port lub ustaw inny waitress_port.");
}

int run_entry(const std::vector<std::string>& args, const EntryHooks& hooks) {
  if (std::find(args.begin(), args.end(), "--apply-docker-update") != args.end())
    return hooks.docker_recreate_main ? hooks.docker_recreate_main() : docker_recreate_main_unavailable();

  std::fputs("Brenmoor: ładowanie aplikacji (import app)...\n", stderr);
  std::fflush(stderr);
  util::hold_heap_thresholds();  // before any thread: what a run's threads free goes back
  // SIGTERM/SIGINT are taken by one thread (every later thread inherits the blocked mask), which
  // stops the jobs and the server so the process ends through its normal return.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The signal thread is this function's own: when serving ends without a signal it is woken with
  // one it then ignores, and joined before the function returns.
  struct SignalThread {
    std::atomic<bool> leaving{false};
    std::thread thread;
    ~SignalThread() {
      if (!thread.joinable()) return;
      leaving = true;
      pthread_kill(thread.native_handle(), SIGTERM);
      thread.join();
    }
  } signal_thread;
  signal_thread.thread = std::thread([stop_signals, hooks, &leaving = signal_thread.leaving] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0 || leaving) return;
    spdlog::warn("Otrzymano sygnał {}: zatrzymuję zadania i serwer HTTP", sig);
    try {
      if (hooks.stop_jobs) hooks.stop_jobs();
    } catch (const std::exception& e) {
      spdlog::error("Zatrzymywanie zadań: {}", e.what());
    }
    if (hooks.stop_serving) hooks.stop_serving();
  });
  try {
    if (hooks.initialise_application) hooks.initialise_application();
    ListenSettings ls = read_listen_settings(hooks.opt_int);
    if (ls.port != 0) ensure_port_available(ls.host, ls.port);
    spdlog::warn("Start serwera HTTP: host={}, port={}, threads={}", ls.host, ls.port, ls.threads);
    if (!hooks.serve) throw std::runtime_error("Serwer HTTP nie jest dostępny");
    hooks.serve(ls.host, ls.port, ls.threads, [&ls](int bound) {
      std::fprintf(stderr, "Brenmoor: nasłuchiwanie na %s:%d\n", ls.host.c_str(), bound);
      std::fflush(stderr);
    });
    spdlog::warn("Serwer HTTP zatrzymany");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    spdlog::default_logger()->flush();
    return 1;
  }
}

std::string startup_master_key(const BaseConfig& cfg) {
  ProbeTarget target;
  target.host = cfg.SERVER;
  target.port = cfg.PG_PORT;
  target.password = cfg.PGPASSWORD;
  target.user = cfg.PG_ADMIN_USER;
  target.dbname = metadata_connection_settings(cfg).dbname;
  std::string key;
  try {
    key = resolve_fernet_key(cfg.FERNET_KEY, target);
  } catch (const KeyProbeError& e) {
    spdlog::error("❌ {}", e.what());
    throw;
  }
  try {
    auto install = preferred_install_fernet_key(cfg.FERNET_KEY);
    std::string env_key = trim(env_text("KELTO_FERNET_KEY"));
    if (install && !install->empty() && !env_key.empty() && *install != env_key)
      spdlog::warn(
          "KELTO_FERNET_KEY w środowisku różni się od aktywnego klucza instalacji. Aplikacja działa na "
          "kluczu "
          "zapisanym lokalnie, ale przy odtworzeniu bez pliku fernet.key użycie starego .env może zablokować "
          "dostęp "
          "do zaszyfrowanych danych.");
  } catch (...) {
  }
  try {
    Fernet f(key);
    f.encrypt("brenmoor-self-test");
  } catch (const std::exception& e) {
    spdlog::error("❌ Błąd inicjalizacji Fernet z podanym kluczem: {}", e.what());
    throw std::runtime_error(std::string("Nieprawidłowy klucz szyfrowania: ") + e.what());
  }
  return key;
}

}  // namespace brenmoor::base
