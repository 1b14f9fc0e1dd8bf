// The connections of tq37 serve. cpp-httplib parses, routes and answers each
// request; this layer owns the sockets around it:
//
// - one thread polls every connection that is not being answered: it accepts,
//   reads what each client sends into that connection's buffer, within the
//   bounds of FrameLimits and a deadline, and sends what a response left
//   unsent; a client that sends or reads slowly waits there and holds no
//   worker;
// - a request read whole goes to one of a few worker threads, which hand it
//   to cpp-httplib from the buffer: a worker never waits for a client;
// - the connections are bounded in number: when a new one would pass the
//   bound, the one idle longest is closed.
//
// The listening sockets are the only ones on their port (no SO_REUSEPORT, and
// SO_EXCLUSIVEADDRUSE on Windows), and every connection has TCP_NODELAY: a
// response goes out as soon as it is written.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#endif
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"

namespace tq37serve {

struct ConnectionLimits {
  FrameLimits frame;
  std::chrono::milliseconds request{10000};  // from a request's first byte to its last
  std::chrono::milliseconds idle{5000};      // a kept-alive connection between requests
  std::chrono::milliseconds send{10000};     // a response without progress
  std::chrono::milliseconds linger{2000};    // reading on after the last response, before closing
  size_t linger_bytes = 1024 * 1024;         // read and dropped meanwhile, at most
  size_t connections = 256;                  // open at once
  size_t requests_per_connection = 1000;
  size_t unsent = 1024 * 1024;  // a response's bytes waiting for a slow client
  size_t workers = 16;
};

class GuardedServer : public httplib::Server {
 public:
  struct Connection;

  explicit GuardedServer(const ConnectionLimits& limits = {});
  ~GuardedServer() override;

  // Listens on host:port (port 0: a free one), at every address of a name
  // that resolves to several, all on one port. Nothing when it does, else
  // the reason for a person.
  std::optional<std::string> Listen(const std::string& host, int port);
  int port() const { return port_; }
  size_t workers() const { return limits_.workers; }
  // The addresses listened on, as a URL writes them (127.0.0.1, [::1]).
  const std::vector<std::string>& bound() const { return bound_; }

  // Serves until Stop(); requests that are being answered go on.
  void Run();
  // From any thread.
  void Stop();
  bool stopping() const;
  // After Run: waits up to wait for the answers in progress; false when
  // some still run.
  bool WaitForWorkers(std::chrono::milliseconds wait);
  size_t busy_workers() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Work();
  void Answer(Connection& c);
  void Hand(std::unique_ptr<Connection> c);  // a worker gives a connection back
  void Wake();
  // Poller thread only.
  void Accept(socket_t listener);
  void Receive(Connection& c);
  void Flush(Connection& c);
  void Consider(std::unique_ptr<Connection>& slot);
  void Refuse(Connection& c, int status, const char* reason);
  void Expire(std::unique_ptr<Connection>& slot);

  const ConnectionLimits limits_;
  int port_ = 0;
  std::vector<socket_t> listeners_;
  std::vector<std::string> bound_;
  socket_t wake_socket_ = INVALID_SOCKET;
  std::vector<std::unique_ptr<Connection>> idle_;  // poller thread only

  mutable std::mutex mutex_;
  std::condition_variable work_ready_, worker_done_;
  std::deque<std::unique_ptr<Connection>> ready_;     // to answer
  std::deque<std::unique_ptr<Connection>> returned_;  // answered, for the poller
  size_t busy_ = 0;       // connections handed to workers, answered or waiting
  size_t answering_ = 0;  // workers in cpp-httplib
  bool stop_ = false;
  bool finished_ = false;  // workers may end
  std::vector<std::thread> workers_;
};

}  // namespace tq37serve
