// PostgreSQL 15 as the tests run it: a cluster of their own, made by
// Debian's initdb in a temporary folder outside the checkout (which may sit
// in a folder no one else may enter), served by its postgres as a child of
// the test on a Unix socket in that folder and on 127.0.0.1, and stopped
// with the fixture: also when a test fails, and when the test itself dies
// (the server is told by the parent-death signal). As root it runs as the
// package's postgres user, since initdb and postgres refuse root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tq37test {

class PostgresServer {
 public:
  // Where Debian's PostgreSQL 15 programs are; "" when they are not.
  static std::string BinDir();
  // Whether a server that cannot be had fails the tests rather than skipping them.
  static bool Required();

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "" once it serves; otherwise why it does not.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // A database of its own for a test, made empty; its URL over TCP, and its
  // connection string on the Unix socket.
  std::string CreateDatabase(const std::string& name);
  std::string Url(const std::string& database) const;
  std::string SocketConnection(const std::string& database) const;

  // Stops the server (fast: sessions end at once, as on a restart of the
  // database; immediate: as a crash) and starts it again on the same port.
  void Stop(bool immediate = false);
  bool Start();
  void Restart() {
    Stop();
    Start();
  }

  // Every row of a query on the database, each row's columns joined by '|';
  // a failed query gives one row "ERROR: ...".
  std::vector<std::string> Query(const std::string& database, const std::string& sql) const;
  // The server's log, for a failure message.
  std::string Log() const;

 private:
  bool MakeCluster();

  std::string folder_, data_, error_;
  uint16_t port_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t server_ = -1;
};

}  // namespace tq37test
