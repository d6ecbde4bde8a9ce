#pragma once
// A thin layer over libsmbclient. Each SmbConn owns its own library context, so operations on
// different threads (and a forced session refresh) never share a connection. Failures throw
// std::filesystem::filesystem_error carrying the library's errno.
#include <utility>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::storage::smb {

struct Entry {
  std::string name;
  bool is_dir = false;
};
struct Stat {
  bool is_dir = false;
  std::int64_t size = 0;
};
struct Volume {
  std::int64_t total = 0, free = 0;
};

//! Test servers listen on a high port; 0 means the library default (445). A port written in the
//! share path (`\\host:port\share`) wins over it.
void set_port(int port);

//! The host and port of a share path's server part: "nas:1445" is ("nas", 1445), "nas" is
//! ("nas", 0), "[fe80::1]:1445" is ("[fe80::1]", 1445); nullopt for a port that is no number from
//! 1 to 65535 or a server without a host.
std::optional<std::pair<std::string, int>> split_server_port(const std::string& server);

class SmbConn;
//! An open file on a share; keeps its connection alive. Closed by the destructor (errors dropped)
//! or by close(), which reports them.
class SmbFile {
 public:
  SmbFile(std::shared_ptr<SmbConn> conn, void* handle, std::string unc);
  ~SmbFile();
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;
  //! Bytes read (0 at the end); throws on failure.
  std::size_t read(char* buf, std::size_t n);
  void write_all(const char* buf, std::size_t n);
  void close();

 private:
  std::shared_ptr<SmbConn> conn_;
  void* handle_;
  std::string unc_;
};

class SmbConn : public std::enable_shared_from_this<SmbConn> {
 public:
  //! `username` empty: the credentials registered for the server are offered (see repo_access).
  SmbConn(std::string username, std::string password);
  ~SmbConn();
  SmbConn(const SmbConn&) = delete;
  SmbConn& operator=(const SmbConn&) = delete;

  //! nullopt when nothing is there; throws for other failures (unreachable, logon refused).
  std::optional<Stat> stat(const std::string& unc);
  std::vector<Entry> listdir(const std::string& unc);
  void mkdir(const std::string& unc);
  void unlink(const std::string& unc);
  void rename(const std::string& from_unc, const std::string& to_unc);
  Volume statvfs(const std::string& unc);
  //! The connection must be held by a shared_ptr (make_conn).
  std::unique_ptr<SmbFile> open(const std::string& unc, int flags, mode_t mode = 0644);
  void* context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<SmbConn> make_conn(std::string username, std::string password);

//! `smb://server[:port]/share/sub` of a UNC path, percent-encoded for the library.
std::string to_url(const std::string& unc);
//! The last error code of a failed library call as a filesystem_error.
[[noreturn]] void throw_errno(int err, const std::string& what, const std::string& path);

}  // namespace brenmoor::storage::smb
