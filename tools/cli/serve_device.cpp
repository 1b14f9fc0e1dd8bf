/*
 * Turns requests into library calls on one serial port and their outcomes into JSON objects. The
 * Parse functions check a body and throw BadRequest before the line is touched; the functions that
 * take a Line then do the calls through Line::Run, which lets one run at a time, refuses them
 * after Stop() and adds each to the trace. A sequence that must not be interrupted holds
 * Line::Turn() around its calls; the mutex is recursive, so Run and nested sequences can lock it
 * again. Envelope gives the answers their common frame, with success or failure decided by one
 * call or by a failure handed in.
 */
#include "serve_device.h"

#include <tq37.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "numbers.h"
#include "ports.h"
#include "values.h"

namespace tq37cli {
namespace {

// The trace keeps the newest 200 calls: after call 201, sequence 1 is gone and 2 to 201 remain.
// Sequence numbers go on counting, so a reader that fell behind can see the gap.
constexpr size_t kTraceEntries = 200;

// The frame of tq37's --json objects around data: command, function, port,
// address, result, ok, exit status, then data, then the error.
Json Envelope(const char* command, const std::optional<LibraryCall>& call, int32_t port,
              std::optional<uint16_t> address, const Json& data,
              std::optional<Failure> failure = std::nullopt) {
  // A failure handed in takes precedence; otherwise it is derived from the call. With neither a
  // call nor a failure the object is ok, with a null result.
  if (call && !failure && !call->ok()) {
    const Json error = ErrorOf(*call, port);
    failure = Failure{error["name"], error["message"], ExitStatusOf(*call)};
  }
  const bool ok = !failure;
  Json out;
  out["command"] = command;
  if (call && !call->function.empty()) out["function"] = call->function;
  out["port"] = port;
  if (address) out["address"] = *address;
  // A successful call of style kValue returns its value as the result, so 0 is shown for it; a
  // failed one shows the raw code.
  out["result"] = !call                                ? Json(nullptr)
                  : call->style == Style::kValue && ok ? Json(0)
                                                       : Json(call->result);
  out["ok"] = ok;
  out["exit_status"] = ok ? 0 : failure->exit_status;
  // ordered_json keeps insertion order, so data follows exit_status and the error comes last. A
  // key in data that equals one of the frame's would overwrite it.
  for (const auto& [key, value] : data.items()) out[key] = value;
  if (!ok) out["error"] = {{"name", failure->name}, {"message", failure->message}};
  return out;
}

// A setter's wrong reply that is the device saying no (status byte 0).
bool Refused(const LibraryCall& c) {
  if (!c.sets || ExitStatusOf(c) != exit_status::kWrongReply || !c.trace) return false;
  const std::vector<uint8_t> body = c.trace->Body();
  // A two-byte body ending in 0 is a refusal; another length or another second byte stays a plain
  // failure.
  return body.size() == 2 && body[1] == 0;
}

// The outcome of one write as the page marks it.
Json WriteOutcome(const LibraryCall& c, int32_t port) {
  // ok() is asked first, so Refused only tells apart the two kinds of unsuccessful write.
  Json out = {{"outcome", c.ok()       ? "written"
                          : Refused(c) ? "refused"
                                       : "failed"},
              {"function", c.function},
              {"result", c.result}};
  if (!c.ok()) out["error"] = ErrorOf(c, port);
  return out;
}

// ParseChanges and ApplyChanges both ask here, so a key accepted as a one-byte setting is also one
// that gets written.
bool IsByteKey(const std::string& key) {
  for (const ByteSetting& b : kByteSettings) {
    if (key == b.key) return true;
  }
  return false;
}

constexpr const char* kNetworkFields[] = {"ip", "mask", "gateway", "port"};

// A network object with the fields not given standing in as zero, so that
// each given field is checked as the device JSON checks it.
Json CompleteNetwork(const Json& given, const Json& rest) {
  // Starts from the whole given object, so fields with unknown names stay in it and reach
  // from_json too.
  Json whole = given;
  for (const char* field : kNetworkFields) {
    if (!whole.contains(field)) {
      whole[field] = rest.is_object() && rest.contains(field) ? rest[field]
                     : std::string(field) == "port"           ? Json(0u)
                                                              : Json("0.0.0.0");
    }
  }
  return whole;
}

// What the clock setter is given: 12 hex digits, or BadRequest.
std::string ClockHex(const Json& value) {
  if (!value.is_string()) throw BadRequest("\"clock\" is a date and time like 2026-12-22T15:30:00");
  std::string text;
  // A UsageError belongs to the command line; here it becomes a BadRequest, so that the fault is
  // reported as one of the request, with the key named.
  try {
    text = ClockText(value.get<std::string>());
  } catch (const UsageError& e) {
    throw BadRequest(std::string("\"clock\": ") + e.what());
  }
  if (!IsHex(text)) throw BadRequest("\"clock\": '" + value.get<std::string>() + "' is no clock");
  // Twelve hex digits are the clock's six BCD bytes: only a date and time.
  if (!ClockDate(text)) {
    // Being hex is not enough: in the order YYMMDDhhmmss, 261222153000 is 2026-12-22 15:30:00,
    // while a month of 13 is also six bytes but no date.
    throw BadRequest("\"clock\": '" + value.get<std::string>() +
                     "' is no date and time (12 digits are YYMMDDhhmmss)");
  }
  return text;
}

}  // namespace

Json ErrorOf(const LibraryCall& c, int32_t port) {
  // The cause is looked up for a port failure alone; for other results DescribeFailure gets an
  // empty cause.
  const bool port_failed = ExitStatusOf(c) == exit_status::kPort;
  const Failure f =
      DescribeFailure(c, port_failed ? PortFailureCause(static_cast<unsigned>(port)) : "");
  return {{"name", f.name}, {"message", f.message}};
}

// ---- Line --------------------------------------------------------------------

Json ParseObject(const std::string& body, const char* example) {
  const std::string like = std::string(": send an object like ") + example;
  if (body.empty()) throw BadRequest("the body is empty" + like);
  // nlohmann/json takes a NUL byte as the end of its input, so without this check an object
  // followed by NUL and further text would pass as the object alone.
  if (body.find('\0') != std::string::npos) throw BadRequest("the body holds a NUL byte" + like);
  // The last argument turns exceptions off: bad input, text after the object included, gives a
  // discarded value, which the next line turns into a BadRequest.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw BadRequest("the body is not JSON" + like);
  if (!parsed.is_object()) throw BadRequest("the body is no object" + like);
  return parsed;
}

Line::Line(int32_t port, std::string trace_path) : port_(port) {
  tracer_.SetDestination(trace_path, false);
  trace_in_.open(trace_path, std::ios::binary);
}

std::string Line::ReadNewTraceLines() {
  std::string text((std::istreambuf_iterator<char>(trace_in_)), std::istreambuf_iterator<char>());
  trace_in_.clear();  // at its end: the next call's lines come after
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int32_t Line::Run(LibraryCall& c, const std::function<int32_t()>& call) {
  std::lock_guard<std::recursive_mutex> hold(call_mutex_);
  // Checked after the lock is held, so a call that was waiting for its turn when Stop() came is
  // not sent either.
  if (stopped_) throw LineStopped();
  // Fills c.result and c.trace before they are used: ok(), ErrorOf and the entry below read the
  // result, and Refused later reads the trace.
  c.trace = tracer_.Around(call, c.result);
  Json entry;
  entry["function"] = c.function;
  entry["port"] = port_;
  entry["address"] = c.address;
  entry["result"] = c.result;
  entry["ok"] = c.ok();
  if (!c.ok()) entry["error"] = ErrorOf(c, port_);
  // Still under call_mutex_, so the new lines in the file are those of this call and not of the
  // next one.
  entry["frame"] = ReadNewTraceLines();
  // A lock of its own, taken only to store the entry: Trace() needs just this one, so it can
  // answer while a slow call holds the line.
  std::lock_guard<std::mutex> hold_trace(trace_mutex_);
  entry["sequence"] = next_sequence_++;
  entries_.push_back(std::move(entry));
  if (entries_.size() > kTraceEntries) entries_.pop_front();
  return c.result;
}

DeviceLink Line::Link(uint16_t address) {
  DeviceLink link;
  link.port = port_;
  link.address = address;
  // The link captures this Line by pointer, so it must not outlive it. Through it ReadDevice and
  // RestoreDevice get the same locking, trace and stop check as direct calls.
  link.call = [this](LibraryCall& c, const std::function<int32_t()>& f) { return Run(c, f); };
  link.stopped = [this] { return stopped_.load(); };
  return link;
}

Json Line::Trace(uint64_t after) const {
  std::lock_guard<std::mutex> hold(trace_mutex_);
  Json list = Json::array();
  for (const Json& entry : entries_) {
    // Strictly greater: a caller passes the last sequence it has seen and gets what is newer.
    // Numbers start at 1, so 0 asks for all entries kept.
    if (entry["sequence"].get<uint64_t>() > after) list.push_back(entry);
  }
  return list;
}

// ---- The device --------------------------------------------------------------

Json ShowDevice(Line& line, uint16_t address) {
  const auto turn = line.Turn();
  const DeviceReading reading = ReadDevice(line.Link(address));
  Json calls = Json::array();
  std::optional<LibraryCall> decisive;
  for (const LibraryCall& c : reading.calls) {
    calls.push_back({{"function", c.function}, {"result", c.result}, {"ok", c.ok()}});
    // Keeps the first failed call, as decisive is set only to failed calls in this loop. With
    // results ok, failed, failed the second call decides; when all are ok, the last one does,
    // below. The settings that could be read are returned either way.
    if (!c.ok() && (!decisive || decisive->ok())) decisive = c;
  }
  if (!decisive && !reading.calls.empty()) decisive = reading.calls.back();
  return Envelope("show", decisive, line.port(), address,
                  Json{{"device", Json(reading.settings)}, {"calls", calls}});
}

Changes ParseChanges(const std::string& body) {
  const char* example = "{\"channel\": 7}: the settings to change";
  const Json parsed = ParseObject(body, example);
  if (parsed.empty())
    throw BadRequest(std::string("the body is an empty object: send one like ") + example);
  Changes changes;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_null()) {
      throw BadRequest("\"" + key +
                       "\" is null: leave a setting out to keep what the device holds");
    }
    if (key == "network" && value.is_object()) {
      for (const auto& [field, field_value] : value.items()) {
        // CompleteNetwork counts a null field as given and would not fill it in, so null has to be
        // turned away here.
        if (field_value.is_null()) {
          throw BadRequest("\"network." + field +
                           "\" is null: leave a field out to keep what the device holds");
        }
      }
    }
    if (key == "number") {
      // The type is tested first, since get is meant for a number: -1, 7.5 and "7" stop there. 0
      // and 65535 fail the range, and ApplyChanges relies on it when it narrows the number to 16
      // bits.
      if (!value.is_number_unsigned() || value.get<uint64_t>() < 1 ||
          value.get<uint64_t>() > 0xFFFE) {
        throw BadRequest("\"number\" is a number 1 to 65534");
      }
    } else if (key == "clock") {
      // Called for its check alone; ApplyChanges converts the value again when it writes it.
      ClockHex(value);
    } else if (key == "network" || key == "ethernet" || IsByteKey(key)) {
      if (key == "network" && (!value.is_object() || value.empty())) {
        throw BadRequest("\"network\" is an object of one or more of ip, mask, gateway, port");
      }
      DeviceSettings checked;
      try {
        // An object of this one key goes through the same from_json that ApplyChanges uses for
        // writing, so the ranges are stated once, and its message becomes the reason.
        from_json(Json{{key, key == "network" ? CompleteNetwork(value, nullptr) : value}}, checked);
      } catch (const std::invalid_argument& e) {
        throw BadRequest(e.what());
      }
    } else {
      throw BadRequest("\"" + key +
                       "\" is not a setting that can be written: number, channel, res, buzzer,"
                       " relay_on_time, mode_rst, clock, network, ethernet");
    }
    // Stored as it was sent: a partial network stays partial, because the missing fields can only
    // be filled once the device has been read.
    changes.values[key] = value;
  }
  return changes;
}

Json ApplyChanges(Line& line, uint16_t address, const Changes& changes) {
  // Held to the end, so that no other request's call falls between the address check, the writes
  // and the reading back.
  const auto turn = line.Turn();
  const Json& values = changes.values;
  Json outcomes = Json::object();
  const DeviceLink link = line.Link(address);

  // A device that does not confirm its address is sent nothing more.
  LibraryCall check = Named("KX_CheckSelf", Style::kPassThrough, address);
  line.Run(check, [&] { return KX_CheckSelf(line.port(), address); });
  if (!check.ok()) {
    const Json error = ErrorOf(check, line.port());
    for (const auto& [key, value] : values.items()) {
      outcomes[key] = {{"outcome", "failed"},
                       {"error",
                        {{"name", "not sent"},
                         {"message", "nothing was sent: the device did not confirm its address (" +
                                         error["message"].get<std::string>() + ")"}}}};
    }
    return Envelope("change", check, line.port(), address, Json{{"outcomes", outcomes}});
  }

  // The settings that a restore writes: the one-byte ones, network, ethernet.
  Json wanted_json = Json::object();
  for (const auto& [key, value] : values.items()) {
    if (IsByteKey(key) || key == "ethernet") wanted_json[key] = value;
  }
  if (values.contains("network")) {
    // The fields not given keep what the device holds.
    char text[40];
    LibraryCall read = Named("ReadTcpPrmFPC", Style::kPassThrough, address);
    line.Run(read, [&] { return ReadTcpPrmFPC(line.port(), address, text); });
    if (read.ok()) {
      DeviceSettings current;
      current.network.emplace();
      // The text holds two hex digits for each of the 14 bytes: byte 0 is characters 0 and 1, byte
      // 13 is characters 26 and 27.
      for (size_t i = 0; i < 14; ++i) {
        (*current.network)[i] =
            static_cast<uint8_t>(*tq37text::ParseWhole("0x" + std::string(text + 2 * i, 2), 0xFF));
      }
      // Going through DeviceSettings gives the held bytes the same field names and forms as the
      // request, so the two can be merged field by field.
      const Json held = Json(current)["network"];
      wanted_json["network"] = CompleteNetwork(values["network"], held);
    } else {
      // Without the held fields a partial network cannot be completed, so it stays out of
      // wanted_json and is not written; the other settings go on.
      outcomes["network"] = WriteOutcome(read, line.port());
      outcomes["network"]["outcome"] = "failed";
    }
  }
  if (!wanted_json.empty()) {
    DeviceSettings wanted;
    from_json(wanted_json, wanted);
    for (const RestoreStep& step : RestoreDevice(link, wanted, false)) {
      // A step may carry no call; its outcome then comes from the step's own word below.
      Json outcome = step.call ? WriteOutcome(*step.call, line.port()) : Json::object();
      outcome["step"] = step.outcome;
      outcome["before"] = step.before;
      outcome["wanted"] = step.wanted;
      outcome["after"] = step.after;
      // These overrides must come after WriteOutcome. A setter that succeeded is first marked
      // "written", and "differs" then turns that into "failed", because the value read back
      // decides.
      if (step.outcome == "unchanged") outcome["outcome"] = "unchanged";
      if (step.outcome == "differs") {
        outcome["outcome"] = "failed";
        outcome["error"] = {
            {"name", "differs"},
            {"message", "the device took the value but reads back " + step.after.dump()}};
      }
      if (step.outcome == "not read") {
        outcome["outcome"] = "failed";
        outcome["error"] = {{"name", "not read"},
                            {"message",
                             "the setting could not be read before writing: is the"
                             " device there, the address right?"}};
      }
      outcomes[step.setting] = outcome;
    }
  }
  if (values.contains("clock")) {
    std::string text = ClockHex(values["clock"]);
    LibraryCall c = Named("SetTimeFPC", Style::kCollapsed, address, true);
    line.Run(c, [&] { return SetTimeFPC(line.port(), address, text.data()); });
    // The clock's outcome rests on the setter's reply alone; what the device then holds shows in
    // the "device" object.
    outcomes["clock"] = WriteOutcome(c, line.port());
  }
  // The address the final reading uses; it moves to the new number only once the device has
  // answered there.
  uint16_t now_at = address;
  if (values.contains("number")) {
    const auto number = static_cast<uint16_t>(values["number"].get<uint64_t>());
    LibraryCall c = Named("SetMacFPC", Style::kCollapsed, address, true);
    line.Run(c, [&] { return SetMacFPC(line.port(), address, number); });
    Json outcome = WriteOutcome(c, line.port());
    // After a port failure a probe could tell nothing, and a device that refused keeps its old
    // number. In all other cases, success included, the new number is tried.
    if (ExitStatusOf(c) != exit_status::kPort && !Refused(c)) {
      // A device that takes its new number may answer the setter under it,
      // or its answer may be lost: look for it there.
      LibraryCall check = Named("KX_CheckSelf", Style::kPassThrough, number);
      line.Run(check, [&] { return KX_CheckSelf(line.port(), number); });
      if (check.ok()) {
        // The answer under the new number outweighs the setter's result. If a change from 7 to 9
        // gets no reply but 9 answers, the outcome is "written", its function is KX_CheckSelf and
        // now_at is 9. If neither call succeeds, the setter's own outcome stands.
        outcome = WriteOutcome(check, line.port());
        outcome["outcome"] = "written";
        now_at = number;
      } else if (c.ok()) {
        outcome["outcome"] = "failed";
        outcome["error"] = {{"name", "not found"},
                            {"message",
                             "the device took the number but does not answer"
                             " under it"}};
      }
    }
    outcomes["number"] = outcome;
  }
  // No call is given, so the envelope is ok even when a setting failed: callers have to look at
  // the outcomes. ShowDevice runs within the turn already held.
  return Envelope("change", std::nullopt, line.port(), now_at,
                  Json{{"outcomes", outcomes}, {"device", ShowDevice(line, now_at)}});
}

Json ReadRecords(Line& line, uint16_t address) {
  uint8_t buffer[1017];
  LibraryCall c = Named("ReadDataFPC", Style::kPassThrough, address);
  line.Run(c, [&] { return ReadDataFPC(line.port(), address, 0, buffer); });
  Json data = Json::object();
  if (c.ok()) {
    Json records = Json::array();
    for (unsigned i = 0; i < buffer[0]; ++i) {
      // Byte 0 is the count and records of 8 bytes follow it, so record 2 is bytes 17 to 24.
      records.push_back(std::string(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8));
    }
    data["count"] = buffer[0];
    data["records"] = records;
    // Must follow the records, which it reads from data. After a failed read data stays empty,
    // with no count and no digest.
    data["digest"] = RecordsDigest(data);
  }
  return Envelope("records", c, line.port(), address, data);
}

std::string RecordsCsv(const Json& records) {
  std::string csv = "index,record\r\n";
  size_t index = 0;
  for (const Json& record : records["records"]) {
    csv += std::to_string(index++) + "," + record.get<std::string>() + "\r\n";
  }
  return csv;
}

std::string RecordsDigest(const Json& records) {
  // FNV-1a over the records in order: enough to tell one set from another.
  uint64_t hash = 1469598103934665603ull;
  for (const Json& record : records["records"]) {
    // The ";" marks where a record ends, so that "ab", "c" and "a", "bc" hash differently.
    for (char c : record.get<std::string>() + ";") {
      // The cast keeps a char above 0x7F from being sign-extended, which would give another digest
      // where char is signed.
      hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  // The count in front makes sets of different size differ whatever their hashes: three records
  // give "3-" and 16 hex digits.
  return std::to_string(records["records"].size()) + "-" + text;
}

ClearRequest ParseClear(const std::string& body) {
  const char* example = "{\"digest\": \"...\"} (the records read) or {\"all\": true}";
  const Json parsed = ParseObject(body, example);
  ClearRequest clear;
  for (const auto& [key, value] : parsed.items()) {
    if (key == "digest") {
      // Empty is refused because an empty clear.digest means "not given" in the check at the end.
      if (!value.is_string() || value.get<std::string>().empty()) {
        throw BadRequest("\"digest\" is the text that the records gave, not empty");
      }
      clear.digest = value.get<std::string>();
    } else if (key == "all") {
      // Compared as JSON, so 1 and "true" are refused as well as false.
      if (value != true) throw BadRequest("\"all\" is true, to clear every record");
      clear.all = true;
    } else {
      throw BadRequest("\"" + key + "\" is not taken: the body is " + example);
    }
  }
  // The sides are equal when both were given (true, true) or neither (false, false, as for an
  // empty object); exactly one must be.
  if (clear.all == !clear.digest.empty()) {
    throw BadRequest(std::string("the body is one of ") + example);
  }
  return clear;
}

Json ClearRecords(Line& line, uint16_t address) {
  uint8_t echo = 0;
  LibraryCall c = Named("ClearDataFPC", Style::kCollapsed, address, true);
  // Clears whatever the device holds at this moment and compares no digest. A caller that goes by
  // one has to hold Turn() from its reading to this call, or another request's call may come
  // between.
  line.Run(c, [&] { return ClearDataFPC(line.port(), address, &echo); });
  return Envelope("clear", c, line.port(), address, Json::object());
}

Json ScanLine(Line& line, uint32_t from, uint32_t to, uint32_t timeout_ms,
              const std::function<bool(uint32_t, const Json&)>& progress) {
  Json found = Json::array(), bad = Json::array();
  std::optional<LibraryCall> port_failure;
  bool stopped = false;
  uint32_t address = from;
  // The counter is wider than an address, so a scan up to 65535 ends; 16 bits would wrap to 0 and
  // never pass it. The line is not held for the whole scan, so other requests get their turn
  // between probes.
  for (; address <= to; ++address) {
    if (!progress(address, found)) {
      stopped = true;
      break;
    }
    const auto probe = static_cast<uint16_t>(address);
    LibraryCall c = Named("KX_CheckSelf", Style::kPassThrough, probe);
    line.Run(c, [&] {
      // Inside the line's turn: the calls of other requests between two
      // probes keep the line's own time-out.
      if (timeout_ms == 0) return KX_CheckSelf(line.port(), probe);
      TQ37_SetPortTimeout(line.port(), static_cast<int32_t>(timeout_ms));
      const int32_t result = KX_CheckSelf(line.port(), probe);
      TQ37_SetPortTimeout(line.port(), 0);
      return result;
    });
    // A failure of the port itself would meet the following addresses too, so the scan ends and
    // reports this call.
    if (ExitStatusOf(c) == exit_status::kPort) {
      port_failure = c;
      break;
    }
    if (c.ok()) found.push_back(address);
    // Something answered, but not correctly. An address without any reply appears in neither list.
    if (ExitStatusOf(c) == exit_status::kWrongReply) bad.push_back(address);
  }
  Json data = {{"from", from},
               {"to", stopped ? std::max(from, address - 1) : to},
               {"timeout_ms", timeout_ms == 0 ? Json(nullptr) : Json(timeout_ms)},
               {"found", found},
               {"bad_reply", bad}};
  if (stopped) data["stopped_at"] = address;
  std::optional<Failure> none_found;
  // Finding nothing is a failure only for a scan that ran to its end. Bad replies do not count as
  // found, so a scan with nothing else still fails, with those addresses listed.
  if (!port_failure && found.empty() && !stopped) {
    none_found = Failure{"none found",
                         "no device answered at addresses " + std::to_string(from) + " to " +
                             std::to_string(to) +
                             ": are they powered, the cable connected, the range right?",
                         exit_status::kNoReply};
  }
  return Envelope("scan", port_failure, line.port(), std::nullopt, data, none_found);
}

}  // namespace tq37cli
