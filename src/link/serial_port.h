// SerialPort: one serial port held for one transaction, and OpenDevicePort,
// which brings a port into the fixed state that the device protocol uses.
// Each call owns the instance it opens (link/port_table.h).
//
// One declaration, one implementation file per platform
// (serial_port_posix.cpp, serial_port_win32.cpp); the unit tests link a
// scripted double of the same class instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include "link/line_settings_posix.h"
#endif

#include <tq37.h>

#include "link/frame_exchange.h"
#include "link/port_settings.h"

namespace tq37 {

class DeviceClaim;

// Why a port could not be opened, configured or written: for the record of
// the call (TQ37_LastCall) and its trace line, which names the call and the
// reason, "open: Permission denied".
struct PortFailure {
  const char* step = "";  // of TQ37_CALL_RECORD; "" when nothing failed
  uint32_t fault = TQ37_FAULT_NONE;
  int os_error = 0;  // errno or the last-error code; 0 when not the system's
  char name[32];     // the call that failed, or the setting
  char reason[96];   // the system's text for os_error, or the library's
};

class SerialPort {
 public:
  // Each call constructs its port on its stack, so the buffers are left
  // uncleared: every operation reads only what an earlier one wrote.
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device (a path on POSIX, a device name on Windows) without
  // sharing and reads its state block. A failed open leaves the instance
  // empty; a failed state read leaves the port held until Close.
  bool Open(const char* device);
  // Releases the port if held; does nothing on an empty instance, which
  // costs a call no more than the test.
  void Close() {
    if (IsOpen()) Release();
  }
#if !defined(_WIN32)
  // In a child after fork, for a port that a thread of the parent holds:
  // closes this process's copy of the descriptor and empties the instance,
  // but leaves the lock and exclusive mode, which the parent's descriptor
  // shares and releases when its own call ends.
  void Abandon();
#endif
#if defined(_WIN32)
  bool IsOpen() const { return handle_ != nullptr; }
#else
  bool IsOpen() const { return handle_ >= 0; }
#endif

  // Writes the state block back to the port.
  bool ApplyState();
  // Sets baud rate, data bits, parity (0 none, 1 odd, 2 even) and stop bits
  // (0 one, 2 two) in the state block, makes the port binary-transparent (no
  // software flow control, no character translation) and applies it. Every
  // other setting keeps what the port reported at open.
  bool SetLineFormat(uint32_t baud_rate, uint8_t data_bits, uint8_t parity, uint8_t stop_bits);
  bool SetQueueSizes(uint32_t input_size, uint32_t output_size);
  // Clears a pending line error and empties both queues.
  bool Purge();
  // Total time-outs: a read returns when its count has arrived or read_ms
  // after it began; a write ends within write_ms.
  bool SetTimeouts(uint32_t read_ms, uint32_t write_ms);
  bool SetDtr(bool on);
  bool SetRts(bool on);
  // Clears DTR, then RTS; on POSIX both in one call.
  bool ClearModemLines();

  // One read of up to count bytes. *transferred receives the number of bytes
  // that arrived, also when the result is false. A read that ends by time-out
  // with fewer bytes is not a failure. On POSIX the port takes off the line
  // all that has arrived, up to a whole reply frame, and serves the next Read
  // from it first: a header and its body that arrived together cost one
  // read of the line.
  bool Read(uint8_t* buffer, uint32_t count, uint32_t* transferred);
  // On POSIX, writes that fit together in kHeldCapacity bytes are held and
  // leave as one write when the next Read begins, or at Close: the header,
  // command byte and payload of a request reach the device together, which
  // spares a device on a pseudo-terminal a wake-up per piece. The result of
  // a held write then says that the bytes were taken.
  bool Write(const uint8_t* buffer, uint32_t count);
  bool WriteByte(uint8_t value);

  // Why the last open or configuration failed, since ClearFailure.
  const PortFailure& Failure() const { return failure_; }
  void ClearFailure() {
    failure_.step = "";
    failure_.fault = TQ37_FAULT_NONE;
    failure_.os_error = 0;
    write_error_ = 0;
    write_failed_ = false;
  }
  // Notes the failed step, the call (or setting) and the reason; false, for
  // the step to return.
  bool NoteFailure(const char* step, uint32_t fault, const char* name, int os_error,
                   const char* reason);
  // Whether a write failed, and with which error number (0: its time-out).
  bool WriteFailed() const { return write_failed_; }
  int WriteError() const { return write_error_; }
#if !defined(_WIN32)
  // The claim of the port's entry, which records the descriptor that holds
  // the device while it is held (link/port_table.h).
  void UseClaim(DeviceClaim* claim) { claim_ = claim; }
#endif

 private:
  // Close of a held port.
  void Release();

  PortFailure failure_;
  bool write_failed_ = false;
  int write_error_ = 0;
#if defined(_WIN32)
  // NoteFailure with the call's last-error code, "error 87".
  bool NoteLastError(const char* step, const char* call);
  HANDLE handle_ = nullptr;
  DCB state_{};
#else
  int handle_ = -1;
  LineSettings state_;
  uint32_t read_timeout_ms_ = 0;
  uint32_t write_timeout_ms_ = 0;
  // Bytes taken by Write that have not left yet.
  static constexpr uint32_t kHeldCapacity = 64;
  uint8_t held_[kHeldCapacity];
  uint32_t held_count_ = 0;
  // This open put the line into exclusive mode (TIOCEXCL), so Close clears it.
  bool set_exclusive_ = false;
  DeviceClaim* claim_ = nullptr;
  // NoteFailure of a configuration step with errno's text.
  bool NoteSystemFailure(const char* call);
  // Records fd in the port's claim, as holding the device or pending; and
  // takes it out before the descriptor is closed.
  void Claim(int fd, bool held);
  void Unclaim();
  // Closes a descriptor that never came to hold the device; false.
  bool CloseUnheld(int fd);
  // A write did not complete: Close discards the output queue first.
  bool output_stuck_ = false;
  // Bytes taken off the line that no Read has served yet: received_count_
  // of them from received_start_.
  uint8_t received_[FRAME_HEADER_SIZE + REPLY_CAPACITY];
  uint32_t received_start_ = 0;
  uint32_t received_count_ = 0;
  bool SendHeld();
  bool WriteNow(const uint8_t* buffer, uint32_t count);
  uint32_t TakeReceived(uint8_t* buffer, uint32_t count);
#endif
};

// Opens and configures the device in serial_port: 19200 8N1, queues
// 512/512, purge, read and write time-outs of timeout_ms, DTR then RTS
// cleared (ClearModemLines). 0 on success, 1 when any step failed (the port
// may then still be held; the caller closes it in every case); serial_port's
// Failure then says why.
int32_t OpenDevicePort(SerialPort& serial_port, const char* device, uint32_t timeout_ms);

}  // namespace tq37
