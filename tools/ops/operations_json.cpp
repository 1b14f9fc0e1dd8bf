/*
 * Builds JSON from results already gathered and calls no device itself. The objects that ShowData,
 * ScanData and RecordsData return suit Envelope's data argument, whose keys land at the top level
 * beside the deciding call's own fields. Keys keep the order in which they are first assigned, so
 * the order of the statements is the order of the output. An error, of a whole command or of one
 * step, gets its shape from ErrorJson.
 */
#include "operations_json.h"

namespace tq37ops {

Json Envelope(const std::string& command, const std::optional<LibraryCall>& deciding,
              std::optional<Failure> failure, std::optional<int32_t> port,
              std::optional<uint16_t> address, const Json& data) {
  // A failure passed in wins over the call's own, so a command can fail though its deciding call
  // succeeded.
  if (deciding && !failure && !deciding->ok()) failure = DescribeFailure(*deciding);
  const bool ok = !failure;
  Json out;
  out["command"] = command;
  if (deciding) out["function"] = deciding->function();
  if (port) out["port"] = *port;
  if (address) out["address"] = *address;
  // The result code; KX_GetRecord's value goes in "value", its -1 stays.
  out["result"] = !deciding                                  ? Json(nullptr)
                  : deciding->style() == Style::kValue && ok ? Json(0)
                                                             : Json(deciding->result);
  out["ok"] = ok;
  out["exit_status"] = ok ? 0 : failure->exit_status;
  // What the library says of the call: the device it opened (or was to
  // open), the time-out that applied, and when it decided the failure, the
  // fault, the step and the system's error.
  const TQ37_CALL_RECORD* record = deciding && deciding->record ? &*deciding->record : nullptr;
  if (record != nullptr && port) {
    if (record->device[0] != '\0') out["port_device"] = record->device;
    if (record->timeout_ms != 0) out["timeout_ms"] = record->timeout_ms;
  }
  // A given failure may stand beside a call that succeeded; that call's record would not explain
  // it, so it is left out.
  if (!ok && record != nullptr && !deciding->ok() && record->fault != TQ37_FAULT_NONE) {
    out["fault"] = FaultName(record->fault);
    if (record->step[0] != '\0') out["step"] = record->step;
    if (record->os_call[0] != '\0' || record->os_error != 0) {
      out["system_error"] = {
          {"call", record->os_call}, {"number", record->os_error}, {"text", record->error_text}};
    }
  }
  // A key of data that is set already takes the new value but keeps its place. The error goes in
  // after this loop, so data cannot replace it.
  for (const auto& [key, value] : data.items()) out[key] = value;
  // A read that failed read nothing: its buffer's zeros are no value.
  if (!ok && data.value("action", "") == "read") {
    for (const char* key : {"value", "hex"}) {
      if (out.contains(key)) out[key] = nullptr;
    }
  }
  if (!ok) out["error"] = ErrorJson(*failure);
  return out;
}

std::string JsonText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json ErrorJson(const Failure& failure) {
  return {{"name", failure.name}, {"message", failure.message}};
}

Json ShowData(const DeviceReading& reading) {
  Json calls = Json::array();
  for (const LibraryCall& c : reading.calls) {
    calls.push_back({{"function", c.function()}, {"result", c.result}, {"ok", c.ok()}});
  }
  return {{"device", Json(reading.settings)}, {"calls", calls}};
}

Json ScanData(const ScanResult& scan) {
  Json data = {{"from", scan.request.from},
               {"to", scan.to},
               {"timeout_ms", scan.request.timeout_ms},
               {"found", scan.found},
               {"bad_reply", scan.bad_reply}};
  // "to" above is the last address asked, not the end requested: a scan of 1 to 32 stopped before
  // 10 gives to 9 and stopped_at 10.
  if (scan.stopped) data["stopped_at"] = scan.stopped_at;
  return data;
}

Json RecordsData(const RecordsReading& reading) {
  if (!reading.call.ok()) return Json::object();
  return {{"count", reading.records.size()},
          {"records", reading.records},
          {"read_at", reading.read_at},
          {"digest", reading.Digest()}};
}

Json StepJson(const SettingStep& step) {
  Json j = {{"setting", step.setting},
            {"before", step.before},
            {"wanted", step.wanted},
            {"after", step.after},
            {"outcome", OutcomeName(step.outcome)}};
  if (step.call) {
    j["function"] = step.call->function();
    j["result"] = step.call->result;
    // A write that succeeded but read back otherwise has no error here; its outcome shows it.
    if (!step.call->ok()) j["error"] = ErrorJson(DescribeFailure(*step.call));
  }
  return j;
}

}  // namespace tq37ops
