// What tq37 serve asks of the line: the objects of tq37's own --json output
// (show, records, clear, scan) for one device call at a time, changes checked
// before anything is sent and then written and read back in one turn of the
// line, and the trace of the last calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "device_state.h"
#include "results.h"
#include "trace.h"

namespace tq37cli {

using Json = nlohmann::ordered_json;

// A request that is refused before anything is sent, with the reason.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server stops: no further call goes to the line.
struct LineStopped : std::runtime_error {
  LineStopped() : std::runtime_error("tq37 serve is stopping: nothing more is sent to the line") {}
};

// The body of a request that takes a JSON object: BadRequest for anything
// else (an empty body, a NUL byte, text after the object, not an object).
Json ParseObject(const std::string& body, const char* example);

// One serial port: the library calls on it, one at a time, and their trace.
class Line {
 public:
  // trace_path: a new file in a folder of this process only, where the
  // calls' trace lines go. It is open for reading once the Line is made, so
  // that the caller may remove it at once.
  Line(int32_t port, std::string trace_path);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int32_t port() const { return port_; }

  // Runs call while no other call runs on this line, and keeps an entry in
  // the trace: the function, the address, the result, what it came to and
  // the frames. Throws LineStopped once Stop() was called.
  int32_t Run(LibraryCall& c, const std::function<int32_t()>& call);
  // A DeviceLink that calls through Run and whose sequences end on Stop().
  DeviceLink Link(uint16_t address);
  // Holds the line for a sequence of calls (Run inside it does not wait):
  // no other request's call comes between them.
  std::unique_lock<std::recursive_mutex> Turn() {
    return std::unique_lock<std::recursive_mutex>(call_mutex_);
  }
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // The trace entries after sequence number after, oldest first.
  Json Trace(uint64_t after) const;

 private:
  std::string ReadNewTraceLines();

  const int32_t port_;
  Tracer tracer_;
  std::ifstream trace_in_;
  std::atomic<bool> stopped_{false};
  std::recursive_mutex call_mutex_;
  mutable std::mutex trace_mutex_;
  std::deque<Json> entries_;
  uint64_t next_sequence_ = 1;
};

// {"name", "message"} of a failed call, as tq37 names and says it.
Json ErrorOf(const LibraryCall& c, int32_t port);

// The show object of the device at address (HTTP 200 when ok, else 502).
Json ShowDevice(Line& line, uint16_t address);

// The changes a body asks for, checked: throws BadRequest with the reason for
// a body that is no object, an unknown setting or a value out of its range.
// The keys are those of the show object's "device".
struct Changes {
  Json values = Json::object();
};
Changes ParseChanges(const std::string& body);

// In one turn of the line: confirms the device (KX_CheckSelf), then writes
// each change and reads it back; the number last, since the device answers
// under it afterwards. {"address" (where the device is now), "outcomes":
// {key: {"outcome": written | unchanged | refused | failed, ...}}, "device":
// the show object read back}. When the device does not confirm, nothing is
// sent after that call: "ok" is false, every outcome "failed" with the error
// "not sent", and there is no "device".
Json ApplyChanges(Line& line, uint16_t address, const Changes& changes);

// The records object; as CSV with a header line; a digest of its records,
// to clear only what was read.
Json ReadRecords(Line& line, uint16_t address);
std::string RecordsCsv(const Json& records);
std::string RecordsDigest(const Json& records);

// What a clear asks for: every record, or only those of a digest (they are
// read again first). BadRequest for any other body.
struct ClearRequest {
  bool all = false;
  std::string digest;
};
ClearRequest ParseClear(const std::string& body);

// Clears the records: the clear object.
Json ClearRecords(Line& line, uint16_t address);

// KX_CheckSelf at each address from..to: the scan object. Each probe waits
// timeout_ms for its reply (TQ37_SetPortTimeout for that call alone; 0: the
// line's own time-out). Before each probe progress(address, found so far) is
// called; when it returns false the scan stops there.
Json ScanLine(Line& line, uint32_t from, uint32_t to, uint32_t timeout_ms,
              const std::function<bool(uint32_t address, const Json& found)>& progress);

}  // namespace tq37cli
