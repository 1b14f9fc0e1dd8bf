#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tq37test {
namespace {

constexpr const char* kProxySide = "127.0.0.2";  // the proxy's own address towards the server
constexpr const char* kTable = "tq37_proxy";

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Closes with a reset rather than an orderly end.
void CloseWithReset(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Everything from one socket to the other: false once either end is done.
bool Carry(int from, int to) {
  char buffer[16384];
  const ssize_t got = recv(from, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    const ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

int RunShell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string EnterOwnNetwork() {
  if (geteuid() != 0) return "a network namespace of the test's own needs root";
  if (RunShell("nft --version") != 0)
    return "nft is not installed (scripts/install-deps installs nftables)";
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("no network namespace of the test's own: ") + std::strerror(errno);
  }
  if (RunShell("ip link set lo up") != 0)
    return "the loopback of the test's own network did not come up";
  return "";
}

TcpProxy::TcpProxy(uint16_t upstream) : upstream_(upstream) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Address("127.0.0.1", 0);
  socklen_t size = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("the proxy cannot listen: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TcpProxy::~TcpProxy() {
  if (dropping_) Restore();
  stop_ = true;
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  CloseAll(false);
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void TcpProxy::Reset() {
  resetting_ = true;
  CloseAll(true);
}

std::string TcpProxy::Filter(const std::string& command) const {
  return RunShell("nft " + command) == 0 ? "" : "nft " + command + " failed";
}

std::string TcpProxy::Drop() {
  const std::string port = std::to_string(port_);
  const std::string chain = std::string("inet ") + kTable + " out";
  for (const std::string& command :
       {std::string("add table inet ") + kTable,
        "'add chain " + chain + " { type filter hook output priority 0; }'",
        "add rule " + chain + " tcp dport " + port + " drop",
        "add rule " + chain + " tcp sport " + port + " drop",
        "add rule " + chain + " ip saddr " + kProxySide + " drop",
        "add rule " + chain + " ip daddr " + kProxySide + " drop"}) {
    if (std::string failed = Filter(command); !failed.empty()) return failed;
  }
  dropping_ = true;
  return "";
}

void TcpProxy::Restore() {
  if (dropping_) Filter(std::string("delete table inet ") + kTable);
  dropping_ = false;
  resetting_ = false;
}

void TcpProxy::CloseAll(bool reset) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Pair& p : pairs_) {
    for (int fd : {p.client, p.server}) reset ? CloseWithReset(fd) : (void)close(fd);
  }
  pairs_.clear();
}

size_t TcpProxy::carried() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pairs_.size();
}

void TcpProxy::Accept() {
  const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ++accepted_;
  if (resetting_) {
    CloseWithReset(client);
    return;
  }
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = Address(kProxySide, 0), to = Address("127.0.0.1", upstream_);
  if (bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(server);
    CloseWithReset(client);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  pairs_.push_back(Pair{client, server});
}

void TcpProxy::Serve() {
  while (!stop_) {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<Pair> pairs;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pairs = pairs_;
    }
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) Accept();
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      // A pair reset meanwhile is gone, and its descriptors with it.
      const bool still = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
        return p.client == c.fd && p.server == s.fd;
      });
      if (!still) continue;
      bool open = true;
      if (c.revents & (POLLIN | POLLHUP | POLLERR)) open = Carry(c.fd, s.fd);
      if (open && (s.revents & (POLLIN | POLLHUP | POLLERR))) open = Carry(s.fd, c.fd);
      if (open) continue;
      for (auto at = pairs_.begin(); at != pairs_.end(); ++at) {
        if (at->client == c.fd) {
          close(at->client);
          close(at->server);
          pairs_.erase(at);
          break;
        }
      }
    }
  }
}

}  // namespace tq37test
