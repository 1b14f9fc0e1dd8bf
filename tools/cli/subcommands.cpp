// The subcommands of tq37: each turns its options into device calls or a
// device operation, and its result into a Response (text lines and the JSON
// object's data). The table at the end is what --help, the manual page and
// the bash completion are made from.
#include <tq37.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
#include "collect_command.h"
#endif
#include "identity_and_clock.h"
#include "operations_json.h"
#include "ports.h"
#include "remote.h"
#include "run.h"
#include "serve.h"

namespace tq37cli {
namespace {

// ScanLine asks this before it draws its progress line, whose carriage returns and erase sequences
// make sense on a terminal and would litter a log that standard error is redirected to.
bool ErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Standard output is a file that holds something already: tq37 adds to it
// (>> records.csv), so a CSV header would land in the middle.
bool AddingToAFile() {
#if defined(_WIN32)
  // The descriptor is asked, not a file name, since the shell opened the file. A plain > truncates
  // it, so its size is 0 and the header is wanted; >> onto a file of 120 bytes finds 120 and
  // leaves the header out. A pipe, a terminal or a failing fstat counts as not adding, so the
  // header is written there. The answer holds only while nothing of this run's own output has
  // reached the file, so ask before printing.
  struct _stat64 status;
  return _fstat64(_fileno(stdout), &status) == 0 && (status.st_mode & _S_IFREG) != 0 &&
         status.st_size > 0;
#else
  struct stat status;
  return fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
#endif
}

std::string Name(uint16_t address) { return AddressName(address); }

// The commands whose reply must come from the very address asked.
void RequireAddress(const Run& r, const std::string& why) {
  // This tests the address itself, so an explicit --address any is refused as well. The message
  // promises that nothing was sent, so a handler must come here before its first device call.
  if (r.address != ADDRESS_ANY) return;
  throw UsageError("'" + r.command + "' " + why +
                   ", so 'any' cannot pass: give the device's own address with --address"
                   " (tq37 scan finds it). Nothing was sent.");
}

// A command that writes goes to the address given: with none, it would
// change whichever device hears it. --address any says so on purpose (one
// device on the bench).
void RequireWriteAddress(const Run& r) {
  // What counts is that an address was given, not which: --address any passes here although
  // RequireAddress refuses it. Handlers parse their value first and then come here, so that a
  // mistake in either is reported before anything is written.
  if (r.address_given) return;
  throw UsageError("'" + r.command +
                   "' writes to the device: give its address with --address A (tq37 scan finds"
                   " it), or --address any for whichever device hears it (one device on the"
                   " line). Nothing was sent.");
}

// Refuses a value that is present but empty, as in tq37 clock "" or an unset shell variable in
// quotes. No value at all passes and means a read; a value with text passes and is parsed by the
// handler. Without this check the empty text would go on to the parser as something to set.
void RequireNoValue(const Run& r, const char* what) {
  if (r.o.value_given && r.o.value.empty()) {
    throw UsageError(std::string("an empty value: give ") + what + ", or none to read");
  }
}

// Makes one library call to the address of the run. The id and the address are handed over apart
// from f, so they must match what f really calls: messages name the function and the address from
// them, not from f. Number's read goes to r.line() directly because it is sent to ADDRESS_ANY
// whatever r.address is.
LibraryCall Call(Run& r, Export id, const std::function<int32_t()>& f) {
  return r.line().Call(id, r.address, f);
}

// A failed write, such as on a full disk, may show only when the buffered text is pushed out, so
// the state of the stream is looked at after the flush. Records relies on this before it clears a
// device.
bool FlushOutput() {
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

// ---- One call each --------------------------------------------------------------

Response Check(Run& r) {
  // The address is both where the request goes and what the reply must name, so with 'any' there
  // would be nothing to confirm. The line of text is prepared whatever came back; whether the
  // device confirmed is in o.call.
  RequireAddress(r, "wants the device to confirm the address asked");
  Response o;
  o.call = Call(r, Export::kCheckSelf, [&] { return KX_CheckSelf(r.Port(), r.address); });
  o.lines = {"device " + std::to_string(r.address) + " confirms its address"};
  return o;
}

// Unlike Check, this takes an answer from another address as a success and says where it came
// from. That makes it usable with 'any', and it shows a device that sits at an unexpected address.
Response Online(Run& r) {
  Response o;
  o.call = Call(r, Export::kOnlineCheck, [&] { return OnlineCheckFPC(r.Port(), r.address); });
  // The reply passed, so its header is whole: the address is its bytes 1 and 2.
  const TQ37_CALL_RECORD* record = o.call->record ? &*o.call->record : nullptr;
  // The sender is taken from the raw reply, high byte first: bytes 0x01 and 0x2C give 1 << 8 |
  // 0x2C = 300. Without a record, after a failed call or with fewer than 8 bytes the address stays
  // unknown, and the text then says just that a device answers.
  const auto from = record != nullptr && o.call->ok() && record->reply_length >= 8
                        ? std::optional<uint16_t>(record->reply[1] << 8 | record->reply[2])
                        : std::nullopt;
  if (from) o.data["answered_from"] = *from;
  if (!from) {
    o.lines = {"a device answers"};
  } else if (r.address == ADDRESS_ANY || *from == r.address) {
    // With 'any' there is no expected address, so whichever device answered is named plainly. The
    // branch below is for a mismatch: asked at 3 and answered from 7, it says both numbers, and
    // the call still counts as passed.
    o.lines = {"device " + std::to_string(*from) + " answers"};
  } else {
    o.lines = {"a device answers, but from address " + std::to_string(*from) + ", not " +
               std::to_string(r.address)};
  }
  return o;
}

// The value is the return value of the call itself, not something written through a pointer as in
// the byte settings. A failure code would therefore look like a reading, which is why the value
// and the text are filled in only after ok().
Response Record(Run& r) {
  RequireAddress(r, "wants the reply from the address asked");
  Response o;
  o.call = Call(r, Export::kGetRecord, [&] { return KX_GetRecord(r.Port(), r.address); });
  if (o.call->ok()) {
    o.data["value"] = o.call->result;
    o.lines = {std::to_string(o.call->result)};
  }
  return o;
}

// One handler for every row of kByteSettings: the row s supplies the reader, the setter and their
// export ids, and the command typed supplies the wording. A value of 0 is a real setting, so
// value_given decides between set and read, not the number.
Response ByteSettingRun(const ByteSetting& s, Run& r) {
  RequireNoValue(r, "a number 0 to 255");
  Response o;
  if (r.o.value_given) {
    // Parsing with 255 as the upper limit comes first, so 256 is refused before anything is sent
    // and the cast to int32_t below cannot change the value.
    const uint32_t value = ParseNumber(r.o.value, 255, r.command);
    RequireWriteAddress(r);
    o.call = Call(r, s.set_export,
                  [&] { return s.set(r.Port(), r.address, static_cast<int32_t>(value)); });
    o.data["action"] = "set";
    o.data["value"] = value;
    o.lines = {r.command + " set to " + std::to_string(value)};
  } else {
    // The reader fills this byte through the pointer. It starts at 0 so that it is defined after a
    // failed read too; o.call tells whether the 0 came from the device.
    uint8_t value = 0;
    o.call = Call(r, s.read_export, [&] { return s.read(r.Port(), r.address, &value); });
    o.data["action"] = "read";
    o.data["value"] = value;
    o.lines = {std::to_string(value)};
  }
  return o;
}

// Reading and setting differ in where they go. A read asks whichever device is on the line, while
// a set goes to the address given and is carried out by Renumber, which can probe the new number,
// set it and confirm it. This function turns the verdict of Renumber into text, data and an exit
// status.
Response Number(Run& r) {
  RequireNoValue(r, "the new device number");
  Response o;
  if (!r.o.value_given) {
    // Both options have a meaning only for a set. They are refused rather than ignored, so that a
    // forgotten number does not pass for a successful change.
    if (r.o.legacy) throw UsageError("--legacy sets the number; to read it, leave --legacy out");
    if (r.o.force) throw UsageError("--force is for setting the number");
    uint8_t bytes[2] = {};
    o.call =
        r.line().Call(Export::kReadMac, ADDRESS_ANY, [&] { return ReadMacFPC(r.Port(), bytes); });
    // The request went to any device even when --address was given, so the response records the
    // address really used instead of r.address.
    o.address_sent = ADDRESS_ANY;
    // The number arrives high byte first: bytes 0x00 and 0x14 make 20, and 0x01 and 0x2C make 300.
    const unsigned number = bytes[0] << 8 | bytes[1];
    o.data["action"] = "read";
    o.data["value"] = number;
    o.lines = {std::to_string(number)};
    // The note is for a user who named one device and could take the number shown for that
    // device's. With --address any the request did what was asked, so there is nothing to explain.
    if (r.address_given && r.address != ADDRESS_ANY) {
      o.notes.push_back(
          "note: the number is read from whichever device answers (the request goes to any"
          " device); --address is not used: 'tq37 --address A check' confirms one address");
    }
    return o;
  }
  // The limit here only ensures that the number fits 16 bits, so that the cast to uint16_t further
  // down keeps it whole. Which of these numbers a device may have, and the narrower range of
  // --legacy, is decided by NumberError.
  const uint32_t number = ParseNumber(r.o.value, 0xFFFF, "number");
  if (const auto why = NumberError(number, r.o.legacy)) throw UsageError(*why);
  RequireWriteAddress(r);
  o.data["action"] = "set";
  o.data["value"] = number;
  const auto to = static_cast<uint16_t>(number);
  // From here on the result has optional parts: probe, set and confirm are there only when that
  // step was made. Each use below therefore either tests the part first or stands under a verdict
  // that implies it.
  const RenumberResult result = Renumber(r.line(), r.address, to, r.o.legacy, r.o.force);
  o.call = result.Deciding();
  // The raw result of the set is reported apart from the verdict, because the two can disagree: a
  // set that seemed to fail may still have been taken, as the confirmation shows.
  if (result.set) {
    o.data["set_result"] = result.set->result;
    o.data["set_function"] = result.set->function();
  }
  if (result.confirm) o.data["confirmed_by"] = "KX_CheckSelf";
  const std::string device = r.address == ADDRESS_ANY ? "the device" : "device " + Name(r.address);
  switch (result.verdict) {
    case RenumberVerdict::kRenumbered:
      o.lines = {r.address == ADDRESS_ANY
                     ? "device number set to " + std::to_string(number)
                     : "device " + Name(r.address) + " is now " + std::to_string(number)};
      // The device answered under its new number, and that outweighs a failed reply to the set
      // itself. The note says so, since set_result in the data shows the failure.
      if (!result.set->ok()) {
        o.notes.push_back("note: the device answered under its new number " +
                          std::to_string(number) + ", which confirms it");
      }
      break;
    case RenumberVerdict::kAlready:
      o.lines = {device + " has number " + std::to_string(number) + " already; nothing was set"};
      break;
    // The probe need not have passed for the number to count as taken: when something answered
    // there but the reply failed its check, the name of that failure is added in brackets. The
    // exit status is that of a usage error, because the device to be renumbered was not touched
    // and another number, or --force, is needed.
    case RenumberVerdict::kNumberTaken:
      o.failure =
          Failure{"number in use",
                  "a device answers at number " + std::to_string(number) + " already" +
                      (result.probe->ok() ? "" : " (" + DescribeFailure(*result.probe).name + ")") +
                      ": renumbering " + device +
                      " to it would put two devices under one number, and"
                      " both would answer there from then on. Nothing was sent to " +
                      device + " (--force renumbers anyway).",
                  exit_status::kUsage};
      o.data["answered_at"] = number;
      break;
    // The set reported success, so the failure has to be stated here, with the exit status of the
    // confirming call. The device may be under either number now, so a caller must not take this
    // for "nothing changed".
    case RenumberVerdict::kNotConfirmed:
      o.failure =
          Failure{"not confirmed",
                  device + " took the number " + std::to_string(number) + " (" +
                      result.set->function() + " succeeded) but does not answer under it: " +
                      DescribeFailure(*result.confirm).message,
                  ExitStatusOf(*result.confirm)};
      break;
    // No text of its own: for these verdicts the outcome is left to o.call, the call that Renumber
    // found deciding.
    case RenumberVerdict::kFailed:
    case RenumberVerdict::kStopped:
      break;
  }
  return o;
}

// One hex-text value read, or set from text. The library converts a setter's
// buffer in place, so it gets a copy.
template <size_t kCharacters>
LibraryCall ExchangeHex(Run& r, bool set, std::string& text, Export set_export,
                        int32_t(TQ37_CALL* setter)(int32_t, int32_t, char*), Export read_export,
                        int32_t(TQ37_CALL* reader)(int32_t, int32_t, char*)) {
  // Exactly kCharacters long, with no room for a terminating NUL, so the buffer must not be used
  // as a C string. It starts as zeros, and a text shorter than the buffer leaves the rest zero:
  // the 28 digits of a network block in a buffer of 40 are followed by 12 zero bytes.
  char buffer[kCharacters] = {};
  if (set) {
    std::memcpy(buffer, text.data(), std::min(text.size(), sizeof buffer));
    return Call(r, set_export, [&] { return setter(r.Port(), r.address, buffer); });
  }
  LibraryCall c = Call(r, read_export, [&] { return reader(r.Port(), r.address, buffer); });
  // All kCharacters are taken over, including zero bytes at the end, so text has a fixed length
  // even when the read failed. Callers that want less cut it themselves, as Network does with
  // substr(0, 28). After a set this line is not reached and text keeps what the caller passed in.
  text.assign(buffer, sizeof buffer);
  return c;
}

bool IsNow(const std::string& value) {
  std::string lower = value;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char holds for bytes above 127 where it is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "now";
}

// text carries the 12 digits through the whole function: parsed from the value, replaced by the
// second really set for 'now', or filled by the read. The date and the data are then made from
// text alone, so all three ways report alike.
Response Clock(Run& r) {
  RequireNoValue(r, "now, a date and time, or 12 hex digits");
  Response o;
  std::string text = r.o.value_given ? ClockText(r.o.value) : "";
  if (r.o.value_given) RequireWriteAddress(r);
  if (r.o.value_given && IsNow(r.o.value)) {
    // Set as the host's second begins, so that the device is not up to a
    // second behind from the start.
    const ClockSetting setting = SetClockAtTurn(r.line(), r.address);
    // The stop came during the wait, before a call was made, so the response has a note and
    // neither a call nor data.
    if (setting.stopped) {
      o.notes.push_back("stopped before the turn of the second: the clock was not set");
      return o;
    }
    o.call = setting.call;
    // The text from ClockText above was made before the wait for the turn of the second, so it is
    // replaced by the time that was sent. Otherwise the report could name an earlier second than
    // the device got.
    text = ClockText(setting.set_to);
  } else {
    o.call = ExchangeHex<12>(r, r.o.value_given, text, Export::kSetTime, SetTimeFPC,
                             Export::kReadTime, ReadTimeFPC);
  }
  // Digits such as 261222153000 give 2026-12-22 15:30:00. Digits that are no date give nothing:
  // value is then null in the data, while hex still holds what the device said, so that a clock
  // with odd contents can be seen and not just reported as an error.
  const auto date = ClockDate(text);
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["value"] = date ? Json(*date) : Json(nullptr);
  o.data["hex"] = text;
  const std::string shown = date ? ClockShown(*date) : text;
  if (r.o.value_given) {
    o.lines = {"clock set to " + shown};
  } else {
    o.lines = {date ? shown : text + " (not a date and time: the six bytes as hex)"};
  }
  return o;
}

// This text goes into the JSON beside the decoded fields, so that a program reading them knows
// that ip, mask, gateway and port are an interpretation and can fall back on the hex.
constexpr const char* kNetworkLayoutNote =
    "4 bytes IP address, 4 netmask, 4 gateway, 2 port big-endian: the layout of tq37-sim and"
    " common devices; the library itself carries the 14 bytes without meaning";

// The device takes the network block as a whole, so changing one field means reading the block,
// replacing that field and writing everything back. A full set of fields or a full hex block is
// written without that read.
Response Network(Run& r) {
  RequireNoValue(r, "fields such as ip=10.0.0.6, or hex");
  Response o;
  std::string text;
  if (r.o.value_given) {
    // A value that is not in the form of fields gives nothing here and is then taken as hex by
    // NetworkText. Both are parsed before the address is required and before the first call.
    const auto fields = ParseNetworkFields(r.o.value);
    if (!fields) text = NetworkText(r.o.value);
    RequireWriteAddress(r);
    if (fields && fields->complete()) {
      text = ApplyNetworkFields(*fields, "");
    } else if (fields) {
      // The fields given change; the others stay as the device has them.
      std::string current;
      LibraryCall read = ExchangeHex<40>(r, false, current, Export::kSetNetwork, SetTcpPrmFPC,
                                         Export::kReadNetwork, ReadTcpPrmFPC);
      // Without a good copy of the present block the fields not named would be overwritten with
      // zeros, so a failed read ends the command with that read as its call. A stop between the
      // read and the write ends it here too, with the device unchanged.
      if (!read.ok() || StopSignals::Stopped()) {
        o.call = read;
        return o;
      }
      text = ApplyNetworkFields(*fields, current.substr(0, 28));
    }
  }
  // One statement for both directions: with a value, text is sent; without one, text is filled. In
  // both cases its first 28 digits, 14 bytes as 4 + 4 + 4 + 2, are what is reported.
  o.call = ExchangeHex<40>(r, r.o.value_given, text, Export::kSetNetwork, SetTcpPrmFPC,
                           Export::kReadNetwork, ReadTcpPrmFPC);
  const std::string hex = text.substr(0, 28);
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["hex"] = hex;
  // Text that is not all hex digits cannot be split into fields, so it is shown as it came and
  // "network" is left out of the data. A program should therefore look for that key before using
  // it.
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
  // The prefix goes on the first line alone, which holds the decoded fields or, without them, the
  // hex.
  if (r.o.value_given) o.lines.front() = "network block set to " + o.lines.front();
  return o;
}

Response Ethernet(Run& r) {
  RequireNoValue(r, "an address like 02:00:5E:10:00:01");
  Response o;
  std::string text = r.o.value_given ? EthernetText(r.o.value) : "";
  if (r.o.value_given) RequireWriteAddress(r);
  o.call = ExchangeHex<12>(r, r.o.value_given, text, Export::kSetEthernet, SetEthMacFPC,
                           Export::kReadEthernet, ReadEthMacFPC);
  // Letters are made upper case after the exchange, so that an address typed in lower case and one
  // read from a device are shown in the same form and can be compared as text.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  o.data["action"] = r.o.value_given ? "set" : "read";
  o.data["value"] = EthernetColons(text);
  o.data["hex"] = text;
  o.lines = {EthernetColons(text)};
  if (r.o.value_given) o.lines.front() = "Ethernet address set to " + o.lines.front();
  return o;
}

// ---- Records --------------------------------------------------------------------

Response Records(Run& r) {
  // These checks come before the read, so a wrong combination of options costs no device call.
  // With --clear-after 'any' is refused at once, not after the records were read.
  if (r.o.clear_after) RequireAddress(r, "--clear-after clears with a strict reply check");
  if (r.o.csv && r.o.json) throw UsageError("--csv and --json: choose one");
  if (r.o.no_header && !r.o.csv) throw UsageError("--no-header is for --csv");
  Response o;
  const RecordsReading reading = ReadRecords(r.line(), r.address);
  o.call = reading.call;
  // A failed read returns before any data or text is made, so an empty list further down really
  // means that the device reported no records.
  if (!reading.call.ok()) return o;
  if (r.o.csv) {
    // Asked before anything is printed, since this command's own rows would make the file look as
    // if it held something already.
    const bool header = !r.o.no_header && !AddingToAFile();
    std::istringstream rows(RecordsCsv(reading, r.address, header, "\n"));
    // The CSV text is cut into rows so that CSV and plain records share o.lines, and with it the
    // printing code below and the count of nothing but whole lines.
    for (std::string row; std::getline(rows, row);) o.lines.push_back(row);
  } else {
    o.lines = reading.records;
  }
  o.data = RecordsData(reading);
  // The digest identifies this set of records for a later request to clear them. This command
  // reads and clears within one run, so it does not show it.
  o.data.erase("digest");
  if (reading.records.empty() && !r.o.csv) o.notes.push_back("no records");
  if (!r.o.clear_after) return o;

  const std::string command = "'tq37 -a " + Name(r.address) + " clear'";
  // For a clear left out because the user stopped the run: a note and two entries in the data, but
  // no failure. The case of KeepRecordsReason below sets o.failure instead, so do not merge the
  // two.
  auto not_cleared = [&](const std::string& why) {
    o.data["cleared"] = false;
    o.data["not_cleared"] = why;
    o.notes.push_back("records read, not cleared: " + why);
  };
  // A stop can arrive while the records are being read. They are still handed back for printing;
  // what it prevents is the clear, the step that cannot be undone.
  if (StopSignals::Stopped()) {
    not_cleared("stopped before the clear");
    return o;
  }
  if (const auto reason = KeepRecordsReason(reading)) {
    // Said by the exit status too: a script that runs this again and again
    // would write the same records every time and never learn why.
    const std::string why =
        *reason + " (" + command + " clears them, if losing them is acceptable)";
    o.data["cleared"] = false;
    o.data["not_cleared"] = why;
    // The read itself succeeded, so partial is set with the failure to have the records shown all
    // the same. A full reply of 127 records is such a case: clearing could delete records that
    // were never read.
    o.failure =
        Failure{"not cleared", "records written, not cleared: " + why, exit_status::kNotCleared};
    o.partial = true;
    return o;
  }
  // Only records that have been written out are cleared: print them now and
  // clear only when every byte of them went out.
  if (!r.o.json) {
    for (const std::string& line : o.lines) std::cout << line << "\n";
  } else {
    // The envelope is built from the reading's own call, before o.call is replaced by the clear,
    // so the printed object describes the read that produced these records.
    std::cout << JsonText(
                     Envelope(r.command, reading.call, std::nullopt, r.Port(), r.address, o.data))
              << "\n";
  }
  // Set before the flush is tested, so that the response is marked as printed on the failure path
  // too, where part of the records may have gone out already.
  o.streamed = true;
  if (!FlushOutput()) {
    o.failure = Failure{"output",
                        std::string("standard output could not be written (") +
                            std::strerror(errno) + "): the records were not cleared.",
                        exit_status::kOutput};
    return o;
  }
  // From here the response is about the clear: its call decides the result, and the data is
  // replaced by "cleared" alone. The lines are emptied because the records were printed above and
  // would otherwise appear twice.
  o.call = ClearRecords(r.line(), r.address, r.o.legacy);
  o.data = {{"cleared", o.call->ok()}};
  if (o.call->ok()) o.notes.push_back(std::to_string(reading.records.size()) + " records cleared");
  o.lines.clear();
  return o;
}

// An explicit --address any is refused here, which is stricter than for the setters: records that
// are cleared are gone, so the device has to be named and has to acknowledge from that address.
Response Clear(Run& r) {
  RequireAddress(r, "wants the acknowledgement from the address asked");
  Response o;
  o.call = ClearRecords(r.line(), r.address, r.o.legacy);
  o.lines = {"records cleared"};
  return o;
}

Response Des(Run& r) {
  Response o;
  // The cipher is computed by the library on this machine: no port is opened and no address takes
  // part, and the response says so.
  o.uses_port = o.uses_address = false;
  const std::string input = DesBlockText(r.o.value);
  char output[TQ37_DES_TEXT_BYTES] = {};
  // There is no line to make the call through, so the record of it is built by hand: Named
  // supplies the function's identity and the result is put in on the next line.
  LibraryCall c = Named(Export::kDesCode, ADDRESS_ANY);
  c.result = DesCode(r.o.decrypt ? '1' : '0', input.c_str(), output);
  o.call = c;
  o.data["mode"] = r.o.decrypt ? "decrypt" : "encrypt";
  o.data["input"] = input;
  o.data["output"] = std::string(output);
  o.lines = {output};
  // The result alone does not say which input was at fault, so the block is looked at again. When
  // it is proper hex, the key setting must be the cause, and the message and exit status point
  // there; otherwise the block is.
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

// ---- The scan -----------------------------------------------------------------------

// KX_CheckSelf at every address from..to: a device confirms its own address.
// Each address found is printed at once.
Response ScanLine(Run& r) {
  // The scan itself runs in Scan; this function checks the options and supplies two hooks, one for
  // the progress line before a probe and one for the result after it. Found addresses go to
  // standard output and everything else to standard error, so the output can be piped as a plain
  // list.
  Response o;
  o.uses_address = false;
  ScanRequest request;
  // The upper limit is 65534 because 65535 is the address that every device answers: a reply there
  // would say nothing about where the device is.
  request.from = ParseNumber(r.o.from, 0xFFFE, "--from");
  request.to = ParseNumber(r.o.to, 0xFFFE, "--to");
  if (!r.o.timeout.empty()) request.timeout_ms = ParseNumber(r.o.timeout, 60000, "--timeout");
  if (const auto why = ScanRequestError(request, "--from", "--to", "--timeout")) {
    throw UsageError(*why);
  }
  // The progress line and the list of addresses share the screen, so the line is drawn only on a
  // terminal. With --json nothing is printed during the scan, and the result comes as one object
  // at the end.
  const bool progress = ErrorIsTerminal() && !r.o.json;
  o.streamed = !r.o.json;
  if (!r.o.json) {
    std::cerr << "tq37 scan: " << PortName(r.port, r.device) << ", addresses " << request.from
              << " to " << request.to << ", each within " << request.timeout_ms << " ms"
              << (r.o.timeout.empty() ? " (the scan's own time-out; --timeout MS for another)" : "")
              << "\n";
  }
  ScanProgress hooks;
  hooks.before = [&](uint32_t address, const std::vector<uint32_t>& found) {
    if (progress) {
      // The carriage return goes back to the start of the line and the sequence at the end erases
      // what a longer line before it left behind. There is no newline, so the next probe
      // overwrites this text.
      std::fprintf(stderr, "\rscanning %s: address %u of %u-%u, found %zu\033[K",
                   PortName(r.port, r.device).c_str(), address, request.from, request.to,
                   found.size());
      std::fflush(stderr);
    }
    return true;
  };
  hooks.after = [&](uint32_t address, const LibraryCall& c) {
    // The progress text is wiped first; otherwise a found address or a message would be written
    // onto the end of it.
    if (progress) std::fprintf(stderr, "\r\033[K");
    // endl rather than a newline, for its flush: an address reaches a pipe or a file when it is
    // found, not when the scan ends minutes later.
    if (c.ok() && !r.o.json) std::cout << address << std::endl;
    // Something answered at this address, but not properly, for instance two devices under one
    // number. That is worth telling, while plain silence is the normal case for most addresses and
    // is passed over.
    if (ExitStatusOf(c) == exit_status::kWrongReply) {
      std::cerr << "address " << address << ": " << DescribeFailure(c).message << "\n";
    }
  };
  const ScanResult scan = Scan(r.line(), request, hooks);
  // Probes that merely got no answer do not fail the run. Its call is set for a failure of the
  // port itself, and a scan that found no device gets its failure from NoneFound.
  o.call = scan.port_failure;
  o.failure = scan.NoneFound();
  o.data = ScanData(scan);
  return o;
}

// ---- Whole devices ------------------------------------------------------------------

std::string Shown(const std::string& key, const Json& value) {
  // The order of the tests matters: null comes first because it stands for a failed read whatever
  // the key is, and the clock comes before the general case for strings, which would show it
  // unformatted.
  if (value.is_null()) return "(not read)";
  if (key == "clock" && value.is_string()) return ClockShown(value.get<std::string>());
  if (key == "relay_on_time") return JsonText(value) + " (in the device's unit of time)";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("ip")) {
    // Written in the form that tq37 network accepts, so the text can be copied into a command. The
    // data calls the third field gateway, while the option is gw.
    return "ip=" + value["ip"].get<std::string>() + ",mask=" + value["mask"].get<std::string>() +
           ",gw=" + value["gateway"].get<std::string>() +
           ",port=" + std::to_string(value["port"].get<int>());
  }
  return JsonText(value);
}

// Works on its own copy of the key, so the caller's stays usable for lookups: relay_on_time is
// shown as "relay on time".
std::string Label(std::string key) {
  std::replace(key.begin(), key.end(), '_', ' ');
  std::replace(key.begin(), key.end(), '.', ' ');
  return key;
}

Response ShowDevice(Run& r) {
  Response o;
  const DeviceReading reading = ReadDevice(r.line(), r.address);
  o.data = ShowData(reading);
  o.call = reading.Deciding();
  // The first failure is the run's own (the last line); the others are notes.
  bool first = true;
  // With the second and the fifth call failing, the second is already the result in o.call and the
  // fifth becomes a note, so each failure is told once.
  for (const LibraryCall& c : reading.calls) {
    if (c.ok()) continue;
    if (!first) o.notes.push_back(std::string(c.function()) + ": " + DescribeFailure(c).message);
    first = false;
  }
  o.lines.push_back("device " + Name(r.address) + " on " + PortName(r.port, r.device));
  for (const auto& [key, value] : o.data["device"].items()) {
    std::string name = Label(key);
    // Labels are padded to 14 characters to line up the values. The max keeps a longer label
    // whole, since resize to a smaller number would cut it.
    name.resize(std::max<size_t>(name.size(), 14), ' ');
    o.lines.push_back("  " + name + Shown(key, value));
  }
  // Whatever was read is shown, also when a call failed.
  o.partial = true;
  return o;
}

// Built on ShowDevice so that a dump holds the same object as show --json. A key renamed there
// changes the files that restore has to read.
Response Dump(Run& r) {
  Response o = ShowDevice(r);
  o.indented_json = true;
  return o;
}

// One step of a restore, for a person.
std::string StepLine(const SettingStep& step) {
  const std::string line = Label(step.setting) + ": ";
  const std::string before = Shown(step.setting, step.before);
  const std::string wanted = Shown(step.setting, step.wanted);
  switch (step.outcome) {
    case StepOutcome::kUnchanged:
      return line + before + " (unchanged)";
    // The last text is for whatever is neither number nor clock, which today means the records. A
    // further setting that is not restored needs its own reason here, or it would be described as
    // records.
    case StepOutcome::kNotRestored:
      return line + "not restored (" +
             (step.setting == "number"  ? "the address stays as it is; tq37 number sets it"
              : step.setting == "clock" ? "a saved time is past; tq37 clock now sets it"
                                        : "records are the device's own") +
             ")";
    case StepOutcome::kKept:
      return line + before + " kept (the device's own; --with-identity copies " + wanted + ")";
    // The write went through, but the device then reported something else, so three values are
    // shown, for example "channel: 3 -> 5 (differs: read back 4)".
    case StepOutcome::kDiffers:
      return line + before + " -> " + wanted + " (differs: read back " +
             Shown(step.setting, step.after) + ")";
    // A call is present when one was made for this step, and its message then says why. Without
    // one the name of the outcome has to do, and reading step.call would be an error.
    case StepOutcome::kRefused:
    case StepOutcome::kFailed:
      return line + before + " -> " + wanted + " (" + OutcomeName(step.outcome) +
             (step.call ? ": " + DescribeFailure(*step.call).message : "") + ")";
    default:
      return line + before + " -> " + wanted + " (" + OutcomeName(step.outcome) + ")";
  }
}

// The whole text of a file, or of standard input for "-"; UsageError when it
// cannot be read (no such file, a folder, a read that fails).
std::string ReadWholeFile(const std::string& name) {
  const bool standard_input = name == "-";
  std::error_code error;
  // A folder is caught by name because opening one can succeed on Linux and fail only at the first
  // read, with a less helpful message. The overload with an error code does not throw; for a
  // missing file it gives false, and the open below reports the reason.
  if (!standard_input && std::filesystem::is_directory(name, error)) {
    throw UsageError("'" + name + "' is a folder: give the file that tq37 dump wrote");
  }
  std::ifstream file;
  if (!standard_input) {
    file.open(name, std::ios::binary);
    if (!file) throw UsageError("cannot read '" + name + "': " + std::strerror(errno));
  }
  std::istream& in = standard_input ? std::cin : file;
  std::ostringstream text;
  try {
    // The stream buffer of a file throws when the system's read fails.
    text << in.rdbuf();
  } catch (const std::exception&) {
    in.setstate(std::ios::badbit);
  }
  if (in.bad()) {
    throw UsageError("cannot read " +
                     (standard_input ? std::string("standard input") : "'" + name + "'"));
  }
  // An empty input is not an error at this level: it gives an empty string, which ReadFileJson
  // then refuses because it is not JSON.
  return text.str();
}

Json ReadFileJson(const std::string& name) {
  const std::string text = ReadWholeFile(name);
  const std::string shown = name == "-" ? "standard input" : name;
  // The parser's exception is turned into a usage error that names the source, keeping the
  // parser's own text, which says where in the input it gave up.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw UsageError(shown + ": not the JSON that tq37 dump writes: " + e.what());
  }
}

Response RestoreDevice(Run& r) {
  // The file is read, parsed and checked, and the options after it, before the first device call.
  // A damaged file or a misspelt setting thus cannot leave a device half restored.
  const Json file = ReadFileJson(r.o.value);
  SavedDevice saved;
  try {
    saved = ReadSavedDevice(file);
  } catch (const std::invalid_argument& e) {
    throw UsageError((r.o.value == "-" ? std::string("standard input") : r.o.value) + ": " +
                     e.what());
  }
  RestoreOptions options;
  options.dry_run = r.o.dry_run;
  options.with_identity = r.o.with_identity;
  options.only.insert(r.o.only.begin(), r.o.only.end());
  options.skip.insert(r.o.skip.begin(), r.o.skip.end());
  if (const auto why = RestoreOptionsError(options)) throw UsageError(*why);
  // A dry run writes nothing, so it may go to whichever device hears it; a real restore needs the
  // address like any other write.
  if (!r.o.dry_run) RequireWriteAddress(r);

  Response o;
  o.partial = true;
  // Restore does the work and returns one step for each setting it considered. The loop below
  // lists all of them and picks the first that went wrong as the result of the run; o.partial
  // makes the list appear even then.
  const RestoreResult result = Restore(r.line(), r.address, saved, options);
  Json report = Json::array();
  for (const SettingStep& step : result.steps) {
    report.push_back(StepJson(step));
    o.lines.push_back(StepLine(step));
    // Every step is listed first, and only then is it asked whether it decides the result. Once a
    // call or a failure is set, later failures appear in the list alone.
    if (OutcomeOk(step.outcome) || o.call || o.failure) continue;
    // The tests go from the most exact cause to the least: the step's own failed call, then the
    // call that ended the writing, then a missing read before or after it, and last a device that
    // answered but does not hold the wanted value.
    if (step.call && !step.call->ok()) {
      o.call = step.call;
    } else if (step.outcome == StepOutcome::kNotSent && result.write.deciding) {
      // This setting was never tried, so it has no failed call of its own; the call that stopped
      // the sequence explains it.
      o.call = result.write.deciding;
    } else if (step.outcome == StepOutcome::kNotRead) {
      o.failure = Failure{"not read",
                          step.setting +
                              " could not be read before writing: is the device there, the"
                              " address right?",
                          exit_status::kNoReply};
    } else if (step.outcome == StepOutcome::kNotReadBack) {
      o.failure = Failure{"not read back",
                          step.setting +
                              " was written, but the device could not be read back"
                              " to confirm it",
                          exit_status::kNoReply};
    } else {
      o.failure =
          Failure{"restore", step.setting + " was not restored (" + OutcomeName(step.outcome) + ")",
                  exit_status::kWrongReply};
    }
  }
  if (result.steps.empty()) o.lines.push_back("nothing to restore");
  const std::vector<LibraryCall>& read = result.write.before.calls;
  // When nothing went wrong no step has set a call, so the first read stands in as the call of the
  // run. It is left out when that read failed, since a failed call would turn the result into a
  // failure.
  if (!o.call && !o.failure && !read.empty() && read.front().ok()) o.call = read.front();
  o.data["dry_run"] = r.o.dry_run;
  o.data["with_identity"] = r.o.with_identity;
  o.data["steps"] = report;
  return o;
}

// Lists in two parts: the devices found on this machine and the URL forms for a line behind a
// network server. The second part is added even when the first is empty.
Response Ports(Run&) {
  Response o;
  o.uses_port = o.uses_address = false;
  Json list = Json::array();
  for (const PortEntry& p : ListPorts()) {
    list.push_back({{"path", p.path},
                    {"driver", p.driver},
                    {"use", p.how},
                    {"note", p.note},
                    {"console", p.console}});
    // A missing driver is shown as "-", so that the third word group remains the option to use.
    std::string line = p.path + "  " + (p.driver.empty() ? "-" : p.driver) + "  " + p.how;
    if (!p.note.empty()) line += "  (" + p.note + ")";
    o.lines.push_back(line);
  }
  if (list.empty()) o.notes.push_back("no serial devices found");
  o.data["ports"] = list;
  // A line behind a serial device server is reached by URL.
  o.lines.push_back("");
  o.lines.push_back(
      "a serial device server's line, with --device (a host name is looked up first):");
  Json servers = Json::array();
  const std::string forms = kServerForms;
  for (size_t at = 0; at < forms.size();) {
    // The last form has no newline after it, so find gives npos and min turns that into the end of
    // the text. For "ab\ncd" the pieces end at 2 and 5, and the start moves from 0 to 3 to 6,
    // which ends the loop. A newline at the very end adds no empty form.
    const size_t end = std::min(forms.find('\n', at), forms.size());
    const std::string form = forms.substr(at, end - at);
    o.lines.push_back("  " + form);
    servers.push_back(form);
    at = end + 1;
  }
  o.data["servers"] = servers;
  return o;
}

Response Serve(Run& r) {
  Response o;
  o.uses_address = false;
  // This call lasts as long as the server runs. The server makes its own device calls, so there is
  // no single call to report: an empty failure is the whole of a good result.
  o.failure = tq37serve::RunServe(r.Port(), r.device, {r.o.listen, r.o.open});
  return o;
}

#if !defined(_WIN32)
// The collector takes its lines and devices from its configuration alone.
Response Collect(Run& r) {
  // The options are checked in full before RunCollectCommand, so a refused combination starts
  // nothing. An empty action means the collector's run itself; status and release are the other
  // two.
  const Options& o = r.o;
  if (r.port_given || !o.device.empty() || r.address_given) {
    throw UsageError("collect takes its lines and devices from --config, not from -p, -d or -a");
  }
  if (!o.trace.empty() || !o.watch.empty() || !o.count.empty()) {
    throw UsageError(
        "collect keeps its own log (in its store); --trace, --watch and --count"
        " are not for it");
  }
  if (o.value != "" && o.value != "status" && o.value != "release") {
    throw UsageError("collect takes status or release, not '" + o.value + "'");
  }
  if (o.config.empty()) throw UsageError("collect needs --config FILE");
  // True when exactly one of the two holds: release without a device, or a device without release.
  // The message is then chosen by which of them it was.
  if ((o.value == "release") != !o.collect_device.empty()) {
    throw UsageError(o.value == "release" ? "collect release needs the device's Ethernet address"
                                          : "a device is named with collect release alone");
  }
  if (o.once && !o.value.empty()) throw UsageError("--once is for the collector's run alone");
  // Both listeners need a process that stays, so they are refused with --once and with the status
  // and release actions, which end by themselves.
  const bool served = !o.collect_listen.empty() || !o.metrics_listen.empty();
  if (served && (o.once || !o.value.empty())) {
    throw UsageError("--listen and --metrics-listen are for the collector's run, without --once");
  }
  if (!o.page_file.empty() && o.collect_listen.empty()) {
    throw UsageError("--page-file says where the fleet page's address goes: give --listen too");
  }
  // The stop signals are passed as a function, so that the collector can look for a stop between
  // its steps without knowing this program's signal handling.
  const tq37collect::CollectResult c =
      tq37collect::RunCollectCommand({.action = o.value,
                                      .config = o.config,
                                      .once = o.once,
                                      .device = o.collect_device,
                                      .listen = o.collect_listen,
                                      .metrics_listen = o.metrics_listen,
                                      .page_file = o.page_file},
                                     [] { return StopSignals::Stopped(); });
  Response out;
  out.uses_port = out.uses_address = false;
  out.lines = c.lines;
  out.data = c.data;
  out.streamed = c.streamed;
  // The collector has its own exit statuses, and they are passed on unchanged. Status 0 must leave
  // failure empty, because a failure that is present counts as one.
  if (c.exit_status != 0) out.failure = Failure{c.failure, c.message, c.exit_status};
  return out;
}
#endif

// The initialisers name their fields, and C++ requires them in the order in which Subcommand
// declares them. Limits and defaults quoted in the help texts are plain words that nothing ties to
// the handlers, so a change in a handler needs the same change here.
std::vector<Subcommand> Table() {
  std::vector<Subcommand> t;
  t.push_back({.name = "check",
               .summary = "the device confirms its address",
               .handler = Check,
               .details = "The device must answer from the address asked and name it in its "
                          "reply, so give the device's own address; 'any' is refused.",
               .calls = "KX_CheckSelf",
               .examples = {"tq37 -a 3 check", "tq37 -d /dev/ttyUSB0 -a 0x0A check"},
               .reads = true});
  t.push_back({.name = "online",
               .summary = "a device answers at the address",
               .handler = Online,
               .details = "Any device that answers passes, from whatever address; tq37 says "
                          "which answered.",
               .calls = "OnlineCheckFPC",
               .examples = {"tq37 online", "tq37 -a 3 online"},
               .reads = true});
  t.push_back({.name = "record",
               .summary = "read the 16-bit record value (0 to 65535)",
               .handler = Record,
               .details = "The reply must come from the address asked: give the device's own "
                          "address.",
               .calls = "KX_GetRecord",
               .examples = {"tq37 -a 3 record", "tq37 -a 3 record --watch 2"},
               .reads = true});
  // Each row of kByteSettings becomes a command of its own, with help and examples made from the
  // row, so a new setting is added there and not here. The handler keeps a reference to the row,
  // which must therefore live as long as this table.
  for (const ByteSetting& s : kByteSettings) {
    const std::string name = TypedName(s.key);
    t.push_back(
        {.name = name,
         .aliases = s.alias ? std::vector<std::string>{s.alias} : std::vector<std::string>{},
         .summary = std::string("read or set ") + s.what + " (0 to 255)",
         .value = ValueKind::kOptional,
         .value_name = "VALUE",
         .value_help = "the value to set, 0 to 255",
         .handler = [&s](Run& r) { return ByteSettingRun(s, r); },
         .details = "One byte, 0 to 255; what it means and which values it takes are the "
                    "device's (tq37-sim refuses 255). A value sets it, none reads it; "
                    "setting needs --address (A, or 'any' for whichever device hears "
                    "it).",
         .calls = std::string(tq37tools::FactsOf(s.read_export).name) + " (read), " +
                  tq37tools::FactsOf(s.set_export).name + " (set)",
         .examples = {"tq37 -a 3 " + name, "tq37 -a 3 " + name + " " + s.example_value},
         .reads = true});
  }
  // The ranges in this text are enforced by NumberError, and the order of probe, set and
  // confirmation is that of Renumber; all of them have to agree with it.
  t.push_back({.name = "number",
               .summary = "read or set the device number (its address on the line)",
               .value = ValueKind::kOptional,
               .value_name = "NUMBER",
               .value_help = "the new device number",
               .handler = Number,
               .details =
                   "Reading asks any device, so keep one device on the line. Setting: 1 to 65534 "
                   "(0 and 65535, the address every device answers, are no number), or 1 to 32 "
                   "with --legacy, to the device given with --address: with 'any' on a line of "
                   "several devices (tq37 scan finds them) every one of them may take the new "
                   "number. tq37 first asks the new number: when a device answers there, it sets "
                   "nothing (exit status 2) unless --force. Then it confirms the new number by "
                   "asking it.",
               .calls = "ReadMacFPC (read); KX_CheckSelf, SetMacFPC or with --legacy KX_SetNumber, "
                        "KX_CheckSelf (set)",
               .examples = {"tq37 number", "tq37 -a 12 number 20", "tq37 -a 1 number --legacy 5"},
               .reads = true,
               .flags = {FlagName::kLegacyNumber, FlagName::kForce}});
  t.push_back(
      {.name = "clock",
       .summary = "read or set the device clock",
       .value = ValueKind::kOptional,
       .value_name = "WHEN",
       .value_help = "now | YYYY-MM-DDThh:mm[:ss] | 12 hex digits",
       .handler = Clock,
       .details = "The device keeps six BCD bytes YY MM DD hh mm ss, shown as "
                  "2026-12-22 15:30:00 (or as hex when they are none). To set: 'now' "
                  "(this host's local time), a date and time from 2000 to 2099 "
                  "(seconds may be left out), or the 12 hex digits.",
       .calls = "ReadTimeFPC (read), SetTimeFPC (set)",
       .examples = {"tq37 clock", "tq37 -a 3 clock now", "tq37 -a 3 clock 2026-12-22T15:30:00",
                    "tq37 -a 3 clock \"2026-12-22 15:30:00\""},
       .reads = true});
  t.push_back(
      {.name = "network",
       .summary = "read or set the network settings (IP, mask, gateway, port)",
       .value = ValueKind::kOptional,
       .value_name = "FIELDS",
       .value_help = "ip=A.B.C.D,mask=A.B.C.D,gw=A.B.C.D,port=N | hex",
       .handler = Network,
       .details = "The 14 bytes in the layout of tq37-sim and common devices: 4 bytes IP "
                  "address, 4 netmask, 4 gateway, 2 port (big-endian); the hex is shown as well. "
                  "To set, give one field or several (ip=10.0.0.6 alone keeps the rest, read "
                  "first), or 28 hex digits. The first line of the output can be handed back as "
                  "it is.",
       .calls = "ReadTcpPrmFPC (read), SetTcpPrmFPC (set)",
       .examples =
           {"tq37 network", "tq37 -a 3 network ip=10.0.0.6",
            "tq37 -a 3 network ip=192.168.1.10,mask=255.255.255.0,gw=192.168.1.1,port=5000"},
       .reads = true});
  t.push_back({.name = "ethernet",
               .summary = "read or set the Ethernet hardware (MAC) address",
               .value = ValueKind::kOptional,
               .value_name = "ADDRESS",
               .value_help = "01:23:45:67:89:AB | 12 hex digits",
               .handler = Ethernet,
               .details = "Shown as 01:23:45:67:89:AB; given in that form, with '-', or as 12 "
                          "hex digits.",
               .calls = "ReadEthMacFPC (read), SetEthMacFPC (set)",
               .examples = {"tq37 ethernet", "tq37 -a 3 ethernet 02:00:5E:10:00:01"},
               .reads = true});
  // The 127 in this text is the reason behind the refusal that Records gets from
  // KeepRecordsReason, so the two belong together.
  t.push_back({.name = "records",
               .summary = "read the data records, one a line",
               .handler = Records,
               .details =
                   "Each record is four bytes, shown as 8 hex digits, in the device's order. "
                   "--csv writes address,read_at,index,record: each row says which device and "
                   "when, numbered from 1, so that the files of many readings merge; the header "
                   "line comes first unless --no-header, or standard output is a file that holds "
                   "something already (>>). --clear-after clears the records once they were all "
                   "written out (never before: a failed write leaves them on the device), but not "
                   "after 127 records, the most one reply carries: the device may hold more.",
               .calls = "ReadDataFPC, then ClearDataFPC with --clear-after",
               .examples = {"tq37 -a 3 records", "tq37 -a 3 records --csv > records.csv",
                            "tq37 -a 3 records --csv --clear-after >> records.csv"},
               .reads = true,
               .flags = {FlagName::kCsv, FlagName::kNoHeader, FlagName::kClearAfter,
                         FlagName::kLegacyClear}});
  t.push_back({.name = "clear",
               .summary = "clear the device's data records",
               .handler = Clear,
               .details = "The acknowledgement must come from the address asked: give the "
                          "device's own address; 'any' is refused.",
               .calls = "ClearDataFPC, or with --legacy KX_ClearData",
               .examples = {"tq37 -a 3 clear", "tq37 -a 3 clear --legacy"},
               .flags = {FlagName::kLegacyClear}});
  t.push_back({.name = "show",
               .summary = "every setting of one device, as a table or one JSON object",
               .handler = ShowDevice,
               .details = "Reads the number, channel, res, buzzer, relay on-time, mode-rst, "
                          "clock, network, Ethernet address and record count, one call each; "
                          "what could not be read is named.",
               .calls = "KX_CheckSelf (or ReadMacFPC with 'any'), ReadChlFPC, ReadResFPC, "
                        "ReadBuzzerFPC, ReadRelayOnTimeFPC, ReadModeRstFPC, ReadTimeFPC, "
                        "ReadTcpPrmFPC, ReadEthMacFPC, ReadDataFPC",
               .examples = {"tq37 -a 3 show", "tq37 -j -a 3 show"},
               .reads = true});
  // The handler differs from that of show in its indented output alone, which is why the calls are
  // given by reference to that entry.
  t.push_back({.name = "dump",
               .summary = "save a device's configuration as JSON (tq37 dump > device.json)",
               .handler = Dump,
               .details = "The object that show --json prints, indented; restore writes it back.",
               .calls = "as show",
               .examples = {"tq37 -a 3 dump > device.json"}});
  t.push_back(
      {.name = "restore",
       .summary = "write a saved configuration to a device",
       .value = ValueKind::kRequired,
       .value_name = "FILE",
       .value_help = "the JSON that tq37 dump wrote, or - for standard input",
       .handler = RestoreDevice,
       .details = "Writes each setting that differs (channel, res, buzzer, relay_on_time, "
                  "mode_rst, network, ethernet), then reads each back and reports it. The "
                  "device keeps its own IP address and Ethernet address, so that two devices "
                  "never share them, unless --with-identity. --only and --skip name settings "
                  "(--only channel,res). A file may hold a part: a setting left out, or a "
                  "network field left out, stays as the device has it. The number, the clock "
                  "and the records are not written. --dry-run shows what would change.",
       .calls = "the readers of show, then SetChlFPC, SetResFPC, SetBuzzerFPC, "
                "SetRelayOnTimeFPC, SetModeRstFPC, SetTcpPrmFPC, SetEthMacFPC",
       .examples = {"tq37 -a 3 restore device.json --dry-run", "tq37 -a 4 restore device.json",
                    "tq37 -a 4 restore device.json --only channel,buzzer",
                    "tq37 -a 3 dump | tq37 -a 4 restore -"},
       .flags = {FlagName::kDryRun, FlagName::kWithIdentity, FlagName::kOnly, FlagName::kSkip}});
  // The 25 s come from 247 addresses at 100 ms each, 24.7 s when nearly all are silent. A change
  // of the default time-out or range makes this sentence wrong.
  t.push_back({.name = "scan",
               .summary = "which addresses answer, each printed as it is found",
               .handler = ScanLine,
               .details =
                   "Asks each address from --from to --to to confirm itself, each within the "
                   "scan's own time-out of 100 ms (--timeout MS: at least 9, what a probe's "
                   "request and the reply's header take at 19200 baud), so a scan of 1 to 247 "
                   "takes 25 s. On a terminal the scan shows its progress; Ctrl-C stops it with "
                   "what it found. Exit status 7 when none answers.",
               .calls = "KX_CheckSelf",
               .examples = {"tq37 scan", "tq37 -d /dev/ttyUSB0 scan --from 1 --to 8 --timeout 200"},
               .flags = {FlagName::kFrom, FlagName::kTo, FlagName::kTimeout}});
  // uses_port is false here and again in the Response of Ports: the row can be read before the
  // handler runs, the response only afterwards. The entries for des and collect do the same.
  t.push_back({.name = "ports",
               .summary = "the serial devices of this machine and how to reach them",
               .handler = Ports,
               .details =
                   "Lists /dev/serial/by-id, ttyUSB, ttyACM, the ttyS ports with hardware behind "
                   "them and the ports named by TQ37_COM<n> (COM ports on Windows), each with its "
                   "driver, the option that reaches it, and which program holds it; the system "
                   "console is marked, since tq37 never opens it. Opens none of them. Then the "
                   "two forms that reach a line behind a serial device server (ser2net, an "
                   "RS-485-to-Ethernet converter): rfc2217://HOST:PORT, where tq37 sets and "
                   "checks 19200 8N1 itself, and tcp://HOST:PORT, raw bytes, where the server "
                   "must be set to 19200 8N1.",
               .calls = "none",
               .examples = {"tq37 ports"},
               .uses_port = false});
  t.push_back({.name = "serve",
               .summary = "a local web page and JSON API for the devices of the line",
               .handler = Serve,
               .details = tq37serve::kServeDetails,
               .calls = "every device function, one call at a time",
               .examples = {"tq37 -d /dev/ttyUSB0 serve", "tq37 -p 3 serve --open",
                            "tq37 serve --listen 127.0.0.1:0"},
               .flags = {FlagName::kListen, FlagName::kOpen}});
#if !defined(_WIN32)
  // Compiled under the same condition as the handler and its include, so on Windows the command is
  // missing from the help, the manual page and the completion too.
  t.push_back({.name = "collect",
               .summary = "harvest the records of a fleet's devices into a database, each once",
               .value = ValueKind::kOptional,
               .value_name = "ACTION",
               .value_help = "status (from the store, per device) or release (a full device)",
               .handler = Collect,
               .details =
                   "Runs until Ctrl-C or SIGTERM (then ends the step in progress and exits 0), "
                   "one worker a line of the configuration, every device at its interval; "
                   "--once makes one round and exits 0, or 9 when a device was not harvested. "
                   "Each harvest reads the device's Ethernet address, its clock and its "
                   "records, stores the new ones durably and only then clears what was stored, "
                   "never after a full reply (127 records): a full device waits for collect "
                   "release, which says what may be lost. 'collect status' shows per device "
                   "where it is, its last harvest, records stored, clock drift, and whether it "
                   "is full, in back-off or in conflict; --json (or -j) as JSON. The "
                   "configuration (TOML) and the store's tables: docs/collect.md. -p, -d and -a "
                   "are refused: the configuration names the lines. Exit status 4: the store "
                   "cannot be used. SIGHUP reads the configuration again (one with a mistake "
                   "is logged and the run goes on as it was). --metrics-listen serves "
                   "/metrics for Prometheus, with no token; --listen the fleet page, behind "
                   "serve's safeguards, whose device panels go through the lines' workers "
                   "between harvests. As a service: tq37-collect.service (docs/collect.md).",
               .calls = "ReadEthMacFPC, ReadTimeFPC, SetTimeFPC, ReadDataFPC, KX_ClearData, "
                        "KX_CheckSelf (scan), TQ37_SetPortDevice, TQ37_SetPortTimeout",
               .examples = {"tq37 collect --config /etc/tq37/collect.toml",
                            "tq37 collect --config collect.toml --once",
                            "tq37 collect --config collect.toml --metrics-listen 127.0.0.1:9337",
                            "tq37 collect status --config collect.toml --json",
                            "tq37 collect release --config collect.toml 02:00:5E:10:00:01"},
               .uses_port = false,
               .flags = {FlagName::kConfig, FlagName::kOnce, FlagName::kCollectDevice,
                         FlagName::kCollectListen, FlagName::kMetricsListen, FlagName::kPageFile},
               .ends_on_stop = true});
#endif
  t.push_back({.name = "des",
               .summary = "encipher or decipher one 8-byte block with DES",
               .value = ValueKind::kRequired,
               .value_name = "BLOCK",
               .value_help = "16 hex digits",
               .handler = Des,
               .details = "Under the key of the setting TQ37_DES_KEY (16 hex digits), or the "
                          "built-in key without it. Lower-case digits are taken as upper case.",
               .calls = "DesCode",
               .examples = {"tq37 des 0123456789ABCDEF", "tq37 des --decrypt C290B99D116647A7"},
               .uses_port = false,
               .flags = {FlagName::kDecrypt}});
  return t;
}

}  // namespace

const std::vector<Subcommand>& Subcommands() {
  // Built on the first call and kept until the program ends, so references to its rows stay valid.
  // C++ guarantees that this happens once, even when threads call at the same time.
  static const std::vector<Subcommand> table = Table();
  return table;
}

}  // namespace tq37cli
