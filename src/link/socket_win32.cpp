// Socket on Windows: Winsock, loaded with LoadLibraryA the first time a call
// reaches a server, never from DllMain and never by the import table, which
// stays KERNEL32.dll and msvcrt.dll. It is initialised once (WSAStartup) and
// stays loaded for the life of the process. Every wait is a select within the
// deadline on a non-blocking socket.
//
// Windows has no TCP_QUICKACK: what this end acknowledges late is the
// system's to decide (see docs/performance.md for what Wine does).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "base/lock.h"
#include "link/socket.h"

namespace tq37 {
namespace {

// The Winsock functions the sockets use, by address from ws2_32.dll.
struct Winsock {
  int(WSAAPI* startup)(WORD, LPWSADATA);
  SOCKET(WSAAPI* socket)(int, int, int);
  int(WSAAPI* connect)(SOCKET, const struct sockaddr*, int);
  int(WSAAPI* select)(int, fd_set*, fd_set*, fd_set*, const struct timeval*);
  int(WSAAPI* send)(SOCKET, const char*, int, int);
  int(WSAAPI* recv)(SOCKET, char*, int, int);
  int(WSAAPI* closesocket)(SOCKET);
  int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
  int(WSAAPI* getsockopt)(SOCKET, int, int, char*, int*);
  int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*);
  int(WSAAPI* last_error)();
  int(WSAAPI* ioctl)(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, void*, void*);
};

Winsock winsock;
// 0: not tried yet; 1: loaded; 2: could not be loaded (error in load_error).
std::atomic<int> load_state{0};
DWORD load_error = 0;
const char* load_call = "";
Lock load_lock;

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool LoadWinsock() {
  HMODULE module = LoadLibraryA("ws2_32.dll");
  if (module == nullptr) {
    load_error = GetLastError();
    load_call = "LoadLibraryA ws2_32.dll";
    return false;
  }
  const bool all =
      Resolve(module, "WSAStartup", &winsock.startup) &&
      Resolve(module, "socket", &winsock.socket) && Resolve(module, "connect", &winsock.connect) &&
      Resolve(module, "select", &winsock.select) && Resolve(module, "send", &winsock.send) &&
      Resolve(module, "recv", &winsock.recv) &&
      Resolve(module, "closesocket", &winsock.closesocket) &&
      Resolve(module, "setsockopt", &winsock.setsockopt) &&
      Resolve(module, "getsockopt", &winsock.getsockopt) &&
      Resolve(module, "ioctlsocket", &winsock.ioctlsocket) &&
      Resolve(module, "WSAGetLastError", &winsock.last_error) &&
      Resolve(module, "WSAIoctl", &winsock.ioctl);
  if (!all) {
    load_error = GetLastError();
    load_call = "GetProcAddress ws2_32.dll";
    return false;
  }
  WSADATA data;
  const int started = winsock.startup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    load_error = static_cast<DWORD>(started);
    load_call = "WSAStartup";
    return false;
  }
  return true;
}

// Winsock, loaded by the first call that needs it; later calls pay one load.
bool WinsockReady(SocketError* error) {
  int state = load_state.load(std::memory_order_acquire);
  if (state == 0) {
    LockHold hold(load_lock);
    state = load_state.load(std::memory_order_relaxed);
    if (state == 0) {
      state = LoadWinsock() ? 1 : 2;
      load_state.store(state, std::memory_order_release);
    }
  }
  if (state == 1) return true;
  error->call = load_call;
  error->code = static_cast<int>(load_error);
  return false;
}

bool Fail(SocketError* error, const char* call, int code) {
  error->call = call;
  error->code = code;
  return false;
}

// One socket in a set, without the FD_SET macros' helper functions.
void OnlySocket(fd_set* set, SOCKET s) {
  set->fd_count = 1;
  set->fd_array[0] = s;
}

// Waits until s is readable (or writable) or the deadline passes: 1 ready,
// 0 passed, -1 failed.
int WaitFor(SOCKET s, bool write, Deadline& deadline) {
  for (;;) {
    const uint32_t wait = deadline.NextWait();
    if (wait == 0) return 0;
    fd_set ready;
    fd_set failed;
    OnlySocket(&ready, s);
    OnlySocket(&failed, s);
    struct timeval time;
    time.tv_sec = static_cast<long>(wait / 1000);
    time.tv_usec = static_cast<long>(wait % 1000) * 1000;
    const int n =
        winsock.select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &time);
    if (n < 0) return -1;
    if (n > 0) return 1;
    if (deadline.Passed()) return 0;
  }
}

// SIO_KEEPALIVE_VALS' argument, as mstcpip.h gives it.
struct KeepAliveValues {
  u_long onoff;
  u_long keepalivetime;      // ms without traffic before the first probe
  u_long keepaliveinterval;  // ms between probes
};
constexpr DWORD kSioKeepAliveValues = 0x98000004;
constexpr int kTcpKeepCount = 16;  // TCP_KEEPCNT, Windows 10 and later

void KeepAlive(SOCKET s) {
  KeepAliveValues values = {1, Socket::kKeepAliveIdleSeconds * 1000,
                            Socket::kKeepAliveIntervalSeconds * 1000};
  DWORD returned = 0;
  winsock.ioctl(s, kSioKeepAliveValues, &values, sizeof values, nullptr, 0, &returned, nullptr,
                nullptr);
  // Where the system takes a count of probes; elsewhere it sends ten.
  const DWORD probes = Socket::kKeepAliveProbes;
  winsock.setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes),
                     sizeof probes);
}

}  // namespace

bool Socket::Connect(const SocketAddress& address, bool keep_alive, Deadline& deadline,
                     SocketError* error) {
  if (!WinsockReady(error)) return false;
  struct sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  int length;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = static_cast<u_short>(address.port >> 8 | (address.port & 0xFF) << 8);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    in6->sin6_scope_id = address.scope;
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = static_cast<u_short>(address.port >> 8 | (address.port & 0xFF) << 8);
    std::memcpy(&in4->sin_addr, address.bytes, 4);
    length = sizeof *in4;
  }
  const SOCKET s = winsock.socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(error, "socket", winsock.last_error());
  handle_ = static_cast<intptr_t>(s);
  u_long non_blocking = 1;
  if (winsock.ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    return Fail(error, "ioctlsocket", winsock.last_error());
  }
  const BOOL on = TRUE;
  winsock.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (keep_alive) KeepAlive(s);
  if (winsock.connect(s, reinterpret_cast<struct sockaddr*>(&storage), length) == 0) return true;
  const int started = winsock.last_error();
  if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) {
    return Fail(error, "connect", started);
  }
  const int ready = WaitFor(s, true, deadline);
  if (ready == 0) return Fail(error, "connect", 0);
  if (ready < 0) return Fail(error, "select", winsock.last_error());
  int result = 0;
  int result_length = sizeof result;
  if (winsock.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result),
                         &result_length) != 0) {
    return Fail(error, "getsockopt", winsock.last_error());
  }
  if (result != 0) return Fail(error, "connect", result);
  return true;
}

bool Socket::Send(const uint8_t* bytes, uint32_t count, Deadline& deadline, SocketError* error) {
  const SOCKET s = static_cast<SOCKET>(handle_);
  uint32_t sent = 0;
  while (sent < count) {
    const int n = winsock.send(s, reinterpret_cast<const char*>(bytes + sent),
                               static_cast<int>(count - sent), 0);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    const int code = winsock.last_error();
    if (code != WSAEWOULDBLOCK) return Fail(error, "send", code);
    const int ready = WaitFor(s, true, deadline);
    if (ready == 0) return Fail(error, "send", 0);
    if (ready < 0) return Fail(error, "select", winsock.last_error());
  }
  return true;
}

int32_t Socket::ReceiveNow(uint8_t* buffer, uint32_t capacity, SocketError* error) {
  const int n = winsock.recv(static_cast<SOCKET>(handle_), reinterpret_cast<char*>(buffer),
                             static_cast<int>(capacity), 0);
  if (n > 0) return n;
  if (n == 0) return kClosed;
  const int code = winsock.last_error();
  if (code == WSAEWOULDBLOCK) return kNothing;
  if (code == WSAECONNRESET || code == WSAECONNABORTED) return kReset;
  error->call = "recv";
  error->code = code;
  return kFailed;
}

int32_t Socket::Receive(uint8_t* buffer, uint32_t capacity, Deadline& deadline,
                        SocketError* error) {
  for (;;) {
    const int ready = WaitFor(static_cast<SOCKET>(handle_), false, deadline);
    if (ready == 0) return kNothing;
    if (ready < 0) {
      error->call = "select";
      error->code = winsock.last_error();
      return kFailed;
    }
    const int32_t n = ReceiveNow(buffer, capacity, error);
    if (n != kNothing) return n;
  }
}

void Socket::Close() {
  winsock.closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

}  // namespace tq37
