// Socket: one TCP connection of a call, with every wait bounded by a
// deadline: what the network kinds of link (tcp_link.h) are built on. One
// implementation file per platform: socket_posix.cpp (BSD sockets),
// socket_win32.cpp (Winsock, loaded on first use).
#pragma once

#include <cstdint>

#include "base/deadline.h"
#include "link/link_target.h"

namespace tq37 {

// What a step of a socket came to, when it did not come to bytes.
struct SocketError {
  const char* call = "";  // the system call that failed, "connect"
  int code = 0;           // errno or the Winsock error; 0 when the deadline passed
};

class Socket {
 public:
  // Receive's results besides a count of bytes.
  static constexpr int32_t kClosed = 0;    // the other end closed the connection
  static constexpr int32_t kNothing = -1;  // nothing arrived before the deadline
  static constexpr int32_t kFailed = -2;   // the system failed (error says why)
  static constexpr int32_t kReset = -3;    // the other end reset the connection

  // TCP keep-alive on a connection kept between calls: the first probe
  // after this many seconds without traffic, then one a second; a peer that
  // answers none of three (or leaves sent bytes unacknowledged as long) is
  // found gone, so a half-open connection ends within 8 s of its last
  // traffic on Linux. Windows takes the time and the interval; it sends ten
  // probes where it cannot be told three.
  static constexpr uint32_t kKeepAliveIdleSeconds = 5;
  static constexpr uint32_t kKeepAliveIntervalSeconds = 1;
  static constexpr uint32_t kKeepAliveProbes = 3;

  // Connects to address within the deadline, with Nagle's delay off
  // (TCP_NODELAY), and TCP keep-alive on when keep_alive. False, with error
  // noted, when it could not.
  bool Connect(const SocketAddress& address, bool keep_alive, Deadline& deadline,
               SocketError* error);
  // Sends all count bytes within the deadline. False, with error noted.
  bool Send(const uint8_t* bytes, uint32_t count, Deadline& deadline, SocketError* error);
  // Waits until bytes arrive, then takes what has arrived, up to capacity: a
  // count, kClosed, kReset, kNothing or kFailed. On Linux each receive that brings
  // bytes sets TCP_QUICKACK again, so that the server's next segment is not
  // held back by this end's delayed acknowledgement.
  int32_t Receive(uint8_t* buffer, uint32_t capacity, Deadline& deadline, SocketError* error);
  // The same without waiting: kNothing when nothing is there now.
  int32_t ReceiveNow(uint8_t* buffer, uint32_t capacity, SocketError* error);
  void Close();
#if !defined(_WIN32)
  // In a child after fork: closes the child's copy, which leaves the
  // parent's connection open.
  void Abandon();
#endif
  bool IsOpen() const { return handle_ != kNone; }
  intptr_t handle() const { return handle_; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

}  // namespace tq37
