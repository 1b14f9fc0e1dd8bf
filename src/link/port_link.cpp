// PortLink: the kind of link chosen from the device text, constructed in
// the port's storage, and a server's connection kept between calls;
// OpenDevicePort.
#include "link/port_link.h"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/system_text.h"
#include "link/tcp_link.h"
#if defined(_WIN32)
#include "link/com_link_win32.h"
#else
#include "link/tty_link_posix.h"
#endif

namespace tq37 {
namespace {

#if defined(_WIN32)
using SerialLink = ComLink;
#else
using SerialLink = TtyLink;
#endif

static_assert(sizeof(SerialLink) <= PortLink::kLinkSpace);
static_assert(sizeof(TcpLink) <= PortLink::kLinkSpace);
static_assert(sizeof(Rfc2217Link) <= PortLink::kLinkSpace);
static_assert(std::is_trivially_default_constructible_v<PortLink>,
              "the port table's links must start as zeroed memory");

std::atomic<MakeSerialDouble> serial_double{nullptr};

template <size_t kCapacity>
void CopyText(const char* text, char (&out)[kCapacity]) {
  size_t length = strnlen(text, kCapacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

void Note(LinkFailure& failure, const char* step, uint32_t fault, Wording wording,
          const char* subject, int os_error, const char* reason) {
  failure.step = step;
  failure.fault = fault;
  failure.os_error = os_error;
  failure.wording = wording;
  CopyText(subject, failure.subject);
  CopyText(reason, failure.reason);
}

// A device text that names nothing to open, as a link: it holds nothing,
// and its failure says why.
class UnnamedLink final : public Link {
 public:
  explicit UnnamedLink(const char* reason) {
    NoteRefusal("settings", TQ37_FAULT_SETTING, "URL", reason);
  }
  bool Open(const LinkTarget&, uint32_t, Deadline&) override { return false; }
  bool Write(const uint8_t*, uint32_t) override { return false; }
  uint32_t Read(uint8_t*, uint32_t, Deadline&) override { return 0; }
  void Close() override {}
#if !defined(_WIN32)
  void Abandon() override {}
#endif
};

static_assert(sizeof(UnnamedLink) <= PortLink::kLinkSpace);

const LinkFailure kNoFailure;

// The keep of a call: the host's for the port when it set one, else the
// URL's; a serial line is never kept.
uint32_t KeepOf(const LinkTarget& target, uint32_t host_keep_s) {
  if (target.kind == LinkKind::kSerial) return 0;
  if (host_keep_s != KEEP_UNSAID) return host_keep_s;
  return target.keep_s != KEEP_UNSAID ? target.keep_s : 0;
}

}  // namespace

bool Link::NoteFailure(const char* step, uint32_t fault, const char* call, int os_error,
                       const char* reason) {
  Note(failure_, step, fault, Wording::kSystemCall, call, os_error, reason);
  return false;
}

bool Link::NoteRefusal(const char* step, uint32_t fault, const char* subject, const char* reason) {
  Note(failure_, step, fault, Wording::kSubject, subject, 0, reason);
  return false;
}

bool Link::NoteWords(const char* step, uint32_t fault, const char* subject, const char* words) {
  Note(failure_, step, fault, Wording::kOwnWords, subject, 0, words);
  return false;
}

bool Link::AwaitQuiet(uint32_t quiet_ms, Deadline& deadline) {
  deadline.NextWait();
  for (;;) {
    uint8_t dropped[64];
    Deadline quiet(quiet_ms);
    if (Read(dropped, sizeof dropped, quiet) == 0) return true;
    if (deadline.Passed()) {
      return NoteRefusal("settle", TQ37_FAULT_SYSTEM, "line",
                         "bytes kept coming: the line did not fall quiet");
    }
  }
}

bool Link::Resume(uint32_t, Deadline&) { return false; }

void UseSerialDouble(MakeSerialDouble make) { serial_double.store(make); }

bool PortLink::Refuse(const char* reason) {
  link_ = new (space_) UnnamedLink(reason);
  return false;
}

const LinkFailure& PortLink::failure() const {
  return link_ != nullptr ? link_->failure() : kNoFailure;
}

bool PortLink::Open(const char* device, uint32_t timeout_ms, uint32_t keep_s) {
  resumed_ = false;
  // A path or a device name at once; a URL is read, and one that names
  // nothing to open is refused before anything is made.
  LinkTarget wanted;
  if (!LooksLikeUrl(device)) {
    wanted.kind = LinkKind::kSerial;
    wanted.device = device;
  } else if (const char* refused = ReadLinkTarget(device, &wanted); refused != nullptr) {
    Close();
    return Refuse(refused);
  }
  keep_s = KeepOf(wanted, keep_s);
  // The connection and its negotiation, a kept one's resumption and its
  // one reconnection included, within one bound.
  Deadline connecting(ConnectBound(timeout_ms));
  if (IsOpen()) {
    switch (Resume(wanted, timeout_ms, keep_s, connecting)) {
      case Resumption::kResumed:
        return true;
      case Resumption::kFailed:
        // A server that answers, but not as it should (it never pauses, it
        // refuses the purge): connecting anew would meet the same.
        Close();
        return false;
      case Resumption::kAnew:
        break;
    }
  }
  Close();
  return OpenAnew(wanted, timeout_ms, keep_s, connecting);
}

PortLink::Resumption PortLink::Resume(const LinkTarget& wanted, uint32_t timeout_ms,
                                      uint32_t keep_s, Deadline& deadline) {
  // Another server, no keep any more, or idle past the keep: anew.
  if (keep_s == 0 || keep_s_ == 0 || wanted.kind != kind_ ||
      !SameAddress(wanted.address, address_)) {
    return Resumption::kAnew;
  }
  const uint64_t idle_us = MonotonicMicroseconds() - idle_since_us_;
  if (idle_us > uint64_t{keep_s_} * 1000000) return Resumption::kAnew;
  link_->ForgetFailure();
  if (!link_->Resume(timeout_ms, deadline)) {
    // Found ended (the server restarted, the network reset it): once anew.
    return link_->failure().ended != nullptr ? Resumption::kAnew : Resumption::kFailed;
  }
  keep_s_ = keep_s;
  resumed_ = true;
  return Resumption::kResumed;
}

bool PortLink::OpenAnew(const LinkTarget& wanted, uint32_t timeout_ms, uint32_t keep_s,
                        Deadline& deadline) {
  LinkTarget target = wanted;
  target.kept = keep_s != 0;
  kind_ = target.kind;
  address_ = target.address;
  keep_s_ = keep_s;
  Link* link = nullptr;
  switch (target.kind) {
    case LinkKind::kSerial: {
      const MakeSerialDouble make = serial_double.load(std::memory_order_relaxed);
      link = make != nullptr ? make(space_) : new (space_) SerialLink;
      break;
    }
    case LinkKind::kTcp:
      link = new (space_) TcpLink;
      break;
    case LinkKind::kRfc2217:
      link = new (space_) Rfc2217Link;
      break;
  }
#if !defined(_WIN32)
  link->UseClaim(claim_);
#endif
  link_ = link;
  return link->Open(target, timeout_ms, deadline);
}

void PortLink::NoteGaveUp(bool gave_up, Request request) {
  if (gave_up) {
    gave_up_us_ = MonotonicMicroseconds();
    gave_up_on_ = request;
    return;
  }
  // The request given up on, asked again and answered: its late reply is
  // behind. A call of another request leaves it awaited: it may still come.
  if (request.address == gave_up_on_.address && request.command == gave_up_on_.command) {
    gave_up_us_ = 0;
  }
}

bool PortLink::Settle(uint32_t quiet_ms) {
  // A new raw connection shows what the server held back for it only after
  // it is made: it is always watched.
  const bool past_shown = kind_ == LinkKind::kTcp && !resumed_;
  const uint64_t age_us = MonotonicMicroseconds() - gave_up_us_;
  if (!past_shown && age_us >= uint64_t{2} * quiet_ms * 1000) return true;
  Deadline bound(2 * quiet_ms);
  return link_->AwaitQuiet(quiet_ms, bound);
}

void PortLink::Finish() {
  if (!IsOpen()) return;
  const LinkFailure& failure = link_->failure();
  if (keep_s_ != 0 && failure.step[0] == '\0' && failure.ended == nullptr) {
    idle_since_us_ = MonotonicMicroseconds();
    return;
  }
  link_->Close();
}

#if !defined(_WIN32)
void PortLink::Abandon() {
  if (link_ != nullptr && link_->IsHeld()) link_->Abandon();
}
#endif

int32_t OpenDevicePort(PortLink& port_link, const char* device, uint32_t timeout_ms) {
  return port_link.Open(device, timeout_ms, 0) ? RC_OK : RC_PORT;
}

}  // namespace tq37
