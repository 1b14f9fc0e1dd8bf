// The device operations' results as JSON: the objects that tq37 --json
// prints and that tq37 serve sends as the bodies of its API.
#pragma once

#include <optional>
#include <string>

#include "operations.h"

namespace tq37ops {

// The frame of every object: "command", the deciding call's "function", the
// "port" and "address" (each when given), the library's "result", "ok" and
// the "exit_status" of tq37; from the call's record the "port_device" and
// "timeout_ms", and on failure its "fault", "step" and "system_error"; then
// data's keys; then the "error" with its name and message. A failure comes
// from the deciding call unless given.
Json Envelope(const std::string& command, const std::optional<LibraryCall>& deciding,
              std::optional<Failure> failure, std::optional<int32_t> port,
              std::optional<uint16_t> address, const Json& data);

// JSON as it goes out: a text that is not UTF-8 (a device path, a value, a
// file name as typed) is written with U+FFFD in its place, never an
// exception. indent as nlohmann's dump takes it (-1: one line).
std::string JsonText(const Json& value, int indent = -1);

// {"name", "message"}.
Json ErrorJson(const Failure& failure);

// {"device": the settings, "calls": [{"function", "result", "ok"}]}
Json ShowData(const DeviceReading& reading);
// {"from", "to", "timeout_ms", "found", "bad_reply"}, "stopped_at" when stopped.
Json ScanData(const ScanResult& scan);
// {"count", "records", "read_at", "digest"}, or nothing when the read failed.
Json RecordsData(const RecordsReading& reading);
// {"setting", "before", "wanted", "after", "outcome"}, the write's "function"
// and "result", and the "error" of a failed write.
Json StepJson(const SettingStep& step);

}  // namespace tq37ops
