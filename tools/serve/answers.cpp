#include "answers.h"

#include <tq37.h>

#include <stdexcept>

#include "operations_json.h"
#include "trace_line.h"
#include "values.h"

namespace tq37serve {
namespace {

constexpr size_t kTraceEntries = 200;

// The outcome of one setting as the page marks it: written, unchanged,
// refused (the device said no) or failed, with the step's own outcome and
// the reason of a failure.
Json OutcomeJson(const SettingStep& step) {
  Json out = StepJson(step);
  out.erase("setting");
  out["step"] = OutcomeName(step.outcome);
  switch (step.outcome) {
    case StepOutcome::kWritten:
      out["outcome"] = "written";
      break;
    case StepOutcome::kUnchanged:
      out["outcome"] = "unchanged";
      break;
    case StepOutcome::kRefused:
      out["outcome"] = "refused";
      break;
    default:
      out["outcome"] = "failed";
      break;
  }
  if (out.contains("error")) return out;
  switch (step.outcome) {
    case StepOutcome::kDiffers:
      out["error"] = ErrorJson(
          {"differs", "the device took the value but reads back " + JsonText(step.after), 0});
      break;
    case StepOutcome::kNotRead:
      out["error"] = ErrorJson({"not read",
                                "the setting could not be read before writing: is the device"
                                " there, the address right?",
                                0});
      break;
    case StepOutcome::kNotReadBack:
      out["error"] = ErrorJson(
          {"not read back", "written, but the device could not be read back to confirm it", 0});
      break;
    case StepOutcome::kNotSent:
      out["error"] = ErrorJson({"not sent", "nothing was sent: tq37 serve is stopping", 0});
      break;
    default:
      break;
  }
  return out;
}

Json NotSent(const std::string& why) {
  return {{"outcome", "failed"}, {"error", ErrorJson({"not sent", "nothing was sent: " + why, 0})}};
}

// What the clock setter is given: 12 hex digits, or BadRequest.
std::string ClockHex(const Json& value) {
  if (!value.is_string()) throw BadRequest("\"clock\" is a date and time like 2026-12-22T15:30:00");
  std::string text;
  try {
    text = ClockText(value.get<std::string>());
  } catch (const UsageError& e) {
    throw BadRequest(std::string("\"clock\": ") + e.what());
  }
  if (!IsHex(text)) throw BadRequest("\"clock\": '" + value.get<std::string>() + "' is no clock");
  // Twelve hex digits are the clock's six BCD bytes: only a date and time.
  if (!ClockDate(text)) {
    throw BadRequest("\"clock\": '" + value.get<std::string>() +
                     "' is no date and time (12 digits are YYMMDDhhmmss)");
  }
  return text;
}

Json ShowObject(ServeLine& line, uint16_t address, const DeviceReading& reading) {
  return Envelope("show", reading.Deciding(), std::nullopt, line.port(), address,
                  ShowData(reading));
}

}  // namespace

// ---- The line ----------------------------------------------------------------------

Json ParseObject(const std::string& body, const char* example) {
  const std::string like = std::string(": send an object like ") + example;
  if (body.empty()) throw BadRequest("the body is empty" + like);
  if (body.find('\0') != std::string::npos) throw BadRequest("the body holds a NUL byte" + like);
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw BadRequest("the body is not JSON" + like);
  if (!parsed.is_object()) throw BadRequest("the body is no object" + like);
  return parsed;
}

void ServeLine::Run(LibraryCall& c, const std::function<int32_t()>& call) {
  std::lock_guard<std::recursive_mutex> hold(call_mutex_);
  if (stopped_) throw LineStopped();
  CallAndRecord(c, call);
  Json entry;
  entry["function"] = c.function();
  entry["port"] = port();
  entry["address"] = c.address;
  entry["result"] = c.result;
  entry["ok"] = c.ok();
  if (!c.ok()) entry["error"] = ErrorJson(DescribeFailure(c));
  std::string frame = c.record ? TraceLineOf(*c.record) : "";
  while (!frame.empty() && frame.back() == '\n') frame.pop_back();
  entry["frame"] = frame;
  std::lock_guard<std::mutex> hold_trace(trace_mutex_);
  entry["sequence"] = next_sequence_++;
  entries_.push_back(std::move(entry));
  if (entries_.size() > kTraceEntries) entries_.pop_front();
}

Json ServeLine::Trace(uint64_t after) const {
  std::lock_guard<std::mutex> hold(trace_mutex_);
  Json list = Json::array();
  for (const Json& entry : entries_) {
    if (entry["sequence"].get<uint64_t>() > after) list.push_back(entry);
  }
  return list;
}

// ---- The device ---------------------------------------------------------------------

Answer ShowAnswer(ServeLine& line, uint16_t address) {
  const auto turn = line.Turn();
  const DeviceReading reading = ReadDevice(line, address);
  Json show = ShowObject(line, address, reading);
  return {show["ok"].get<bool>() ? 200 : 502, show};
}

Changes ParseChanges(const std::string& body) {
  const char* example = "{\"channel\": 7}: the settings to change";
  const Json parsed = ParseObject(body, example);
  if (parsed.empty()) {
    throw BadRequest(std::string("the body is an empty object: send one like ") + example);
  }
  Changes changes;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_null()) {
      throw BadRequest("\"" + key +
                       "\" is null: leave a setting out to keep what the device holds");
    }
    if (key == "network" && value.is_object()) {
      for (const auto& [field, field_value] : value.items()) {
        if (field_value.is_null()) {
          throw BadRequest("\"network." + field +
                           "\" is null: leave a field out to keep what the device holds");
        }
      }
    }
    if (key == "force") {
      if (!value.is_boolean()) throw BadRequest("\"force\" is true or false");
      changes.device.force = value.get<bool>();
      continue;
    }
    if (key == "number") {
      if (!value.is_number_unsigned() || value.get<uint64_t>() < 1 ||
          value.get<uint64_t>() > 0xFFFE) {
        throw BadRequest("\"number\" is a number 1 to 65534");
      }
      changes.device.number = static_cast<uint16_t>(value.get<uint64_t>());
    } else if (key == "clock") {
      changes.device.settings.clock = ClockHex(value);
    } else {
      bool taken = false;
      try {
        taken = TakeSetting(key, value, changes.device.settings);
      } catch (const std::invalid_argument& e) {
        throw BadRequest(e.what());
      }
      if (!taken) {
        throw BadRequest("\"" + key +
                         "\" is not a setting that can be written: number, channel, res, buzzer,"
                         " relay_on_time, mode_rst, clock, network, ethernet");
      }
    }
    changes.keys.push_back(key);
  }
  if (changes.keys.empty()) {
    throw BadRequest(std::string("the body names no setting: send one like ") + example);
  }
  return changes;
}

namespace {

// The renumbering's outcome as the page marks it.
Json RenumberOutcome(const RenumberResult& r) {
  const std::optional<LibraryCall> deciding = r.Deciding();
  Json outcome = {{"function", deciding ? deciding->function() : "SetMacFPC"},
                  {"result", deciding ? deciding->result : 0}};
  switch (r.verdict) {
    case RenumberVerdict::kRenumbered:
      outcome["outcome"] = "written";
      break;
    case RenumberVerdict::kNotConfirmed:
      outcome["outcome"] = "failed";
      outcome["error"] =
          ErrorJson({"not found", "the device took the number but does not answer under it", 0});
      break;
    default:
      outcome["outcome"] = r.set && Refused(*r.set) ? "refused" : "failed";
      if (deciding) outcome["error"] = ErrorJson(DescribeFailure(*deciding));
      break;
  }
  return outcome;
}

}  // namespace

Answer ApplyChanges(ServeLine& line, uint16_t address, const Changes& changes) {
  const auto turn = line.Turn();
  const int32_t port = line.port();
  const ChangeResult result = ChangeDevice(line, address, changes.device);
  Json outcomes = Json::object();
  switch (result.verdict) {
    case ChangeVerdict::kNotConfirmed: {
      const std::string why =
          "the device did not confirm its address (" + DescribeFailure(result.check).message + ")";
      for (const std::string& key : changes.keys) outcomes[key] = NotSent(why);
      return {502, Envelope("change", result.check, std::nullopt, port, address,
                            {{"outcomes", outcomes}})};
    }
    case ChangeVerdict::kPortFailed:
      return {502,
              Envelope("change", result.probe->call, std::nullopt, port, address, Json::object())};
    case ChangeVerdict::kNumberTaken: {
      const std::string message =
          "a device answers at number " + std::to_string(*changes.device.number) +
          " already: renumbering device " + std::to_string(address) +
          " to it would put two devices under one number; nothing was written (send \"force\":"
          " true to renumber anyway)";
      for (const std::string& key : changes.keys) outcomes[key] = NotSent("number in use");
      return {409, Envelope("change", std::nullopt,
                            Failure{"number in use", message, exit_status::kUsage}, port, address,
                            {{"outcomes", outcomes}})};
    }
    case ChangeVerdict::kApplied:
      break;
  }
  if (result.write) {
    for (const SettingStep& step : result.write->steps) outcomes[step.setting] = OutcomeJson(step);
  }
  if (result.NumberUnchanged(changes.device)) {
    outcomes["number"] = {{"outcome", "unchanged"}, {"step", "unchanged"}};
  } else if (result.renumber) {
    outcomes["number"] = RenumberOutcome(*result.renumber);
  }
  return {200, Envelope("change", std::nullopt, std::nullopt, port, result.now_at,
                        {{"outcomes", outcomes},
                         {"device", ShowObject(line, result.now_at, *result.reading)}})};
}

Answer RecordsAnswer(ServeLine& line, uint16_t address, RecordsReading* reading) {
  RecordsReading read = ReadRecords(line, address);
  Json body = Envelope("records", read.call, std::nullopt, line.port(), address, RecordsData(read));
  const int status = read.call.ok() ? 200 : 502;
  if (reading != nullptr) *reading = std::move(read);
  return {status, body};
}

ClearRequest ParseClear(const std::string& body) {
  const char* example = "{\"digest\": \"...\"} (the records read) or {\"all\": true}";
  const Json parsed = ParseObject(body, example);
  ClearRequest clear;
  for (const auto& [key, value] : parsed.items()) {
    if (key == "digest") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        throw BadRequest("\"digest\" is the text that the records gave, not empty");
      }
      clear.digest = value.get<std::string>();
    } else if (key == "all") {
      if (value != true) throw BadRequest("\"all\" is true, to clear every record");
      clear.all = true;
    } else {
      throw BadRequest("\"" + key + "\" is not taken: the body is " + example);
    }
  }
  if (clear.all == !clear.digest.empty()) {
    throw BadRequest(std::string("the body is one of ") + example);
  }
  return clear;
}

Answer ClearAnswer(ServeLine& line, uint16_t address, const ClearRequest& clear) {
  // The records read again and cleared in one turn of the line: none can
  // come between.
  const auto turn = line.Turn();
  const int32_t port = line.port();
  if (!clear.all) {
    RecordsReading reading;
    Answer records = RecordsAnswer(line, address, &reading);
    if (records.status != 200) return records;
    std::optional<Failure> keep;
    if (reading.Digest() != clear.digest) {
      keep = Failure{"records changed",
                     "the device holds other records than those delivered; nothing was cleared",
                     exit_status::kUsage};
    } else if (const auto reason = KeepRecordsReason(reading)) {
      keep = Failure{"may hold more",
                     *reason +
                         "; nothing was cleared (clear every record with {\"all\": true}"
                         " if losing them is acceptable)",
                     exit_status::kUsage};
    }
    if (keep) {
      return {409,
              Envelope("clear", std::nullopt, keep, port, address, {{"records", records.body}})};
    }
  }
  const LibraryCall cleared = ClearRecords(line, address, false);
  return {cleared.ok() ? 200 : 502,
          Envelope("clear", cleared, std::nullopt, port, address, Json::object())};
}

Answer ScanAnswer(ServeLine& line, const ScanRequest& request, const ScanProgress& progress) {
  const ScanResult scan = Scan(line, request, progress);
  return {scan.port_failure ? 502 : 200, Envelope("scan", scan.port_failure, scan.NoneFound(),
                                                  line.port(), std::nullopt, ScanData(scan))};
}

}  // namespace tq37serve
