// What tq37 serve asks of one device: every setting read at once, changes
// checked before anything is sent and then written and read back one by one,
// the records, and the clear. Each library call goes through a Line, which
// runs one call at a time and keeps the trace of the last ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tq37cli {

using Json = nlohmann::ordered_json;

// How an export reports its outcome (see tq37.h): the same code means
// different things in each.
enum class ResultStyle { kPassThrough, kCollapsed, kValue };

// {"name": "RC_EXCHANGE", "message": "..."} for a result that is no success.
// sets: the call was a setter, for which 15 most often is a refusal.
Json DescribeResult(int32_t result, ResultStyle style, bool sets);

// A request that is refused before anything is sent, with the reason.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One serial port: the library calls on it, one at a time, and their trace.
class Line {
 public:
  // trace_path: a file of this process only, where the library traces.
  Line(int32_t port, std::string device, std::string trace_path);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int32_t port() const { return port_; }
  const std::string& device() const { return device_; }

  // Runs call(port) while no other call runs, and keeps an entry in the
  // trace: the function, the address, the result and the frames.
  int32_t Run(const char* function, uint16_t address, ResultStyle style, bool sets,
              const std::function<int32_t(int32_t port)>& call);

  // The trace entries after sequence number after, oldest first.
  Json Trace(uint64_t after) const;

 private:
  std::string ReadNewTraceLines();

  const int32_t port_;
  const std::string device_;
  const std::string trace_path_;
  bool tracing_ = false;
  uint64_t trace_offset_ = 0;
  std::mutex call_mutex_;
  mutable std::mutex trace_mutex_;
  std::deque<Json> entries_;
  uint64_t next_sequence_ = 1;
};

// Every setting of the device at address: the show object.
Json ShowDevice(Line& line, uint16_t address);

// The changes a body asks for, checked: throws BadRequest with the reason for
// a body that is no object, an unknown setting or a value out of its range.
struct Changes {
  Json values = Json::object();  // setting name -> value as given (checked)
};
Changes ParseChanges(const std::string& body);

// Writes each change and reads it back; the number last, since the device
// answers under it afterwards. {"address", "outcomes": {setting: {...}},
// "device": the show object read back at the (new) address}.
Json ApplyChanges(Line& line, uint16_t address, const Changes& changes);

// The records object, and the same records as CSV with a header line.
Json ReadRecords(Line& line, uint16_t address);
std::string RecordsCsv(const Json& records);
// A short digest of the records' contents, to clear only what was read.
std::string RecordsDigest(const Json& records);

// Clears the records; the clear object.
Json ClearRecords(Line& line, uint16_t address);

// The scan of addresses from..to, one KX_CheckSelf each. Before each probe
// progress(address, found so far) is called; when it returns false the scan
// stops there. The scan object.
Json ScanLine(Line& line, uint32_t from, uint32_t to,
              const std::function<bool(uint32_t address, const Json& found)>& progress);

}  // namespace tq37cli
