// The virtual device: a device model that answers request frames from its
// state, and a frame server that serves one or more devices on the master side
// of a pseudo-terminal (or on a tty it is given). Used by tq37-sim, by every
// pseudo-terminal test and by the Windows tests under Wine.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"

namespace tq37sim {

using Record = std::array<uint8_t, 4>;

// Command codes the device understands.
namespace command {
constexpr uint8_t kCheckSelf = 0xF8;
constexpr uint8_t kOnline = 0xCE;
constexpr uint8_t kRecordOrRelayTime =
    0xFD;  // read by the record value and the relay on-time alike
constexpr uint8_t kSetChannel = 0xF0, kReadChannel = 0xF1;
constexpr uint8_t kSetRes = 0xCA, kReadRes = 0xCB;
constexpr uint8_t kSetBuzzer = 0xD1, kReadBuzzer = 0xE1;
constexpr uint8_t kSetRelayTime = 0xFC;
constexpr uint8_t kSetModeRst = 0xCC, kReadModeRst = 0xCD;
constexpr uint8_t kSetNumber = 0xF3, kReadNumber = 0xF4;
constexpr uint8_t kSetClock = 0xC8, kReadClock = 0xC9;
constexpr uint8_t kSetNetwork = 0xD2, kReadNetwork = 0xE2;
constexpr uint8_t kSetEthernet = 0xD3, kReadEthernet = 0xE3;
constexpr uint8_t kReadRecords = 0xFB;
constexpr uint8_t kClear = 0xF5;
}  // namespace command

// The bytes a clear request must carry before the device clears its records.
inline constexpr std::array<uint8_t, 2> kLegacyClearGuard = {0x5A, 0xA5};
inline constexpr std::array<uint8_t, 6> kClearGuard = {0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

// Everything a device remembers.
struct DeviceState {
  uint16_t number = 1;
  uint8_t channel = 1;
  uint8_t res = 0;
  uint8_t buzzer = 1;
  uint8_t relay_on_time = 5;
  uint8_t mode_rst = 0;
  // The clock runs at host time plus this offset (at most
  // kMaxClockOffsetSeconds either way); it is sent as six BCD bytes: year
  // (two digits), month, day, hour, minute, second.
  int64_t clock_offset_seconds = 0;
  std::array<uint8_t, 14> network{};
  std::array<uint8_t, 6> ethernet{};
  std::vector<Record> records;
};

// A state with sensible defaults and a handful of records.
DeviceState DefaultState(uint16_t number);

// Faults a device shows on demand.
struct Faults {
  bool silent = false;         // never answers
  bool damage_check = false;   // swaps the two check bytes of every reply
  bool wrong_address = false;  // answers with its number + 1 in the header
  bool refuse = false;         // answers every command with status byte 0
  uint32_t delay_ms = 0;       // waits this long before answering
  // Of every n-th clear (0: none): it clears and then sends no
  // acknowledgement, clears and answers status byte 0, or refuses (status
  // byte 0) and keeps its records.
  uint32_t lose_clear_ack_every = 0;
  uint32_t clear_then_refuse_every = 0;
  uint32_t refuse_clear_every = 0;
};

// The most records a device holds by default: what one reply carries.
inline constexpr size_t kMaxRecords = 127;
// The most a device of this model can be made to hold.
inline constexpr size_t kMaxCapacity = 65535;

// What a device does by itself as time goes by.
struct Activity {
  uint32_t records_every_ms = 0;  // makes a record this often (0: never)
  uint32_t records_limit = 0;     // and no more than this many (0: no limit)
  // The most records it holds; a record it would make beyond is dropped.
  size_t capacity = kMaxRecords;
  // A reply of records shows the newest 127 (in the device's order) when it
  // holds more, instead of the oldest.
  bool newest_first = false;
  // Its clock gains this many millionths of a second a second (losing when
  // negative), from when it was last set.
  int32_t clock_drift_ppm = 0;
};

// Everything the devices did that a test checks a host against, one line an
// event, in the order of the events:
//   made ETHERNET NUMBER 1 RECORD          a record the device made
//   dropped ETHERNET NUMBER 1 RECORD       one it could not keep (full)
//   served ETHERNET NUMBER COUNT RECORD... a reply of records sent
//   cleared ETHERNET NUMBER COUNT RECORD... the records a clear erased
// ETHERNET as 02:00:5E:10:00:01, each RECORD as 8 hex digits. Each line is
// one write to the end of the file, so that servers may share one.
class Ledger {
 public:
  explicit Ledger(const std::string& path);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Write(const char* event, const DeviceState& device, const Record* records, size_t count);

 private:
  int fd_ = -1;
};

struct LedgerEvent {
  std::string event, ethernet;
  uint16_t number = 0;
  std::vector<std::string> records;
};
// The events of a ledger file, in order; a line cut short at the end is left out.
std::vector<LedgerEvent> ReadLedger(const std::string& path);

// The process that holds a lock on the file at path, as /proc/locks lists
// them: its pid (0 when it cannot be seen from here, and when the list
// cannot be read: nothing is known to be free then), or nothing when no
// lock is held. locks_fd, when given, is /proc/locks opened beforehand,
// read from its start: a caller whose descriptors are counted meanwhile.
std::optional<int> LockHolderOf(const std::string& path, int locks_fd = -1);

// One device on the line. Refuses (status byte 0): the value 0xFF for any
// one-byte setting, device number 0 or 0xFFFF, a clock that is no valid BCD
// date and time, and a clear request without its guard bytes.
class Device {
 public:
  explicit Device(DeviceState state, Faults faults = {}, Activity activity = {})
      : state_(std::move(state)), faults_(faults), activity_(activity) {}

  // True when a request to this address is for this device.
  bool Accepts(uint16_t address) const { return address == state_.number || address == 0xFFFF; }

  // The reply body (echo first) to one request, or nothing when the device
  // stays silent (unknown command, the silent fault).
  std::optional<Bytes> Answer(uint8_t command, const Bytes& payload);

  // The clock's six BCD bytes now.
  std::array<uint8_t, 6> ClockBytes() const;
  // The clock's offset from the host's now, its drift included.
  double ClockOffsetNow() const;
  // Sets the clock to the host's time plus offset; its drift starts again.
  void SetClockOffset(int64_t offset_seconds);

  // Makes the records that are due by now (Activity::records_every_ms).
  void MakeDueRecords(std::chrono::steady_clock::time_point now);
  // When the next record is due, or nothing when the device makes none.
  std::optional<std::chrono::steady_clock::time_point> NextRecordDue() const;
  // The state as it would be saved: the clock offset with its drift.
  DeviceState Snapshot() const;

  // Where the device notes what it does (nothing: nowhere); the ledger
  // outlives the device's use of it (its server keeps it).
  void SetLedger(Ledger* ledger) { ledger_ = ledger; }
  void Note(const char* event, const Record* records, size_t count) const;

  DeviceState& state() { return state_; }
  const DeviceState& state() const { return state_; }
  Faults& faults() { return faults_; }
  const Faults& faults() const { return faults_; }
  Activity& activity() { return activity_; }
  const Activity& activity() const { return activity_; }

 private:
  // The answer to a clear that cleared, with the clear faults applied.
  std::optional<Bytes> AnswerClear(Bytes acknowledgement);

  DeviceState state_;
  Faults faults_;
  Activity activity_;
  // A pointer, not a share of it: GCC 12 at -O2, inlining a shared
  // pointer's release into a caller that has just resized a state's records,
  // takes the resize for an overflow (-Wstringop-overflow), breaking Release.
  Ledger* ledger_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> next_record_;
  uint32_t records_made_ = 0;
  uint32_t clears_ = 0, clear_requests_ = 0;
  std::chrono::steady_clock::time_point clock_set_ = std::chrono::steady_clock::now();
};

// One request frame as the server received it.
struct ReceivedFrame {
  uint16_t address = 0;
  uint8_t command = 0;
  Bytes payload;
  Bytes raw;  // every byte of the frame as it came off the line
  // When its first byte was read: on a line at 19200 baud its last byte
  // comes raw.size() byte times later.
  std::chrono::steady_clock::time_point arrived{};
  // The reply: its bytes, and when its last byte was sent (none: 0 bytes).
  size_t reply_bytes = 0;
  std::chrono::steady_clock::time_point answered{};
};

// The clock offset a device takes: a hundred years either way, so that its
// clock is always a date.
inline constexpr int64_t kMaxClockOffsetSeconds = 100LL * 36525 * 864;

// A scripted answer for the next request, instead of the devices' own.
struct ScriptedReply {
  enum class Kind { kRaw, kSilence, kDevice } kind = Kind::kRaw;
  Bytes raw;                          // kRaw: exactly these bytes are sent
  uint32_t delay_ms = 0;              // before the first byte
  uint32_t gap_ms = 0;                // between bytes (0: all at once)
  std::optional<uint32_t> gap_after;  // with gap_ms: only after this many bytes
  bool close_after = false;           // hang up the line after sending
};

// Serves devices on one line. Start() runs the server on a thread of its own.
class FrameServer {
 public:
  // A new pseudo-terminal pair; the server holds the master side.
  FrameServer();
  // An existing tty (a real serial port, a null-modem cable to a host).
  explicit FrameServer(const std::string& tty_path);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The path a host opens: the pseudo-terminal's slave side, or the tty.
  const std::string& path() const { return path_; }

  // Adds a device; call before Start(). Requests to ADDRESS_ANY are
  // answered by the first device added.
  void AddDevice(Device device);

  void Start();
  void Stop();

  // Paces the line at 19200 baud 8N1 (520.8 us a byte), as a real line: a
  // request is answered only once its bytes would have arrived, and every
  // byte of the reply takes its time.
  void SetLineSpeed(bool paced) { line_speed_ = paced; }
  // Logs each frame received and sent, in hexadecimal with its meaning.
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  // Every device of the line notes what it does there (see Ledger).
  void SetLedger(std::shared_ptr<Ledger> ledger);

  // Scripting for tests: each scripted reply answers one request, in order.
  void Script(ScriptedReply reply);
  // Sends bytes now, unasked.
  void Inject(const Bytes& bytes);

  // Frames received so far (a copy), and waiting for the n-th one.
  std::vector<ReceivedFrame> Received() const;
  // How many, for a caller that holds lock().
  size_t ReceivedCount() const { return received_.size(); }
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // The devices, for reading their state after a test (lock with lock()).
  std::vector<Device>& devices() { return devices_; }
  std::mutex& lock() const { return mutex_; }

 private:
  void Run();
  void MakeDueRecords();
  int PollTimeoutMs() const;
  void ClearStaleExclusive();
  void Serve(const ReceivedFrame& frame);
  void Send(const Bytes& bytes, uint32_t gap_ms, std::optional<uint32_t> gap_after);
  void Log(const char* direction, const Bytes& frame) const;

  int fd_ = -1;
  int slave_fd_ = -1;  // held open so the master never sees a hang-up between host opens
  // /proc/locks, open from the start: the check for a stale exclusive flag,
  // which runs during every call, opens no descriptor of its own then.
  int locks_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::vector<Device> devices_;
  std::shared_ptr<Ledger> ledger_;
  std::deque<ScriptedReply> script_;
  std::vector<ReceivedFrame> received_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_changed_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  bool line_speed_ = false;
  bool verbose_ = false;
};

}  // namespace tq37sim
