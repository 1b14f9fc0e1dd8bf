// SerialPort: the line of one call, of whichever kind the port's device text
// names (link/link.h), held in the call's own storage; and OpenDevicePort,
// which opens it in the fixed state of the device protocol. Each call owns the
// instance it opens (link/port_table.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace tq37 {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Chooses the kind of link from device and opens it with every wait
  // bounded by timeout_ms. False, with Failure() saying why, when the device
  // text names nothing that can be opened or a step failed; the line may then
  // still be held until Close.
  bool Open(const char* device, uint32_t timeout_ms);
  // Releases the line if held; nothing on an empty instance. The link stays
  // chosen, so that its Failure can still be read.
  void Close() {
    if (link_ != nullptr && link_->IsHeld()) link_->Close();
  }
#if !defined(_WIN32)
  // In a child after fork, for a line a thread of the parent holds
  // (Link::Abandon).
  void Abandon();
  void UseClaim(DeviceClaim* claim) { claim_ = claim; }
#endif
  bool IsOpen() const { return link_ != nullptr && link_->IsHeld(); }

  // One frame, written once.
  bool Write(const uint8_t* frame, uint32_t count);
  // Up to count bytes, until they are in or the deadline passes.
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline);
  // The time-out of the open: what each read of the frame exchange may wait.
  uint32_t timeout_ms() const { return timeout_ms_; }

  // Why the last open, configuration or write failed, since ClearFailure.
  const PortFailure& Failure() const { return link_ != nullptr ? link_->Failure() : failure_; }
  // Forgets the last failure, and the link of a line that is not held.
  void ClearFailure() {
    if (!IsOpen()) link_ = nullptr;
    failure_.step = "";
  }
  bool WriteFailed() const { return link_ != nullptr && link_->WriteFailed(); }
  int WriteError() const { return link_ != nullptr ? link_->WriteError() : 0; }
  bool LineEnded() const { return link_ != nullptr && link_->LineEnded(); }
  const char* WriteCall() const { return link_ != nullptr ? link_->WriteCall() : "write"; }
  uint32_t Unread(const uint8_t** bytes) const {
    if (link_ != nullptr) return link_->Unread(bytes);
    *bytes = nullptr;
    return 0;
  }
  // The kind of the line opened last.
  LinkKind kind() const { return target_.kind; }

  // Room for the largest kind of link.
  static constexpr size_t kLinkSpace = 2048;

 private:
  bool Refuse(const char* step, uint32_t fault, const char* name, const char* reason);

  Link* link_ = nullptr;
  LinkTarget target_;
  uint32_t timeout_ms_ = 0;
  PortFailure failure_;  // while no link is chosen
#if !defined(_WIN32)
  DeviceClaim* claim_ = nullptr;
#endif
  alignas(16) unsigned char space_[kLinkSpace];
};

// Opens and configures device in serial_port, every wait within timeout_ms.
// 0 on success, 1 when any step failed (the port may then still be held; the
// caller closes it in every case); serial_port's Failure then says why.
int32_t OpenDevicePort(SerialPort& serial_port, const char* device, uint32_t timeout_ms);

// For test programs: a double that takes the place of the serial kind (paths
// and Windows device names; the network kinds stay the library's own). make
// constructs the double in space, which holds SerialPort::kLinkSpace bytes,
// and returns it. nullptr restores the library's own serial kind.
using MakeSerialDouble = Link* (*)(void* space);
void UseSerialDouble(MakeSerialDouble make);

}  // namespace tq37
