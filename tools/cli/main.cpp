// tq37: one subcommand per device command, whole-device commands (show,
// dump, restore), a scan of the line, the serial ports of this machine, and
// DES. A host program like any other: it calls the library through <tq37.h>.
#include <tq37.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "call_log.h"
#include "device_state.h"
#include "numbers.h"
#include "ports.h"
#include "remote.h"
#include "results.h"
#include "serve.h"
#include "values.h"

namespace tq37cli {
namespace {

// ---- Signals -------------------------------------------------------------------
// Ctrl-C, SIGTERM and SIGHUP let the call in progress finish (the library
// bounds it by its time-out and releases the port); tq37 then prints what it
// has and exits 128 + the signal.

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int number) { stop_signal = number; }

void CatchStopSignals() {
#if defined(_WIN32)
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
#endif
}

bool Stopped() { return stop_signal != 0; }

// Sleeps up to the given time, less when a stop signal comes.
void Pause(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!Stopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#if !defined(_WIN32)
// For tq37 serve, which reads the port's device from the environment until
// it takes it from the library's record of each call.
void SetVariable(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}
#endif

bool ErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// ---- One run -------------------------------------------------------------------

struct Options {
  std::string port = "1", address = "any", device, trace, watch, count, interval;
  bool json = false, trace_append = false;
  // Of the subcommands.
  std::string value, from = "1", to = "32", timeout;
  bool value_given = false, legacy = false, decrypt = false, csv = false, clear_after = false,
       dry_run = false;
};

// What a subcommand did, printed by Print.
struct Response {
  std::optional<LibraryCall> call;  // the call whose result decides
  Json data = Json::object();
  std::vector<std::string> lines;  // standard output on success
  std::vector<std::string> notes;  // standard error
  std::optional<Failure> failure;
  bool uses_port = true, uses_address = true;
  std::optional<uint16_t> address_sent;  // when it differs from --address
  bool streamed = false;                 // the lines were printed as they came
  bool indented_json = false;            // the JSON object, indented, whatever --json says
  bool partial = false;                  // the lines are worth showing after a failure too
};

class Run {
 public:
  Options o;
  unsigned port = 1;
  uint16_t address = 0xFFFF;
  bool address_given = false;
  std::string command;
  CallLog calls;

  // Calls the library once, keeping its record of the call.
  int32_t Call(LibraryCall& c, const std::function<int32_t()>& f) { return calls.Run(c, f); }
  LibraryCall Call(const char* function, Style style, bool sets, uint16_t to,
                   const std::function<int32_t()>& f) {
    LibraryCall c;
    c.function = function;
    c.style = style;
    c.sets = sets;
    c.address = to;
    Call(c, f);
    return c;
  }
  LibraryCall Call(const char* function, Style style, bool sets,
                   const std::function<int32_t()>& f) {
    return Call(function, style, sets, address, f);
  }
  DeviceLink Link() {
    DeviceLink link;
    link.port = static_cast<int32_t>(port);
    link.address = address;
    link.call = [this](LibraryCall& c, const std::function<int32_t()>& f) { return Call(c, f); };
    link.stopped = Stopped;
    return link;
  }
  int32_t Port() const { return static_cast<int32_t>(port); }
};

// The commands whose reply must come from the very address asked.
void RequireAddress(const Run& r, const std::string& why) {
  if (r.address != 0xFFFF) return;
  throw UsageError("'" + r.command + "' " + why +
                   ", so 'any' cannot pass: give the device's own address with --address"
                   " (tq37 scan finds it). Nothing was sent.");
}

void RequireNoValue(const Run& r, const char* what) {
  if (r.o.value_given && r.o.value.empty()) {
    throw UsageError(std::string("an empty value: give ") + what + ", or none to read");
  }
}

// ---- The subcommands ---------------------------------------------------------

Response Check(Run& r) {
  RequireAddress(r, "wants the device to confirm the address asked");
  Response o;
  o.call = r.Call("KX_CheckSelf", Style::kPassThrough, false,
                  [&] { return KX_CheckSelf(r.Port(), r.address); });
  o.lines = {"device " + std::to_string(r.address) + " confirms its address"};
  return o;
}

Response Online(Run& r) {
  Response o;
  o.call = r.Call("OnlineCheckFPC", Style::kCollapsed, false,
                  [&] { return OnlineCheckFPC(r.Port(), r.address); });
  // The reply passed, so its header is whole: the address is its bytes 1 and 2.
  const TQ37_CALL_RECORD* record = o.call->record ? &*o.call->record : nullptr;
  const auto from = record != nullptr && o.call->ok() && record->reply_length >= 8
                        ? std::optional<uint16_t>(record->reply[1] << 8 | record->reply[2])
                        : std::nullopt;
  if (from) o.data["answered_from"] = *from;
  if (!from) {
    o.lines = {"a device answers"};
  } else if (r.address == 0xFFFF || *from == r.address) {
    o.lines = {"device " + std::to_string(*from) + " answers"};
  } else {
    o.lines = {"a device answers, but from address " + std::to_string(*from) + ", not " +
               std::to_string(r.address)};
  }
  return o;
}

Response Record(Run& r) {
  RequireAddress(r, "wants the reply from the address asked");
  Response o;
  o.call = r.Call("KX_GetRecord", Style::kValue, false,
                  [&] { return KX_GetRecord(r.Port(), r.address); });
  if (o.call->ok()) {
    o.data["value"] = o.call->result;
    o.lines = {std::to_string(o.call->result)};
  }
  return o;
}

Response ByteSettingRun(const ByteSetting& s, Run& r) {
  RequireNoValue(r, "a number 0 to 255");
  Response o;
  if (r.o.value_given) {
    const uint32_t value = ParseNumber(r.o.value, 255, s.name);
    o.call = r.Call(s.set_function, Style::kCollapsed, true,
                    [&] { return s.set(r.Port(), r.address, static_cast<int32_t>(value)); });
    o.data["action"] = "set";
    o.data["value"] = value;
    o.lines = {std::string(s.name) + " set to " + std::to_string(value)};
  } else {
    uint8_t value = 0;
    o.call = r.Call(s.read_function, Style::kCollapsed, false,
                    [&] { return s.read(r.Port(), r.address, &value); });
    o.data["action"] = "read";
    o.data["value"] = value;
    o.lines = {std::to_string(value)};
  }
  return o;
}

Response Number(Run& r) {
  RequireNoValue(r, "the new device number");
  Response o;
  if (!r.o.value_given) {
    if (r.o.legacy) throw UsageError("--legacy sets the number; to read it, leave --legacy out");
    uint8_t bytes[2] = {};
    o.call = r.Call("ReadMacFPC", Style::kCollapsed, false, 0xFFFF,
                    [&] { return ReadMacFPC(r.Port(), bytes); });
    o.address_sent = 0xFFFF;
    const unsigned number = bytes[0] << 8 | bytes[1];
    o.data["action"] = "read";
    o.data["value"] = number;
    o.lines = {std::to_string(number)};
    if (r.address_given && r.address != 0xFFFF) {
      o.notes.push_back(
          "note: the number is read from whichever device answers (the request goes to any"
          " device); --address is not used: 'tq37 --address A check' confirms one address");
    }
    return o;
  }
  const uint32_t number = ParseNumber(r.o.value, 0xFFFF, "number");
  o.data["action"] = "set";
  o.data["value"] = number;
  if (r.o.legacy) {
    o.call = r.Call("KX_SetNumber", Style::kPassThrough, true, [&] {
      return KX_SetNumber(r.Port(), r.address, static_cast<int32_t>(number));
    });
  } else {
    o.call = r.Call("SetMacFPC", Style::kCollapsed, true,
                    [&] { return SetMacFPC(r.Port(), r.address, static_cast<int32_t>(number)); });
  }
  o.lines = {"device number set to " + std::to_string(number)};
  if (r.address != 0xFFFF) {
    o.lines = {"device " + std::to_string(r.address) + " is now " + std::to_string(number)};
  }
  // A device that takes its new number answers under it, which the setter's
  // address check refuses: ask the new number itself.
  if (o.call->result == RC_REPLY && number != 0xFFFF) {
    const LibraryCall confirm =
        r.Call("KX_CheckSelf", Style::kPassThrough, false, static_cast<uint16_t>(number),
               [&] { return KX_CheckSelf(r.Port(), static_cast<int32_t>(number)); });
    o.data["set_result"] = o.call->result;
    o.data["confirmed_by"] = "KX_CheckSelf";
    if (confirm.ok()) {
      o.notes.push_back("note: the device answered under its new number " + std::to_string(number) +
                        ", which confirms it");
    }
    o.call = confirm;
  }
  return o;
}

// One hex-text value read, or set from text. The library converts a setter's
// buffer in place, so it gets a copy.
template <size_t kCharacters>
LibraryCall ExchangeHex(Run& r, bool set, std::string& text, const char* set_name,
                        int32_t(TQ37_CALL* setter)(int32_t, int32_t, char*), const char* read_name,
                        int32_t(TQ37_CALL* reader)(int32_t, int32_t, char*)) {
  char buffer[kCharacters] = {};
  if (set) {
    std::memcpy(buffer, text.data(), sizeof buffer);
    return r.Call(set_name, Style::kCollapsed, true,
                  [&] { return setter(r.Port(), r.address, buffer); });
  }
  LibraryCall c = r.Call(read_name, Style::kPassThrough, false,
                         [&] { return reader(r.Port(), r.address, buffer); });
  text.assign(buffer, sizeof buffer);
  return c;
}

Response Clock(Run& r) {
  RequireNoValue(r, "now, a date and time, or 12 hex digits");
  Response o;
  std::string text = r.o.value_given ? ClockText(r.o.value) : "";
  o.call = ExchangeHex<12>(r, r.o.value_given, text, "SetTimeFPC", SetTimeFPC, "ReadTimeFPC",
                           ReadTimeFPC);
  const auto date = ClockDate(text);
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["value"] = date ? Json(*date) : Json(nullptr);
  o.data["hex"] = text;
  std::string shown = date ? *date : text;
  if (date) shown[10] = ' ';
  if (r.o.value_given) {
    o.lines = {"clock set to " + shown};
  } else {
    o.lines = {date ? shown : text + " (not a date and time: the six bytes as hex)"};
  }
  return o;
}

constexpr const char* kNetworkLayoutNote =
    "4 bytes IP address, 4 netmask, 4 gateway, 2 port big-endian: the layout of tq37-sim and"
    " common devices; the library itself carries the 14 bytes without meaning";

Response Network(Run& r) {
  RequireNoValue(r, "fields such as ip=10.0.0.6, or hex");
  Response o;
  std::string text;
  if (r.o.value_given) {
    const auto fields = ParseNetworkFields(r.o.value);
    if (!fields) {
      text = NetworkText(r.o.value);
    } else if (fields->complete()) {
      text = ApplyNetworkFields(*fields, "");
    } else {
      // One field changes; the others stay as the device has them.
      std::string current;
      LibraryCall read = ExchangeHex<40>(r, false, current, "SetTcpPrmFPC", SetTcpPrmFPC,
                                         "ReadTcpPrmFPC", ReadTcpPrmFPC);
      if (!read.ok() || Stopped()) {
        o.call = read;
        return o;
      }
      text = ApplyNetworkFields(*fields, current.substr(0, 28));
    }
  }
  o.call = ExchangeHex<40>(r, r.o.value_given, text, "SetTcpPrmFPC", SetTcpPrmFPC, "ReadTcpPrmFPC",
                           ReadTcpPrmFPC);
  const std::string hex = text.substr(0, 28);
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["hex"] = hex;
  if (IsHex(hex)) {
    const NetworkLayout layout = ReadNetworkLayout(hex);
    o.data["network"] = {{"ip", layout.ip},
                         {"mask", layout.mask},
                         {"gateway", layout.gateway},
                         {"port", layout.port},
                         {"layout", kNetworkLayoutNote}};
    o.lines = {NetworkLayoutText(layout), "hex " + hex};
  } else {
    o.lines = {"hex " + hex};
  }
  if (r.o.value_given) o.lines.front() = "network block set to " + o.lines.front();
  return o;
}

Response Ethernet(Run& r) {
  RequireNoValue(r, "an address like 02:00:5E:10:00:01");
  Response o;
  std::string text = r.o.value_given ? EthernetText(r.o.value) : "";
  o.call = ExchangeHex<12>(r, r.o.value_given, text, "SetEthMacFPC", SetEthMacFPC, "ReadEthMacFPC",
                           ReadEthMacFPC);
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["value"] = EthernetColons(text);
  o.data["hex"] = text;
  o.lines = {EthernetColons(text)};
  if (r.o.value_given) o.lines.front() = "Ethernet address set to " + o.lines.front();
  return o;
}

LibraryCall ClearCall(Run& r) {
  if (r.o.legacy) {
    return r.Call("KX_ClearData", Style::kPassThrough, true,
                  [&] { return KX_ClearData(r.Port(), r.address); });
  }
  uint8_t echo = 0;
  return r.Call("ClearDataFPC", Style::kCollapsed, true,
                [&] { return ClearDataFPC(r.Port(), r.address, &echo); });
}

bool FlushOutput() {
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

Response Records(Run& r) {
  if (r.o.clear_after) RequireAddress(r, "--clear-after clears with a strict reply check");
  if (r.o.csv && r.o.json) throw UsageError("--csv and --json: choose one");
  Response o;
  uint8_t buffer[1017];
  o.call = r.Call("ReadDataFPC", Style::kPassThrough, false,
                  [&] { return ReadDataFPC(r.Port(), r.address, 0, buffer); });
  if (!o.call->ok()) return o;
  Json records = Json::array();
  if (r.o.csv) o.lines.push_back("index,record");
  for (unsigned i = 0; i < buffer[0]; ++i) {
    std::string record(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8);
    o.lines.push_back(r.o.csv ? std::to_string(i) + "," + record : record);
    records.push_back(record);
  }
  o.data["count"] = buffer[0];
  o.data["records"] = records;
  if (buffer[0] == 0 && !r.o.csv) o.notes.push_back("no records");
  if (!r.o.clear_after || Stopped()) return o;

  // Only records that have been written out are cleared: print them now and
  // clear only when every byte of them went out.
  if (!r.o.json) {
    for (const std::string& line : o.lines) std::cout << line << "\n";
    o.streamed = true;
  } else {
    Json first = {{"command", r.command}, {"function", "ReadDataFPC"},
                  {"port", r.port},       {"address", r.address},
                  {"result", 0},          {"ok", true}};
    first.update(o.data);
    std::cout << first.dump() << "\n";
    o.streamed = true;
  }
  if (!FlushOutput()) {
    o.failure = Failure{"output", "the records could not be written out; they were not cleared.",
                        exit_status::kOutput};
    return o;
  }
  o.call = ClearCall(r);
  o.data = {{"cleared", o.call->ok()}};
  if (o.call->ok()) o.notes.push_back(std::to_string(buffer[0]) + " records cleared");
  o.lines.clear();
  return o;
}

Response Clear(Run& r) {
  RequireAddress(r, "wants the acknowledgement from the address asked");
  Response o;
  o.call = ClearCall(r);
  o.lines = {"records cleared"};
  return o;
}

Response Des(Run& r) {
  Response o;
  o.uses_port = o.uses_address = false;
  const std::string input = DesBlockText(r.o.value);
  char output[17] = {};
  LibraryCall c;
  c.function = "DesCode";
  c.style = Style::kPassThrough;
  c.result = DesCode(r.o.decrypt ? '1' : '0', input.c_str(), output);
  o.call = c;
  o.data["mode"] = r.o.decrypt ? "decrypt" : "encrypt";
  o.data["input"] = input;
  o.data["output"] = std::string(output);
  o.lines = {output};
  if (c.result != 0) {
    o.failure =
        IsHex(input)
            ? Failure{"TQ37_DES_KEY",
                      "the key setting TQ37_DES_KEY is present but is not 16 hexadecimal"
                      " digits: correct it, or unset it for the built-in key.",
                      exit_status::kKeySetting}
            : Failure{"RC_HEX", "the block is not 16 hexadecimal digits; nothing was computed.",
                      exit_status::kHex};
  }
  return o;
}

// KX_CheckSelf at every address from..to: a device confirms its own address.
// Each address found is printed at once.
Response Scan(Run& r) {
  Response o;
  o.uses_address = false;
  const uint32_t from = ParseNumber(r.o.from, 0xFFFE, "--from");
  const uint32_t to = ParseNumber(r.o.to, 0xFFFE, "--to");
  if (from > to) throw UsageError("--from must not be above --to");
  if (!r.o.timeout.empty()) {
    const uint32_t ms = ParseNumber(r.o.timeout, 60000, "--timeout");
    if (ms == 0) throw UsageError("--timeout is 1 to 60000 milliseconds");
    if (TQ37_SetPortTimeout(r.Port(), static_cast<int32_t>(ms)) != RC_OK) {
      throw UsageError("--timeout is 1 to 60000 milliseconds");
    }
  }
  const bool progress = ErrorIsTerminal() && !r.o.json;
  Json found = Json::array(), bad = Json::array();
  o.streamed = !r.o.json;
  uint32_t address = from;
  std::optional<TQ37_CALL_RECORD> last;  // of the last probe
  for (; address <= to && !Stopped(); ++address) {
    if (progress) {
      std::fprintf(stderr, "\rscanning COM%u: address %u of %u-%u, found %zu\033[K", r.port,
                   address, from, to, found.size());
      std::fflush(stderr);
    }
    LibraryCall c =
        r.Call("KX_CheckSelf", Style::kPassThrough, false, static_cast<uint16_t>(address),
               [&] { return KX_CheckSelf(r.Port(), static_cast<int32_t>(address)); });
    if (progress) std::fprintf(stderr, "\r\033[K");
    last = c.record;
    if (ExitStatusOf(c) == exit_status::kPort) {
      o.call = c;
      return o;
    }
    if (c.ok()) {
      found.push_back(address);
      if (!r.o.json) {
        std::cout << address << std::endl;
      }
    } else if (ExitStatusOf(c) == exit_status::kWrongReply) {
      bad.push_back(address);
      std::cerr << "address " << address << ": " << DescribeFailure(c).message << "\n";
    }
  }
  o.data["from"] = from;
  o.data["to"] = Stopped() ? address - 1 : to;
  o.data["found"] = found;
  o.data["bad_reply"] = bad;
  if (Stopped()) o.data["stopped_at"] = address;
  if (found.empty() && !Stopped()) {
    // Each probe waited the time-out of the port, the same for all.
    const std::string where =
        last ? " (each within " + std::to_string(last->timeout_ms) + " ms" + OnDevice(*last) + ")"
             : "";
    o.failure = Failure{"none found",
                        "no device answered at addresses " + std::to_string(from) + " to " +
                            std::to_string(to) + where +
                            ": are they powered, the cable connected, the range right?",
                        exit_status::kNoReply};
  }
  return o;
}

std::string Shown(const Json& value) {
  if (value.is_null()) return "(not read)";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("ip")) {
    return "ip=" + value["ip"].get<std::string>() + ",mask=" + value["mask"].get<std::string>() +
           ",gw=" + value["gateway"].get<std::string>() +
           ",port=" + std::to_string(value["port"].get<int>());
  }
  return value.dump();
}

Response ShowDevice(Run& r) {
  Response o;
  const DeviceReading reading = ReadDevice(r.Link());
  const Json device = reading.settings;
  o.data["device"] = device;
  Json calls = Json::array();
  for (const LibraryCall& c : reading.calls) {
    Json entry = {{"function", c.function}, {"result", c.result}, {"ok", c.ok()}};
    calls.push_back(entry);
    if (!c.ok()) {
      o.notes.push_back(c.function + ": " + DescribeFailure(c).message);
      if (!o.call || o.call->ok()) o.call = c;
    }
  }
  o.data["calls"] = calls;
  if (!o.call && !reading.calls.empty()) o.call = reading.calls.back();
  o.lines.push_back("device " +
                    (r.address == 0xFFFF ? std::string("any") : std::to_string(r.address)) +
                    " on COM" + std::to_string(r.port));
  for (const auto& [key, value] : device.items()) {
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', ' ');
    name.resize(std::max<size_t>(name.size(), 14), ' ');
    o.lines.push_back("  " + name + Shown(value));
  }
  // Whatever was read is shown, also when a call failed.
  o.partial = true;
  return o;
}

Response Dump(Run& r) {
  Response o = ShowDevice(r);
  o.indented_json = true;
  return o;
}

Response Restore(Run& r) {
  std::ifstream in(r.o.value);
  if (!in) throw UsageError("cannot read '" + r.o.value + "'");
  DeviceSettings wanted;
  try {
    Json file = Json::parse(in);
    if (file.is_object() && file.contains("device")) file = file["device"];
    file.get_to(wanted);
  } catch (const Json::exception& e) {
    throw UsageError(r.o.value + ": not the JSON that tq37 dump writes: " + e.what());
  } catch (const std::invalid_argument& e) {
    throw UsageError(r.o.value + ": " + e.what());
  }
  Response o;
  o.partial = true;
  const std::vector<RestoreStep> steps = RestoreDevice(r.Link(), wanted, r.o.dry_run);
  Json report = Json::array();
  for (const RestoreStep& step : steps) {
    report.push_back(step);
    std::string line = step.setting + ": ";
    if (step.outcome == "unchanged") {
      line += Shown(step.before) + " (unchanged)";
    } else if (step.outcome == "not restored") {
      line +=
          "not restored (" +
          std::string(step.setting == "number"  ? "the address stays as it is; tq37 number sets it"
                      : step.setting == "clock" ? "a saved time is past; tq37 clock now sets it"
                                                : "records are the device's own") +
          ")";
    } else {
      line += Shown(step.before) + " -> " + Shown(step.wanted) + " (" + step.outcome;
      if (step.outcome == "differs") line += ": read back " + Shown(step.after);
      if (step.outcome == "failed" && step.call) {
        line += ": " + DescribeFailure(*step.call).message;
      }
      line += ")";
    }
    o.lines.push_back(line);
    if (!step.ok() && !o.failure) {
      if (step.call && !step.call->ok()) {
        o.call = step.call;
      } else if (step.outcome == "not read") {
        o.failure = Failure{"not read",
                            step.setting +
                                " could not be read before writing: is the device"
                                " there, the address right?",
                            exit_status::kNoReply};
      } else {
        o.failure = Failure{"restore", step.setting + " was not restored (" + step.outcome + ")",
                            exit_status::kWrongReply};
      }
    }
  }
  if (steps.empty()) o.lines.push_back("nothing to restore");
  o.data["dry_run"] = r.o.dry_run;
  o.data["steps"] = report;
  return o;
}

Response Ports(Run& r) {
  Response o;
  o.uses_port = o.uses_address = false;
  Json list = Json::array();
  for (const PortEntry& p : ListPorts()) {
    list.push_back({{"path", p.path}, {"driver", p.driver}, {"use", p.how}, {"note", p.note}});
    std::string line = p.path + "  " + (p.driver.empty() ? "-" : p.driver) + "  " + p.how;
    if (!p.note.empty()) line += "  (" + p.note + ")";
    o.lines.push_back(line);
  }
  if (list.empty()) o.notes.push_back("no serial devices found");
  o.data["ports"] = list;
  // A line behind a serial device server is reached by URL.
  o.lines.push_back("");
  o.lines.push_back("a serial device server's line, with --device (a host name is looked up first):");
  Json servers = Json::array();
  std::string forms = kServerForms;
  for (size_t at = 0; at < forms.size();) {
    const size_t end = std::min(forms.find('\n', at), forms.size());
    const std::string form = forms.substr(at, end - at);
    o.lines.push_back("  " + form);
    servers.push_back(form);
    at = end + 1;
  }
  o.data["servers"] = servers;
  (void)r;
  return o;
}

// ---- The table of subcommands ----------------------------------------------

enum class ValueKind { kNone, kOptional, kRequired };

struct Subcommand {
  const char* name;
  std::string summary;  // one line: what the setting or action is
  ValueKind kind;
  std::string value_name, value_help;
  std::function<Response(Run&)> handler;
  std::string details;  // the range, the forms, what to know
  std::string calls;    // the library functions it calls
  std::vector<std::string> examples;
  bool reads = false;              // may repeat with --watch or --count
  std::vector<std::string> flags;  // its own options, for completion
};

std::vector<Subcommand> Table() {
  std::vector<Subcommand> t;
  t.push_back({"check",
               "the device confirms its address",
               ValueKind::kNone,
               "",
               "",
               Check,
               "The device must answer from the address asked and name it in its reply, so give "
               "the device's own address; 'any' is refused.",
               "KX_CheckSelf",
               {"tq37 -a 3 check", "tq37 -d /dev/ttyUSB0 -a 0x0A check"},
               true,
               {}});
  t.push_back({"online",
               "a device answers at the address",
               ValueKind::kNone,
               "",
               "",
               Online,
               "Any device that answers passes, from whatever address; tq37 says which answered.",
               "OnlineCheckFPC",
               {"tq37 online", "tq37 -a 3 online"},
               true,
               {}});
  t.push_back({"record",
               "read the 16-bit record value (0 to 65535)",
               ValueKind::kNone,
               "",
               "",
               Record,
               "The reply must come from the address asked: give the device's own address.",
               "KX_GetRecord",
               {"tq37 -a 3 record", "tq37 -a 3 record --watch 2"},
               true,
               {}});
  for (const ByteSetting& s : kByteSettings) {
    t.push_back({s.name,
                 std::string("read or set ") + s.what + " (0 to 255)",
                 ValueKind::kOptional,
                 "VALUE",
                 "the value to set, 0 to 255",
                 [&s](Run& r) { return ByteSettingRun(s, r); },
                 "One byte, 0 to 255; what it means and which values it takes are the device's "
                 "(tq37-sim refuses 255). A value sets it, none reads it.",
                 std::string(s.read_function) + " (read), " + s.set_function + " (set)",
                 {std::string("tq37 -a 3 ") + s.name,
                  std::string("tq37 -a 3 ") + s.name + " " + s.example_value},
                 true,
                 {}});
  }
  t.push_back({"number",
               "read or set the device number (its address on the line)",
               ValueKind::kOptional,
               "NUMBER",
               "the new device number",
               Number,
               "Reading asks any device, so keep one device on the line. Setting: 0 to 65535, or "
               "1 to 32 with --legacy. Give the device's own address with --address when setting: "
               "with 'any' on a line of several devices (tq37 scan finds them) every one of them "
               "may take the new number. tq37 then confirms the new number by asking it.",
               "ReadMacFPC (read), SetMacFPC or with --legacy KX_SetNumber (set), KX_CheckSelf",
               {"tq37 number", "tq37 -a 12 number 20", "tq37 -a 1 number --legacy 5"},
               true,
               {"--legacy"}});
  t.push_back({"clock",
               "read or set the device clock",
               ValueKind::kOptional,
               "WHEN",
               "now | YYYY-MM-DDThh:mm[:ss] | 12 hex digits",
               Clock,
               "The device keeps six BCD bytes YY MM DD hh mm ss, shown as a date and time (or as "
               "hex when they are none). To set: 'now' (this host's local time), a date and time "
               "from 2000 to 2099 (seconds may be left out), or the 12 hex digits.",
               "ReadTimeFPC (read), SetTimeFPC (set)",
               {"tq37 clock", "tq37 clock now", "tq37 clock 2026-12-22T15:30:00",
                "tq37 clock \"2026-12-22 15:30:00\""},
               true,
               {}});
  t.push_back({"network",
               "read or set the network settings (IP, mask, gateway, port)",
               ValueKind::kOptional,
               "FIELDS",
               "ip=A.B.C.D,mask=A.B.C.D,gw=A.B.C.D,port=N | hex",
               Network,
               "The 14 bytes in the layout of tq37-sim and common devices: 4 bytes IP address, 4 "
               "netmask, 4 gateway, 2 port (big-endian); the hex is shown as well. To set, give "
               "one field or several (ip=10.0.0.6 alone keeps the rest, read first), or 28 hex "
               "digits. The first line of the output can be handed back as it is.",
               "ReadTcpPrmFPC (read), SetTcpPrmFPC (set)",
               {"tq37 network", "tq37 network ip=10.0.0.6",
                "tq37 network ip=192.168.1.10,mask=255.255.255.0,gw=192.168.1.1,port=5000"},
               true,
               {}});
  t.push_back({"ethernet",
               "read or set the Ethernet hardware (MAC) address",
               ValueKind::kOptional,
               "ADDRESS",
               "01:23:45:67:89:AB | 12 hex digits",
               Ethernet,
               "Shown as 01:23:45:67:89:AB; given in that form, with '-', or as 12 hex digits.",
               "ReadEthMacFPC (read), SetEthMacFPC (set)",
               {"tq37 ethernet", "tq37 ethernet 02:00:5E:10:00:01"},
               true,
               {}});
  t.push_back({"records",
               "read the data records, one a line",
               ValueKind::kNone,
               "",
               "",
               Records,
               "Each record is four bytes, shown as 8 hex digits, in the device's order. --csv "
               "writes a header line and index,record; --clear-after clears the records once they "
               "were all written out (never before: a failed write leaves them on the device).",
               "ReadDataFPC, then ClearDataFPC with --clear-after",
               {"tq37 -a 3 records", "tq37 -a 3 records --csv > records.csv",
                "tq37 -a 3 records --csv --clear-after >> records.csv"},
               true,
               {"--csv", "--clear-after", "--legacy"}});
  t.push_back({"clear",
               "clear the device's data records",
               ValueKind::kNone,
               "",
               "",
               Clear,
               "The acknowledgement must come from the address asked: give the device's own "
               "address; 'any' is refused.",
               "ClearDataFPC, or with --legacy KX_ClearData",
               {"tq37 -a 3 clear", "tq37 -a 3 clear --legacy"},
               false,
               {"--legacy"}});
  t.push_back({"show",
               "every setting of one device, as a table or one JSON object",
               ValueKind::kNone,
               "",
               "",
               ShowDevice,
               "Reads the number, channel, res, buzzer, relay on-time, mode-rst, clock, network, "
               "Ethernet address and record count, one call each; what could not be read is "
               "named.",
               "KX_CheckSelf (or ReadMacFPC with 'any'), ReadChlFPC, ReadResFPC, ReadBuzzerFPC, "
               "ReadRelayOnTimeFPC, ReadModeRstFPC, ReadTimeFPC, ReadTcpPrmFPC, ReadEthMacFPC, "
               "ReadDataFPC",
               {"tq37 -a 3 show", "tq37 -j -a 3 show"},
               true,
               {}});
  t.push_back({"dump",
               "save a device's configuration as JSON (tq37 dump > device.json)",
               ValueKind::kNone,
               "",
               "",
               Dump,
               "The object that show --json prints, indented; restore writes it back.",
               "as show",
               {"tq37 -a 3 dump > device.json"},
               false,
               {}});
  t.push_back({"restore",
               "write a saved configuration to a device",
               ValueKind::kRequired,
               "FILE",
               "the JSON that tq37 dump wrote",
               Restore,
               "Writes each setting that differs (channel, res, buzzer, relay on-time, mode-rst, "
               "network, Ethernet address), then reads each back and reports it. The number, the "
               "clock and the records are not written. --dry-run shows what would change.",
               "the readers of show, then SetChlFPC, SetResFPC, SetBuzzerFPC, SetRelayOnTimeFPC, "
               "SetModeRstFPC, SetTcpPrmFPC, SetEthMacFPC",
               {"tq37 -a 3 restore device.json --dry-run", "tq37 -a 4 restore device.json"},
               false,
               {"--dry-run"}});
  t.push_back({"scan",
               "which addresses answer, each printed as it is found",
               ValueKind::kNone,
               "",
               "",
               Scan,
               "Asks each address from --from to --to to confirm itself. A silent address costs "
               "the reply time-out (1 s, or --timeout MS), so on a terminal the scan shows its "
               "progress; Ctrl-C stops it with what it found. Exit status 7 when none answers.",
               "KX_CheckSelf",
               {"tq37 scan", "tq37 -d /dev/ttyUSB0 scan --from 1 --to 8 --timeout 200"},
               false,
               {"--from", "--to", "--timeout"}});
  t.push_back({"ports",
               "the serial devices of this machine and how to reach them",
               ValueKind::kNone,
               "",
               "",
               Ports,
               "Lists /dev/serial/by-id, ttyUSB, ttyACM, the ttyS ports with hardware behind them "
               "and the ports named by TQ37_COM<n> (COM ports on Windows), each with its driver, "
               "the option that reaches it, and which program holds it. Opens none of them. "
               "Then the two forms that reach a line behind a serial device server (ser2net, an "
               "RS-485-to-Ethernet converter): rfc2217://HOST:PORT, where tq37 sets and checks "
               "19200 8N1 itself, and tcp://HOST:PORT, raw bytes, where the server must be set to "
               "19200 8N1.",
               "none",
               {"tq37 ports"},
               false,
               {}});
  t.push_back(
      {"serve",
       "a local web page and JSON API for the devices of the line",
       ValueKind::kNone,
       "",
       "",
       [](Run& r) {
         Response o;
         o.uses_address = false;
         o.failure = RunServe(r.Port());
         return o;
       },
       kServeDetails,
       "every device function, one call at a time",
       {"tq37 -d /dev/ttyUSB0 serve", "tq37 -p 3 serve --open", "tq37 serve --listen 127.0.0.1:0"},
       false,
       {"--listen", "--open"}});
  t.push_back({"des",
               "encipher or decipher one 8-byte block with DES",
               ValueKind::kRequired,
               "BLOCK",
               "16 hex digits",
               Des,
               "Under the key of the setting TQ37_DES_KEY (16 hex digits), or the built-in key "
               "without it. Lower-case digits are taken as upper case.",
               "DesCode",
               {"tq37 des 0123456789ABCDEF", "tq37 des --decrypt C290B99D116647A7"},
               false,
               {"--decrypt"}});
  return t;
}

// ---- Output ----------------------------------------------------------------------

struct Printer {
  const Run& r;

  int Print(Response& o) const {
    if (o.call && !o.failure && !o.call->ok()) o.failure = DescribeFailure(*o.call);
    const bool ok = !o.failure;
    for (const std::string& note : o.notes) std::cerr << note << "\n";
    if (r.o.json || o.indented_json) {
      Json out;
      out["command"] = r.command;
      if (o.call && !o.call->function.empty()) out["function"] = o.call->function;
      if (o.uses_port) out["port"] = r.port;
      if (o.uses_address) out["address"] = o.address_sent.value_or(r.address);
      // The result code; KX_GetRecord's value goes in "value", its -1 stays.
      out["result"] = !o.call                                ? Json(nullptr)
                      : o.call->style == Style::kValue && ok ? Json(0)
                                                             : Json(o.call->result);
      out["ok"] = ok;
      out["exit_status"] = ok ? 0 : o.failure->exit_status;
      if (!r.o.watch.empty() || !r.o.count.empty()) out["time"] = LocalTime();
      // What the library says of the call: the device it opened (or was to
      // open), the time-out that applied, and when it decided the failure,
      // the fault, the step and the system's error.
      const TQ37_CALL_RECORD* record = o.call && o.call->record ? &*o.call->record : nullptr;
      if (record != nullptr && o.uses_port) {
        if (record->device[0] != '\0') out["port_device"] = record->device;
        if (record->timeout_ms != 0) out["timeout_ms"] = record->timeout_ms;
      }
      if (!ok && record != nullptr && !o.call->ok() && record->fault != TQ37_FAULT_NONE) {
        out["fault"] = FaultName(record->fault);
        if (record->step[0] != '\0') out["step"] = record->step;
        if (record->os_call[0] != '\0' || record->os_error != 0) {
          out["system_error"] = {{"call", record->os_call},
                                 {"number", record->os_error},
                                 {"text", record->error_text}};
        }
      }
      for (const auto& [key, value] : o.data.items()) out[key] = value;
      // A read that failed read nothing: its buffer's zeros are no value.
      if (!ok && o.data.value("action", "") == "read") {
        for (const char* key : {"value", "hex"}) {
          if (out.contains(key)) out[key] = nullptr;
        }
      }
      if (!ok) out["error"] = {{"name", o.failure->name}, {"message", o.failure->message}};
      std::cout << out.dump(o.indented_json ? 2 : -1) << "\n";
    } else if (!o.streamed && (ok || o.partial)) {
      const std::string stamp = !r.o.watch.empty() || !r.o.count.empty() ? LocalTime() + "  " : "";
      for (const std::string& line : o.lines) std::cout << stamp << line << "\n";
    }
    if (!ok && !r.o.json) {
      std::cerr << "tq37 " << r.command << ": " << o.failure->name << ": " << o.failure->message
                << "\n";
    }
    if (!FlushOutput()) return exit_status::kOutput;
    return ok ? 0 : o.failure->exit_status;
  }
};

int UsageFailure(const std::string& command, const std::string& message, bool json) {
  if (json) {
    Json out = {{"command", command.empty() ? Json(nullptr) : Json(command)},
                {"result", nullptr},
                {"ok", false},
                {"exit_status", exit_status::kUsage},
                {"error", {{"name", "usage"}, {"message", message}}}};
    std::cout << out.dump() << std::endl;
  } else {
    std::cerr << "tq37" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
    std::cerr << "Run 'tq37 help" << (command.empty() ? "" : " " + command)
              << "' for the forms it takes.\n";
  }
  return exit_status::kUsage;
}

// ---- Help, completion, man page --------------------------------------------

std::string Wrap(const std::string& text, size_t width = 80, const std::string& indent = "") {
  std::string out, line;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    std::istringstream words(paragraph);
    line = indent;
    for (std::string word; words >> word;) {
      if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line = indent;
      }
      line += (line.size() > indent.size() ? " " : "") + word;
    }
    out += line + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

constexpr const char* kExitStatusText =
    "Exit status: 0 success; 1 the port cannot be opened (tq37 says why); 2 usage error, nothing "
    "sent; 3 TQ37_DES_KEY is not a key; 4 standard output could not be written; 5 a value is not "
    "hexadecimal; 7 no reply (no device at the address); 8 no valid reply, cause unknown; 12 "
    "device number outside 1 to 32 (--legacy); 15 a reply came but not the expected one "
    "(refused, damaged, from another address); 130 stopped by Ctrl-C (128 + the signal).";

std::string Footer(const Subcommand& s) {
  std::string text = Wrap(s.details) + "\n\nExamples:";
  for (const std::string& line : s.examples) text += "\n  " + line;
  text += "\n\n" + Wrap(
                       "Global options (-p, -a, -d, -j, --trace, ...) go before or after the "
                       "subcommand: see tq37 --help.");
  if (s.calls != "none") text += "\n\n" + Wrap("calls: " + s.calls);
  return text + "\n";
}

std::string Completion(const std::vector<Subcommand>& table, const CLI::App& app) {
  std::string names, globals;
  for (const Subcommand& s : table) names += std::string(names.empty() ? "" : " ") + s.name;
  names += " help completion man";
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) globals += " --" + name;
    for (const std::string& name : option->get_snames()) globals += " -" + name;
  }
  std::string text =
      "# bash completion for tq37 (tq37 completion > /etc/bash_completion.d/tq37)\n"
      "_tq37() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= w\n"
      "  case $prev in\n"
      "    -d|--device) COMPREPLY=($(compgen -W \"$(ls /dev/serial/by-id/* /dev/ttyUSB* "
      "/dev/ttyACM* 2>/dev/null)\" -- \"$cur\")); return ;;\n"
      "    --trace) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "    -p|--port|-a|--address|--watch|--count|--interval|--from|--to|--timeout) return ;;\n"
      "  esac\n"
      "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "    case \" " +
      names +
      " \" in *\" $w \"*) sub=$w; break ;; esac\n"
      "  done\n"
      "  local words=\"" +
      globals.substr(1) +
      "\"\n"
      "  case $sub in\n"
      "    '') words=\"" +
      names +
      " $words\" ;;\n"
      "    help) words=\"" +
      names +
      "\" ;;\n"
      "    restore) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
  for (const Subcommand& s : table) {
    if (s.flags.empty()) continue;
    std::string flags;
    for (const std::string& f : s.flags) flags += f + " ";
    text += "    " + std::string(s.name) + ") words=\"" + flags + "$words\" ;;\n";
  }
  text +=
      "  esac\n"
      "  COMPREPLY+=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _tq37 tq37\n";
  return text;
}

std::string Roff(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with a dot or quote would be a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string ManPage(const std::vector<Subcommand>& table, const CLI::App& app) {
  std::string m = ".TH TQ37 1 \"\" \"tq37 " TQ37_VERSION "\" \"User Commands\"\n";
  m += ".SH NAME\ntq37 \\- talk to devices on a serial line\n";
  m += ".SH SYNOPSIS\n.B tq37\n[\\fIGLOBAL OPTIONS\\fR] \\fISUBCOMMAND\\fR [\\fIVALUE\\fR] "
       "[\\fIOPTIONS\\fR]\n";
  m += ".SH DESCRIPTION\n" + Roff(app.get_description()) + "\n.PP\n" +
       Roff(
           "A value after a setting's subcommand sets it, none reads it (tq37 channel 7, tq37 "
           "channel).") +
       "\n";
  m += ".SH GLOBAL OPTIONS\n";
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name().empty()) continue;
    m += ".TP\n.B " + Roff(option->get_name(false, true)) + "\n" + Roff(option->get_description()) +
         "\n";
  }
  m += ".SH SUBCOMMANDS\n";
  for (const Subcommand& s : table) {
    std::string head = s.name;
    if (s.kind == ValueKind::kOptional) head += " [" + s.value_name + "]";
    if (s.kind == ValueKind::kRequired) head += " " + s.value_name;
    for (const std::string& f : s.flags) head += " [" + f + "]";
    m += ".TP\n.B " + Roff(head) + "\n" + Roff(s.summary) + ". " + Roff(s.details) + "\n";
    for (const std::string& e : s.examples) m += ".br\n" + Roff(e) + "\n";
    if (s.calls != "none") m += ".br\ncalls: " + Roff(s.calls) + "\n";
  }
  m += ".TP\n.B help [SUBCOMMAND]\nThe help of tq37 or of one subcommand.\n";
  m += ".TP\n.B completion\nThe bash completion script.\n";
  m += ".SH EXIT STATUS\n" + Roff(kExitStatusText) + "\n";
  m += ".SH ENVIRONMENT\n.TP\n.B TQ37_COM\\fIn\\fR\nThe device path of COM\\fIn\\fR "
       "(\\-\\-device comes before it).\n.TP\n.B TQ37_DES_KEY\nThe DES key, 16 hex digits.\n"
       ".TP\n.B TQ37_TIMEOUT_MS\nThe reply time-out of each call (scan \\-\\-timeout comes "
       "before it).\n";
  m += ".SH SEE ALSO\n.BR tq37-sim (1)\n";
  return m;
}

// ---- The command line ----------------------------------------------------------

// The subcommand a person meant by a word that is none: the closest name.
std::string Closest(const std::string& word, const std::vector<std::string>& names) {
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string best;
  size_t best_distance = 3;
  for (const std::string& name : names) {
    const size_t d = distance(word, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// The first word that is no option nor an option's value: the subcommand.
std::optional<std::string> SubcommandWord(int argc, char** argv) {
  static const std::vector<std::string> with_value = {
      "-p",       "--port",  "-a",      "--address", "-d",
      "--device", "--trace", "--watch", "--count",   "--interval"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (arg.starts_with("-")) {
      if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) ++i;
      continue;
    }
    return arg;
  }
  return std::nullopt;
}

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 || std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// Runs a subcommand once, or again and again with --watch or --count.
int Execute(Run& r, const Subcommand& s) {
  const bool repeats = !r.o.watch.empty() || !r.o.count.empty();
  if (!repeats) {
    Response o = s.handler(r);
    return Printer{r}.Print(o);
  }
  if (!s.reads || r.o.value_given || r.o.clear_after) {
    throw UsageError("--watch and --count repeat reads only");
  }
  if (!r.o.watch.empty() && !r.o.count.empty()) throw UsageError("--watch or --count: choose one");
  uint32_t count = 0;  // 0: until Ctrl-C
  uint32_t interval = 1;
  if (!r.o.watch.empty()) interval = ParseNumber(r.o.watch, 86400, "--watch");
  if (!r.o.count.empty()) count = ParseNumber(r.o.count, UINT32_MAX, "--count");
  if (!r.o.interval.empty()) interval = ParseNumber(r.o.interval, 86400, "--interval");
  if (!r.o.count.empty() && count == 0) throw UsageError("--count is 1 or more");
  int status = 0;
  for (uint32_t n = 0; (count == 0 || n < count) && !Stopped(); ++n) {
    if (n > 0) Pause(std::chrono::seconds(interval));
    if (Stopped()) break;
    Response o = s.handler(r);
    status = Printer{r}.Print(o);
    if (status == exit_status::kPort || status == exit_status::kOutput) break;
  }
  return status;
}

int Main(int argc, char** argv) {
  CatchStopSignals();
  const std::vector<Subcommand> table = Table();
  std::vector<std::string> names;
  for (const Subcommand& s : table) names.push_back(s.name);
  const bool json_asked = JsonAsked(argc, argv);

  if (const auto word = SubcommandWord(argc, argv)) {
    const bool known = std::find(names.begin(), names.end(), *word) != names.end() ||
                       *word == "help" || *word == "completion" || *word == "man";
    if (*word == "mac") {
      return UsageFailure("",
                          "'mac' is gone: the device number (its address) is 'tq37 number'; "
                          "the Ethernet hardware address is 'tq37 ethernet'",
                          json_asked);
    }
    if (!known) {
      const std::string guess = Closest(*word, names);
      return UsageFailure("",
                          "unknown subcommand '" + *word + "'" +
                              (guess.empty() ? "" : "; did you mean '" + guess + "'?"),
                          json_asked);
    }
  }

  Run r;
  Options& o = r.o;
  CLI::App app{"tq37: reads and sets the devices on a serial line, one subcommand per setting.",
               "tq37"};
  app.set_version_flag("--version", "tq37 " TQ37_VERSION);
  app.set_help_flag("-h,--help", "this help; tq37 help SUBCOMMAND for one subcommand");
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(26);
  app.footer(Wrap("A value after a setting's subcommand sets it, none reads it (tq37 channel 7, "
                  "tq37 channel). Numbers are decimal or 0x hexadecimal (010 is ten).") +
             "\n\n" + Wrap(kExitStatusText) +
             "\n\nExamples:\n"
             "  tq37 -d /dev/ttyUSB0 -a 3 check\n"
             "  tq37 -a 3 show\n"
             "  tq37 -a 3 dump > device.json; tq37 -a 4 restore device.json\n"
             "  tq37 -a 3 records --csv --clear-after >> records.csv\n"
             "  tq37 scan --from 1 --to 8\n"
             "  tq37 ports");
  const std::string group = "Global options";
  app.add_option("-p,--port", o.port, "serial port COM<N>, 0 to 255 (default 1)")
      ->type_name("N")
      ->group(group);
  app.add_option("-a,--address", o.address,
                 "device address 0 to 65535, or 'any' (the default: whichever device answers)")
      ->type_name("A")
      ->group(group);
#if defined(_WIN32)
  app.add_option("-d,--device", o.device,
                 "the port's device, e.g. COM12, \\\\.\\COM12 or rfc2217://10.0.0.7:4001")
      ->type_name("NAME")
      ->group(group);
#else
  app.add_option("-d,--device", o.device,
                 "the port's device, e.g. /dev/ttyUSB0 or rfc2217://10.0.0.7:4001 (before "
                 "TQ37_COM<N>)")
      ->type_name("PATH")
      ->group(group);
#endif
  app.add_flag("-j,--json", o.json, "one JSON object on standard output")->group(group);
  app.add_option("--trace", o.trace,
                 "write the library's trace of each call to FILE ('-': standard error)")
      ->type_name("FILE")
      ->group(group);
  app.add_flag("--trace-append", o.trace_append,
               "append to the --trace file instead of emptying it")
      ->group(group);
  app.add_option("--watch", o.watch, "read again every S seconds until Ctrl-C")
      ->type_name("S")
      ->group(group);
  app.add_option("--count", o.count, "read N times (with --interval, default 1 s)")
      ->type_name("N")
      ->group(group);
  app.add_option("--interval", o.interval, "seconds between the reads of --count")
      ->type_name("S")
      ->group(group);

  int status = 0;
  std::string running;
  auto run = [&](const Subcommand& s) {
    running = s.name;
    r.command = s.name;
    const auto port = tq37text::ParseWhole(o.port, 255);
    if (!port) throw UsageError("--port is a number 0 to 255, not '" + o.port + "'");
    r.port = *port;
    r.address = ParseAddress(o.address);
    r.address_given = app.count("--address") > 0;
    if (!o.device.empty()) {
      // The library takes a server's host as a number: a name is looked up
      // here, once.
      std::string unresolved;
      o.device = ResolveDeviceHost(o.device, &unresolved);
      if (!unresolved.empty()) throw UsageError("--device: " + unresolved);
      if (TQ37_SetPortDevice(r.Port(), o.device.c_str()) != RC_OK) {
        throw UsageError("--device is at most " + std::to_string(TQ37_DEVICE_MAX) +
                         " characters long");
      }
      if (std::string(s.name) == "serve") {
#if defined(_WIN32)
        throw UsageError("tq37.exe serve takes the port as --port N, not --device");
#else
        SetVariable("TQ37_COM" + std::to_string(r.port), o.device);
#endif
      }
    }
    if (!r.calls.SetTrace(o.trace, o.trace_append)) {
      throw UsageError("cannot write the trace file " + o.trace +
                       (o.trace_append ? std::string()
                                       : ": it is made anew, or must be a plain file of this"
                                         " user's own ('-' writes to standard error)"));
    }
    status = Execute(r, s);
  };

  for (const Subcommand& s : table) {
    CLI::App* sub = app.add_subcommand(s.name, s.summary);
    sub->footer(Footer(s));
    if (s.kind != ValueKind::kNone) {
      CLI::Option* value =
          sub->add_option(s.kind == ValueKind::kRequired ? "value" : "value", o.value, s.value_help)
              ->type_name(s.value_name);
      if (s.kind == ValueKind::kRequired) value->required();
    }
    for (const std::string& flag : s.flags) {
      if (flag == "--legacy") {
        sub->add_flag("--legacy", o.legacy,
                      std::string(s.name) == "number" ? "set with KX_SetNumber (1 to 32)"
                                                      : "clear with KX_ClearData");
      } else if (flag == "--csv") {
        sub->add_flag("--csv", o.csv, "comma-separated, with a header line");
      } else if (flag == "--clear-after") {
        sub->add_flag("--clear-after", o.clear_after,
                      "clear the records once they were all written out");
      } else if (flag == "--dry-run") {
        sub->add_flag("--dry-run", o.dry_run, "show what would change; write nothing");
      } else if (flag == "--decrypt") {
        sub->add_flag("--decrypt", o.decrypt, "decipher instead of encipher");
      } else if (flag == "--from") {
        sub->add_option("--from", o.from, "first address (default 1)")->type_name("A");
      } else if (flag == "--to") {
        sub->add_option("--to", o.to, "last address (default 32)")->type_name("A");
      } else if (flag == "--timeout") {
        sub->add_option("--timeout", o.timeout,
                        "reply time-out of each probe, 1 to 60000 ms (default 1000)")
            ->type_name("MS");
      }
    }
    sub->callback([&, sub, &s = s] {
      o.value_given = s.kind != ValueKind::kNone && sub->count("value") > 0;
      run(s);
    });
  }

  AddServeOptions(*app.get_subcommand("serve"));

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "the help of tq37, or of one subcommand");
  help->add_option("subcommand", help_topic, "a subcommand")->type_name("SUBCOMMAND");
  help->callback([&] {
    if (help_topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "tq37", CLI::AppFormatMode::Normal);
      return;
    }
    const bool known = std::find(names.begin(), names.end(), help_topic) != names.end() ||
                       help_topic == "help" || help_topic == "completion" || help_topic == "man";
    if (!known) {
      const std::string guess = Closest(help_topic, names);
      throw UsageError("unknown subcommand '" + help_topic + "'" +
                       (guess.empty() ? "" : "; did you mean '" + guess + "'?"));
    }
    CLI::App* topic = app.get_subcommand(help_topic);
    std::cout << topic->get_formatter()->make_help(topic, "tq37 " + help_topic,
                                                   CLI::AppFormatMode::Normal);
  });
  app.add_subcommand("completion", "the bash completion script")->callback([&] {
    std::cout << Completion(table, app);
  });
  app.add_subcommand("man", "the manual page (roff), as installed as tq37.1")->callback([&] {
    std::cout << ManPage(table, app);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (!json_asked) {
      app.exit(e);
      return exit_status::kUsage;
    }
    return UsageFailure(running, e.what(), true);
  } catch (const UsageError& e) {
    return UsageFailure(running, e.what(), o.json || json_asked);
  }
  if (stop_signal != 0) return exit_status::kSignal + stop_signal;
  return status;
}

}  // namespace
}  // namespace tq37cli

int main(int argc, char** argv) { return tq37cli::Main(argc, argv); }
