#pragma once
// The process entry: the container-swap mode, the listening settings, the port guard and serving.
#include <functional>
#include <string>
#include <vector>

namespace brenmoor::base {

//! What the entry needs from the application, so that its initialisation can be swapped in.
struct EntryHooks {
  //! Initialises the application (configuration, logging, master key, routes...). Throws to stop
  //! the start.
  std::function<void()> initialise_application;
  //! Serves host:port with `threads` workers until stop_serving(); calls `on_listening` with the
  //! bound port. Throws std::runtime_error when it cannot listen.
  std::function<void(const std::string& host, int port, int threads, std::function<void(int)> on_listening)> serve;
  //! Ends serve(); called from the signal thread.
  std::function<void()> stop_serving;
  //! Asks running jobs to stop (their child process groups end); called on SIGTERM/SIGINT.
  std::function<void()> stop_jobs;
  //! The runtime option reader (`_opt_int`).
  std::function<long long(const std::string&, long long)> opt_int;
  //! The container-swap mode (`docker_recreate_main`): the process exit status.
  std::function<int()> docker_recreate_main;
};

//! Runs the whole entry and returns the process exit status: the swap mode's status, 1 for a
//! start-up error (message on stderr), 0 when the server stopped (SIGTERM/SIGINT stop serving and
//! the running jobs). Once listening it writes "Brenmoor: nasłuchiwanie na <host>:<port>" to stderr
//! with the bound port (port 0 picks a free one).
int run_entry(const std::vector<std::string>& args, const EntryHooks& hooks);

struct ListenSettings {
  std::string host;
  int port = 8444;
  int threads = 8;
};
//! KELTO_WAITRESS_HOST / _PORT / _THREADS over the runtime options. Throws std::invalid_argument
//! for a set variable that is not a decimal integer, or a port/thread count out of range.
ListenSettings read_listen_settings(const std::function<long long(const std::string&, long long)>& opt_int);

//! Returns when host:port can be bound; may end a stale instance of this program that holds it.
//! Throws std::runtime_error "Port h:p jest nadal zajęty..." otherwise.
void ensure_port_available(const std::string& host, int port);
bool _can_bind(const std::string& host, int port);
std::vector<int> _list_listening_pids(const std::string& host, int port);

struct BaseConfig;
//! Resolves the master key for the start (file, KELTO_FERNET_KEY, FERNET_KEY against the metadata
//! database), warns when KELTO_FERNET_KEY differs from the installation key and self-tests the
//! cipher. Throws KeyProbeError (logged "❌ ...") or std::runtime_error "Nieprawidłowy klucz
//! szyfrowania: ..."; either stops the start.
std::string startup_master_key(const BaseConfig& cfg);

//! The mode that a later subsystem fills: until then it reports that it is not available (2).
int docker_recreate_main_unavailable();

}  // namespace brenmoor::base
