/*
 * Reads a device's settings with one library call each, turns them into JSON and back, and writes
 * wanted settings to a device. ReadDevice keeps each call it made beside the values it obtained,
 * and a value whose call failed stays empty. RestoreDevice reads the device first, compares both
 * sides in their JSON form, writes just what differs, then reads again to confirm. The row order
 * of kByteSettings ties the byte settings together in all of these steps.
 */
#include "device_state.h"

#include <cstring>
#include <stdexcept>

#include "numbers.h"
#include "values.h"

namespace tq37cli {

// Row i belongs to DeviceSettings::bytes[i] when reading, in JSON and when restoring, so a new or
// moved row must keep the two in step.
const std::array<ByteSetting, 5> kByteSettings = {{
    {"channel", "channel", "the radio channel", "SetChlFPC", "ReadChlFPC", SetChlFPC, ReadChlFPC,
     "7"},
    {"res", "res", "the Res setting", "SetResFPC", "ReadResFPC", SetResFPC, ReadResFPC, "1"},
    {"buzzer", "buzzer", "the buzzer (0 off)", "SetBuzzerFPC", "ReadBuzzerFPC", SetBuzzerFPC,
     ReadBuzzerFPC, "0"},
    {"relay-time", "relay_on_time", "how long the relay stays on", "SetRelayOnTimeFPC",
     "ReadRelayOnTimeFPC", SetRelayOnTimeFPC, ReadRelayOnTimeFPC, "10"},
    {"mode-rst", "mode_rst", "the ModeRst setting", "SetModeRstFPC", "ReadModeRstFPC",
     SetModeRstFPC, ReadModeRstFPC, "1"},
}};

namespace {

// Needs at least 2 * N hex digits, since the parse result is used without a test; digits beyond
// those are ignored. BytesOfHex<2>("1A2B") gives 0x1A, 0x2B.
template <size_t N>
std::array<uint8_t, N> BytesOfHex(const std::string& text) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<uint8_t>(*tq37text::ParseWhole("0x" + text.substr(2 * i, 2), 0xFF));
  }
  return bytes;
}

// The 14 bytes are address, mask and gateway, four each, then the port with its high byte first:
// 0x17, 0x70 gives 6000.
Json NetworkJson(const std::array<uint8_t, 14>& n) {
  return {{"ip", tq37text::Ipv4Text(&n[0])},
          {"mask", tq37text::Ipv4Text(&n[4])},
          {"gateway", tq37text::Ipv4Text(&n[8])},
          {"port", static_cast<unsigned>(n[12] << 8 | n[13])}};
}

// The form must read on after "is", as in "channel" is a number 0 to 255. Callers use their value
// right after the check, which holds because this never returns.
[[noreturn]] void Bad(const std::string& key, const std::string& form) {
  throw std::invalid_argument("\"" + key + "\" is " + form);
}

// A whole number 0 to max: as parsed text gives it (unsigned) or as a value
// built in memory may hold it (signed, not negative).
uint32_t WholeField(const Json& value, const std::string& key, uint32_t max) {
  const bool whole =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  // The kind is tested before the conversion, so text, 1.5 or -1 ends in this message and is never
  // converted to an unsigned number.
  if (!whole || value.get<uint64_t>() > max) Bad(key, "a number 0 to " + std::to_string(max));
  return static_cast<uint32_t>(value.get<uint64_t>());
}

std::array<uint8_t, 4> Ipv4Field(const Json& value, const std::string& key) {
  const auto bytes =
      value.is_string() ? tq37text::ParseIpv4(value.get<std::string>()) : std::nullopt;
  if (!bytes) Bad(key, "an address like 192.168.1.10");
  return *bytes;
}

}  // namespace

// Writes every key, with null for a value that is not known. RestoreDevice looks settings up in
// const objects by key, which needs the key to be there.
void to_json(Json& j, const DeviceSettings& s) {
  j = Json::object();
  j["number"] = s.number ? Json(*s.number) : Json(nullptr);
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    j[kByteSettings[i].key] = s.bytes[i] ? Json(*s.bytes[i]) : Json(nullptr);
  }
  j["clock"] = s.clock ? Json(*s.clock) : Json(nullptr);
  j["network"] = s.network ? NetworkJson(*s.network) : Json(nullptr);
  j["ethernet"] = s.ethernet ? Json(tq37text::HexText(s.ethernet->data(), 6, ":")) : Json(nullptr);
  j["record_count"] = s.record_count ? Json(*s.record_count) : Json(nullptr);
}

// Clears s first, so a key that is absent leaves its setting empty. A bad value throws
// std::invalid_argument and leaves s partly filled.
void from_json(const Json& j, DeviceSettings& s) {
  if (!j.is_object()) throw std::invalid_argument("a device is a JSON object");
  s = DeviceSettings{};
  for (const auto& [key, value] : j.items()) {
    // Null means not known, as to_json writes it, so a saved reading with gaps loads again.
    if (value.is_null()) continue;
    bool known = false;
    for (size_t i = 0; i < kByteSettings.size(); ++i) {
      if (key == kByteSettings[i].key) {
        s.bytes[i] = static_cast<uint8_t>(WholeField(value, key, 255));
        known = true;
      }
    }
    if (known) continue;
    if (key == "number") {
      s.number = static_cast<uint16_t>(WholeField(value, key, 0xFFFF));
    } else if (key == "clock") {
      if (!value.is_string()) Bad(key, "a date and time like 2026-12-22T15:30:00");
      s.clock = value.get<std::string>();
    } else if (key == "network") {
      if (!value.is_object()) Bad(key, "{\"ip\", \"mask\", \"gateway\", \"port\"}");
      std::array<uint8_t, 14> n{};
      for (const auto& [field, part] : value.items()) {
        const std::string name = "network." + field;
        if (field == "ip" || field == "mask" || field == "gateway") {
          // Offsets into the 14 bytes, in the layout NetworkJson reads.
          const size_t at = field == "ip" ? 0 : field == "mask" ? 4 : 8;
          const auto bytes = Ipv4Field(part, name);
          std::copy(bytes.begin(), bytes.end(), n.begin() + static_cast<long>(at));
        } else if (field == "port") {
          const uint32_t port = WholeField(part, name, 0xFFFF);
          n[12] = static_cast<uint8_t>(port >> 8);
          n[13] = static_cast<uint8_t>(port);
        } else {
          Bad(name, "not a network field (ip, mask, gateway, port)");
        }
      }
      // The network is written to a device as one block, so all four fields are required; one left
      // out would otherwise go out as zeros.
      for (const char* field : {"ip", "mask", "gateway", "port"}) {
        if (!value.contains(field)) Bad(key, std::string("missing its \"") + field + "\"");
      }
      s.network = n;
    } else if (key == "ethernet") {
      std::string hex;
      // A value that is not a string, or that EthernetText refuses, leaves hex empty, so the size
      // test below reports it under its JSON key.
      if (value.is_string()) {
        try {
          hex = EthernetText(value.get<std::string>());
        } catch (const UsageError&) {
        }
      }
      if (hex.size() != 12 || !IsHex(hex)) Bad(key, "an address like 02:00:5E:10:00:01");
      s.ethernet = BytesOfHex<6>(hex);
    } else if (key == "record_count") {
      s.record_count = WholeField(value, key, 127);
    } else {
      Bad(key, "not a setting of the device");
    }
  }
}

// Judges the calls that were made: one skipped after a stop has no entry here, and an empty list
// gives true.
bool DeviceReading::complete() const {
  for (const LibraryCall& c : calls) {
    if (!c.ok()) return false;
  }
  return true;
}

DeviceReading ReadDevice(const DeviceLink& link) {
  DeviceReading reading;
  DeviceSettings& s = reading.settings;
  const int32_t port = link.port, address = link.address;
  // A first call without any reply means no device there: the other calls
  // would each wait out the time-out for nothing.
  auto run = [&](LibraryCall c, const std::function<int32_t()>& f) {
    if (link.stopped()) return false;
    // Just the very first call counts. Once it got no reply nothing more is added, so the size
    // stays 1 and each later call is skipped too. A missing reply further on does not end the
    // reading.
    if (reading.calls.size() == 1 && ExitStatusOf(reading.calls.front()) == exit_status::kNoReply) {
      return false;
    }
    link.Call(c, f);
    reading.calls.push_back(c);
    return c.ok();
  };

  // With a definite address, a passed self check confirms the number. With 0xFFFF the device is
  // asked for its number, high byte first: 0x01, 0x2C gives 300. The later calls still go to
  // 0xFFFF.
  if (link.address != 0xFFFF) {
    if (run(Named("KX_CheckSelf", Style::kPassThrough, link.address),
            [&] { return KX_CheckSelf(port, address); })) {
      s.number = link.address;
    }
  } else {
    uint8_t number[2] = {};
    if (run(Named("ReadMacFPC", Style::kCollapsed, 0xFFFF),
            [&] { return ReadMacFPC(port, number); })) {
      s.number = static_cast<uint16_t>(number[0] << 8 | number[1]);
    }
  }
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    const ByteSetting& b = kByteSettings[i];
    uint8_t value = 0;
    if (run(Named(b.read_function, Style::kCollapsed, link.address),
            [&] { return b.read(port, address, &value); })) {
      s.bytes[i] = value;
    }
  }
  char clock[12];
  if (run(Named("ReadTimeFPC", Style::kPassThrough, link.address),
          [&] { return ReadTimeFPC(port, address, clock); })) {
    // The length is given because the buffer has no room for a terminator. Text that ClockDate
    // cannot turn into a date is kept as the 12 characters received.
    const std::string text(clock, sizeof clock);
    s.clock = ClockDate(text).value_or(text);
  }
  char network[40];
  if (run(Named("ReadTcpPrmFPC", Style::kPassThrough, link.address),
          [&] { return ReadTcpPrmFPC(port, address, network); })) {
    // The first 28 of the 40 characters are the 14 bytes kept; the last 12 are dropped.
    s.network = BytesOfHex<14>(std::string(network, 28));
  }
  char ethernet[12];
  if (run(Named("ReadEthMacFPC", Style::kPassThrough, link.address),
          [&] { return ReadEthMacFPC(port, address, ethernet); })) {
    s.ethernet = BytesOfHex<6>(std::string(ethernet, 12));
  }
  uint8_t records[1017];
  if (run(Named("ReadDataFPC", Style::kPassThrough, link.address),
          [&] { return ReadDataFPC(port, address, 0, records); })) {
    s.record_count = records[0];
  }
  return reading;
}

// Leaves "not read", "failed" and "differs" as the outcomes that are not ok. The words must match
// those RestoreDevice sets.
bool RestoreStep::ok() const {
  return outcome == "unchanged" || outcome == "written" || outcome == "would change" ||
         outcome == "not restored";
}

void to_json(Json& j, const RestoreStep& step) {
  j = {{"setting", step.setting},
       {"before", step.before},
       {"wanted", step.wanted},
       {"after", step.after},
       {"outcome", step.outcome}};
  // A step that wrote nothing has no call, and so no function or result in its JSON.
  if (step.call) {
    j["function"] = step.call->function;
    j["result"] = step.call->result;
  }
}

// A dry run still reads the device but writes nothing. The steps come in writer order, followed by
// the settings that have no writer.
std::vector<RestoreStep> RestoreDevice(const DeviceLink& link, const DeviceSettings& wanted,
                                       bool dry_run) {
  std::vector<RestoreStep> steps;
  const DeviceReading current = ReadDevice(link);
  const Json before = current.settings;
  const Json want = wanted;
  const int32_t port = link.port, address = link.address;

  // Each writable setting: its key and how to write the wanted value.
  struct Writer {
    std::string key;
    std::function<LibraryCall()> write;
  };
  std::vector<Writer> writers;
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    const ByteSetting& b = kByteSettings[i];
    if (!wanted.bytes[i]) continue;
    // Here i is copied because the loop changes it, while wanted and link are held by reference,
    // so the writers must not outlive this function.
    writers.push_back({b.key, [&link, &b, &wanted, i, port, address] {
                         LibraryCall c =
                             Named(b.set_function, Style::kCollapsed, link.address, true);
                         link.Call(c, [&] { return b.set(port, address, *wanted.bytes[i]); });
                         return c;
                       }});
  }
  if (wanted.network) {
    writers.push_back({"network", [&] {
                         // 28 digits for the 14 bytes and 12 zeros make the 40 characters that
                         // ReadTcpPrmFPC also gives.
                         std::string text =
                             tq37text::HexText(wanted.network->data(), 14) + std::string(12, '0');
                         LibraryCall c =
                             Named("SetTcpPrmFPC", Style::kCollapsed, link.address, true);
                         link.Call(c, [&] { return SetTcpPrmFPC(port, address, text.data()); });
                         return c;
                       }});
  }
  if (wanted.ethernet) {
    writers.push_back({"ethernet", [&] {
                         std::string text = tq37text::HexText(wanted.ethernet->data(), 6);
                         LibraryCall c =
                             Named("SetEthMacFPC", Style::kCollapsed, link.address, true);
                         link.Call(c, [&] { return SetEthMacFPC(port, address, text.data()); });
                         return c;
                       }});
  }

  bool any_written = false;
  for (const Writer& w : writers) {
    if (link.stopped()) break;
    // The after value starts as the before value, so a step that is not written, or whose write
    // fails, shows the old one.
    RestoreStep step{w.key, before[w.key], want[w.key], before[w.key], "", std::nullopt};
    // Tested first: a setting that could not be read is not written, since there is no old value
    // to compare or report.
    if (step.before.is_null()) {
      step.outcome = "not read";
    } else if (step.before == step.wanted) {
      step.outcome = "unchanged";
    } else if (dry_run) {
      step.outcome = "would change";
    } else {
      step.call = w.write();
      step.outcome = step.call->ok() ? "written" : "failed";
      any_written = any_written || step.call->ok();
    }
    steps.push_back(step);
  }
  // These have no writer. They are listed when wanted, even if the device already has the same
  // value, and count as ok.
  for (const char* key : {"number", "clock", "record_count"}) {
    if (want.contains(key) && !want[key].is_null()) {
      steps.push_back({key, before[key], want[key], before[key], "not restored", std::nullopt});
    }
  }
  // A successful write call is not taken as proof: the second reading decides. A setting it could
  // not read is null there and becomes "differs". After a stop there is no second reading, and the
  // outcome stays "written".
  if (any_written && !link.stopped()) {
    const Json after = ReadDevice(link).settings;
    for (RestoreStep& step : steps) {
      if (step.outcome != "written") continue;
      step.after = after[step.setting];
      if (step.after != step.wanted) step.outcome = "differs";
    }
  }
  return steps;
}

}  // namespace tq37cli
