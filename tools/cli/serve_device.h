// What tq37 serve asks of the line: the objects of tq37's own --json output
// (show, records, clear, scan) for one device call at a time, changes checked
// before anything is sent and then written and read back one by one, and the
// trace of the last calls.
#pragma once

#include <cstdint>
#include <deque>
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

// One serial port: the library calls on it, one at a time, and their trace.
class Line {
 public:
  // trace_path: a file of this process only, where the calls' trace lines go.
  Line(int32_t port, std::string trace_path);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int32_t port() const { return port_; }

  // Runs call while no other call runs on this line, and keeps an entry in
  // the trace: the function, the address, the result, what it came to and
  // the frames.
  int32_t Run(LibraryCall& c, const std::function<int32_t()>& call);
  // A DeviceLink that calls through Run.
  DeviceLink Link(uint16_t address);

  // The trace entries after sequence number after, oldest first.
  Json Trace(uint64_t after) const;

 private:
  std::string ReadNewTraceLines();

  const int32_t port_;
  const std::string trace_path_;
  Tracer tracer_;
  uint64_t trace_offset_ = 0;
  std::mutex call_mutex_;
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

// Writes each change and reads it back; the number last, since the device
// answers under it afterwards. {"address" (where the device is now),
// "outcomes": {key: {"outcome": written | unchanged | refused | failed, ...}},
// "device": the show object read back}.
Json ApplyChanges(Line& line, uint16_t address, const Changes& changes);

// The records object; as CSV with a header line; a digest of its records,
// to clear only what was read.
Json ReadRecords(Line& line, uint16_t address);
std::string RecordsCsv(const Json& records);
std::string RecordsDigest(const Json& records);

// Clears the records: the clear object.
Json ClearRecords(Line& line, uint16_t address);

// KX_CheckSelf at each address from..to: the scan object. Before each probe
// progress(address, found so far) is called; when it returns false the scan
// stops there.
Json ScanLine(Line& line, uint32_t from, uint32_t to,
              const std::function<bool(uint32_t address, const Json& found)>& progress);

}  // namespace tq37cli
