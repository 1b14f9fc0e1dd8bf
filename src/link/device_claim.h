// DeviceClaim: which descriptor the call on a port holds its device by, so
// that a call on another port number that finds the same device busy can
// tell that this process holds it and queue behind it (link/port_table.h):
// a serial line's descriptor, or the socket of a connection to a serial
// device server. POSIX only. From the open to the lock and exclusive mode taken the claim is
// pending: whether it holds the device is not known yet.
//
// Atomic words, so that the holder pays a store or two where the claim
// changes, and nothing more unless another call is looking at it: a
// descriptor is closed only once no look at it is under way, so a look never
// reaches a descriptor closed, or one that a later open reused.
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "link/link_target.h"

namespace tq37 {

class DeviceClaim {
 public:
  constexpr DeviceClaim() = default;

  // peer: a server connection's PeerKey, 0 for a serial line.
  void Set(int fd, bool held, uint64_t peer = 0) {
    peer_.store(peer);
    word_.store(fd * 2 + (held ? 1 : 0));
  }
  // Before the descriptor is closed: no look at it is under way after this.
  void Clear() {
    if ((word_.exchange(kNone) & 1) != 0) {
      const uint64_t peer = peer_.load();
      if (peer != 0) released_peer_.store(peer);
      released_at_.store(releases_.fetch_add(1) + 1);
    }
    while (lookers_.load() != 0) sched_yield();
  }
  // Whether this claim let the server that peer names go since the process
  // had counted releases.
  bool ReleasedPeerSince(uint64_t peer, uint32_t releases) const {
    const uint32_t since = released_at_.load() - releases;
    return since != 0 && since < 0x80000000u && released_peer_.load() == peer;
  }
  // The same for a claim whose device turned out not to be this call's to
  // hold (a server that said it is busy): no release to count.
  void Withdraw() {
    word_.store(kNone);
    while (lookers_.load() != 0) sched_yield();
  }
  // How many times a claim of this process has let its device go.
  static uint32_t Releases() { return releases_.load(); }
  // 1 when the claim holds the device that wanted describes, 0 when it is
  // pending on it, -1 when it is not on that device or there is none.
  int Holds(const struct stat& wanted) {
    lookers_.fetch_add(1);
    const int word = word_.load();
    int holds = -1;
    struct stat status;
    if (word != kNone && fstat(word / 2, &status) == 0 && SameDevice(wanted, status)) {
      holds = word & 1;
    }
    lookers_.fetch_sub(1);
    return holds;
  }
  // 1 when the claim holds a connection to address, -1 otherwise.
  int HoldsPeer(const SocketAddress& address) {
    lookers_.fetch_add(1);
    const int word = word_.load();
    int holds = -1;
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (word != kNone && (word & 1) != 0 &&
        getpeername(word / 2, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0 &&
        SamePeer(address, peer)) {
      holds = 1;
    }
    lookers_.fetch_sub(1);
    return holds;
  }
  // In a child after fork: the parent's descriptors are not the child's.
  void ResetInChild() {
    word_.store(kNone);
    lookers_.store(0);
  }

  // A server's address and port as one number, never 0.
  static uint64_t PeerKey(const SocketAddress& address) {
    uint64_t key = 14695981039346656037u;
    const auto mix = [&key](uint32_t value) { key = (key ^ value) * 1099511628211u; };
    for (int i = 0; i < (address.ipv6 ? 16 : 4); ++i) mix(address.bytes[i]);
    mix(address.port);
    mix(address.scope);
    return key | 1;
  }

 private:
  // The same device: the same character device, or else the same file.
  static bool SameDevice(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  static bool SamePeer(const SocketAddress& a, const struct sockaddr_storage& b) {
    if (!a.ipv6 && b.ss_family == AF_INET) {
      const auto& in4 = reinterpret_cast<const struct sockaddr_in&>(b);
      return ntohs(in4.sin_port) == a.port && std::memcmp(&in4.sin_addr, a.bytes, 4) == 0;
    }
    if (a.ipv6 && b.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(b);
      return ntohs(in6.sin6_port) == a.port && std::memcmp(&in6.sin6_addr, a.bytes, 16) == 0;
    }
    return false;
  }

  static constexpr int kNone = -2;
  // Sequentially consistent: a looker counts itself, then reads the word; a
  // holder clears the word, then reads the count. One of the two sees the
  // other.
  std::atomic<int> word_{kNone};
  std::atomic<int> lookers_{0};
  std::atomic<uint64_t> peer_{0};
  std::atomic<uint64_t> released_peer_{0};
  std::atomic<uint32_t> released_at_{0};  // releases_ after this claim's last release
  static inline std::atomic<uint32_t> releases_{0};
};

}  // namespace tq37
