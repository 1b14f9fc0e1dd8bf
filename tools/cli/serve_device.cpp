#include "serve_device.h"

#include <tq37.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "values.h"

namespace tq37cli {
namespace {

constexpr size_t kTraceEntries = 200;
// The library's trace file is emptied when it grows past this.
constexpr uint64_t kTraceFileLimit = 1 << 20;

bool Succeeded(int32_t result, ResultStyle style) {
  return style == ResultStyle::kValue ? result >= 0 : result == RC_OK;
}

struct ByteSetting {
  const char* name;
  const char* set_function;
  const char* read_function;
  int32_t(TQ37_CALL* set)(int32_t, int32_t, int32_t);
  int32_t(TQ37_CALL* read)(int32_t, int32_t, uint8_t*);
};

constexpr ByteSetting kByteSettings[] = {
    {"channel", "SetChlFPC", "ReadChlFPC", SetChlFPC, ReadChlFPC},
    {"res", "SetResFPC", "ReadResFPC", SetResFPC, ReadResFPC},
    {"buzzer", "SetBuzzerFPC", "ReadBuzzerFPC", SetBuzzerFPC, ReadBuzzerFPC},
    {"relay-time", "SetRelayOnTimeFPC", "ReadRelayOnTimeFPC", SetRelayOnTimeFPC,
     ReadRelayOnTimeFPC},
    {"mode-rst", "SetModeRstFPC", "ReadModeRstFPC", SetModeRstFPC, ReadModeRstFPC},
};

const ByteSetting* FindByteSetting(const std::string& name) {
  for (const ByteSetting& s : kByteSettings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// One call's outcome as the API shows it: its value on success, else the error.
struct Read {
  int32_t result = 0;
  bool ok = false;
  Json value;
  Json error;
};

Read ReadByte(Line& line, uint16_t address, const ByteSetting& s) {
  uint8_t byte = 0;
  Read r;
  r.result = line.Run(s.read_function, address, ResultStyle::kCollapsed, false,
                      [&](int32_t port) { return s.read(port, address, &byte); });
  r.ok = r.result == RC_OK;
  if (r.ok) {
    r.value = byte;
  } else {
    r.error = DescribeResult(r.result, ResultStyle::kCollapsed, false);
  }
  return r;
}

// One of the three hex-text readers into text (12 or 40 characters).
template <size_t kCharacters>
Read ReadHex(Line& line, uint16_t address, const char* function,
             int32_t(TQ37_CALL* reader)(int32_t, int32_t, char*), std::string& text) {
  char buffer[kCharacters];
  Read r;
  r.result = line.Run(function, address, ResultStyle::kPassThrough, false,
                      [&](int32_t port) { return reader(port, address, buffer); });
  r.ok = r.result == RC_OK;
  if (r.ok) {
    text.assign(buffer, sizeof buffer);
  } else {
    r.error = DescribeResult(r.result, ResultStyle::kPassThrough, false);
  }
  return r;
}

Read ReadClock(Line& line, uint16_t address) {
  std::string text;
  Read r = ReadHex<12>(line, address, "ReadTimeFPC", ReadTimeFPC, text);
  if (r.ok) {
    const auto date = ClockDate(text);
    r.value = date ? Json(*date) : Json(text);
  }
  return r;
}

Read ReadNetwork(Line& line, uint16_t address, std::string* hex = nullptr) {
  std::string text;
  Read r = ReadHex<40>(line, address, "ReadTcpPrmFPC", ReadTcpPrmFPC, text);
  if (r.ok) {
    const std::string bytes = text.substr(0, 28);
    if (hex != nullptr) *hex = bytes;
    const NetworkLayout layout = ReadNetworkLayout(bytes);
    r.value = {{"ip", layout.ip},
               {"mask", layout.mask},
               {"gateway", layout.gateway},
               {"port", layout.port}};
  }
  return r;
}

Read ReadEthernet(Line& line, uint16_t address) {
  std::string text;
  Read r = ReadHex<12>(line, address, "ReadEthMacFPC", ReadEthMacFPC, text);
  if (r.ok) r.value = EthernetColons(text);
  return r;
}

// The device confirms its number: its address is its number.
Read ReadNumber(Line& line, uint16_t address) {
  Read r;
  r.result = line.Run("KX_CheckSelf", address, ResultStyle::kPassThrough, false,
                      [&](int32_t port) { return KX_CheckSelf(port, address); });
  r.ok = r.result == RC_OK;
  if (r.ok) {
    r.value = address;
  } else {
    r.error = DescribeResult(r.result, ResultStyle::kPassThrough, false);
  }
  return r;
}

Read ReadSetting(Line& line, uint16_t address, const std::string& name) {
  if (const ByteSetting* s = FindByteSetting(name)) return ReadByte(line, address, *s);
  if (name == "number") return ReadNumber(line, address);
  if (name == "clock") return ReadClock(line, address);
  if (name == "network") return ReadNetwork(line, address);
  return ReadEthernet(line, address);
}

constexpr const char* kSettingOrder[] = {"channel", "res",     "buzzer",   "relay-time", "mode-rst",
                                         "clock",   "network", "ethernet", "number"};

// The records reply as {"count", "records": [8 hex digits each]}.
Read ReadRecordList(Line& line, uint16_t address) {
  uint8_t buffer[1 + 8 * 127];
  Read r;
  r.result = line.Run("ReadDataFPC", address, ResultStyle::kPassThrough, false,
                      [&](int32_t port) { return ReadDataFPC(port, address, 0, buffer); });
  r.ok = r.result == RC_OK;
  if (!r.ok) {
    r.error = DescribeResult(r.result, ResultStyle::kPassThrough, false);
    return r;
  }
  Json list = Json::array();
  for (unsigned i = 0; i < buffer[0]; ++i) {
    list.push_back(std::string(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8));
  }
  r.value = list;
  return r;
}

// The checked value of one setting, or BadRequest.
Json CheckSetting(const std::string& name, const Json& value) {
  auto whole = [&](uint32_t min, uint32_t max) {
    if (!value.is_number_integer() || value.get<int64_t>() < min || value.get<int64_t>() > max) {
      throw BadRequest(name + " is a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not " + value.dump());
    }
    return Json(value.get<int64_t>());
  };
  auto text = [&]() {
    if (!value.is_string()) throw BadRequest(name + " is a text, not " + value.dump());
    return value.get<std::string>();
  };
  try {
    if (FindByteSetting(name) != nullptr) return whole(0, 255);
    if (name == "number") return whole(1, 0xFFFE);
    if (name == "clock") {
      const std::string hex = ClockText(text());
      if (!IsHex(hex)) throw BadRequest("clock: '" + value.get<std::string>() + "' is no clock");
      return value;
    }
    if (name == "ethernet") {
      const std::string hex = EthernetText(text());
      if (!IsHex(hex)) {
        throw BadRequest("ethernet: '" + value.get<std::string>() + "' is not hexadecimal");
      }
      return value;
    }
    if (name == "network") {
      if (!value.is_object() || value.empty()) {
        throw BadRequest("network is an object of one or more of ip, mask, gateway, port");
      }
      // Every field checked with the others standing in as zero.
      NetworkLayout layout{"0.0.0.0", "0.0.0.0", "0.0.0.0", 0};
      for (auto& [key, field] : value.items()) {
        if (key == "port") {
          if (!field.is_number_integer() || field.get<int64_t>() < 0 ||
              field.get<int64_t>() > 0xFFFF) {
            throw BadRequest("network port is a whole number from 0 to 65535, not " + field.dump());
          }
          layout.port = static_cast<uint16_t>(field.get<int64_t>());
        } else if (key == "ip" || key == "mask" || key == "gateway") {
          if (!field.is_string()) throw BadRequest("network " + key + " is a text like 10.0.0.6");
          (key == "ip"     ? layout.ip
           : key == "mask" ? layout.mask
                           : layout.gateway) = field.get<std::string>();
        } else {
          throw BadRequest("unknown network field '" + key +
                           "': the fields are ip, mask, gateway, port");
        }
      }
      NetworkText(NetworkLayoutText(layout));
      return value;
    }
  } catch (const UsageError& e) {
    throw BadRequest(e.what());
  }
  throw BadRequest("unknown setting '" + name +
                   "': the settings are channel, res, buzzer, relay-time, mode-rst, number,"
                   " clock, network, ethernet");
}

// Writes one setting; the call's result.
int32_t WriteSetting(Line& line, uint16_t address, const std::string& name, const Json& value,
                     const std::string& network_hex, ResultStyle* style) {
  *style = ResultStyle::kCollapsed;
  if (const ByteSetting* s = FindByteSetting(name)) {
    const int32_t byte = static_cast<int32_t>(value.get<int64_t>());
    return line.Run(s->set_function, address, *style, true,
                    [&](int32_t port) { return s->set(port, address, byte); });
  }
  if (name == "number") {
    const int32_t number = static_cast<int32_t>(value.get<int64_t>());
    return line.Run("SetMacFPC", address, *style, true,
                    [&](int32_t port) { return SetMacFPC(port, address, number); });
  }
  // The hex-text setters convert their buffer in place: each gets a copy.
  std::string text;
  const char* function = nullptr;
  int32_t(TQ37_CALL * setter)(int32_t, int32_t, char*) = nullptr;
  if (name == "clock") {
    text = ClockText(value.get<std::string>());
    function = "SetTimeFPC";
    setter = SetTimeFPC;
  } else if (name == "ethernet") {
    text = EthernetText(value.get<std::string>());
    function = "SetEthMacFPC";
    setter = SetEthMacFPC;
  } else {
    NetworkLayout layout = ReadNetworkLayout(network_hex);
    for (auto& [key, field] : value.items()) {
      if (key == "port") layout.port = static_cast<uint16_t>(field.get<int64_t>());
      if (key == "ip") layout.ip = field.get<std::string>();
      if (key == "mask") layout.mask = field.get<std::string>();
      if (key == "gateway") layout.gateway = field.get<std::string>();
    }
    text = NetworkText(NetworkLayoutText(layout));
    function = "SetTcpPrmFPC";
    setter = SetTcpPrmFPC;
  }
  return line.Run(function, address, *style, true,
                  [&](int32_t port) { return setter(port, address, text.data()); });
}

// Does what was read back hold what was written?
bool Holds(const std::string& name, const Json& written, const Json& read) {
  if (name == "clock") return read.is_string();  // a clock runs on
  if (name == "network") {
    for (auto& [key, field] : written.items()) {
      if (!read.contains(key) || read[key] != field) return false;
    }
    return true;
  }
  if (name == "ethernet") {
    std::string given = EthernetText(written.get<std::string>());
    for (char& c : given) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return EthernetColons(given) == read;
  }
  return written == read;
}

}  // namespace

Json DescribeResult(int32_t result, ResultStyle style, bool sets) {
  auto error = [](const char* name, const char* message) {
    return Json{{"name", name}, {"message", message}};
  };
  if (style == ResultStyle::kValue) {
    return error("no value",
                 "the value could not be read: the port cannot be opened, no reply came within"
                 " 1 s, or the reply was damaged or from another address.");
  }
  switch (result) {
    case RC_PORT:
      return error("RC_PORT",
                   "the serial port cannot be opened or configured: does it exist, is another"
                   " program using it, may you open it?");
    case RC_HEX:
      return error("RC_HEX", "the value is not hexadecimal; nothing was sent.");
    case RC_HEADER:
      return error("RC_HEADER",
                   "no reply within 1 s, or a reply that does not begin like one: is the device"
                   " powered, the address right, the cable connected?");
    case RC_EXCHANGE:
      return error("RC_EXCHANGE",
                   "no valid reply: none within 1 s, or a damaged one: is the device powered,"
                   " the address right, the cable connected?");
    case RC_RANGE:
      return error("RC_RANGE", "the device number must be 1 to 32; nothing was sent.");
    case RC_REPLY:
      if (style == ResultStyle::kPassThrough) {
        return error("RC_REPLY",
                     "a reply came but not the expected one: damaged on the line (check bytes),"
                     " from another address, or a refusal.");
      }
      if (sets) {
        return error("RC_REPLY",
                     "the device answered but did not accept: it refused the value, or the"
                     " reply came from another address.");
      }
      return error("RC_REPLY",
                   "the device answered but not as expected: the reply came from another"
                   " address or has the wrong form.");
  }
  return Json{{"name", "result " + std::to_string(result)},
              {"message", "an unknown result of the library."}};
}

// ---- Line --------------------------------------------------------------------

Line::Line(int32_t port, std::string device, std::string trace_path)
    : port_(port), device_(std::move(device)), trace_path_(std::move(trace_path)) {
  tracing_ = KX_DebugStart(trace_path_.c_str()) == 1;
}

Line::~Line() {
  if (tracing_) KX_DebugEnd();
}

std::string Line::ReadNewTraceLines() {
  if (!tracing_) return "";
  std::ifstream file(trace_path_, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(trace_offset_));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  trace_offset_ += text.size();
  if (trace_offset_ > kTraceFileLimit) {
    tracing_ = KX_DebugStart(trace_path_.c_str()) == 1;
    trace_offset_ = 0;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int32_t Line::Run(const char* function, uint16_t address, ResultStyle style, bool sets,
                  const std::function<int32_t(int32_t port)>& call) {
  std::lock_guard<std::mutex> hold(call_mutex_);
  const int32_t result = call(port_);
  Json entry;
  entry["function"] = function;
  entry["port"] = port_;
  entry["address"] = address;
  entry["result"] = result;
  entry["ok"] = Succeeded(result, style);
  if (!Succeeded(result, style)) entry["error"] = DescribeResult(result, style, sets);
  entry["frame"] = ReadNewTraceLines();
  std::lock_guard<std::mutex> hold_trace(trace_mutex_);
  entry["sequence"] = next_sequence_++;
  entries_.push_back(std::move(entry));
  if (entries_.size() > kTraceEntries) entries_.pop_front();
  return result;
}

Json Line::Trace(uint64_t after) const {
  std::lock_guard<std::mutex> hold(trace_mutex_);
  Json list = Json::array();
  for (const Json& entry : entries_) {
    if (entry["sequence"].get<uint64_t>() > after) list.push_back(entry);
  }
  return list;
}

// ---- The device --------------------------------------------------------------

Json ShowDevice(Line& line, uint16_t address) {
  Json out;
  out["command"] = "show";
  out["port"] = line.port();
  out["address"] = address;
  Json settings = Json::object(), errors = Json::object();
  int32_t first_failure = RC_OK;
  auto keep = [&](const std::string& name, const Read& r) {
    if (r.ok) {
      settings[name] = r.value;
    } else {
      settings[name] = nullptr;
      errors[name] = r.error;
      errors[name]["result"] = r.result;
      if (first_failure == RC_OK) first_failure = r.result;
    }
  };
  // A device that does not confirm its address is not read further: each
  // further call would only wait out its time-out.
  const Read number = ReadNumber(line, address);
  keep("number", number);
  if (number.ok) {
    for (const char* name : kSettingOrder) {
      if (std::string(name) != "number") keep(name, ReadSetting(line, address, name));
    }
    const Read records = ReadRecordList(line, address);
    if (records.ok) {
      settings["records"] = records.value.size();
    } else {
      keep("records", records);
    }
  }
  out["result"] = first_failure;
  out["ok"] = first_failure == RC_OK;
  out["settings"] = settings;
  if (!errors.empty()) out["errors"] = errors;
  return out;
}

Changes ParseChanges(const std::string& body) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw BadRequest("the body is not JSON");
  if (!parsed.is_object() || parsed.empty()) {
    throw BadRequest("the body is an object of the settings to change, like {\"channel\": 7}");
  }
  Changes changes;
  for (auto& [name, value] : parsed.items()) changes.values[name] = CheckSetting(name, value);
  return changes;
}

Json ApplyChanges(Line& line, uint16_t address, const Changes& changes) {
  Json outcomes = Json::object();
  uint16_t now_at = address;
  for (const char* order : kSettingOrder) {
    const std::string name = order;
    if (!changes.values.contains(name)) continue;
    const Json& value = changes.values[name];
    Json outcome;
    std::string network_hex;
    if (name == "network") {
      // Fields not given keep what the device holds.
      const Read current = ReadNetwork(line, now_at, &network_hex);
      if (!current.ok) {
        outcome = {{"outcome", "failed"}, {"result", current.result}, {"error", current.error}};
        outcomes[name] = outcome;
        continue;
      }
    }
    ResultStyle style;
    const int32_t result = WriteSetting(line, now_at, name, value, network_hex, &style);
    outcome["result"] = result;
    if (result == RC_OK || (name == "number" && result != RC_PORT)) {
      // A device that takes its new number may answer the setter under it,
      // or its answer may be lost: look for it there.
      const uint16_t read_at =
          name == "number" ? static_cast<uint16_t>(value.get<int64_t>()) : now_at;
      const Read back = ReadSetting(line, read_at, name);
      if (back.ok && Holds(name, value, back.value)) {
        outcome["outcome"] = "written";
        outcome["result"] = RC_OK;
        outcome["value"] = back.value;
        if (name == "number") now_at = read_at;
      } else if (result != RC_OK) {
        outcome["outcome"] = "refused";
        outcome["error"] = DescribeResult(result, style, true);
      } else {
        outcome["outcome"] = "failed";
        outcome["error"] =
            back.ok ? Json{{"name", "read back"},
                           {"message", "the device accepted but reads back " + back.value.dump()}}
                    : back.error;
      }
    } else {
      outcome["outcome"] = result == RC_REPLY ? "refused" : "failed";
      outcome["error"] = DescribeResult(result, style, true);
    }
    outcomes[name] = outcome;
  }
  Json out;
  out["command"] = "change";
  out["port"] = line.port();
  out["address"] = now_at;
  out["outcomes"] = outcomes;
  out["device"] = ShowDevice(line, now_at);
  return out;
}

Json ReadRecords(Line& line, uint16_t address) {
  const Read r = ReadRecordList(line, address);
  Json out;
  out["command"] = "records";
  out["function"] = "ReadDataFPC";
  out["port"] = line.port();
  out["address"] = address;
  out["result"] = r.result;
  out["ok"] = r.ok;
  if (r.ok) {
    out["count"] = r.value.size();
    out["records"] = r.value;
    out["digest"] = RecordsDigest(out);
  } else {
    out["error"] = r.error;
  }
  return out;
}

std::string RecordsCsv(const Json& records) {
  std::string csv = "index,record\r\n";
  size_t index = 0;
  for (const Json& record : records["records"]) {
    csv += std::to_string(++index) + "," + record.get<std::string>() + "\r\n";
  }
  return csv;
}

std::string RecordsDigest(const Json& records) {
  // FNV-1a over the records in order; enough to tell one set from another.
  uint64_t hash = 1469598103934665603ull;
  for (const Json& record : records["records"]) {
    for (char c : record.get<std::string>() + ";") {
      hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(records["records"].size()) + "-" + text;
}

Json ClearRecords(Line& line, uint16_t address) {
  uint8_t echo = 0;
  const int32_t result = line.Run("ClearDataFPC", address, ResultStyle::kCollapsed, true,
                                  [&](int32_t port) { return ClearDataFPC(port, address, &echo); });
  Json out;
  out["command"] = "clear";
  out["function"] = "ClearDataFPC";
  out["port"] = line.port();
  out["address"] = address;
  out["result"] = result;
  out["ok"] = result == RC_OK;
  if (result != RC_OK) out["error"] = DescribeResult(result, ResultStyle::kCollapsed, true);
  return out;
}

Json ScanLine(Line& line, uint32_t from, uint32_t to,
              const std::function<bool(uint32_t, const Json&)>& progress) {
  Json out;
  out["command"] = "scan";
  out["function"] = "KX_CheckSelf";
  out["port"] = line.port();
  Json found = Json::array(), bad = Json::array();
  int32_t failure = RC_OK;
  bool stopped = false;
  for (uint32_t address = from; address <= to; ++address) {
    if (!progress(address, found)) {
      stopped = true;
      break;
    }
    const auto probe = static_cast<uint16_t>(address);
    const int32_t result = line.Run("KX_CheckSelf", probe, ResultStyle::kPassThrough, false,
                                    [&](int32_t port) { return KX_CheckSelf(port, probe); });
    if (result == RC_PORT) {
      failure = RC_PORT;
      break;
    }
    if (result == RC_OK) found.push_back(address);
    if (result == RC_REPLY) bad.push_back(address);
  }
  out["result"] = failure != RC_OK ? failure : found.empty() ? RC_HEADER : RC_OK;
  out["ok"] = out["result"] == RC_OK;
  out["from"] = from;
  out["to"] = to;
  out["found"] = found;
  out["bad_reply"] = bad;
  out["stopped"] = stopped;
  if (failure != RC_OK) {
    out["error"] = DescribeResult(failure, ResultStyle::kPassThrough, false);
  } else if (found.empty()) {
    out["error"] = {{"name", "none found"},
                    {"message", "no device answered at addresses " + std::to_string(from) + " to " +
                                    std::to_string(to) +
                                    ": are they powered, the cable connected, the range right?"}};
  }
  return out;
}

}  // namespace tq37cli
