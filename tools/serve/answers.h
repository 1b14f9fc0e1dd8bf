// What tq37 serve asks of the line: the device operations, one call at a
// time, their results as the API's answers (an HTTP status and the object of
// tq37's own --json output), requests checked before anything is sent, and
// the last calls for the page's trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "operations.h"
#include "operations_json.h"

namespace tq37serve {

// The API is written in the device operations' own terms.
using namespace tq37ops;

// A request that is refused before anything is sent, with the reason (a
// key or a value of the request in it as Printable shows it).
struct BadRequest : std::runtime_error {
  explicit BadRequest(std::string_view reason) : std::runtime_error(Printable(reason)) {}
};

// The server stops: no further call goes to the line.
struct LineStopped : std::runtime_error {
  LineStopped() : std::runtime_error("tq37 serve is stopping: nothing more is sent to the line") {}
};

// The body of a request that takes a JSON object: BadRequest for anything
// else (an empty body, a NUL byte, text after the object, not an object).
Json ParseObject(const std::string& body, const char* example);

// The served port: its calls one at a time, and the last of them.
class ServeLine : public Line {
 public:
  explicit ServeLine(int32_t port) : Line(port) {}

  // Runs call while no other call runs on this line, and keeps an entry for
  // the trace: the function, the address, the result, what it came to and
  // the frames, from the library's record of the call. Throws LineStopped
  // once Stop() was called.
  void Run(LibraryCall& c, const std::function<int32_t()>& call) override;
  bool Stopped() const override { return stopped_; }
  // Holds the line for a sequence of calls (Run inside it does not wait):
  // no other request's call comes between them.
  std::unique_lock<std::recursive_mutex> Turn() {
    return std::unique_lock<std::recursive_mutex>(call_mutex_);
  }
  void Stop() { stopped_ = true; }

  // The trace entries after sequence number after, oldest first.
  Json Trace(uint64_t after) const;

 private:
  std::atomic<bool> stopped_{false};
  std::recursive_mutex call_mutex_;
  mutable std::mutex trace_mutex_;
  std::deque<Json> entries_;
  uint64_t next_sequence_ = 1;
};

// An answer of the API: the HTTP status and the body.
struct Answer {
  int status = 200;
  Json body;
};

// The show object of the device at address (200 when every call passed,
// else 502).
Answer ShowAnswer(ServeLine& line, uint16_t address);

// The changes a body asks for, checked: BadRequest with the reason for a
// body that is no object, an unknown setting or a value out of its range.
// The keys are those of the show object's "device"; "force": true renumbers
// onto a number that answers already.
struct Changes {
  DeviceChange device;
  std::vector<std::string> keys;  // as given
};
Changes ParseChanges(const std::string& body);

// The change made in one turn of the line (ChangeDevice: the device
// confirms, the new number is asked, the settings are written and read back,
// the device is renumbered last), as {"address" (where the device is now),
// "outcomes": {key: {"outcome": written | unchanged | refused | failed,
// ...}}, "device": the show object read back}. A device that answers at the
// new number: 409, nothing written. When the device does not confirm,
// nothing is sent after that call: 502, every outcome "failed" with the
// error "not sent", and no "device".
Answer ApplyChanges(ServeLine& line, uint16_t address, const Changes& changes);

// The records object (with its "digest"); its reading, for the CSV.
Answer RecordsAnswer(ServeLine& line, uint16_t address, RecordsReading* reading = nullptr);

// What a clear asks for: every record, or only those of a digest (they are
// read again first). BadRequest for any other body.
struct ClearRequest {
  bool all = false;
  std::string digest;
};
ClearRequest ParseClear(const std::string& body);

// Clears the records in one turn of the line: with a digest only when the
// device still holds those records (else 409), and never after a full reply,
// which may not have held them all (409).
Answer ClearAnswer(ServeLine& line, uint16_t address, const ClearRequest& clear);

// The scan object (502 when the port failed).
Answer ScanAnswer(ServeLine& line, const ScanRequest& request, const ScanProgress& progress);

}  // namespace tq37serve
