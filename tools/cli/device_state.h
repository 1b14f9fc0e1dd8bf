// A device's whole configuration: read in one sequence of calls, written
// back setting by setting with what each call did, and carried as JSON (the
// object that `tq37 show --json` prints and `tq37 restore` takes).
#pragma once

#include <tq37.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "results.h"

namespace tq37cli {

using Json = nlohmann::ordered_json;

// One of the five one-byte settings and the exports that read and set it.
struct ByteSetting {
  const char* name;  // the subcommand
  const char* key;   // the key in the device JSON
  const char* what;  // for a person
  const char* set_function;
  const char* read_function;
  int32_t(TQ37_CALL* set)(int32_t, int32_t, int32_t);
  int32_t(TQ37_CALL* read)(int32_t, int32_t, uint8_t*);
  const char* example_value;
};
extern const std::array<ByteSetting, 5> kByteSettings;

// The line to one device, and how each export is called: the caller gets
// the call to run and returns what it gave, so that a program can trace,
// time or classify every call. stopped() ends a sequence between two calls.
struct DeviceLink {
  int32_t port = 1;
  uint16_t address = 0xFFFF;
  std::function<int32_t(LibraryCall&, const std::function<int32_t()>&)> call;
  std::function<bool()> stopped = [] { return false; };
  int32_t Call(LibraryCall& c, const std::function<int32_t()>& f) const {
    return call ? call(c, f) : (c.result = f());
  }
};

// Every setting of one device; a setting not read (or not given) is empty.
struct DeviceSettings {
  std::optional<uint16_t> number;
  std::array<std::optional<uint8_t>, 5> bytes;  // in the order of kByteSettings
  std::optional<std::string> clock;             // 2026-12-22T15:30:00, or the 12 hex digits
  std::optional<std::array<uint8_t, 14>> network;
  std::optional<std::array<uint8_t, 6>> ethernet;
  std::optional<unsigned> record_count;
};
void to_json(Json& j, const DeviceSettings& s);
// Throws std::invalid_argument naming the key for a value of the wrong form
// or an unknown key.
void from_json(const Json& j, DeviceSettings& s);

// Reads every setting, one call each. The number comes from KX_CheckSelf when
// the link has an address (it confirms it), else from ReadMacFPC.
struct DeviceReading {
  DeviceSettings settings;
  std::vector<LibraryCall> calls;  // one per setting, in order
  bool complete() const;           // every call succeeded
};
DeviceReading ReadDevice(const DeviceLink& link);

// Writes the settings of wanted that differ from the device's, then reads
// each back. The number, the clock and the record count are never written.
struct RestoreStep {
  std::string setting;  // key in the device JSON
  Json before, wanted, after;
  // unchanged, would change (dry run), written, failed (the write), differs
  // (written but read back otherwise), not read, not restored
  std::string outcome;
  std::optional<LibraryCall> call;  // the write, when there was one
  bool ok() const;
};
std::vector<RestoreStep> RestoreDevice(const DeviceLink& link, const DeviceSettings& wanted,
                                       bool dry_run);
void to_json(Json& j, const RestoreStep& step);

}  // namespace tq37cli
