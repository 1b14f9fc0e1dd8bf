// tq37-sim: virtual devices on a new pseudo-terminal (or on a tty it is
// given), for host programs and people without a device on the desk.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "man_page.h"
#include "numbers.h"
#include "sim.h"

namespace {

using Json = nlohmann::ordered_json;
using tq37sim::DeviceState;

// Input that cannot be used: a bad state file, a bad --address or a bad --ethernet. Main catches
// this type alone around its reading, prints the text after "tq37-sim: " and returns 2, so the
// readers below must turn every bad value into a StateError rather than let another exception out.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Wraps the library parser, which returns nothing on bad text, so that the error names the option
// or key given as what. The text may have a 0x prefix; ReadHexBytes relies on that.
uint32_t ParseWhole(std::string_view text, uint32_t max, const std::string& what) {
  const auto value = tq37text::ParseWhole(text, max);
  if (!value) {
    throw StateError(what + ": '" + std::string(text) + "' is no number up to " +
                     std::to_string(max));
  }
  return *value;
}

// Hex text of exactly count bytes into out; separators ':' and '-' between
// pairs are skipped.
void ReadHexBytes(const std::string& text, uint8_t* out, size_t count, const std::string& what) {
  // Only the digits are counted, so 02:00:5E:10:00:01 and 02005E100001 both give 12 digits, which
  // is 6 bytes. The separators are dropped wherever they stand.
  std::string digits;
  for (char c : text) {
    if (c != ':' && c != '-') digits += c;
  }
  // Checked before the loop, so that each substr below finds a full pair and out gets exactly
  // count bytes.
  if (digits.size() != 2 * count) {
    throw StateError(what + ": '" + text + "' is not " + std::to_string(count) + " bytes of hex");
  }
  for (size_t i = 0; i < count; ++i) {
    // The prefix makes the parser read the pair as hex: "10" becomes 0x10, which is 16 and not
    // ten. A character that is no hex digit is refused here, when the pairs before it are already
    // in out.
    out[i] = static_cast<uint8_t>(ParseWhole("0x" + digits.substr(2 * i, 2), 0xFF, what));
  }
}

using tq37text::HexText;

// Writes the four bytes of the address to out, which needs room for them. A value that is no
// string takes the same path as a text that does not parse, and out is then left as it was.
void ReadIpv4(const Json& value, uint8_t* out, const std::string& what) {
  const auto bytes =
      value.is_string() ? tq37text::ParseIpv4(value.get<std::string>()) : std::nullopt;
  if (!bytes) throw StateError(what + " is a text like 192.168.1.10");
  std::copy(bytes->begin(), bytes->end(), out);
}

std::string Ipv4(const uint8_t* b) { return tq37text::Ipv4Text(b); }

// The type is tested first because get throws the JSON library's own type error on a string, which
// Main does not catch. The range is tested on 64 bits, before the cast: 256 cast first would pass
// as 0. Negative numbers and fractions are not unsigned and are refused too.
uint8_t ByteField(const Json& value, const std::string& what) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > 255) {
    throw StateError(what + " is a number 0 to 255");
  }
  return static_cast<uint8_t>(value.get<uint64_t>());
}

}  // namespace

namespace tq37sim {

// The most records a device of this run holds (--capacity).
size_t records_capacity = kMaxRecords;

// One device's entry of the state file over the state it is read into (the
// defaults for its number). Keys left out keep what they had; an unknown key
// is an error, so that a misspelt one is not silently ignored.
void from_json(const Json& entry, DeviceState& state) {
  // The number in the messages comes from the state, so the caller fills in the defaults for that
  // number before this runs. The JSON library finds this function through the namespace of
  // DeviceState, so it has to stay in tq37sim.
  const std::string where = "device " + std::to_string(state.number);
  for (const auto& [key, value] : entry.items()) {
    const std::string what = where + ", " + key;
    if (key == "number") {
      // already taken by the caller
    } else if (key == "channel") {
      state.channel = ByteField(value, what);
    } else if (key == "res") {
      state.res = ByteField(value, what);
    } else if (key == "buzzer") {
      state.buzzer = ByteField(value, what);
    } else if (key == "relay_on_time") {
      state.relay_on_time = ByteField(value, what);
    } else if (key == "mode_rst") {
      state.mode_rst = ByteField(value, what);
    } else if (key == "clock_offset_seconds") {
      // A hundred years either way: beyond, the clock would be no date the
      // device can send (and the sum with the host's time could overflow).
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() &&
           value.get<uint64_t>() > static_cast<uint64_t>(tq37sim::kMaxClockOffsetSeconds)) ||
          (!value.is_number_unsigned() &&
           (value.get<int64_t>() < -tq37sim::kMaxClockOffsetSeconds ||
            value.get<int64_t>() > tq37sim::kMaxClockOffsetSeconds))) {
        throw StateError(what + " is a whole number of seconds from -" +
                         std::to_string(tq37sim::kMaxClockOffsetSeconds) + " to " +
                         std::to_string(tq37sim::kMaxClockOffsetSeconds) + " (100 years)");
      }
      // The parser keeps a number without a minus sign as unsigned, so each kind was tested in its
      // own type above. Read as signed straight away, 18446744073709551615 would come out as -1
      // and pass.
      state.clock_offset_seconds = value.get<int64_t>();
    } else if (key == "network") {
      if (value.is_string()) {
        // The raw form: 28 digits for 14 bytes, in the order the object form fills them, which is
        // ip at 0, mask at 4, gateway at 8 and port at 12.
        ReadHexBytes(value.get<std::string>(), state.network.data(), state.network.size(), what);
      } else if (value.is_object()) {
        for (const char* field : {"ip", "mask", "gateway", "port"}) {
          // All four fields are required, unlike the keys of the device itself. The test also has
          // to come before value["ip"] and the others, since reading a missing key of a const JSON
          // object is undefined.
          if (!value.contains(field)) throw StateError(what + " lacks " + field);
        }
        ReadIpv4(value["ip"], &state.network[0], what + ".ip");
        ReadIpv4(value["mask"], &state.network[4], what + ".mask");
        ReadIpv4(value["gateway"], &state.network[8], what + ".gateway");
        if (!value["port"].is_number_unsigned() || value["port"].get<uint64_t>() > 0xFFFF) {
          throw StateError(what + ".port is a number 0 to 65535");
        }
        const auto port = value["port"].get<uint16_t>();
        // High byte first: port 5000 is 0x1388, stored as 0x13 and 0x88. to_json puts the two
        // together in the same order.
        state.network[12] = static_cast<uint8_t>(port >> 8);
        state.network[13] = static_cast<uint8_t>(port);
      } else {
        throw StateError(what + " is 28 hex digits or {ip, mask, gateway, port}");
      }
    } else if (key == "ethernet") {
      if (!value.is_string()) throw StateError(what + " is a text like 02:00:5E:10:00:01");
      ReadHexBytes(value.get<std::string>(), state.ethernet.data(), state.ethernet.size(), what);
    } else if (key == "records") {
      if (!value.is_array()) throw StateError(what + " is a list of 8-digit hex texts");
      // The limit is the one Main set from --capacity before reading any state, not a constant. A
      // list of 200 records is refused at the default of 127 and accepted with --capacity 200.
      if (value.size() > records_capacity) {
        throw StateError(
            what + ": " + std::to_string(value.size()) + " records, more than the " +
            std::to_string(records_capacity) + " that the device holds (" +
            (records_capacity == tq37sim::kMaxRecords ? "what one reply carries; " : "") +
            "--capacity)");
      }
      // The list replaces the records the state came with, so an empty list means a device without
      // records, while leaving the key out keeps the defaults.
      state.records.clear();
      for (const Json& record : value) {
        if (!record.is_string()) throw StateError(what + " holds 8-digit hex texts");
        tq37sim::Record bytes;
        ReadHexBytes(record.get<std::string>(), bytes.data(), bytes.size(), what);
        state.records.push_back(bytes);
      }
    } else {
      throw StateError(where + ": unknown key '" + key + "'");
    }
  }
}

// Writes what from_json reads, so that a saved file loads again. A key added here must be added
// there too, or the next run refuses the file for an unknown key. The network is written in its
// object form, even when the file gave it as 28 hex digits.
void to_json(Json& j, const DeviceState& s) {
  Json records = Json::array();
  for (const auto& record : s.records) records.push_back(HexText(record.data(), record.size()));
  j = {
      {"number", s.number},
      {"channel", s.channel},
      {"res", s.res},
      {"buzzer", s.buzzer},
      {"relay_on_time", s.relay_on_time},
      {"mode_rst", s.mode_rst},
      {"clock_offset_seconds", s.clock_offset_seconds},
      {"network",
       {{"ip", Ipv4(&s.network[0])},
        {"mask", Ipv4(&s.network[4])},
        {"gateway", Ipv4(&s.network[8])},
        {"port", s.network[12] << 8 | s.network[13]}}},
      {"ethernet", HexText(s.ethernet.data(), s.ethernet.size(), ":")},
      {"records", records},
  };
}

}  // namespace tq37sim

namespace {

// Defaults first, then get_to runs from_json over them. An entry with only "number" and "buzzer"
// therefore differs from a default device in its buzzer alone.
DeviceState ReadDevice(const Json& entry, uint16_t number) {
  DeviceState state = tq37sim::DefaultState(number);
  entry.get_to(state);
  return state;
}

// Takes the number by itself, since Main needs it to choose and match entries before it reads the
// rest of them. The tests run left to right, each making the next one valid, and the range is
// checked on 64 bits before the value is narrowed to 16.
uint16_t EntryNumber(const Json& entry) {
  if (!entry.is_object() || !entry.contains("number") || !entry["number"].is_number_unsigned() ||
      entry["number"].get<uint64_t>() == 0 || entry["number"].get<uint64_t>() >= 0xFFFF) {
    throw StateError("every device of the state file has a \"number\" from 1 to 65534");
  }
  return entry["number"].get<uint16_t>();
}

// Returns an object whose "devices" is an array, whichever way it leaves, and Main loops over that
// array without checking again. The entries in it are not checked here; EntryNumber and from_json
// do that.
Json ReadStateFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Json{{"devices", Json::array()}};  // written on the first --save
  Json file;
  try {
    file = Json::parse(in);
  } catch (const Json::parse_error& e) {
    throw StateError(path + ": " + e.what());
  }
  if (!file.is_object() || !file.contains("devices") || !file["devices"].is_array()) {
    throw StateError(path + ": the state file is {\"devices\": [ ... ]}");
  }
  return file;
}

// Writes a second file and renames it over the first, so a write that is seen to fail returns
// before the rename and leaves the old state in place. The inner block closes the stream, and so
// writes out its buffer, before the rename.
bool WriteStateFile(const std::string& path, const Json& file) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << file.dump(2) << "\n";
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Written whole under another name first, so that a script waiting for the
// file never reads half a path.
bool WritePathFile(const std::string& path, const std::string& line) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << line << "\n";
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// What the devices do as time goes by, and the faults of their clears: for
// testing a collector.
struct Activity {
  // Handed to every device as it is; the members below are used up by Main.
  tq37sim::Activity device;
  // In seconds as typed; Main turns it into whole milliseconds in device. It stays 0 when
  // --records-every is not given.
  double records_every_s = 0;
  // Matched to the devices by position, the first address to the first device.
  std::vector<std::string> ethernet;
  std::string ledger;
};

// The options keep references to a and faults and fill them during app.parse, so both must outlive
// that call. The group names also become headings of the manual page.
void AddActivityOptions(CLI::App& app, Activity& a, tq37sim::Faults& faults) {
  const std::string group = "Records over time (every device)";
  app.add_option("--records-every", a.records_every_s,
                 "make a record every S seconds (0.05: 20 a second)")
      ->type_name("S")
      ->check(CLI::Range(0.001, 86400.0))
      ->group(group);
  app.add_option("--records-count", a.device.records_limit,
                 "make no more than N records (default: no limit)")
      ->type_name("N")
      ->group(group);
  app.add_option("--capacity", a.device.capacity,
                 "hold up to N records (default 127, what one reply carries); a reply shows the"
                 " oldest 127")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, tq37sim::kMaxCapacity))
      ->group(group);
  app.add_flag("--newest-first", a.device.newest_first,
               "a device holding more than 127 shows its newest 127 instead")
      ->group(group);
  app.add_option("--clock-drift", a.device.clock_drift_ppm,
                 "the clock gains PPM millionths of a second a second (negative: loses)")
      ->type_name("PPM")
      ->check(CLI::Range(-1000000, 1000000))
      ->group(group);
  app.add_option("--ethernet", a.ethernet,
                 "the Ethernet address of the device of the same place in --address; repeatable")
      ->type_name("MAC")
      ->group(group);
  app.add_option("--ledger", a.ledger,
                 "append every record made, every reply of records served and every clear"
                 " executed to FILE, one line each (for tests)")
      ->type_name("FILE")
      ->group(group);
  const std::string clears = "Faults of clears (every device)";
  app.add_option("--lose-clear-ack", faults.lose_clear_ack_every,
                 "every N-th clear clears and sends no acknowledgement")
      ->type_name("N")
      ->group(clears);
  app.add_option("--clear-then-refuse", faults.clear_then_refuse_every,
                 "every N-th clear clears and answers status byte 0")
      ->type_name("N")
      ->group(clears);
  app.add_option("--refuse-clear", faults.refuse_clear_every,
                 "every N-th clear is refused (status byte 0) and clears nothing")
      ->type_name("N")
      ->group(clears);
}

int Main(int argc, char** argv) {
  CLI::App app{
      "Virtual tq37 devices on a pseudo-terminal (or a tty): real frames for host"
      " programs without hardware.",
      "tq37-sim"};
  app.set_version_flag("--version", "tq37-sim " TQ37_VERSION);
  app.get_formatter()->column_width(30);
  std::vector<std::string> address_texts;
  std::string tty, state_path, path_file;
  bool save = false, verbose = false, line_speed = false;
  tq37sim::Faults faults;
  app.add_option("--address", address_texts,
                 "a device at address A, with its own state; repeatable (default: the state"
                 " file's devices, else 1); the first also answers address any")
      ->type_name("A");
  app.add_option("--tty", tty, "serve on this tty instead of a new pseudo-terminal")
      ->type_name("PATH");
  app.add_option("--state", state_path,
                 "device state from this JSON file (settings, number, clock offset, network,"
                 " Ethernet address, records); a missing file means defaults")
      ->type_name("FILE");
  app.add_flag("--save", save, "write the state back to the --state file on exit");
  app.add_option("--print-path-file", path_file,
                 "once serving, write the device path to FILE (for scripts to wait on)")
      ->type_name("FILE");
  const std::string group = "Faults (every device)";
  app.add_flag("--silent", faults.silent, "never answer")->group(group);
  app.add_flag("--damage-check", faults.damage_check, "swap the two check bytes of every reply")
      ->group(group);
  app.add_flag("--wrong-address", faults.wrong_address, "answer under the address + 1")
      ->group(group);
  app.add_option("--delay", faults.delay_ms, "wait MS milliseconds before each answer")
      ->type_name("MS")
      ->group(group);
  app.add_flag("--refuse", faults.refuse, "answer every command with status byte 0")->group(group);
  app.add_flag("--line-speed", line_speed,
               "pace the line at 19200 baud 8N1 (520.8 us a byte), as a real line: the request's"
               " bytes and the reply's")
      ->group(group);
  app.add_flag("-v,--verbose", verbose,
               "log each frame received and sent, in hex, with its meaning");
  Activity activity;
  AddActivityOptions(app, activity, faults);
  app.footer(
      "Examples:\n"
      "  tq37-sim                                   one device, address 1, on a new "
      "pseudo-terminal\n"
      "  tq37-sim --address 2 --address 3 -v        two devices, frames logged\n"
      "  tq37-sim --state devices.json --save       state kept between runs\n"
      "  tq37-sim --tty /dev/ttyUSB0                on a real port, for a host over a null-modem\n"
      "  tq37-sim --refuse                          every command refused (status byte 0)\n"
      "  tq37-sim --records-every 0.5 --capacity 1000 --ledger made.txt\n"
      "                                             a record every half second, noted\n\n"
      "State file: {\"devices\": [{\"number\": 1, \"channel\": 1, \"res\": 0, \"buzzer\": 1,\n"
      "  \"relay_on_time\": 5, \"mode_rst\": 0, \"clock_offset_seconds\": 0,\n"
      "  \"network\": {\"ip\": \"192.168.1.101\", \"mask\": \"255.255.255.0\", \"gateway\":\n"
      "  \"192.168.1.1\", \"port\": 5000}, \"ethernet\": \"02:00:5E:10:00:01\",\n"
      "  \"records\": [\"0012D687\"]}]}   Every key but number may be left out.\n"
      "Stops on Ctrl-C or SIGTERM.");
  const CLI::App* man =
      app.add_subcommand("man", "the manual page (roff), as installed as tq37-sim.1");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error. It returns 0 for --help and --version;
    // its various error codes are all turned into 2, the status for a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Handled before any state is read or any line opened, so that the page can be made without a
  // device or a terminal.
  if (man->parsed()) {
    std::cout << tq37sim::ManPage(app);
    return 0;
  }
  if (save && state_path.empty()) {
    std::cerr << "tq37-sim: --save needs --state FILE\n";
    return 2;
  }
  // 0.05 seconds becomes 50 ms. The option's range starts at 0.001, so an interval that was given
  // never rounds to 0, and its upper end, 86400 s, is 86400000 ms and fits 32 bits.
  activity.device.records_every_ms =
      static_cast<uint32_t>(std::lround(activity.records_every_s * 1000));
  // Must come before the entries are read below: from_json measures their record lists against it.
  tq37sim::records_capacity = activity.device.capacity;

  Json file = Json{{"devices", Json::array()}};
  std::vector<DeviceState> states;
  // Everything that can be wrong with the options or the file is found in this block, before the
  // line is opened, so a bad state ends with status 2 and nothing served.
  try {
    if (!state_path.empty()) file = ReadStateFile(state_path);
    std::vector<uint16_t> numbers;
    for (const std::string& text : address_texts) {
      // The maximum refuses 65535 and the next line refuses 0, which leaves the same range as
      // EntryNumber allows.
      const uint32_t number = ParseWhole(text, 0xFFFE, "--address");
      if (number == 0) throw StateError("--address: a device number is 1 to 65534");
      numbers.push_back(static_cast<uint16_t>(number));
    }
    // Addresses on the command line choose the devices; without them every entry of the file is
    // served, and without entries a single device 1.
    if (numbers.empty()) {
      for (const Json& entry : file["devices"]) numbers.push_back(EntryNumber(entry));
    }
    if (numbers.empty()) numbers.push_back(1);
    // A set drops duplicates, so a smaller size means that a number came twice, be it in --address
    // or in the file.
    if (std::set<uint16_t>(numbers.begin(), numbers.end()).size() != numbers.size()) {
      throw StateError("each device needs an address of its own");
    }
    if (activity.ethernet.size() > numbers.size()) {
      throw StateError("--ethernet: more addresses than devices");
    }
    for (uint16_t number : numbers) {
      const Json* entry = nullptr;
      for (const Json& candidate : file["devices"]) {
        // There is no break, so every entry goes through EntryNumber, also those not served, and
        // the save after the run can call it again outside this try block without an exception. If
        // two entries have the number, the last one counts. The pointer leads into file, which
        // must not change while it is in use.
        if (EntryNumber(candidate) == number) entry = &candidate;
      }
      states.push_back(entry ? ReadDevice(*entry, number) : tq37sim::DefaultState(number));
      // The device just added has index size - 1, and its --ethernet replaces the address from the
      // state file. With three devices and two addresses, the third device keeps its own.
      if (states.size() <= activity.ethernet.size()) {
        ReadHexBytes(activity.ethernet[states.size() - 1], states.back().ethernet.data(), 6,
                     "--ethernet");
      }
    }
  } catch (const StateError& e) {
    std::cerr << "tq37-sim: " << e.what() << "\n";
    return 2;
  }

  // The server's thread inherits this mask; the signals are then taken here
  // with sigwait, so that stopping is an ordinary return from main.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Must come before the server starts its thread. A signal that arrives from here on stays
  // pending until sigwait below takes it, so an early Ctrl-C still leads to the orderly stop and
  // the save.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<tq37sim::FrameServer> server = tty.empty()
                                                     ? std::make_unique<tq37sim::FrameServer>()
                                                     : std::make_unique<tq37sim::FrameServer>(tty);
  if (!server->ok()) {
    std::cerr << "tq37-sim: cannot open " << (tty.empty() ? std::string("a pseudo-terminal") : tty)
              << "\n";
    return 1;
  }
  if (!activity.ledger.empty()) {
    // Opened before the server starts, so that a ledger that cannot be written ends the run with
    // nothing served.
    auto ledger = std::make_shared<tq37sim::Ledger>(activity.ledger);
    if (!ledger->ok()) {
      std::cerr << "tq37-sim: cannot write " << activity.ledger << "\n";
      return 1;
    }
    server->SetLedger(ledger);
  }
  // The numbers as they were at the start. A device's number can change while it runs, and the
  // save needs the old one to find its entry in the file.
  std::vector<uint16_t> original_numbers;
  for (const DeviceState& state : states) {
    original_numbers.push_back(state.number);
    // Added in the order of states, so that index i means the same device in states,
    // original_numbers and server->devices(); the save relies on it.
    server->AddDevice(tq37sim::Device(state, faults, activity.device));
  }
  server->SetLineSpeed(line_speed);
  server->SetVerbose(verbose);
  server->Start();

  // A reference into the server, valid as long as the server lives, which is to the end of this
  // function.
  const std::string& path = server->path();
  std::string numbers_text;
  for (const DeviceState& state : states) {
    numbers_text += (numbers_text.empty() ? "" : ", ") + std::to_string(state.number);
  }
  std::cout << "tq37-sim: device" << (states.size() > 1 ? "s " : " ") << numbers_text << " on "
            << path << "\n";
  if (tty.empty()) {
    std::cout << "  for any host program on COM1:  TQ37_COM1=" << path << "\n"
              << "  for tq37:                      tq37 --device " << path << " --address "
              << states.front().number << " check\n";
  } else {
    std::cout << "  a host reaches it at the other end of this line (the null-modem cable)\n";
  }
  // endl flushes, so a program reading this output through a pipe has the lines before the wait
  // begins.
  std::cout << "Ctrl-C stops." << std::endl;
  // Written only after Start, so that the file appears once the devices are being served. A
  // failure is reported, but the devices go on serving.
  if (!path_file.empty() && !WritePathFile(path_file, path)) {
    std::cerr << "tq37-sim: cannot write " << path_file << "\n";
  }

  int signal_number = 0;
  // Blocks the main thread for the whole run. Which of the three signals came makes no difference.
  sigwait(&stop_signals, &signal_number);
  server->Stop();

  int status = 0;
  if (save) {
    Json devices = Json::array();
    // Marks the devices that had an entry in the file; the others are added after the loop.
    std::vector<bool> written(states.size(), false);
    {
      std::lock_guard<std::mutex> guard(server->lock());
      // Entries of devices not served now stay as they were; served ones are
      // replaced in place, under whatever number the device has now.
      for (const Json& entry : file["devices"]) {
        const uint16_t number = EntryNumber(entry);
        bool served = false;
        for (size_t i = 0; i < original_numbers.size(); ++i) {
          // Matches by the number at the start, while the snapshot holds the present one: a device
          // that began as 1 and is now 7 takes the place of entry 1 and is written with number 7.
          if (original_numbers[i] == number) {
            devices.push_back(Json(server->devices()[i].Snapshot()));
            written[i] = served = true;
          }
        }
        if (!served) devices.push_back(entry);
      }
      // Devices without an entry, such as a new --address or those of a first save, go to the end
      // in the order they were served.
      for (size_t i = 0; i < states.size(); ++i) {
        if (!written[i]) devices.push_back(Json(server->devices()[i].Snapshot()));
      }
    }
    // Only the list of devices is replaced, so other keys at the top level of the file are kept.
    file["devices"] = devices;
    if (!WriteStateFile(state_path, file)) {
      std::cerr << "tq37-sim: cannot write " << state_path << "\n";
      // Not returned at once, so that the path file is still removed below.
      status = 1;
    }
  }
  // The path in it leads to a line that is no longer served, and a later script waiting for the
  // file would take it for a new one.
  if (!path_file.empty()) std::remove(path_file.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
