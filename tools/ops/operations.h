// The device operations of tq37 and tq37 serve, in one layer: the scan, the
// reading of every setting (show, dump), writing settings and reading them
// back (restore, the page's form), renumbering, reading and clearing the
// records. Each returns a result object that says what every call came to;
// tq37 renders it as text or JSON, tq37 serve as HTTP. What a call came to
// is the library's own record of it (TQ37_LastCall).
#pragma once

#include <tq37.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "results.h"
#include "values.h"

namespace tq37ops {

using Json = nlohmann::ordered_json;

// ---- The line --------------------------------------------------------------------

// One serial port and how its calls are made: tq37 keeps each call's record
// and writes its trace line; tq37 serve makes one call at a time and keeps
// the last calls for its page.
class Line {
 public:
  explicit Line(int32_t port) : port_(port) {}
  virtual ~Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  int32_t port() const { return port_; }
  // Makes one call of an export: its result and the library's record of it
  // into c.
  virtual void Run(LibraryCall& c, const std::function<int32_t()>& call) = 0;
  // True once the sequence of calls in progress is to end before its next.
  virtual bool Stopped() const { return false; }

  // A call of id to address.
  LibraryCall Call(Export id, uint16_t address, const std::function<int32_t()>& call) {
    LibraryCall c = Named(id, address);
    Run(c, call);
    return c;
  }

 protected:
  // Makes the call and takes the calling thread's record of it.
  static void CallAndRecord(LibraryCall& c, const std::function<int32_t()>& call);

 private:
  const int32_t port_;
};

// ---- Settings --------------------------------------------------------------------

// One of the five one-byte settings and the exports that read and set it.
// Its key is its name: tq37's subcommand writes it with hyphens
// (TypedName), the bindings as the key itself (docs/glossary.md).
struct ByteSetting {
  const char* key;    // the key in the device JSON
  const char* alias;  // an older spelling of the subcommand, or nullptr
  const char* what;   // for a person
  Export set_export, read_export;
  int32_t(TQ37_CALL* set)(int32_t, int32_t, int32_t);
  int32_t(TQ37_CALL* read)(int32_t, int32_t, uint8_t*);
  const char* example_value;
};
extern const std::array<ByteSetting, 5> kByteSettings;

// A setting's name as a person types it: its key with hyphens
// ("relay_on_time": relay-on-time).
std::string TypedName(std::string key);

// The settings that a restore writes, by their keys in the device JSON.
extern const std::array<const char*, 7> kWritableKeys;

// Every setting of one device; a setting not read is empty.
struct DeviceSettings {
  std::optional<uint16_t> number;
  std::array<std::optional<uint8_t>, 5> bytes;  // in the order of kByteSettings
  std::optional<std::string> clock;             // 2026-12-22T15:30:00, or the 12 hex digits
  std::optional<std::array<uint8_t, 14>> network;
  std::optional<std::array<uint8_t, 6>> ethernet;
  std::optional<unsigned> record_count;
};
// The device JSON: every key, null for a setting not read.
void to_json(Json& j, const DeviceSettings& s);

// Fields of the network block, each left out when the change does not name
// it (the layout of values.h).
using NetworkChange = NetworkFields;

// The settings a change names; each one left out is left as the device has it.
struct SettingChanges {
  std::array<std::optional<uint8_t>, 5> bytes;  // in the order of kByteSettings
  std::optional<NetworkChange> network;
  std::optional<std::array<uint8_t, 6>> ethernet;
  std::optional<std::string> clock;  // the 12 hex digits of SetTimeFPC
  bool empty() const;
};
// One key of the device JSON with its value into changes: a one-byte
// setting, "network" (an object of any of ip, mask, gateway, port) or
// "ethernet". False for another key; std::invalid_argument naming the key
// for a value of the wrong form.
bool TakeSetting(const std::string& key, const Json& value, SettingChanges& changes);

// ---- Reading a device (show, dump) -----------------------------------------------

struct DeviceReading {
  DeviceSettings settings;
  std::vector<LibraryCall> calls;  // one per setting, in order
  // The call that decides the reading: the first that failed, else the last.
  std::optional<LibraryCall> Deciding() const;
  bool complete() const;  // every call succeeded
};
// Reads every setting, one call each: the number from KX_CheckSelf when an
// address is given (it confirms it), else from ReadMacFPC. A first call that
// brings no reply ends it (no device is there), and so does any call whose
// port cannot be used. Stops between two calls when the line is stopped.
DeviceReading ReadDevice(Line& line, uint16_t address);

// ---- Writing and reading back -------------------------------------------------------

enum class StepOutcome {
  kUnchanged,    // the device holds the value already; nothing written
  kWouldChange,  // a dry run: it would be written
  kWritten,      // written and read back equal
  kNotReadBack,  // written, but the reading back did not run (stopped, or failed)
  kRefused,      // the device refused the value (status byte 0)
  kFailed,       // the write brought no valid reply
  kDiffers,      // written, but read back otherwise
  kNotRead,      // the setting could not be read before writing; nothing written
  kNotSent,      // nothing sent: the device did not confirm, or the run was stopped
  kNotRestored,  // a restore leaves it alone (number, clock, records)
  kKept,         // the device's identity, kept (restore without --with-identity)
};
const char* OutcomeName(StepOutcome outcome);
// The outcomes that leave the device as asked.
bool OutcomeOk(StepOutcome outcome);

struct SettingStep {
  std::string setting;  // a key of the device JSON, or "network.ip"
  Json before, wanted, after;
  StepOutcome outcome = StepOutcome::kNotSent;
  std::optional<LibraryCall> call;  // the write, when there was one
};

struct WriteResult {
  DeviceReading before;                // what the device held
  std::vector<SettingStep> steps;      // one per setting of the change
  std::optional<DeviceReading> after;  // the reading back, when it ran
  // The call whose failure decides, or nothing when every step went as asked.
  std::optional<LibraryCall> deciding;
  bool confirmed = false;  // the device answered the first call of the reading
};
// Reads the device, writes each setting of changes that differs (not one
// when dry_run), then reads the device again and compares. A device that
// does not answer the first call (KX_CheckSelf) is sent nothing more.
WriteResult WriteAndReadBack(Line& line, uint16_t address, const SettingChanges& changes,
                             bool dry_run);

// ---- Dump and restore ---------------------------------------------------------------

// What tq37 dump wrote, or a part of it: the object itself or {"device": ...}.
struct SavedDevice {
  SettingChanges changes;
  Json held = Json::object();  // number, clock, record_count: shown, never restored
};
// std::invalid_argument naming the key for a value of the wrong form or an
// unknown key. A setting left out (or null) is left alone, and so is each
// network field left out.
SavedDevice ReadSavedDevice(const Json& file);

struct RestoreOptions {
  bool dry_run = false;
  bool with_identity = false;  // also the IP address and the Ethernet address
  std::set<std::string> only;  // these settings alone (empty: every one)
  std::set<std::string> skip;  // these not
};
// Why the options are no restore: an unknown setting's name, ethernet in
// --only without --with-identity. Nothing when they are good.
std::optional<std::string> RestoreOptionsError(const RestoreOptions& options);

struct RestoreResult {
  WriteResult write;
  // Every setting of the file: the writes, the identity kept, what a restore
  // leaves alone.
  std::vector<SettingStep> steps;
};
RestoreResult Restore(Line& line, uint16_t address, const SavedDevice& saved,
                      const RestoreOptions& options);

// ---- Renumbering ------------------------------------------------------------------

// Why number is no number to give a device, or nothing: 0 and 65535 (the
// address every device answers) are none; with legacy, 1 to 32 are the
// library's, which it checks itself.
std::optional<std::string> NumberError(uint32_t number, bool legacy);

// Whether a device answers at a number, asked before anything is set: one
// that answers there, whatever it answers, would share the number.
enum class NumberAnswer {
  kFree,        // nothing answered
  kAnswers,     // a device answered there
  kPortFailed,  // the port could not be used: nothing is known
};
struct NumberProbe {
  LibraryCall call;  // KX_CheckSelf at the number
  NumberAnswer answer = NumberAnswer::kPortFailed;
};
NumberProbe ProbeNumber(Line& line, uint16_t number);

enum class RenumberVerdict {
  kRenumbered,    // the device answers under its new number
  kAlready,       // the device has that number already; nothing set
  kNumberTaken,   // a device answers at the new number; nothing set
  kNotConfirmed,  // the device took the number but does not answer under it
  kFailed,        // the setter or the probe failed (the deciding call says how)
  kStopped,       // stopped before anything was set
};

struct RenumberResult {
  uint16_t from = ADDRESS_ANY, to = 0;
  RenumberVerdict verdict = RenumberVerdict::kFailed;
  std::optional<LibraryCall> probe, set, confirm;
  // The call that decides a failure, or the confirmation.
  std::optional<LibraryCall> Deciding() const;
};
// Asks the new number first (unless force): a device that answers there
// would share it, so nothing is set. Then sets it (KX_SetNumber with legacy,
// else SetMacFPC) and asks the new number to confirm.
RenumberResult Renumber(Line& line, uint16_t from, uint16_t to, bool legacy, bool force);

// ---- A change of several settings (the page's form) ----------------------------

// Settings to write and, last, a new device number.
struct DeviceChange {
  SettingChanges settings;
  std::optional<uint16_t> number;
  bool force = false;  // renumber onto a number that answers already
};

enum class ChangeVerdict {
  kApplied,       // every step ran: the outcomes of the write and the renumbering say how
  kNotConfirmed,  // the device did not confirm its address: nothing more was sent
  kPortFailed,    // the port failed when the new number was asked: nothing was written
  kNumberTaken,   // a device answers at the new number: nothing was written
};

struct ChangeResult {
  ChangeVerdict verdict = ChangeVerdict::kNotConfirmed;
  LibraryCall check;                       // KX_CheckSelf at the device's address
  std::optional<NumberProbe> probe;        // of the new number, unless forced
  std::optional<WriteResult> write;        // when the change names a setting
  std::optional<RenumberResult> renumber;  // when the number is another
  uint16_t now_at = 0;                     // where the device answers afterwards
  std::optional<DeviceReading> reading;    // the device as it is afterwards
  // The new number is the device's own already.
  bool NumberUnchanged(const DeviceChange& change) const {
    return verdict == ChangeVerdict::kApplied && change.number && !renumber;
  }
};
// In this order, so that a refusal comes before any write: the device
// confirms its address (KX_CheckSelf), or nothing more is sent; a new number
// is asked (unless force), and a device that answers there leaves every
// setting unwritten; each setting is written and read back; the device is
// renumbered last, since it answers under its new number afterwards. The
// reading is the last one made, or a reading at the new number.
ChangeResult ChangeDevice(Line& line, uint16_t address, const DeviceChange& change);

// ---- Records --------------------------------------------------------------------------

struct RecordsReading {
  LibraryCall call;
  std::vector<std::string> records;  // 8 hex digits each, in the device's order
  std::string read_at;               // the local time of the reading, ISO 8601 with offset
  // A reply holds at most 127 records: a device that sent as many may hold
  // more, which a clear would lose unread.
  bool MayHoldMore() const { return records.size() >= tq37tools::kRecordsPerReply; }
  // Tells one set of records from another, to clear only what was delivered.
  std::string Digest() const;
};
RecordsReading ReadRecords(Line& line, uint16_t address);
// address,read_at,index,record: each row says where and when it was read,
// numbered from 1, so that files of many readings merge.
std::string RecordsCsv(const RecordsReading& reading, uint16_t address, bool header,
                       const char* line_end);
// Why records read are not to be cleared after the reading, or nothing.
std::optional<std::string> KeepRecordsReason(const RecordsReading& reading);
LibraryCall ClearRecords(Line& line, uint16_t address, bool legacy);

// ---- The scan ---------------------------------------------------------------------------

// The scan's own time-out for each probe: a device on a line answers a check
// within it, so that a scan of 1 to 247 takes 25 s rather than 4 minutes.
inline constexpr uint32_t kScanTimeoutMs = 100;
// The shortest time-out a probe can pass in at 19200 baud: its request and
// the reply's header on the line.
inline constexpr uint32_t kMinimumProbeTimeoutMs =
    tq37tools::LineMilliseconds(tq37tools::kCheckSelfRequestBytes + tq37tools::kFrameHeaderBytes);

struct ScanRequest {
  uint32_t from = 1, to = 32;
  uint32_t timeout_ms = kScanTimeoutMs;
};
// Why the request is no scan, or nothing.
std::optional<std::string> ScanRequestError(const ScanRequest& request, const char* from_name,
                                            const char* to_name, const char* timeout_name);

struct ScanResult {
  ScanRequest request;
  std::vector<uint32_t> found, bad_reply;
  uint32_t to = 0;  // the last address asked
  bool stopped = false;
  uint32_t stopped_at = 0;  // the first address not asked
  std::optional<LibraryCall> port_failure;
  std::optional<TQ37_CALL_RECORD> last;  // of the last probe
  // No device answered in the whole range.
  std::optional<Failure> NoneFound() const;
};
struct ScanProgress {
  // Before each probe; false stops the scan there.
  std::function<bool(uint32_t address, const std::vector<uint32_t>& found)> before;
  // After each probe.
  std::function<void(uint32_t address, const LibraryCall& probe)> after;
};
// KX_CheckSelf at each address from..to, each with the request's time-out
// (TQ37_SetPortTimeout for that call alone): a device confirms its address.
ScanResult Scan(Line& line, const ScanRequest& request, const ScanProgress& progress);

}  // namespace tq37ops
