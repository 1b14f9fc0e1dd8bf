// Socket on POSIX: a non-blocking TCP socket, every wait a poll within the
// deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "link/posix_wait.h"
#include "link/socket.h"

namespace tq37 {
namespace {

bool Fail(SocketError* error, const char* call, int code) {
  error->call = call;
  error->code = code;
  return false;
}

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0
#endif

}  // namespace

namespace {

void KeepAlive(int fd) {
  const int on = 1;
  const int idle = Socket::kKeepAliveIdleSeconds, interval = Socket::kKeepAliveIntervalSeconds,
            probes = Socket::kKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#if defined(TCP_USER_TIMEOUT)
  // Bytes sent into a connection whose peer is gone are given up as soon as
  // the probes would have been: without it, retransmission goes on for
  // many minutes, and keep-alive waits for it.
  const unsigned int user_timeout_ms = (idle + interval * probes) * 1000;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
#endif
}

}  // namespace

bool Socket::Connect(const SocketAddress& address, bool keep_alive, Deadline& deadline,
                     SocketError* error) {
  struct sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  socklen_t length;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    in6->sin6_scope_id = address.scope;
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    std::memcpy(&in4->sin_addr, address.bytes, 4);
    length = sizeof *in4;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(error, "socket", errno);
  handle_ = fd;
  // The request leaves in one write; the answers of the negotiation and the
  // request must not wait for an acknowledgement either.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (keep_alive) KeepAlive(fd);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return Fail(error, "connect", errno);
  const Readiness readiness = WaitReady(fd, POLLOUT, deadline);
  if (readiness == Readiness::kExpired) return Fail(error, "connect", 0);
  int result = 0;
  socklen_t result_length = sizeof result;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &result_length) != 0) {
    return Fail(error, "getsockopt", errno);
  }
  if (result != 0) return Fail(error, "connect", result);
  return true;
}

bool Socket::Send(const uint8_t* bytes, uint32_t count, Deadline& deadline, SocketError* error) {
  const int fd = static_cast<int>(handle_);
  uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(error, "send", errno);
    const Readiness readiness = WaitReady(fd, POLLOUT, deadline);
    if (readiness == Readiness::kExpired) return Fail(error, "send", 0);
    if (readiness == Readiness::kGone) return Fail(error, "send", EPIPE);
  }
  return true;
}

int32_t Socket::ReceiveNow(uint8_t* buffer, uint32_t capacity, SocketError* error) {
  const int fd = static_cast<int>(handle_);
  for (;;) {
    const ssize_t n = recv(fd, buffer, capacity, 0);
    if (n > 0) {
#if defined(TCP_QUICKACK)
      // Quick acknowledgement lasts only until the stack decides otherwise:
      // set again after every read that brought bytes.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
      return static_cast<int32_t>(n);
    }
    if (n == 0) return kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
    if (errno == ECONNRESET) return kReset;
    error->call = "recv";
    error->code = errno;
    return kFailed;
  }
}

int32_t Socket::Receive(uint8_t* buffer, uint32_t capacity, Deadline& deadline,
                        SocketError* error) {
  for (;;) {
    // The bytes are seldom there yet when a read begins: wait first.
    const Readiness readiness = WaitReady(static_cast<int>(handle_), POLLIN, deadline);
    if (readiness == Readiness::kExpired) return kNothing;
    const int32_t n = ReceiveNow(buffer, capacity, error);
    if (n != kNothing) return n;
    // Woken without bytes: a hang-up with nothing left, or a spurious wake.
    if (readiness == Readiness::kGone) return kClosed;
  }
}

void Socket::Close() {
  close(static_cast<int>(handle_));
  handle_ = kNone;
}

void Socket::Abandon() { Close(); }

}  // namespace tq37
