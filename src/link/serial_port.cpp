// SerialPort: the kind of link chosen from the device text, constructed in
// the call's storage; OpenDevicePort.
#include "link/serial_port.h"

#include <atomic>
#include <cstring>
#include <new>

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

// Links are built in place in space_, so a kind that outgrows kLinkSpace has to stop the build
// rather than overrun the buffer.
static_assert(sizeof(SerialLink) <= SerialPort::kLinkSpace);
static_assert(sizeof(TcpLink) <= SerialPort::kLinkSpace);
static_assert(sizeof(Rfc2217Link) <= SerialPort::kLinkSpace);

std::atomic<MakeSerialDouble> serial_double{nullptr};

// Cuts text that does not fit and always terminates it: with kCapacity 8, a text of 10 characters
// gives 7 and the '\0' at out[7]. text must not be null.
template <size_t kCapacity>
void CopyText(const char* text, char (&out)[kCapacity]) {
  size_t length = strnlen(text, kCapacity - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

// Returns false in every case, so that a failing step can note its reason and return in one
// statement.
bool Link::NoteFailure(const char* step, uint32_t fault, const char* name, int os_error,
                       const char* reason) {
  failure_.step = step;
  failure_.fault = fault;
  failure_.os_error = os_error;
  CopyText(name, failure_.name);
  CopyText(reason, failure_.reason);
  failure_.system = true;
  return false;
}

bool Link::NoteRefusal(const char* step, uint32_t fault, const char* subject, const char* reason) {
  NoteFailure(step, fault, subject, 0, reason);
  // Has to follow NoteFailure, which sets system to true.
  failure_.system = false;
  return false;
}

void UseSerialDouble(MakeSerialDouble make) { serial_double.store(make); }

bool SerialPort::Refuse(const char* step, uint32_t fault, const char* name, const char* reason) {
  failure_.step = step;
  failure_.fault = fault;
  failure_.os_error = 0;
  CopyText(name, failure_.name);
  CopyText(reason, failure_.reason);
  failure_.system = false;
  return false;
}

bool SerialPort::Open(const char* device, uint32_t timeout_ms) {
  // Drops the earlier link without closing it, so a held line must be closed before Open is called
  // again. While link_ is null, Failure() answers from failure_, where Refuse writes.
  link_ = nullptr;
  failure_.step = "";
  timeout_ms_ = timeout_ms;
  // A path or a device name at once; a URL is read, and one that names
  // nothing to open is refused before anything is made.
  if (!LooksLikeUrl(device)) {
    target_.kind = LinkKind::kSerial;
    target_.device = device;
  } else if (const char* refused = ReadLinkTarget(device, &target_); refused != nullptr) {
    return Refuse("settings", TQ37_FAULT_SETTING, "URL", refused);
  }
  Link* link = nullptr;
  switch (target_.kind) {
    case LinkKind::kSerial: {
      // Loaded once, so that the pointer tested is the pointer called even if UseSerialDouble runs
      // in between.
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
  // Set before the open, so that after a failed one Failure() reads the link's own record and
  // Close() can release a line still held.
  link_ = link;
  return link->Open(target_, timeout_ms);
}

#if !defined(_WIN32)
void SerialPort::Abandon() {
  if (link_ != nullptr && link_->IsHeld()) link_->Abandon();
}
#endif

// Without a link this returns false while WriteFailed() stays false too.
bool SerialPort::Write(const uint8_t* frame, uint32_t count) {
  return link_ != nullptr && link_->Write(frame, count);
}

uint32_t SerialPort::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  return link_ != nullptr ? link_->Read(buffer, count, deadline) : 0;
}

int32_t OpenDevicePort(SerialPort& serial_port, const char* device, uint32_t timeout_ms) {
  return serial_port.Open(device, timeout_ms) ? RC_OK : RC_PORT;
}

}  // namespace tq37
