/*
 * Carries out device operations as sequences of library calls on a Line: reading all settings,
 * writing and reading back, restoring, renumbering, records and the scan. The order of
 * kByteSettings is also the index into the byte arrays of DeviceSettings and SettingChanges, so
 * the three must stay in step. Restore and ChangeDevice both write through WriteAndReadBack, which
 * compares values as JSON under the keys that to_json gives them. Failed calls are reported in the
 * results, while malformed JSON values throw std::invalid_argument from TakeSetting and
 * ReadSavedDevice, which send nothing.
 */
#include "operations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "numbers.h"
#include "values.h"

namespace tq37ops {

using tq37tools::Export;

// The row order is also the order in which ReadDevice reads these settings and WritesOf writes
// them. A null second field means that the setting has no other name than its key; WritableKey
// tests for that before comparing.
const std::array<ByteSetting, 5> kByteSettings = {{
    {"channel", nullptr, "the radio channel", Export::kSetChannel, Export::kReadChannel, SetChlFPC,
     ReadChlFPC, "7"},
    {"res", nullptr, "the Res setting", Export::kSetRes, Export::kReadRes, SetResFPC, ReadResFPC,
     "1"},
    {"buzzer", nullptr, "the buzzer (0 off)", Export::kSetBuzzer, Export::kReadBuzzer, SetBuzzerFPC,
     ReadBuzzerFPC, "0"},
    {"relay_on_time", "relay-time", "how long the relay stays on, in the device's unit of time",
     Export::kSetRelayOnTime, Export::kReadRelayOnTime, SetRelayOnTimeFPC, ReadRelayOnTimeFPC,
     "10"},
    {"mode_rst", nullptr, "the ModeRst setting", Export::kSetModeRst, Export::kReadModeRst,
     SetModeRstFPC, ReadModeRstFPC, "1"},
}};

// Gives the spelling with dashes: relay_on_time becomes relay-on-time. WritableKey goes the other
// way.
std::string TypedName(std::string key) {
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// WritableKey accepts a name only if it ends up as one of these, and RestoreOptionsError lists
// them in its message. A row added to kByteSettings needs its key here too, or --only and --skip
// cannot name it.
const std::array<const char*, 7> kWritableKeys = {"channel",  "res",     "buzzer",  "relay_on_time",
                                                  "mode_rst", "network", "ethernet"};

// The record is fetched directly after the call, before another call is made here. Without a
// record the field is emptied, so that a LibraryCall used before does not keep an older one.
void Line::CallAndRecord(LibraryCall& c, const std::function<int32_t()>& call) {
  c.result = call();
  TQ37_CALL_RECORD record;
  record.size = sizeof record;
  if (c.id != Export::kDesCode && TQ37_LastCall(&record) == RC_OK) {
    c.record = record;
  } else {
    c.record.reset();
  }
}

namespace {

// The text must hold at least 2 * N hexadecimal digits, since each parsed pair is used without a
// test. The 0x put in front makes ParseWhole read the pair as hexadecimal: "10" gives 16, where
// the bare text would give ten.
template <size_t N>
std::array<uint8_t, N> BytesOfHex(const std::string& text) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<uint8_t>(*tq37text::ParseWhole("0x" + text.substr(2 * i, 2), 0xFF));
  }
  return bytes;
}

// The block is address, mask and gateway of four bytes each, then the port with its high byte
// first: 0x1F and 0x90 make 8080.
Json NetworkJson(const std::array<uint8_t, 14>& n) {
  return {{"ip", tq37text::Ipv4Text(&n[0])},
          {"mask", tq37text::Ipv4Text(&n[4])},
          {"gateway", tq37text::Ipv4Text(&n[8])},
          {"port", static_cast<unsigned>(n[12] << 8 | n[13])}};
}

// Printable goes over the whole message because the key may be any text found in a file. As this
// never returns, callers can use the value right after their test.
[[noreturn]] void Bad(const std::string& key, const std::string& form) {
  throw std::invalid_argument(Printable("\"" + key + "\" is " + form));
}

// A whole number 0 to max: as parsed text gives it (unsigned) or as a value
// built in memory may hold it (signed, not negative).
uint32_t WholeField(const Json& value, const std::string& key, uint32_t max) {
  // The type is settled before the value is fetched: get on a string or null would throw the JSON
  // library's own error, without the key. A number with a fraction part, even 5.0, is of neither
  // kind and is refused.
  const bool whole =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (!whole || value.get<uint64_t>() > max) Bad(key, "a number 0 to " + std::to_string(max));
  return static_cast<uint32_t>(value.get<uint64_t>());
}

// A value that is no string and a string that is no address end in the same error, so the optional
// is filled whenever it is dereferenced.
std::array<uint8_t, 4> Ipv4Field(const Json& value, const std::string& key) {
  const auto bytes =
      value.is_string() ? tq37text::ParseIpv4(value.get<std::string>()) : std::nullopt;
  if (!bytes) Bad(key, "an address like 192.168.1.10");
  return *bytes;
}

// Seconds of a clock's date and time (2026-12-22T15:30:00), to compare two.
std::optional<int64_t> ClockSeconds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  int year, month, day, hour, minute, second;
  // The length test comes first because sscanf ignores what follows the last number. It also turns
  // away the bare 12 digits that ReadDevice keeps when a clock shows no valid date.
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day,
                                       &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_days date =
      year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Counting whole days since 1970 keeps differences right across midnight: 23:59:58 and 00:00:03
  // of the next day are 5 seconds apart.
  return date.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second;
}

// A clock read back within this of the time written was taken: the clock
// runs on while the device is read.
constexpr int64_t kClockSlackSeconds = 10;

// The clock's window is open to one side only. With 15:30:00 written, 15:30:04 counts as the same,
// while 15:29:59 and 15:30:11 do not. A clock that cannot be read as a date on either side counts
// as different; other settings must match exactly.
bool SameValue(const std::string& key, const Json& after, const Json& wanted) {
  if (key == "clock") {
    const auto a = ClockSeconds(after), w = ClockSeconds(wanted);
    return a && w && *a >= *w && *a - *w <= kClockSlackSeconds;
  }
  return after == wanted;
}

}  // namespace

// ---- Settings --------------------------------------------------------------------

void to_json(Json& j, const DeviceSettings& s) {
  // A setting that was not read gets null instead of being left out. WriteAndReadBack and Restore
  // look keys up in a const Json, where the key has to exist.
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

// A network change counts by its presence, even with no field in it. TakeSetting and Restore
// therefore store one only after testing that it names something.
bool SettingChanges::empty() const {
  return std::none_of(bytes.begin(), bytes.end(), [](const auto& b) { return b.has_value(); }) &&
         !network && !ethernet && !clock;
}

// False means only that the key is none of the writable settings, and changes is then untouched;
// ReadSavedDevice goes on to other keys from there. A known key with an unusable value throws
// instead.
bool TakeSetting(const std::string& key, const Json& value, SettingChanges& changes) {
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    if (key == kByteSettings[i].key) {
      changes.bytes[i] = static_cast<uint8_t>(WholeField(value, key, 255));
      return true;
    }
  }
  if (key == "network") {
    if (!value.is_object() || value.empty()) {
      Bad(key, "an object of one or more of ip, mask, gateway, port");
    }
    NetworkChange n;
    for (const auto& [field, part] : value.items()) {
      const std::string name = "network." + field;
      // The name is tested before the null below, so a misspelt field is refused even when its
      // value is null.
      if (field != "ip" && field != "mask" && field != "gateway" && field != "port") {
        Bad(name, "not a network field (ip, mask, gateway, port)");
      }
      if (part.is_null()) continue;  // left alone
      if (field == "ip") n.ip = Ipv4Field(part, name);
      if (field == "mask") n.mask = Ipv4Field(part, name);
      if (field == "gateway") n.gateway = Ipv4Field(part, name);
      if (field == "port") n.port = static_cast<uint16_t>(WholeField(part, name, 0xFFFF));
    }
    // An object whose fields are all null is accepted but asks for no change.
    if (!n.empty()) changes.network = n;
    return true;
  }
  if (key == "ethernet") {
    std::string hex;
    if (value.is_string()) {
      // A text that EthernetText refuses leaves hex empty, and the length test below then gives
      // the one message that names the key. The same test ensures the 12 digits that BytesOfHex
      // needs.
      try {
        hex = EthernetText(value.get<std::string>());
      } catch (const UsageError&) {
      }
    }
    if (hex.size() != 12 || !IsHex(hex)) Bad(key, "an address like 02:00:5E:10:00:01");
    changes.ethernet = BytesOfHex<6>(hex);
    return true;
  }
  return false;
}

// ---- Reading a device ---------------------------------------------------------------

std::optional<LibraryCall> DeviceReading::Deciding() const {
  // The first failure speaks for the whole reading, even if later calls went well; without one it
  // is the last call. Nothing comes back when no call was made.
  for (const LibraryCall& c : calls) {
    if (!c.ok()) return c;
  }
  if (calls.empty()) return std::nullopt;
  return calls.back();
}

bool DeviceReading::complete() const {
  // Judges only the calls that were made, so an empty list counts as complete. Whether the device
  // answered at all is seen from the first call, as in WriteAndReadBack.
  return std::all_of(calls.begin(), calls.end(), [](const LibraryCall& c) { return c.ok(); });
}

DeviceReading ReadDevice(Line& line, uint16_t address) {
  DeviceReading reading;
  DeviceSettings& s = reading.settings;
  const int32_t port = line.port();
  // A first call without any reply means no device there: the other calls
  // would each wait out the time-out for nothing. A port that cannot be used
  // fails every call the same way, so the first such failure ends it too.
  auto run = [&](Export id, const std::function<int32_t()>& f) {
    if (line.Stopped()) return false;
    // A refused step adds nothing to the list, so the failure that caused it stays the last entry
    // and the remaining steps are refused as well. A missing reply has this effect only on the
    // first call; later on it costs just the one setting.
    if (!reading.calls.empty()) {
      const int last = ExitStatusOf(reading.calls.back());
      if (last == exit_status::kPort) return false;
      if (reading.calls.size() == 1 && last == exit_status::kNoReply) return false;
    }
    reading.calls.push_back(line.Call(id, address, f));
    return reading.calls.back().ok();
  };

  if (address != ADDRESS_ANY) {
    // A device that confirms the address asked has that number. Under ADDRESS_ANY the number is
    // unknown and the device is asked for it, high byte first: 0x01 and 0x2C make 300.
    if (run(Export::kCheckSelf, [&] { return KX_CheckSelf(port, address); })) s.number = address;
  } else {
    uint8_t number[2] = {};
    if (run(Export::kReadMac, [&] { return ReadMacFPC(port, number); })) {
      s.number = static_cast<uint16_t>(number[0] << 8 | number[1]);
    }
  }
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    const ByteSetting& b = kByteSettings[i];
    uint8_t value = 0;
    // The value is stored only after a successful call, so a failed read stays unset and does not
    // pass for 0.
    if (run(b.read_export, [&] { return b.read(port, address, &value); })) s.bytes[i] = value;
  }
  char clock[12];
  if (run(Export::kReadTime, [&] { return ReadTimeFPC(port, address, clock); })) {
    // The 12 characters have no terminating zero after them, so the length is given. Digits that
    // form no valid date are kept as they came instead of being dropped.
    const std::string text(clock, sizeof clock);
    s.clock = ClockDate(text).value_or(text);
  }
  char network[40];
  if (run(Export::kReadNetwork, [&] { return ReadTcpPrmFPC(port, address, network); })) {
    // The first 28 of the 40 characters are the hexadecimal digits of the 14 bytes; the other 12
    // are not used.
    s.network = BytesOfHex<14>(std::string(network, 28));
  }
  char ethernet[12];
  if (run(Export::kReadEthernet, [&] { return ReadEthMacFPC(port, address, ethernet); })) {
    s.ethernet = BytesOfHex<6>(std::string(ethernet, 12));
  }
  uint8_t records[TQ37_RECORDS_MAX_BYTES];
  if (run(Export::kReadData, [&] { return ReadDataFPC(port, address, 0, records); })) {
    // The reply's first byte is the number of records that came with it; the records themselves
    // are read by ReadRecords.
    s.record_count = records[0];
  }
  return reading;
}

// ---- Writing and reading back -------------------------------------------------------

const char* OutcomeName(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::kUnchanged:
      return "unchanged";
    case StepOutcome::kWouldChange:
      return "would change";
    case StepOutcome::kWritten:
      return "written";
    case StepOutcome::kNotReadBack:
      return "written, not read back";
    case StepOutcome::kRefused:
      return "refused";
    case StepOutcome::kFailed:
      return "failed";
    case StepOutcome::kDiffers:
      return "differs";
    case StepOutcome::kNotRead:
      return "not read";
    case StepOutcome::kNotSent:
      return "not sent";
    case StepOutcome::kNotRestored:
      return "not restored";
    case StepOutcome::kKept:
      return "kept";
  }
  // Reached by a value that has no case above. Leaving out a default lets a compiler warn when an
  // outcome is added without a name.
  return "failed";
}

bool OutcomeOk(StepOutcome outcome) {
  // Not restored and kept are good outcomes because nothing was attempted for them. An outcome
  // that is not listed counts as a failure, including a write that could not be read back.
  switch (outcome) {
    case StepOutcome::kUnchanged:
    case StepOutcome::kWouldChange:
    case StepOutcome::kWritten:
    case StepOutcome::kNotRestored:
    case StepOutcome::kKept:
      return true;
    default:
      return false;
  }
}

namespace {

// One setting of a change: its key, the value wanted given what the device
// holds (null when that is not known), and its write.
struct Write {
  std::string key;
  std::function<Json(const Json& before)> wanted;
  std::function<LibraryCall()> call;
};

// Only prepares the writes; nothing is sent until WriteAndReadBack invokes call. The functions
// refer to line, which must outlive the list, and hold the values to write as copies.
std::vector<Write> WritesOf(Line& line, uint16_t address, const SettingChanges& changes,
                            const DeviceSettings& current) {
  const int32_t port = line.port();
  std::vector<Write> writes;
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    if (!changes.bytes[i]) continue;
    const ByteSetting& b = kByteSettings[i];
    const uint8_t value = *changes.bytes[i];
    // b may be captured by reference because it names a row of kByteSettings, which outlives the
    // list; value is local to this turn of the loop and is copied.
    writes.push_back({b.key, [value](const Json&) { return Json(value); },
                      [&line, &b, port, address, value] {
                        return line.Call(b.set_export, address,
                                         [&] { return b.set(port, address, value); });
                      }});
  }
  if (changes.network) {
    // The fields not named keep what the device holds, so the block is
    // known only when the device's was read.
    const std::optional<std::array<uint8_t, 14>> block =
        current.network ? std::optional(changes.network->Over(*current.network)) : std::nullopt;
    // Without a block, wanted is null and WriteAndReadBack marks the step as not read, without
    // invoking call. That is why call may dereference block untested.
    writes.push_back({"network",
                      [block](const Json&) { return block ? NetworkJson(*block) : Json(nullptr); },
                      [&line, block, port, address] {
                        // The 14 bytes give 28 digits, and the 12 zeros fill them up to 40
                        // characters, the size of the text that ReadDevice reads.
                        std::string text =
                            tq37text::HexText(block->data(), block->size()) + std::string(12, '0');
                        return line.Call(Export::kSetNetwork, address,
                                         [&] { return SetTcpPrmFPC(port, address, text.data()); });
                      }});
  }
  if (changes.ethernet) {
    const std::array<uint8_t, 6> bytes = *changes.ethernet;
    writes.push_back(
        {"ethernet", [bytes](const Json&) { return Json(tq37text::HexText(bytes.data(), 6, ":")); },
         [&line, bytes, port, address] {
           // The device is sent 12 digits without separators, while wanted carries colons so that
           // it can equal the text made by to_json.
           std::string text = tq37text::HexText(bytes.data(), bytes.size());
           return line.Call(Export::kSetEthernet, address,
                            [&] { return SetEthMacFPC(port, address, text.data()); });
         }});
  }
  if (changes.clock) {
    const std::string hex = *changes.clock;
    writes.push_back({"clock",
                      [hex](const Json&) {
                        // The same rule as in ReadDevice, a date if the digits form one and else
                        // the digits themselves, so that both sides are compared in one form.
                        const auto date = ClockDate(hex);
                        return date ? Json(*date) : Json(hex);
                      },
                      [&line, hex, port, address] {
                        std::string text = hex;
                        return line.Call(Export::kSetTime, address,
                                         [&] { return SetTimeFPC(port, address, text.data()); });
                      }});
  }
  return writes;
}

}  // namespace

// Works in two passes. The first gives each setting an outcome and sends the writes, going on
// after a failed one; the second reads the device once and judges only the steps that were
// written. A dry run takes the same decisions from the same first reading and leaves out just the
// writes.
WriteResult WriteAndReadBack(Line& line, uint16_t address, const SettingChanges& changes,
                             bool dry_run) {
  WriteResult result;
  result.before = ReadDevice(line, address);
  const std::vector<LibraryCall>& first = result.before.calls;
  // The first call of a reading asks for the device itself, so its success alone decides whether
  // anything may be written. Later failures affect only their own settings.
  result.confirmed = !first.empty() && first.front().ok();
  const Json before = result.before.settings;
  const std::vector<Write> writes = WritesOf(line, address, changes, result.before.settings);

  bool any_written = false;
  for (const Write& w : writes) {
    SettingStep step;
    step.setting = w.key;
    step.before = before[w.key];
    step.wanted = w.wanted(step.before);
    step.after = step.before;
    // This test comes before the one for null: with no device confirmed every value is null, and
    // the steps should say that nothing was sent rather than that a value was not read. The stop
    // is asked again for each setting, so a stop halfway leaves the remaining ones unsent.
    if (!result.confirmed || line.Stopped()) {
      step.outcome = StepOutcome::kNotSent;
    } else if (step.before.is_null() || step.wanted.is_null()) {
      // A setting whose present value is unknown is not written, as its step could not show what
      // was replaced.
      step.outcome = StepOutcome::kNotRead;
    } else if (w.key != "clock" && step.before == step.wanted) {
      // A clock runs on: setting it is never "unchanged".
      step.outcome = StepOutcome::kUnchanged;
    } else if (dry_run) {
      step.outcome = StepOutcome::kWouldChange;
    } else {
      step.call = w.call();
      step.outcome = step.call->ok()       ? StepOutcome::kWritten
                     : Refused(*step.call) ? StepOutcome::kRefused
                                           : StepOutcome::kFailed;
      any_written = any_written || step.call->ok();
    }
    result.steps.push_back(step);
  }

  // Reading everything again takes many calls, so it is done only if a write succeeded. After a
  // stop there is no second reading, and the written steps become not read back below.
  if (any_written && !line.Stopped()) result.after = ReadDevice(line, address);
  const Json after = result.after ? Json(result.after->settings) : Json::object();
  for (SettingStep& step : result.steps) {
    if (step.outcome != StepOutcome::kWritten) continue;
    step.after = after.contains(step.setting) ? after[step.setting] : Json(nullptr);
    if (step.after.is_null()) {
      step.outcome = StepOutcome::kNotReadBack;
    } else if (!SameValue(step.setting, step.after, step.wanted)) {
      step.outcome = StepOutcome::kDiffers;
    }
  }

  // An unconfirmed device is decided by its first call, since no write followed. Otherwise the
  // first failed write decides, and nothing is set when no write failed, even if a value differs.
  if (!result.confirmed && !first.empty()) {
    result.deciding = first.front();
  } else {
    for (const SettingStep& step : result.steps) {
      if (step.call && !step.call->ok()) {
        result.deciding = step.call;
        break;
      }
    }
  }
  return result;
}

// ---- Dump and restore ---------------------------------------------------------------

SavedDevice ReadSavedDevice(const Json& file) {
  // Takes both a file with the device under "device" and the bare device object. The reference
  // points into file in either case, so nothing is copied.
  const Json& device = file.is_object() && file.contains("device") ? file["device"] : file;
  if (!device.is_object()) throw std::invalid_argument("a device is a JSON object");
  SavedDevice saved;
  for (const auto& [key, value] : device.items()) {
    // Null is what to_json writes for a setting that could not be read, so an incomplete dump can
    // still be restored for the rest.
    if (value.is_null()) continue;
    if (TakeSetting(key, value, saved.changes)) continue;
    if (key == "number") {
      // Called only for its check, which throws on a bad value; the number is never written.
      WholeField(value, key, 0xFFFF);
    } else if (key == "record_count") {
      WholeField(value, key, tq37tools::kRecordsPerReply);
    } else if (key == "clock") {
      if (!value.is_string()) Bad(key, "a date and time like 2026-12-22T15:30:00");
    } else {
      Bad(key, "not a setting of the device");
    }
    // Values that are checked but not written are kept so that Restore can list them as not
    // restored.
    saved.held[key] = value;
  }
  return saved;
}

namespace {

// The names a restore takes for the settings: the keys of the device JSON,
// and the subcommands' spellings, the older ones too.
std::optional<std::string> WritableKey(std::string name) {
  // The other names are looked up before the dashes are replaced: relay-time has to become
  // relay_on_time, whereas replacing first would give relay_time, which matches no key.
  for (const ByteSetting& s : kByteSettings) {
    if (s.alias != nullptr && name == s.alias) name = s.key;
  }
  std::replace(name.begin(), name.end(), '-', '_');
  for (const char* key : kWritableKeys) {
    if (name == key) return name;
  }
  return std::nullopt;
}

// An empty only list means all settings, and skip wins when a setting is in both. Names are
// compared through WritableKey, so relay-time and relay_on_time select the same setting.
bool Chosen(const RestoreOptions& options, const std::string& key) {
  auto named = [&key](const std::set<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&key](const std::string& n) { return WritableKey(n) == key; });
  };
  return (options.only.empty() || named(options.only)) && !named(options.skip);
}

}  // namespace

std::optional<std::string> RestoreOptionsError(const RestoreOptions& options) {
  std::string all;
  for (const char* key : kWritableKeys) all += std::string(all.empty() ? "" : ", ") + key;
  for (const auto* names : {&options.only, &options.skip}) {
    for (const std::string& name : *names) {
      // To Chosen an unknown name simply matches nothing, so a misspelt --skip would let the
      // setting be written. Calling this before Restore turns such a name into an error.
      if (!WritableKey(name)) {
        return "'" + name + "' is no setting that restore writes: " + all;
      }
    }
  }
  for (const std::string& name : options.only) {
    // Only the only list is tested: skipping the Ethernet address needs no permission, and without
    // a list Restore reports the address as kept.
    if (WritableKey(name) == "ethernet" && !options.with_identity) {
      return "--only ethernet: the Ethernet address is the device's identity; add "
             "--with-identity to copy it";
    }
  }
  return std::nullopt;
}

RestoreResult Restore(Line& line, uint16_t address, const SavedDevice& saved,
                      const RestoreOptions& options) {
  SettingChanges changes;
  for (size_t i = 0; i < kByteSettings.size(); ++i) {
    // A setting missing from the saved device is copied as an unset value, which means no write.
    if (Chosen(options, kByteSettings[i].key)) changes.bytes[i] = saved.changes.bytes[i];
  }
  // Two devices must not share an IP address or an Ethernet address: a copy
  // keeps the target's own unless asked.
  std::optional<std::array<uint8_t, 4>> kept_ip;
  if (saved.changes.network && Chosen(options, "network")) {
    NetworkChange network = *saved.changes.network;
    // Without its address the change still carries mask, gateway and port, and the device's own
    // address is filled in when the block is built. A file that gives only ip leaves nothing to
    // write, so no network change is made at all.
    if (!options.with_identity && network.ip) {
      kept_ip = network.ip;
      network.ip.reset();
    }
    if (!network.empty()) changes.network = network;
  }
  std::optional<std::array<uint8_t, 6>> kept_ethernet;
  if (saved.changes.ethernet && Chosen(options, "ethernet")) {
    if (options.with_identity) {
      changes.ethernet = saved.changes.ethernet;
    } else {
      kept_ethernet = saved.changes.ethernet;
    }
  }

  RestoreResult result;
  result.write = WriteAndReadBack(line, address, changes, options.dry_run);
  const Json before = result.write.before.settings;
  // Builds a step for the report without any call, with before and after alike. A target that
  // already holds the saved value is shown as unchanged, not as kept.
  auto kept = [&](const std::string& setting, const Json& held, const Json& wanted) {
    SettingStep step;
    step.setting = setting;
    step.before = step.after = held;
    step.wanted = wanted;
    step.outcome = !result.write.confirmed ? StepOutcome::kNotSent
                   : held == wanted        ? StepOutcome::kUnchanged
                                           : StepOutcome::kKept;
    return step;
  };
  for (const SettingStep& step : result.write.steps) {
    result.steps.push_back(step);
    // The kept address is listed right after the network step it was taken from.
    if (step.setting == "network" && kept_ip) {
      result.steps.push_back(
          kept("network.ip", before["network"].is_null() ? Json(nullptr) : before["network"]["ip"],
               tq37text::Ipv4Text(kept_ip->data())));
    }
  }
  // With only ip in the saved network there was no network step above, so the kept address is
  // added here. The two places exclude each other, and the address is listed once.
  if (kept_ip && !changes.network) {
    result.steps.push_back(
        kept("network.ip", before["network"].is_null() ? Json(nullptr) : before["network"]["ip"],
             tq37text::Ipv4Text(kept_ip->data())));
  }
  if (kept_ethernet) {
    result.steps.push_back(
        kept("ethernet", before["ethernet"], tq37text::HexText(kept_ethernet->data(), 6, ":")));
  }
  for (const auto& [key, value] : saved.held.items()) {
    SettingStep step;
    step.setting = key;
    // Reading a const Json by these keys is allowed because ReadSavedDevice keeps only number,
    // record_count and clock, which to_json always writes.
    step.before = step.after = before[key];
    step.wanted = value;
    step.outcome = StepOutcome::kNotRestored;
    result.steps.push_back(step);
  }
  return result;
}

// ---- Renumbering ------------------------------------------------------------------

std::optional<std::string> NumberError(uint32_t number, bool legacy) {
  if (legacy) return std::nullopt;  // 1 to 32: the library's own range, which it tells
  if (number == 0) {
    return "0 is no device number (devices are numbered 1 to 65534); nothing was sent";
  }
  if (number == ADDRESS_ANY) {
    return "65535 is the address that every device answers, no device number (1 to 65534);"
           " nothing was sent";
  }
  return std::nullopt;
}

std::optional<LibraryCall> RenumberResult::Deciding() const {
  switch (verdict) {
    case RenumberVerdict::kRenumbered:
    case RenumberVerdict::kNotConfirmed:
      return confirm;
    case RenumberVerdict::kAlready:
    case RenumberVerdict::kNumberTaken:
    case RenumberVerdict::kStopped:
      return probe;
    case RenumberVerdict::kFailed:
      // A failure is told by the latest call that was made: the confirmation if it was asked, else
      // the setting, else the probe.
      if (confirm) return confirm;
      if (set) return set;
      return probe;
  }
  return std::nullopt;
}

NumberProbe ProbeNumber(Line& line, uint16_t number) {
  NumberProbe probe;
  probe.call =
      line.Call(Export::kCheckSelf, number, [&] { return KX_CheckSelf(line.port(), number); });
  // The port is tested first, since a port that cannot be used says nothing about the number. The
  // number counts as taken when anything answered there, not only on a successful check.
  probe.answer = ExitStatusOf(probe.call) == exit_status::kPort ? NumberAnswer::kPortFailed
                 : SomethingAnswered(probe.call)                ? NumberAnswer::kAnswers
                                                                : NumberAnswer::kFree;
  return probe;
}

RenumberResult Renumber(Line& line, uint16_t from, uint16_t to, bool legacy, bool force) {
  RenumberResult r;
  r.from = from;
  r.to = to;
  const int32_t port = line.port();
  // KX_SetNumber refuses a number out of its range before sending: nothing
  // is asked first.
  const bool refused_unsent = legacy && (to < 1 || to > tq37tools::kLegacyNumberMax);
  if (!force && !refused_unsent) {
    const NumberProbe probe = ProbeNumber(line, to);
    r.probe = probe.call;
    if (probe.answer == NumberAnswer::kPortFailed) {
      r.verdict = RenumberVerdict::kFailed;
      return r;
    }
    if (probe.answer == NumberAnswer::kAnswers) {
      // Probing the device's own number finds the device itself, which is no conflict. If that
      // check did not succeed, the number counts as taken even when from and to are equal.
      r.verdict =
          from == to && r.probe->ok() ? RenumberVerdict::kAlready : RenumberVerdict::kNumberTaken;
      return r;
    }
    // The last point at which a stop leaves the number as it was, so it has a verdict of its own.
    if (line.Stopped()) {
      r.verdict = RenumberVerdict::kStopped;
      return r;
    }
  }
  r.set = legacy ? line.Call(Export::kSetNumber, from, [&] { return KX_SetNumber(port, from, to); })
                 : line.Call(Export::kSetMac, from, [&] { return SetMacFPC(port, from, to); });
  const int set_status = ExitStatusOf(*r.set);
  // After these results the new number is not asked. Other failures, such as a missing reply, go
  // on to the confirmation, because the device may have changed its number all the same.
  if (set_status == exit_status::kPort || set_status == exit_status::kRange || Refused(*r.set) ||
      line.Stopped()) {
    r.verdict = RenumberVerdict::kFailed;
    return r;
  }
  // A device that takes its new number answers under it, which the setter's
  // address check may refuse, or its answer may be lost: ask the new number.
  r.confirm = line.Call(Export::kCheckSelf, to, [&] { return KX_CheckSelf(port, to); });
  // The confirmation outweighs the setter: a setter without a reply followed by an answer under
  // the new number is a success. If the setter succeeded but the new number is silent, the result
  // stays open as not confirmed.
  r.verdict = r.confirm->ok() ? RenumberVerdict::kRenumbered
              : r.set->ok()   ? RenumberVerdict::kNotConfirmed
                              : RenumberVerdict::kFailed;
  return r;
}

// ---- A change of several settings ------------------------------------------------

ChangeResult ChangeDevice(Line& line, uint16_t address, const DeviceChange& change) {
  // The order matters: check the device, probe the new number, write the settings, and renumber
  // last. The settings go to the old address, which the device stops answering once it has its new
  // number.
  ChangeResult result;
  result.now_at = address;
  // A device that does not confirm its address is sent nothing more.
  result.check =
      line.Call(Export::kCheckSelf, address, [&] { return KX_CheckSelf(line.port(), address); });
  if (!result.check.ok()) return result;
  // Two devices under one number would both answer there from now on: a
  // number that answers already is not given, and nothing else is written.
  const bool renumbers = change.number && *change.number != address;
  if (renumbers && !change.force) {
    result.probe = ProbeNumber(line, *change.number);
    if (result.probe->answer == NumberAnswer::kPortFailed) {
      result.verdict = ChangeVerdict::kPortFailed;
      return result;
    }
    if (result.probe->answer == NumberAnswer::kAnswers) {
      result.verdict = ChangeVerdict::kNumberTaken;
      return result;
    }
  }
  // Applied means that the steps below were carried out, not that each succeeded; that is found in
  // write and renumber.
  result.verdict = ChangeVerdict::kApplied;
  if (!change.settings.empty()) {
    result.write = WriteAndReadBack(line, address, change.settings, false);
    // The read-back, or the first reading if there is none, also serves as the final reading and
    // saves another round of calls.
    result.reading = result.write->after ? result.write->after : result.write->before;
  }
  if (renumbers) {
    // Asked already, unless forced.
    result.renumber = Renumber(line, address, *change.number, false, true);
    if (result.renumber->verdict == RenumberVerdict::kRenumbered) {
      result.now_at = result.renumber->to;
      // The reading at hand still shows the old number, so it is dropped and the device is read
      // again at its new address.
      result.reading.reset();
    }
  }
  // Reached without a reading when no settings were asked for or when the device was renumbered.
  if (!result.reading) result.reading = ReadDevice(line, result.now_at);
  return result;
}

// ---- Records --------------------------------------------------------------------------

std::string RecordsReading::Digest() const {
  // FNV-1a over the records in order: enough to tell one set from another.
  uint64_t hash = 1469598103934665603ull;
  for (const std::string& record : records) {
    // The semicolon marks where a record ends, so that "ab" and "c" do not hash like "a" and "bc".
    // The cast keeps characters from 0x80 up from being sign-extended into the upper bits.
    for (char c : record + ";") hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  }
  // Sixteen hexadecimal digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(records.size()) + "-" + text;
}

RecordsReading ReadRecords(Line& line, uint16_t address) {
  RecordsReading reading;
  uint8_t buffer[TQ37_RECORDS_MAX_BYTES];
  reading.call = line.Call(Export::kReadData, address,
                           [&] { return ReadDataFPC(line.port(), address, 0, buffer); });
  // Taken right after the call and before its result is looked at, so a failed reading has its
  // time as well.
  reading.read_at = LocalTimeText(TimeForm::kWithOffset);
  if (!reading.call.ok()) return reading;
  // The first byte is the count, followed by records of 8 characters without separators: the
  // second record, i = 1, takes bytes 9 to 16.
  for (unsigned i = 0; i < buffer[0]; ++i) {
    reading.records.emplace_back(reinterpret_cast<const char*>(buffer) + 1 + 8 * i, 8);
  }
  return reading;
}

std::string RecordsCsv(const RecordsReading& reading, uint16_t address, bool header,
                       const char* line_end) {
  // The header can be left out so that several readings can be joined into one table. The index
  // starts again at 1 with each reading.
  std::string csv = header ? std::string("address,read_at,index,record") + line_end : "";
  size_t index = 0;
  for (const std::string& record : reading.records) {
    csv += std::to_string(address) + "," + reading.read_at + "," + std::to_string(++index) + "," +
           record + line_end;
  }
  return csv;
}

std::optional<std::string> KeepRecordsReason(const RecordsReading& reading) {
  // Nothing comes back when there is no reason to hold a clear back. ClearRecords does not ask
  // this itself, so a caller has to do it first.
  if (!reading.MayHoldMore()) return std::nullopt;
  return std::to_string(reading.records.size()) +
         " records came, the most that one reply carries: the device may hold more, which a"
         " clear would lose unread";
}

LibraryCall ClearRecords(Line& line, uint16_t address, bool legacy) {
  const int32_t port = line.port();
  if (legacy) {
    return line.Call(Export::kLegacyClear, address, [&] { return KX_ClearData(port, address); });
  }
  // The call needs a place for the echoed byte; it is not passed on, and success is judged by the
  // LibraryCall alone.
  uint8_t echo = 0;
  return line.Call(Export::kClear, address, [&] { return ClearDataFPC(port, address, &echo); });
}

// ---- The scan ---------------------------------------------------------------------------

std::optional<std::string> ScanRequestError(const ScanRequest& request, const char* from_name,
                                            const char* to_name, const char* timeout_name) {
  // The three names come from the caller, so that the message uses the words its user typed.
  if (request.from > request.to) {
    return std::string(from_name) + " must not be above " + to_name;
  }
  if (request.timeout_ms < kMinimumProbeTimeoutMs || request.timeout_ms > 60000) {
    const uint32_t bytes = tq37tools::kCheckSelfRequestBytes + tq37tools::kFrameHeaderBytes;
    char line_time[16];
    // Bytes times bits per byte gives the bits on the line, and 1000.0 turns seconds into
    // milliseconds without integer division: 20 bytes of 10 bits at 19200 baud would be 10.4 ms.
    std::snprintf(line_time, sizeof line_time, "%.1f",
                  bytes * tq37tools::kBitsPerByte * 1000.0 / tq37tools::kLineBaud);
    return std::string(timeout_name) + " is " + std::to_string(kMinimumProbeTimeoutMs) +
           " to 60000 milliseconds: a probe's request and the reply's header take " + line_time +
           " ms on a line at 19200 baud, before the device's own turnaround";
  }
  return std::nullopt;
}

std::optional<Failure> ScanResult::NoneFound() const {
  // A scan that was stopped or lost its port did not ask the whole range, so it cannot say that no
  // device is there.
  if (port_failure || stopped || !found.empty()) return std::nullopt;
  const std::string where =
      last ? " (each within " + std::to_string(last->timeout_ms) + " ms" + OnDevice(*last) + ")"
           : "";
  return Failure{"none found",
                 "no device answered at addresses " + std::to_string(request.from) + " to " +
                     std::to_string(request.to) + where +
                     ": are they powered, the cable connected, the range right?",
                 exit_status::kNoReply};
}

ScanResult Scan(Line& line, const ScanRequest& request, const ScanProgress& progress) {
  ScanResult result;
  result.request = request;
  result.to = request.to;
  const int32_t port = line.port();
  // The counter is wider than an address on purpose: with 16 bits it would wrap from 65535 to 0,
  // and a scan up to 65535 would never end.
  for (uint32_t address = request.from; address <= request.to; ++address) {
    // The stop is tested first, so progress.before is not called after one. Its false answer ends
    // the scan in the same way, before this address is asked.
    if (line.Stopped() || (progress.before && !progress.before(address, result.found))) {
      result.stopped = true;
      result.stopped_at = address;
      // Sets the end to the last address asked: stopped before 5 in a scan from 1, it is 4.
      // Stopped before the very first, 1, it stays 1 instead of falling below the start.
      result.to = std::max(request.from, address - 1);
      break;
    }
    const auto probe = static_cast<uint16_t>(address);
    LibraryCall c = Named(Export::kCheckSelf, probe);
    line.Run(c, [&] {
      // The scan's time-out for this call alone: the calls between two
      // probes (another request of tq37 serve's) keep the port's own.
      TQ37_SetPortTimeout(port, static_cast<int32_t>(request.timeout_ms));
      // The answer is held back until the port has its own time-out again, so that this happens
      // after a failed probe too.
      const int32_t answer = KX_CheckSelf(port, probe);
      TQ37_SetPortTimeout(port, 0);
      return answer;
    });
    // Overwritten by each probe; NoneFound takes the time-out it reports from the last one.
    result.last = c.record;
    if (progress.after) progress.after(address, c);
    // Tested after progress.after, so the caller hears of the failed call as well. The address was
    // tried, so it still belongs to the range, unlike at a stop.
    if (ExitStatusOf(c) == exit_status::kPort) {
      result.port_failure = c;
      result.to = address;
      break;
    }
    if (c.ok()) result.found.push_back(address);
    // Something answered here, but not as a device should, so the address is listed apart from
    // those found.
    if (ExitStatusOf(c) == exit_status::kWrongReply) result.bad_reply.push_back(address);
  }
  return result;
}

}  // namespace tq37ops
