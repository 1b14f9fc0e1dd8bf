// tq37: one subcommand per device command, a scan of the line, and DES.
// A host program like any other: it calls the library through <tq37.h> only.
#include <tq37.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "serve.h"
#include "values.h"

namespace tq37cli {
namespace {

using Json = nlohmann::ordered_json;

// Exit status when KX_GetRecord gives -1: it tells no cause, so the one code
// that stands for "the exchange failed" is used.
constexpr int kExitRecordFailed = RC_EXCHANGE;
constexpr int kExitUsage = 2;

// How an export reports (see tq37.h); the messages differ with it.
enum class Style { kPassThrough, kCollapsed, kValue, kDes };

// The address check of the export, for the hint after a refused reply.
enum class ReplyCheck { kLenient, kStrict, kNewNumber, kRequestAddress };

struct Context {
  int32_t port = 1;
  uint16_t address = ADDRESS_ANY;
  bool address_given = false;
};

// What one subcommand did.
struct Outcome {
  explicit Outcome(std::string function_name = "", Style result_style = Style::kCollapsed,
                   ReplyCheck reply_check = ReplyCheck::kLenient)
      : function(std::move(function_name)), style(result_style), check(reply_check) {}

  std::string function;  // the export called
  Style style;
  ReplyCheck check;
  bool sets = false;   // a setter: a refusal is the likeliest 15
  int32_t result = 0;  // the export's result
  Json data = Json::object();
  std::vector<std::string> lines;  // standard output on success
  std::vector<std::string> notes;  // standard error, success or not
  bool device_call = true;         // false for DesCode: no port, no address
  bool one_address = true;         // false for scan: --address is not used
  bool des_block_hex = true;       // DesCode only: was its block hexadecimal?
};

// The device the library opens for COM<n>, by the rule in tq37.h.
std::string PortPath(int32_t port) {
  const unsigned n = static_cast<unsigned>(port) & 0xFFu;
  const std::string variable = "TQ37_COM" + std::to_string(n);
  if (const char* path = std::getenv(variable.c_str()); path != nullptr && path[0] != '\0') {
    return path;
  }
  if (n == 0) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

struct Failure {
  std::string name;
  std::string message;
  int exit_status;
};

Failure Describe(const Outcome& o, const Context& c) {
  const std::string com = "COM" + std::to_string(static_cast<unsigned>(c.port) & 0xFFu);
  std::string strict_hint;
  if (c.address == ADDRESS_ANY && (o.check == ReplyCheck::kStrict)) {
    strict_hint =
        " This command wants the reply from the very address asked: give the device's"
        " own address with --address (tq37 scan finds it).";
  }
  if (o.style == Style::kDes) {
    if (!o.des_block_hex) {
      return {"RC_HEX", "the block is not 16 hexadecimal digits; nothing was computed.", RC_HEX};
    }
    return {"TQ37_DES_KEY",
            "the key setting TQ37_DES_KEY is present but is not 16 hexadecimal digits: correct or"
            " unset it.",
            1};
  }
  if (o.style == Style::kValue) {
    return {"no value",
            "the record value could not be read: the port cannot be opened, no reply came within"
            " 1 s, or the reply was damaged or from another address: is the device powered, the"
            " address right, the cable connected?" +
                strict_hint,
            kExitRecordFailed};
  }
  switch (o.result) {
    case RC_PORT: {
      const std::string path = PortPath(c.port);
      if (path.empty()) {
        return {"RC_PORT", com + " has no device: name one with --device PATH.", RC_PORT};
      }
      return {"RC_PORT",
              com + " (" + path +
                  ") cannot be opened or configured: does it exist, is another"
                  " program using it, may you open it? (--device PATH names another)",
              RC_PORT};
    }
    case RC_HEX:
      return {"RC_HEX",
              "the value is not hexadecimal (digits 0-9 and A-F, two per byte); nothing was sent.",
              RC_HEX};
    case RC_HEADER:
      return {"RC_HEADER",
              "no reply within 1 s, or a reply that does not begin like one: is the device"
              " powered, the address right, the cable connected?",
              RC_HEADER};
    case RC_EXCHANGE:
      return {"RC_EXCHANGE",
              "no valid reply: none within 1 s, or a damaged one: is the device powered, the"
              " address right, the cable connected?",
              RC_EXCHANGE};
    case RC_RANGE:
      return {"RC_RANGE", "with --legacy the device number must be 1 to 32; nothing was sent.",
              RC_RANGE};
    case RC_REPLY: {
      std::string message;
      if (o.style == Style::kPassThrough) {
        message =
            "a reply came but not the expected one: damaged on the line (check bytes), from"
            " another address, or a refusal: is the address right, is anything else talking"
            " on the line?";
      } else if (o.sets) {
        message =
            "the device answered but did not accept: it refused the request, or the reply"
            " came from another address: is the value one the device takes, the address"
            " right?";
      } else {
        message =
            "the device answered but not as expected: the reply came from another address or"
            " has the wrong form: is the address right?";
      }
      if (o.check == ReplyCheck::kNewNumber) {
        message += " With --legacy the reply must come from the new number.";
      }
      if (o.check == ReplyCheck::kRequestAddress && c.address != ADDRESS_ANY) {
        message +=
            " A device that takes its new number may answer under it, which this check"
            " refuses: read it back with 'tq37 number'.";
      }
      return {"RC_REPLY", message + strict_hint, RC_REPLY};
    }
  }
  return {"result " + std::to_string(o.result), "an unknown result of the library.", o.result};
}

// ---- The subcommands ---------------------------------------------------------

struct Value {
  std::string text;
  bool given() const { return !text.empty(); }
};

Outcome CheckSelf(const Context& c) {
  Outcome o{"KX_CheckSelf", Style::kPassThrough, ReplyCheck::kStrict};
  o.result = KX_CheckSelf(c.port, c.address);
  o.lines = {"device " + AddressName(c.address) + " confirms its address"};
  return o;
}

Outcome Online(const Context& c) {
  Outcome o{"OnlineCheckFPC", Style::kCollapsed, ReplyCheck::kLenient};
  o.result = OnlineCheckFPC(c.port, c.address);
  o.lines = {"a device answers at address " + AddressName(c.address)};
  return o;
}

Outcome Record(const Context& c) {
  Outcome o{"KX_GetRecord", Style::kValue, ReplyCheck::kStrict};
  const int32_t value = KX_GetRecord(c.port, c.address);
  o.result = value;
  if (value >= 0) {
    o.data["value"] = value;
    o.lines = {std::to_string(value)};
  }
  return o;
}

struct ByteSetting {
  const char* name;
  const char* what;
  const char* set_function;
  const char* read_function;
  int32_t(TQ37_CALL* set)(int32_t, int32_t, int32_t);
  int32_t(TQ37_CALL* read)(int32_t, int32_t, uint8_t*);
  const char* example_value;
};

constexpr ByteSetting kByteSettings[] = {
    {"channel", "the channel", "SetChlFPC", "ReadChlFPC", SetChlFPC, ReadChlFPC, "7"},
    {"res", "the Res setting", "SetResFPC", "ReadResFPC", SetResFPC, ReadResFPC, "1"},
    {"buzzer", "the buzzer setting", "SetBuzzerFPC", "ReadBuzzerFPC", SetBuzzerFPC, ReadBuzzerFPC,
     "0"},
    {"relay-time", "the relay on-time", "SetRelayOnTimeFPC", "ReadRelayOnTimeFPC",
     SetRelayOnTimeFPC, ReadRelayOnTimeFPC, "10"},
    {"mode-rst", "the ModeRst setting", "SetModeRstFPC", "ReadModeRstFPC", SetModeRstFPC,
     ReadModeRstFPC, "1"},
};

Outcome RunByteSetting(const ByteSetting& s, const Context& c, const Value& v) {
  Outcome o;
  o.style = Style::kCollapsed;
  if (v.given()) {
    const uint32_t value = ParseNumber(v.text, 255, s.name);
    o.function = s.set_function;
    o.sets = true;
    o.result = s.set(c.port, c.address, static_cast<int32_t>(value));
    o.data["action"] = "set";
    o.data["value"] = value;
    o.lines = {std::string(s.name) + " set to " + std::to_string(value)};
  } else {
    o.function = s.read_function;
    uint8_t value = 0;
    o.result = s.read(c.port, c.address, &value);
    o.data["action"] = "read";
    o.data["value"] = value;
    o.lines = {std::to_string(value)};
  }
  return o;
}

Outcome Number(const Context& c, const Value& v, bool legacy, bool mac) {
  Outcome o;
  if (!v.given()) {
    if (legacy)
      throw UsageError("--legacy sets the number with KX_SetNumber; to read, leave it out");
    o.function = "ReadMacFPC";
    uint8_t bytes[2] = {};
    o.result = ReadMacFPC(c.port, bytes);
    const unsigned number = bytes[0] << 8 | bytes[1];
    o.data["action"] = "read";
    o.data["value"] = number;
    o.lines = {std::to_string(number)};
    if (c.address_given) {
      o.notes.push_back(
          "note: the number is read from whichever device answers (ReadMacFPC asks"
          " any device); --address is not used");
    }
    return o;
  }
  const uint32_t number = ParseNumber(v.text, 0xFFFF, mac ? "mac" : "number");
  o.sets = true;
  o.data["action"] = "set";
  o.data["value"] = number;
  o.lines = {"device number set to " + std::to_string(number)};
  if (legacy) {
    o.function = "KX_SetNumber";
    o.style = Style::kPassThrough;
    o.check = ReplyCheck::kNewNumber;
    o.result = KX_SetNumber(c.port, c.address, static_cast<int32_t>(number));
  } else {
    o.function = "SetMacFPC";
    o.check = ReplyCheck::kRequestAddress;
    o.result = SetMacFPC(c.port, c.address, static_cast<int32_t>(number));
  }
  return o;
}

// One hex-text value: sets it from text when a value was given, else reads it
// into text. The library converts a setter's buffer in place, so it gets a copy.
template <size_t kCharacters>
void ExchangeHex(Outcome& o, const Context& c, bool set, std::string& text, const char* set_name,
                 int32_t(TQ37_CALL* setter)(int32_t, int32_t, char*), const char* read_name,
                 int32_t(TQ37_CALL* reader)(int32_t, int32_t, char*)) {
  char buffer[kCharacters];
  if (set) {
    std::memcpy(buffer, text.data(), sizeof buffer);
    o.function = set_name;
    o.sets = true;
    o.result = setter(c.port, c.address, buffer);
    o.data["action"] = "set";
  } else {
    o.function = read_name;
    o.style = Style::kPassThrough;
    o.result = reader(c.port, c.address, buffer);
    text.assign(buffer, sizeof buffer);
    o.data["action"] = "read";
  }
}

Outcome Clock(const Context& c, const Value& v) {
  Outcome o;
  if (v.given()) {
    std::string text = ClockText(v.text);
    ExchangeHex<12>(o, c, true, text, "SetTimeFPC", SetTimeFPC, "ReadTimeFPC", ReadTimeFPC);
    const auto date = ClockDate(text);
    o.data["value"] = date ? Json(*date) : Json(nullptr);
    o.data["hex"] = text;
    std::string shown = date ? *date : text;
    if (date) shown[10] = ' ';
    o.lines = {"clock set to " + shown};
    return o;
  }
  std::string text;
  ExchangeHex<12>(o, c, false, text, "SetTimeFPC", SetTimeFPC, "ReadTimeFPC", ReadTimeFPC);
  const auto date = ClockDate(text);
  o.data["value"] = date ? Json(*date) : Json(nullptr);
  o.data["hex"] = text;
  if (date) {
    std::string shown = *date;
    shown[10] = ' ';
    o.lines = {shown};
  } else {
    o.lines = {text + " (not a date and time: the six bytes as hex)"};
  }
  return o;
}

constexpr const char* kNetworkLayoutNote =
    "4 bytes IP address, 4 netmask, 4 gateway, 2 port big-endian: the layout of tq37-sim and"
    " common devices; the library itself carries the 14 bytes without meaning";

Outcome Network(const Context& c, const Value& v) {
  Outcome o;
  std::string text = v.given() ? NetworkText(v.text) : std::string();
  ExchangeHex<40>(o, c, v.given(), text, "SetTcpPrmFPC", SetTcpPrmFPC, "ReadTcpPrmFPC",
                  ReadTcpPrmFPC);
  const std::string hex = text.substr(0, 28);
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
  if (v.given()) o.lines.front() = "network block set to " + o.lines.front();
  return o;
}

Outcome Ethernet(const Context& c, const Value& v) {
  Outcome o;
  std::string text = v.given() ? EthernetText(v.text) : std::string();
  ExchangeHex<12>(o, c, v.given(), text, "SetEthMacFPC", SetEthMacFPC, "ReadEthMacFPC",
                  ReadEthMacFPC);
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.data["value"] = EthernetColons(text);
  o.data["hex"] = text;
  o.lines = {EthernetColons(text)};
  if (v.given()) o.lines.front() = "Ethernet address set to " + o.lines.front();
  return o;
}

Outcome Records(const Context& c) {
  Outcome o{"ReadDataFPC", Style::kPassThrough, ReplyCheck::kLenient};
  uint8_t buffer[1017];
  o.result = ReadDataFPC(c.port, c.address, 0, buffer);
  if (o.result != RC_OK) return o;
  Json records = Json::array();
  for (unsigned i = 0; i < buffer[0]; ++i) {
    std::string record(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8);
    o.lines.push_back(record);
    records.push_back(record);
  }
  o.data["count"] = buffer[0];
  o.data["records"] = records;
  if (buffer[0] == 0) o.notes.push_back("no records");
  return o;
}

Outcome Clear(const Context& c, bool legacy) {
  Outcome o;
  o.check = ReplyCheck::kStrict;
  o.sets = true;
  if (legacy) {
    o.function = "KX_ClearData";
    o.style = Style::kPassThrough;
    o.result = KX_ClearData(c.port, c.address);
  } else {
    o.function = "ClearDataFPC";
    uint8_t echo = 0;
    o.result = ClearDataFPC(c.port, c.address, &echo);
    o.data["echo"] = echo;
  }
  o.lines = {"records cleared"};
  return o;
}

Outcome Des(const Value& v, bool decrypt) {
  Outcome o{"DesCode", Style::kDes};
  o.device_call = false;
  const std::string input = DesBlockText(v.text);
  char output[17] = {};
  o.result = DesCode(decrypt ? '1' : '0', input.c_str(), output);
  o.des_block_hex = IsHex(input);
  o.data["mode"] = decrypt ? "decrypt" : "encrypt";
  o.data["input"] = input;
  o.data["output"] = std::string(output);
  o.lines = {output};
  return o;
}

// KX_CheckSelf at every address from..to: a device confirms its own address.
Outcome Scan(const Context& c, uint32_t from, uint32_t to) {
  Outcome o{"KX_CheckSelf", Style::kPassThrough, ReplyCheck::kStrict};
  o.one_address = false;
  const bool progress = isatty(STDERR_FILENO) != 0;
  Json found = Json::array(), bad = Json::array();
  for (uint32_t address = from; address <= to; ++address) {
    if (progress) {
      // A silent address costs the read time-out, about 1 s; an answer far less.
      std::fprintf(
          stderr, "\rscanning COM%u: address %u of %u-%u, found %zu, up to %u s left\033[K",
          static_cast<unsigned>(c.port) & 0xFFu, address, from, to, found.size(), to - address + 1);
      std::fflush(stderr);
    }
    const int32_t result = KX_CheckSelf(c.port, static_cast<int32_t>(address));
    if (result == RC_PORT) {
      if (progress) std::fprintf(stderr, "\r\033[K");
      o.result = RC_PORT;
      return o;
    }
    if (result == RC_OK) {
      found.push_back(address);
      o.lines.push_back(std::to_string(address));
    } else if (result == RC_REPLY) {
      bad.push_back(address);
      o.notes.push_back("address " + std::to_string(address) +
                        ": a reply came but did not confirm the address (damaged, or from another"
                        " address)");
    }
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
  o.data["from"] = from;
  o.data["to"] = to;
  o.data["found"] = found;
  o.data["bad_reply"] = bad;
  if (found.empty()) {
    // Exit status 7: nothing answered.
    o.result = RC_HEADER;
  }
  return o;
}

// ---- Running one subcommand --------------------------------------------------

int Report(const std::string& command, const Outcome& o, const Context& c, bool json) {
  const bool ok = o.style == Style::kValue ? o.result >= 0 : o.result == RC_OK;
  const bool scan_empty = command == "scan" && o.result == RC_HEADER && o.data.contains("found");
  Json out;
  out["command"] = command;
  out["function"] = o.function;
  if (o.device_call) out["port"] = c.port;
  if (o.device_call && o.one_address) out["address"] = c.address;
  out["result"] = o.result;
  out["ok"] = ok;
  Failure failure{};
  if (!ok) {
    failure = Describe(o, c);
    if (scan_empty) {
      failure = {"none found",
                 "no device answered at addresses " + o.data["from"].dump() + " to " +
                     o.data["to"].dump() +
                     ": are they powered, the cable connected, the range"
                     " right?",
                 RC_HEADER};
    }
  }
  if (ok || scan_empty) {
    for (auto& [key, value] : o.data.items()) out[key] = value;
  }
  if (!ok) out["error"] = {{"name", failure.name}, {"message", failure.message}};

  for (const std::string& note : o.notes) std::cerr << note << "\n";
  if (json) {
    std::cout << out.dump() << std::endl;
  } else if (ok) {
    for (const std::string& line : o.lines) std::cout << line << "\n";
  } else {
    std::cerr << "tq37 " << command << ": " << failure.name;
    if (failure.name.starts_with("RC_")) std::cerr << " (" << failure.exit_status << ")";
    std::cerr << ": " << failure.message << "\n";
  }
  return ok ? 0 : failure.exit_status;
}

// Text broken into lines of at most 80 characters; given line breaks stay.
std::string Wrap(const std::string& text) {
  std::string out, line;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    std::istringstream words(paragraph);
    line.clear();
    for (std::string word; words >> word;) {
      if (!line.empty() && line.size() + 1 + word.size() > 80) {
        out += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    out += line + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A subcommand's footer: what more there is to know, then examples.
std::string Footer(const std::string& details, const std::vector<std::string>& examples) {
  std::string text = details.empty() ? "" : Wrap(details) + "\n\n";
  text += "Examples:";
  for (const std::string& line : examples) text += "\n  " + line;
  text += "\n\n" + Wrap(
                       "Global options (--port, --address, --device, --json, --trace) go before"
                       " or after the subcommand: see tq37 --help.");
  return text;
}

int Main(int argc, char** argv) {
  CLI::App app{"tq37: talks to devices on a serial line, one subcommand per device command.",
               "tq37"};
  app.set_version_flag("--version", "tq37 " TQ37_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(24);
  app.footer(
      "A value after a setting's subcommand sets it, none reads it (tq37 channel 7, tq37 "
      "channel).\n"
      "Exit status: 0 on success; otherwise the library's result code: 1 port, 5 not hexadecimal,\n"
      "7 no reply or bad header, 8 exchange failed, 12 number out of range, 15 unexpected reply\n"
      "or refusal; 8 when 'record' reads no value; 2 for a usage error.\n\n"
      "Examples:\n"
      "  tq37 --device /dev/ttyUSB0 --address 3 check\n"
      "  tq37 --address 3 clock now\n"
      "  tq37 --json records\n"
      "  tq37 scan --from 1 --to 8");

  int port = 1;
  std::string address_text = "any", device, trace;
  bool json = false;
  const std::string group = "Global options";
  app.add_option("--port", port, "serial port COM<N>, 0 to 255 (default 1)")
      ->check(CLI::Range(0, 255).description(""))
      ->type_name("N")
      ->group(group);
  app.add_option("--address", address_text,
                 "device address: decimal, 0x hexadecimal, or 'any' = 0xFFFF (default any)")
      ->type_name("A")
      ->group(group);
  app.add_option("--device", device, "device path for the port (sets TQ37_COM<N>)")
      ->type_name("PATH")
      ->group(group);
  app.add_flag("--json", json, "one JSON object on standard output")->group(group);
  app.add_option("--trace", trace, "write the library's trace of the call to FILE")
      ->type_name("FILE")
      ->group(group);

  std::map<std::string, std::function<Outcome(const Context&)>> run;
  auto add = [&](const std::string& name, const std::string& description,
                 const std::string& details, const std::vector<std::string>& examples) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->footer(Footer(details, examples));
    return sub;
  };

  add("check", "the device confirms its address",
      "KX_CheckSelf: the device must answer from the address asked and name it in its reply, so"
      " give the device's own address (with 'any' only a device that answers as 0xFFFF passes).",
      {"tq37 --address 3 check", "tq37 --device /dev/ttyUSB0 --address 0x0A check"});
  run["check"] = CheckSelf;
  add("online", "a device answers at the address",
      "OnlineCheckFPC: any device that answers passes, from whatever address.",
      {"tq37 online", "tq37 --address 3 online"});
  run["online"] = Online;
  add("record", "read the 16-bit record value",
      "KX_GetRecord: 0 to 65535. The reply must come from the address asked. On failure the"
      " library tells no cause; the exit status is then 8.",
      {"tq37 --address 3 record"});
  run["record"] = Record;

  Value value;
  for (const ByteSetting& s : kByteSettings) {
    CLI::App* sub =
        add(s.name, std::string("read or set ") + s.what,
            std::string(s.read_function) + " reads, " + s.set_function +
                " sets one byte, 0 to 255; its meaning and range are the device's (tq37-sim"
                " refuses 255).",
            {std::string("tq37 ") + s.name,
             std::string("tq37 --address 3 ") + s.name + " " + s.example_value});
    sub->add_option("value", value.text, "the value to set, decimal or 0x hexadecimal")
        ->type_name("VALUE");
    run[s.name] = [&s, &value](const Context& c) { return RunByteSetting(s, c, value); };
  }

  bool legacy = false;
  CLI::App* number =
      add("number", "read or set the device number (its address)",
          "Reading uses ReadMacFPC, which always asks any device: keep one device on the line.\n"
          "Setting uses SetMacFPC (0 to 65535), or with --legacy KX_SetNumber (1 to 32; the reply"
          " must come from the new number).",
          {"tq37 number", "tq37 number 5", "tq37 --address 1 number --legacy 5"});
  number->add_option("value", value.text, "the new device number")->type_name("NUMBER");
  number->add_flag("--legacy", legacy, "set with KX_SetNumber");
  run["number"] = [&](const Context& c) { return Number(c, value, legacy, false); };

  CLI::App* mac =
      add("mac", "the device number, by its exports' name",
          "ReadMacFPC and SetMacFPC, as 'number' without --legacy. In the library 'Mac' is the"
          " device number; the Ethernet hardware address is 'tq37 ethernet'.",
          {"tq37 mac", "tq37 mac 5"});
  mac->add_option("value", value.text, "the new device number, 0 to 65535")->type_name("NUMBER");
  run["mac"] = [&](const Context& c) { return Number(c, value, false, true); };

  CLI::App* clock = add(
      "clock", "read or set the device clock",
      "ReadTimeFPC, SetTimeFPC. The device keeps six BCD bytes YY MM DD hh mm ss; they are shown"
      " as a date and time, or as hex when they are none. A value to set: 'now' (this host's"
      " local time), a date and time (seconds may be left out), or the 12 hex digits themselves.",
      {"tq37 clock", "tq37 clock now", "tq37 clock 2026-12-22T15:30:00",
       "tq37 clock \"2026-12-22 15:30:00\"", "tq37 clock 261222153000"});
  clock->add_option("value", value.text, "now | YYYY-MM-DDThh:mm[:ss] | 12 hex digits")
      ->type_name("WHEN");
  run["clock"] = [&](const Context& c) { return Clock(c, value); };

  CLI::App* network = add(
      "network", "read or set the network block (14 bytes)",
      "ReadTcpPrmFPC, SetTcpPrmFPC. The library carries the 14 bytes without meaning; they are"
      " shown, and may be given, in the layout of tq37-sim and common devices: 4 bytes IP address,"
      " 4 netmask, 4 gateway, 2 port (big-endian). The hex is always shown as well. A value to"
      " set: ip=...,mask=...,gw=...,port=... (all four), or 28 hex digits (the 14 bytes), or the"
      " 40 of the library's text (the last 12 are not sent).",
      {"tq37 network", "tq37 network ip=192.168.1.10,mask=255.255.255.0,gw=192.168.1.1,port=5000",
       "tq37 network C0A8010AFFFFFF00C0A801011388"});
  network->add_option("value", value.text, "ip=A.B.C.D,mask=A.B.C.D,gw=A.B.C.D,port=N | hex")
      ->type_name("BLOCK");
  run["network"] = [&](const Context& c) { return Network(c, value); };

  CLI::App* ethernet =
      add("ethernet", "read or set the Ethernet hardware address",
          "ReadEthMacFPC, SetEthMacFPC. Shown as 01:23:45:67:89:AB; given in that form, with '-',"
          " or as 12 hex digits.",
          {"tq37 ethernet", "tq37 ethernet 02:00:5E:10:00:01", "tq37 ethernet 02005E100001"});
  ethernet->add_option("value", value.text, "01:23:45:67:89:AB | 12 hex digits")
      ->type_name("ADDRESS");
  run["ethernet"] = [&](const Context& c) { return Ethernet(c, value); };

  add("records", "read the data records, one a line",
      "ReadDataFPC: each record is four bytes, shown as 8 hex digits, in the device's order.",
      {"tq37 --address 3 records", "tq37 --json records"});
  run["records"] = Records;

  bool clear_legacy = false;
  CLI::App* clear =
      add("clear", "clear the device's data records",
          "ClearDataFPC, or with --legacy KX_ClearData. Both want the reply from the address asked:"
          " give the device's own address.",
          {"tq37 --address 3 clear", "tq37 --address 3 clear --legacy"});
  clear->add_flag("--legacy", clear_legacy, "clear with KX_ClearData");
  run["clear"] = [&](const Context& c) { return Clear(c, clear_legacy); };

  bool decrypt = false;
  CLI::App* des =
      add("des", "encipher or decipher one 8-byte block with DES",
          "DesCode, under the key that the library is configured with (setting TQ37_DES_KEY, 16"
          " hex digits; a built-in key without it). Lower-case digits are taken as upper case.",
          {"tq37 des 0123456789ABCDEF", "tq37 des --decrypt C290B99D116647A7"});
  des->add_option("block", value.text, "16 hex digits")->required()->type_name("BLOCK");
  des->add_flag("--decrypt", decrypt, "decipher instead of encipher");
  run["des"] = [&](const Context&) { return Des(value, decrypt); };

  uint32_t from = 1, to = 32;
  CLI::App* scan = add(
      "scan", "which addresses answer",
      "KX_CheckSelf at each address from --from to --to. A silent address costs about 1 s, so"
      " on a terminal the scan shows its progress. Prints the addresses found, one a line;"
      " exit status 7 when none answers.",
      {"tq37 scan", "tq37 --device /dev/ttyUSB0 scan --from 1 --to 8", "tq37 --json scan --to 4"});
  scan->add_option("--from", from, "first address (default 1)")
      ->check(CLI::Range(0, 0xFFFE).description(""))
      ->type_name("A");
  scan->add_option("--to", to, "last address (default 32)")
      ->check(CLI::Range(0, 0xFFFE).description(""))
      ->type_name("A");
  run["scan"] = [&](const Context& c) {
    if (from > to) throw UsageError("--from must not be above --to");
    return Scan(c, from, to);
  };

  ServeOptions serve;
  AddServeCommand(app, serve);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  const std::string command = app.get_subcommands().front()->get_name();
  try {
    Context c;
    c.port = port;
    c.address = ParseAddress(address_text);
    c.address_given = app.count("--address") > 0;
    if (!device.empty()) {
      const std::string variable = "TQ37_COM" + std::to_string(port & 0xFF);
      setenv(variable.c_str(), device.c_str(), 1);
    }
    if (!trace.empty() && KX_DebugStart(trace.c_str()) != 1) {
      std::cerr << "tq37: cannot create the trace file " << trace << "\n";
      return kExitUsage;
    }
    if (command == "serve") return RunServe(serve, c.port, PortPath(c.port));
    Outcome outcome;
    try {
      outcome = run.at(command)(c);
    } catch (...) {
      if (!trace.empty()) KX_DebugEnd();
      throw;
    }
    if (!trace.empty()) KX_DebugEnd();
    return Report(command, outcome, c, json);
  } catch (const UsageError& e) {
    std::cerr << "tq37 " << command << ": " << e.what() << "\n"
              << "Run 'tq37 " << command << " --help' for the forms it takes.\n";
    return kExitUsage;
  }
}

}  // namespace
}  // namespace tq37cli

int main(int argc, char** argv) { return tq37cli::Main(argc, argv); }
