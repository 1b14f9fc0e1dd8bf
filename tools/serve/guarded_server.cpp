#include "guarded_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#endif

namespace tq37serve {
namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int PollSockets(PollEntry* entries, size_t count, int milliseconds) {
  return WSAPoll(entries, static_cast<ULONG>(count), milliseconds);
}
int SocketError() { return WSAGetLastError(); }
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
void CloseSocket(socket_t s) { closesocket(s); }
bool MakeNonBlocking(socket_t s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
constexpr int kSendFlags = 0;
std::string ErrorText(int error) { return "error " + std::to_string(error); }
bool InUse(int error) { return error == WSAEADDRINUSE || error == WSAEACCES; }
bool NotHere(int error) { return error == WSAEADDRNOTAVAIL; }
#else
using PollEntry = pollfd;
int PollSockets(PollEntry* entries, size_t count, int milliseconds) {
  return poll(entries, static_cast<nfds_t>(count), milliseconds);
}
int SocketError() { return errno; }
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
void CloseSocket(socket_t s) { close(s); }
bool MakeNonBlocking(socket_t s) {
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
constexpr int kSendFlags = MSG_NOSIGNAL;
std::string ErrorText(int error) { return std::strerror(error); }
bool InUse(int error) { return error == EADDRINUSE; }
bool NotHere(int error) { return error == EADDRNOTAVAIL; }
#endif

void SetOption(socket_t s, int level, int name, int value) {
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// A socket that its process alone inherits nothing of.
socket_t NewSocket(int family, int type, int protocol) {
#ifdef _WIN32
  return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#endif
}

}  // namespace

struct GuardedServer::Connection {
  socket_t socket = INVALID_SOCKET;
  std::string in;   // received, not yet answered
  std::string out;  // written by a response, not yet sent
  Frame frame;      // of the request at the front of in
  Clock::time_point deadline, last_active, request_start;
  size_t served = 0;
  bool close_after = false;  // once out is sent
  bool lingering = false;    // out sent, this side shut down: reading until the client closes
  bool peer_done = false;    // the client shut down its side
  bool continue_sent = false;
  size_t dropped = 0;  // bytes read and dropped after the last response

  ~Connection() {
    if (socket != INVALID_SOCKET) CloseSocket(socket);
  }
  // Sends what it can without waiting; false when the connection is broken.
  bool SendSome() {
    while (!out.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(out.size(), 1 << 20));
      const auto n = ::send(socket, out.data(), chunk, kSendFlags);
      if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
        last_active = Clock::now();
        continue;
      }
      return n < 0 && WouldBlock(SocketError());
    }
    return true;
  }
};

namespace {

// One request to cpp-httplib: read from the connection's buffer, never from
// the socket, and no further than the request goes; written to the
// connection's outgoing bytes, sent as far as the socket takes them.
class FramedStream final : public httplib::Stream {
 public:
  FramedStream(GuardedServer::Connection& c, size_t unsent) : c_(c), unsent_(unsent) {}
  bool broken() const { return broken_; }

  bool is_readable() const override { return at_ < c_.frame.length; }
  bool is_writable() const override { return !broken_ && c_.out.size() <= unsent_; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, c_.frame.length - at_);
    std::memcpy(ptr, c_.in.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    c_.out.append(ptr, size);
    if (!c_.SendSome() || c_.out.size() > unsent_) {
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(c_.socket, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(c_.socket, ip, port);
  }
  socket_t socket() const override { return c_.socket; }

 private:
  GuardedServer::Connection& c_;
  const size_t unsent_;
  size_t at_ = 0;
  bool broken_ = false;
};

}  // namespace

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count();
  set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(idle)));
  set_keep_alive_max_count(limits_.requests_per_connection);
  set_payload_max_length(limits_.frame.body);
}

GuardedServer::~GuardedServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = finished_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  svr_sock_ = INVALID_SOCKET;
  for (const socket_t listener : listeners_) CloseSocket(listener);
  if (wake_socket_ != INVALID_SOCKET) CloseSocket(wake_socket_);
}

namespace {

// The listening sockets of one port, closed with the object unless taken.
struct Listeners {
  std::vector<socket_t> sockets;
  std::vector<std::string> addresses;  // as a URL writes them: 127.0.0.1, [::1]

  Listeners() = default;
  Listeners(Listeners&& other) noexcept
      : sockets(std::exchange(other.sockets, {})), addresses(std::move(other.addresses)) {}
  Listeners& operator=(Listeners&& other) noexcept {
    std::swap(sockets, other.sockets);
    std::swap(addresses, other.addresses);
    return *this;
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  ~Listeners() {
    for (const socket_t s : sockets) CloseSocket(s);
  }
};

// One address to listen on.
struct Address {
  sockaddr_storage socket_address{};
  socklen_t length = 0;
  int family() const { return socket_address.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&socket_address); }
  bool operator==(const Address& other) const {
    return length == other.length &&
           std::memcmp(&socket_address, &other.socket_address, static_cast<size_t>(length)) == 0;
  }
};

int PortOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

void SetPort(sockaddr_storage& address, int port) {
  const uint16_t network = htons(static_cast<uint16_t>(port));
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = network;
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = network;
  }
}

std::string UrlAddress(const Address& address) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(address.get(), address.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return "";
  }
  return address.family() == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// The IPv4 and IPv6 addresses of host, without repeats; nothing when it
// names none. A browser takes "localhost" for both loopback addresses,
// whatever the resolver says, so both are its addresses here too.
std::optional<std::vector<Address>> AddressesOf(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> names =
      lower == "localhost" ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector{host};
  std::vector<Address> each;
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), "0", &hints, &found) != 0) return std::nullopt;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      Address address;
      std::memcpy(&address.socket_address, a->ai_addr, a->ai_addrlen);
      address.length = static_cast<socklen_t>(a->ai_addrlen);
      if (std::find(each.begin(), each.end(), address) == each.end()) each.push_back(address);
    }
    freeaddrinfo(found);
  }
  if (each.empty()) return std::nullopt;
  return each;
}

// A socket listening on address at port (0: a free one), or INVALID_SOCKET
// with *error. An IPv6 socket takes IPv4 too (the wildcard "::" serves
// both) unless v6_only: beside an IPv4 socket of the same name it must not.
socket_t ListenOn(Address address, int port, bool v6_only, int* error) {
  SetPort(address.socket_address, port);
  const socket_t s = NewSocket(address.family(), SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = SocketError();
    return INVALID_SOCKET;
  }
#ifdef _WIN32
  // Windows lets a second socket take a port that SO_REUSEADDR marks;
  // this one is this server's alone.
  SetOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  // Only lets a restart take the port while old connections linger; a
  // port that another socket listens on stays refused (no SO_REUSEPORT).
  SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  if (address.family() == AF_INET6) SetOption(s, IPPROTO_IPV6, IPV6_V6ONLY, v6_only ? 1 : 0);
  if (::bind(s, address.get(), address.length) != 0 || ::listen(s, 64) != 0 ||
      !MakeNonBlocking(s)) {
    *error = SocketError();
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// An address family this machine does not have: nobody can listen there,
// so a name's other addresses are enough.
bool FamilyMissing(int error) {
#ifdef _WIN32
  return error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT;
#else
  return error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
#endif
}

// Every address on one port: the first one bound picks it when port is 0.
// *failed is the address that could not be taken.
std::optional<Listeners> ListenOnEach(const std::vector<Address>& each, int port, int* error,
                                      std::string* failed) {
  Listeners listeners;
  for (const Address& address : each) {
    const socket_t s = ListenOn(address, port, each.size() > 1, error);
    if (s == INVALID_SOCKET) {
      if (each.size() > 1 && FamilyMissing(*error)) continue;
      *failed = UrlAddress(address);
      return std::nullopt;
    }
    listeners.sockets.push_back(s);
    Address bound;
    bound.length = sizeof bound.socket_address;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound.socket_address), &bound.length);
    port = PortOf(bound.socket_address);
    listeners.addresses.push_back(UrlAddress(bound));
  }
  if (listeners.sockets.empty()) {
    failed->clear();
    return std::nullopt;
  }
  return listeners;
}

}  // namespace

std::optional<std::string> GuardedServer::Listen(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string where = shown + ":" + std::to_string(port);
  // A name is listened on at each of its addresses (localhost: 127.0.0.1
  // and ::1), so that no other program can take the one a browser tries
  // first and be handed the page's code.
  const std::optional<std::vector<Address>> each = AddressesOf(host);
  if (!each) return "cannot listen on " + where + ": no such address";
  int error = 0;
  std::string failed;
  std::optional<Listeners> listeners;
  // A free port that another program holds at the name's other address is
  // given up for the next free one.
  for (int attempt = 0; attempt < 16 && !listeners; ++attempt) {
    listeners = ListenOnEach(*each, port, &error, &failed);
    if (port != 0 || each->size() < 2 || !InUse(error)) break;
  }
  if (!listeners) {
    const std::string at = failed.empty() || each->size() < 2
                               ? where
                               : where + " (at " + failed + ", one of its addresses)";
    if (InUse(error)) {
      return at + " is in use by another program (another tq37 serve?): choose another port," +
             " or --listen " + shown + ":0 for a free one";
    }
    if (NotHere(error)) return "cannot listen on " + at + ": not an address of this machine";
    return "cannot listen on " + at + ": " + ErrorText(error);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listeners->sockets.front(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = PortOf(bound);

  // Wakes the poller: a datagram to itself on the loopback address.
  wake_socket_ = NewSocket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t self_length = sizeof self;
  if (wake_socket_ == INVALID_SOCKET ||
      ::bind(wake_socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(wake_socket_, reinterpret_cast<sockaddr*>(&self), &self_length) != 0 ||
      ::connect(wake_socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      !MakeNonBlocking(wake_socket_)) {
    return "cannot listen on " + where + ": " + ErrorText(SocketError());
  }
  listeners_ = std::exchange(listeners->sockets, {});
  bound_ = std::move(listeners->addresses);
  svr_sock_ = listeners_.front();
  return std::nullopt;
}

void GuardedServer::Wake() {
  const char byte = 0;
  ::send(wake_socket_, &byte, 1, 0);
}

void GuardedServer::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  Wake();
}

bool GuardedServer::stopping() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stop_;
}

size_t GuardedServer::busy_workers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return answering_;
}

void GuardedServer::Run() {
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });

  std::vector<PollEntry> entries;
  std::vector<std::unique_ptr<Connection>> back;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) break;
      while (!returned_.empty()) {
        back.push_back(std::move(returned_.front()));
        returned_.pop_front();
      }
    }
    // Answered: what is left of the response goes out, then the next request.
    for (auto& slot : back) {
      Connection& c = *slot;
      const auto now = Clock::now();
      c.frame = Frame{};
      c.continue_sent = false;
      c.last_active = c.request_start = now;
      c.deadline = now + (!c.out.empty() ? limits_.send
                          : c.in.empty() ? limits_.idle
                                         : limits_.request);
      if (!c.SendSome()) slot.reset();
      if (slot) Consider(slot);
      if (slot) idle_.push_back(std::move(slot));
    }
    back.clear();

    entries.clear();
    entries.push_back(PollEntry{wake_socket_, POLLIN, 0});
    for (const socket_t listener : listeners_) entries.push_back(PollEntry{listener, POLLIN, 0});
    const size_t first = entries.size();  // the connections' entries
    auto next = Clock::now() + std::chrono::seconds(1);
    for (const auto& c : idle_) {
      const short events = c->out.empty() ? POLLIN : POLLOUT;
      entries.push_back(PollEntry{c->socket, events, 0});
      next = std::min(next, c->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    const int ready = PollSockets(entries.data(), entries.size(),
                                  static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000)));
    if (ready < 0 && !WouldBlock(SocketError())) break;

    if (entries[0].revents != 0) {
      char drain[64];
      while (::recv(wake_socket_, drain, sizeof drain, 0) > 0) {
      }
    }
    for (size_t i = 0; i + first < entries.size(); ++i) {
      auto& slot = idle_[i];
      if (entries[i + first].revents == 0) continue;
      Connection& c = *slot;
      if (!c.out.empty()) {
        if (!c.SendSome()) {
          slot.reset();
          continue;
        }
        const auto now = Clock::now();
        c.deadline = !c.out.empty() ? now + limits_.send
                     : c.in.empty() ? now + limits_.idle
                                    : c.request_start + limits_.request;
      } else {
        Receive(c);
        if (c.socket == INVALID_SOCKET) {
          slot.reset();
          continue;
        }
      }
      Consider(slot);
    }
    const auto now = Clock::now();
    for (auto& slot : idle_) {
      if (slot && slot->deadline <= now) Expire(slot);
    }
    idle_.erase(std::remove(idle_.begin(), idle_.end(), nullptr), idle_.end());
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (entries[1 + i].revents != 0) Accept(listeners_[i]);
    }
  }

  // Stopping: no new connection, none waiting; the answers in progress end
  // on their own (streams and scans look at stopping()).
  svr_sock_ = INVALID_SOCKET;
  for (const socket_t listener : listeners_) CloseSocket(listener);
  listeners_.clear();
  idle_.clear();
  std::lock_guard<std::mutex> hold(mutex_);
  ready_.clear();
  returned_.clear();
  finished_ = true;
  work_ready_.notify_all();
}

void GuardedServer::Accept(socket_t listener) {
  for (int round = 0; round < 64; ++round) {
#ifdef _WIN32
    const socket_t s = ::accept(listener, nullptr, nullptr);
#else
    const socket_t s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (s == INVALID_SOCKET) return;
    auto c = std::make_unique<Connection>();
    c->socket = s;
    if (!MakeNonBlocking(s)) continue;
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    const auto now = Clock::now();
    c->last_active = c->request_start = now;
    c->deadline = now + limits_.request;

    size_t open = idle_.size();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open += busy_;
    }
    if (open >= limits_.connections) {
      // Make room: the connection idle longest goes, one whose response is
      // still being sent last of all.
      auto rank = [](const std::unique_ptr<Connection>& x) {
        return std::make_pair(!x->out.empty(), x->last_active);
      };
      const auto oldest =
          std::min_element(idle_.begin(), idle_.end(),
                           [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
      if (oldest == idle_.end()) continue;  // every connection is being answered
      idle_.erase(oldest);
    }
    idle_.push_back(std::move(c));
  }
}

void GuardedServer::Receive(Connection& c) {
  char buffer[16 * 1024];
  // One round of the poller reads at most this much from one connection: a
  // client that sends faster than it is read cannot keep the poller from
  // the other connections and from the deadlines.
  for (size_t round = 0; round < limits_.frame.wire;) {
    // After the last response, what comes is read and dropped until the
    // client closes, within the linger's time and bytes: closing with unread
    // bytes would reset the connection before the client has read the
    // response.
    const size_t room =
        c.close_after ? sizeof buffer : std::min(sizeof buffer, limits_.frame.wire - c.in.size());
    if (room == 0) return;
    const auto n = ::recv(c.socket, buffer, static_cast<int>(room), 0);
    if (n > 0) {
      const auto now = Clock::now();
      round += static_cast<size_t>(n);
      if (c.close_after) {
        c.dropped += static_cast<size_t>(n);
        if (c.dropped > limits_.linger_bytes) break;
        continue;
      }
      if (c.in.empty()) {
        c.request_start = now;
        c.deadline = now + limits_.request;
      }
      c.in.append(buffer, static_cast<size_t>(n));
      c.last_active = now;
      continue;
    }
    // The client's end: a connection that has had its last response closes.
    if (n == 0) c.peer_done = true;
    if ((n == 0 && c.close_after) || (n < 0 && !WouldBlock(SocketError()))) {
      CloseSocket(c.socket);
      c.socket = INVALID_SOCKET;
    }
    return;
  }
  // A client that goes on sending after its last response has had its time.
  if (c.close_after && c.dropped > limits_.linger_bytes) {
    CloseSocket(c.socket);
    c.socket = INVALID_SOCKET;
  }
}

void GuardedServer::Refuse(Connection& c, int status, const char* reason) {
  const std::string body =
      std::string(R"({"ok":false,"error":{"name":"bad request","message":")") + reason + "\"}}";
  c.out += "HTTP/1.1 " + std::to_string(status) + " " + httplib::detail::status_message(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
           "\r\n\r\n" +
           body;
  c.close_after = true;
  c.in.clear();
  c.deadline = Clock::now() + limits_.send;
}

// A connection past its deadline.
void GuardedServer::Expire(std::unique_ptr<Connection>& slot) {
  Connection& c = *slot;
  if (c.close_after || !c.out.empty() || c.in.empty()) {
    slot.reset();  // lingered, sent too slowly, or idle
    return;
  }
  // A request begun and not finished in time.
  Refuse(c, 408, "the request did not arrive in time");
  if (!c.SendSome()) {
    slot.reset();
    return;
  }
  Consider(slot);
}

// A connection that is waiting: to send, to close, to receive more, or with
// a whole request to answer.
void GuardedServer::Consider(std::unique_ptr<Connection>& slot) {
  Connection& c = *slot;
  if (!c.out.empty()) return;
  if (c.close_after) {
    if (!c.lingering) {
#ifdef _WIN32
      ::shutdown(c.socket, SD_SEND);
#else
      ::shutdown(c.socket, SHUT_WR);
#endif
      c.lingering = true;
      c.deadline = Clock::now() + limits_.linger;
    }
    return;
  }
  if (c.in.empty()) {
    if (c.peer_done) slot.reset();
    return;
  }
  if (c.frame.needed != 0 && c.in.size() < c.frame.needed && !c.peer_done) return;
  c.frame = FrameRequest(c.in, limits_.frame);
  switch (c.frame.status) {
    case Frame::kRefused:
      Refuse(c, c.frame.refusal, c.frame.reason);
      if (!c.SendSome()) {
        slot.reset();
      } else {
        Consider(slot);
      }
      return;
    case Frame::kIncomplete:
      if (c.peer_done) {
        slot.reset();
      } else if (c.frame.expects_continue && !c.continue_sent) {
        c.continue_sent = true;
        c.out = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!c.SendSome()) slot.reset();
      }
      return;
    case Frame::kComplete: {
      std::lock_guard<std::mutex> hold(mutex_);
      ++busy_;
      ready_.push_back(std::move(slot));
    }
      work_ready_.notify_one();
      return;
  }
}

void GuardedServer::Work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      work_ready_.wait(hold, [&] { return finished_ || !ready_.empty(); });
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
      ++answering_;
    }
    Answer(*c);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      --answering_;
      --busy_;
      if (!finished_) returned_.push_back(std::move(c));
    }
    worker_done_.notify_all();
    Wake();
  }
}

void GuardedServer::Answer(Connection& c) {
  FramedStream stream(c, limits_.unsent);
  const bool last = c.served + 1 >= limits_.requests_per_connection || c.peer_done || stopping();
  bool closed = false, ok = false;
  try {
    ok = process_request(stream, last, closed, nullptr);
  } catch (...) {
    // A response that failed half written: the connection ends.
    ok = false;
  }
  c.in.erase(0, c.frame.length);
  ++c.served;
  if (!ok || last || closed || stream.broken()) c.close_after = true;
}

bool GuardedServer::WaitForWorkers(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mutex_);
  finished_ = true;
  work_ready_.notify_all();
  return worker_done_.wait_for(hold, wait, [&] { return answering_ == 0; });
}

}  // namespace tq37serve
