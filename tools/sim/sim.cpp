#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tq37sim {
namespace {

// Longest request body the server takes; anything longer is noise.
constexpr size_t kMaxRequestBody = 1024;
// Most records that fit in one reply of at most 512 body bytes.
constexpr size_t kMaxRecordsPerReply = 127;
// One byte at 19200 baud, 8N1: ten bits.
constexpr auto kByteTime = std::chrono::nanoseconds(520833);

uint8_t ToBcd(int value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }

bool FromBcd(uint8_t bcd, int low, int high, int* value) {
  if ((bcd >> 4) > 9 || (bcd & 0x0F) > 9) return false;
  *value = (bcd >> 4) * 10 + (bcd & 0x0F);
  return *value >= low && *value <= high;
}

// Seconds of the host's wall clock (local time read as if it were UTC). Not
// time(), which may lag the clock by a tick at the turn of a second.
int64_t WallClockNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  return static_cast<int64_t>(timegm(&local));
}

// The same with its fraction, so that a drifting clock turns its seconds
// between the host's.
double WallClockNowPrecise() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  return static_cast<double>(timegm(&local)) + now.tv_nsec / 1e9;
}

std::string RecordText(const Record& record) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", record[0], record[1], record[2], record[3]);
  return text;
}

std::string EthernetText(const std::array<uint8_t, 6>& e) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", e[0], e[1], e[2], e[3], e[4],
                e[5]);
  return text;
}

bool Every(uint32_t every, uint32_t count) { return every != 0 && count % every == 0; }

void SleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

}  // namespace

DeviceState DefaultState(uint16_t number) {
  DeviceState state;
  state.number = number;
  const uint8_t host = static_cast<uint8_t>(100 + number % 100);
  // IP address, netmask, gateway, port 5000.
  state.network = {192, 168, 1, host, 255, 255, 255, 0, 192, 168, 1, 1, 0x13, 0x88};
  state.ethernet = {
      0x02, 0x00, 0x5E, 0x10, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  state.records = {{0x00, 0x12, 0xD6, 0x87},
                   {0x00, 0x12, 0xD6, 0x88},
                   {0x01, 0xA0, 0x33, 0x01},
                   {0x00, 0x00, 0x7B, 0x02},
                   {0x0F, 0xFF, 0x00, 0x01}};
  return state;
}

double Device::ClockOffsetNow() const {
  const double running =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_set_).count();
  const double offset =
      static_cast<double>(state_.clock_offset_seconds) + running * activity_.clock_drift_ppm / 1e6;
  const double bound = static_cast<double>(kMaxClockOffsetSeconds);
  return std::clamp(offset, -bound, bound);
}

void Device::SetClockOffset(int64_t offset_seconds) {
  state_.clock_offset_seconds = offset_seconds;
  clock_set_ = std::chrono::steady_clock::now();
}

std::array<uint8_t, 6> Device::ClockBytes() const {
  time_t t = static_cast<time_t>(std::floor(WallClockNowPrecise() + ClockOffsetNow()));
  struct tm clock = {};
  if (gmtime_r(&t, &clock) == nullptr) return {};
  return {ToBcd(clock.tm_year % 100), ToBcd(clock.tm_mon + 1), ToBcd(clock.tm_mday),
          ToBcd(clock.tm_hour),       ToBcd(clock.tm_min),     ToBcd(clock.tm_sec)};
}

namespace {

// The reply to a request that a device accepts or refuses: echo, status byte.
Bytes Status(uint8_t code, bool accepted) { return Bytes{code, static_cast<uint8_t>(accepted)}; }

// The echo, then the bytes of a value.
// Sized once and filled in place: GCC 12 at -O2 takes an insert after an
// initializer list for an overrun (-Warray-bounds), which breaks Release.
Bytes WithValue(uint8_t code, const uint8_t* bytes, size_t count) {
  Bytes body(1 + count);
  body[0] = code;
  std::copy(bytes, bytes + count, body.begin() + 1);
  return body;
}

// A one-byte setting takes any value but 0xFF.
Bytes SetByte(uint8_t code, const Bytes& payload, uint8_t& field) {
  if (payload.size() != 1 || payload[0] == 0xFF) return Status(code, false);
  field = payload[0];
  return Status(code, true);
}

Bytes ReadByte(uint8_t code, uint8_t field) { return Bytes{code, 1, field}; }

// A block of fixed size is replaced whole, or not at all.
template <size_t kSize>
Bytes SetBlock(uint8_t code, const Bytes& payload, std::array<uint8_t, kSize>& block) {
  if (payload.size() != kSize) return Status(code, false);
  std::copy(payload.begin(), payload.end(), block.begin());
  return Status(code, true);
}

// The device gives its number, high byte first, after the echo.
Bytes CheckSelf(Device& device, uint8_t code, const Bytes&) {
  const uint16_t number = device.state().number;
  return Bytes{code, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

Bytes ReadNumber(Device& device, uint8_t code, const Bytes&) {
  const uint16_t number = device.state().number;
  return Bytes{code, 1, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

template <size_t kSize>
Bytes ReadBlock(uint8_t code, const std::array<uint8_t, kSize>& block) {
  return WithValue(code, block.data(), kSize);
}

Bytes SetNumber(Device& device, uint8_t code, const Bytes& payload) {
  if (payload.size() != 2) return Status(code, false);
  const uint16_t number = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  if (number == 0 || number == 0xFFFF) return Status(code, false);
  device.state().number = number;  // the reply already comes from the new number
  return Status(code, true);
}

Bytes SetClock(Device& device, uint8_t code, const Bytes& payload) {
  struct tm clock = {};
  int year, month, day, hour, minute, second;
  if (payload.size() != 6 || !FromBcd(payload[0], 0, 99, &year) ||
      !FromBcd(payload[1], 1, 12, &month) || !FromBcd(payload[2], 1, 31, &day) ||
      !FromBcd(payload[3], 0, 23, &hour) || !FromBcd(payload[4], 0, 59, &minute) ||
      !FromBcd(payload[5], 0, 59, &second)) {
    return Status(code, false);
  }
  clock.tm_year = 100 + year;
  clock.tm_mon = month - 1;
  clock.tm_mday = day;
  clock.tm_hour = hour;
  clock.tm_min = minute;
  clock.tm_sec = second;
  const time_t when = timegm(&clock);
  struct tm check;
  gmtime_r(&when, &check);
  if (check.tm_mday != day) return Status(code, false);  // 31 February and the like
  device.SetClockOffset(static_cast<int64_t>(when) - WallClockNow());
  return Status(code, true);
}

Bytes ReadClock(Device& device, uint8_t code, const Bytes&) {
  const auto clock = device.ClockBytes();
  return WithValue(code, clock.data(), clock.size());
}

// The oldest 127 of more, or with Activity::newest_first the newest 127.
Bytes ReadRecords(Device& device, uint8_t code, const Bytes&) {
  const std::vector<Record>& records = device.state().records;
  const size_t count = std::min(records.size(), kMaxRecordsPerReply);
  const size_t first = device.activity().newest_first ? records.size() - count : 0;
  Bytes body(1 + count * sizeof(Record));
  body[0] = code;
  for (size_t i = 0; i < count; ++i) {
    const Record& record = records[first + i];
    std::copy(record.begin(), record.end(), body.begin() + 1 + i * sizeof(Record));
  }
  device.Note("served", records.data() + first, count);
  return body;
}

template <size_t kSize>
bool Carries(const Bytes& payload, const std::array<uint8_t, kSize>& guard) {
  return payload.size() == kSize && std::equal(payload.begin(), payload.end(), guard.begin());
}

// Clears only when the request carries one of the two guards.
Bytes Clear(Device& device, uint8_t code, const Bytes& payload) {
  if (!Carries(payload, kLegacyClearGuard) && !Carries(payload, kClearGuard)) {
    return Status(code, false);
  }
  device.Note("cleared", device.state().records.data(), device.state().records.size());
  device.state().records.clear();
  return Status(code, true);
}

// Every command the device understands: its code, its name in the log, and
// what it does with a request. The reply body starts with the echo.
struct CommandEntry {
  uint8_t code;
  const char* name;
  Bytes (*handle)(Device& device, uint8_t code, const Bytes& payload);
};

using Payload = const Bytes&;

// clang-format off
const CommandEntry kCommands[] = {
    {command::kCheckSelf,          "check address",                     CheckSelf},
    {command::kOnline,             "online check",                      [](Device&, uint8_t c, Payload) { return Status(c, true); }},
    {command::kRecordOrRelayTime,  "read record value / relay on-time", [](Device& d, uint8_t c, Payload) { return ReadByte(c, d.state().relay_on_time); }},
    {command::kSetChannel,         "set channel",                       [](Device& d, uint8_t c, Payload p) { return SetByte(c, p, d.state().channel); }},
    {command::kReadChannel,        "read channel",                      [](Device& d, uint8_t c, Payload) { return ReadByte(c, d.state().channel); }},
    {command::kSetRes,             "set res",                           [](Device& d, uint8_t c, Payload p) { return SetByte(c, p, d.state().res); }},
    {command::kReadRes,            "read res",                          [](Device& d, uint8_t c, Payload) { return ReadByte(c, d.state().res); }},
    {command::kSetBuzzer,          "set buzzer",                        [](Device& d, uint8_t c, Payload p) { return SetByte(c, p, d.state().buzzer); }},
    {command::kReadBuzzer,         "read buzzer",                       [](Device& d, uint8_t c, Payload) { return ReadByte(c, d.state().buzzer); }},
    {command::kSetRelayTime,       "set relay on-time",                 [](Device& d, uint8_t c, Payload p) { return SetByte(c, p, d.state().relay_on_time); }},
    {command::kSetModeRst,         "set mode-rst",                      [](Device& d, uint8_t c, Payload p) { return SetByte(c, p, d.state().mode_rst); }},
    {command::kReadModeRst,        "read mode-rst",                     [](Device& d, uint8_t c, Payload) { return ReadByte(c, d.state().mode_rst); }},
    {command::kSetNumber,          "set device number",                 SetNumber},
    {command::kReadNumber,         "read device number",                ReadNumber},
    {command::kSetClock,           "set clock",                         SetClock},
    {command::kReadClock,          "read clock",                        ReadClock},
    {command::kSetNetwork,         "set network block",                 [](Device& d, uint8_t c, Payload p) { return SetBlock(c, p, d.state().network); }},
    {command::kReadNetwork,        "read network block",                [](Device& d, uint8_t c, Payload) { return ReadBlock(c, d.state().network); }},
    {command::kSetEthernet,        "set Ethernet address",              [](Device& d, uint8_t c, Payload p) { return SetBlock(c, p, d.state().ethernet); }},
    {command::kReadEthernet,       "read Ethernet address",             [](Device& d, uint8_t c, Payload) { return ReadBlock(c, d.state().ethernet); }},
    {command::kReadRecords,        "read records",                      ReadRecords},
    {command::kClear,              "clear records",                     Clear},
};
// clang-format on

const CommandEntry* FindCommand(uint8_t code) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

const char* CommandName(uint8_t code) {
  const CommandEntry* entry = FindCommand(code);
  return entry != nullptr ? entry->name : "unknown command";
}

}  // namespace

std::optional<Bytes> Device::Answer(uint8_t code, const Bytes& payload) {
  if (faults_.silent) return std::nullopt;
  if (faults_.refuse) return Status(code, false);
  const CommandEntry* entry = FindCommand(code);
  if (entry == nullptr) return std::nullopt;
  if (code == command::kClear && Every(faults_.refuse_clear_every, ++clear_requests_)) {
    return Status(code, false);
  }
  Bytes body = entry->handle(*this, code, payload);
  if (code == command::kClear && body[1] == 1) return AnswerClear(std::move(body));
  return body;
}

std::optional<Bytes> Device::AnswerClear(Bytes acknowledgement) {
  ++clears_;
  if (Every(faults_.lose_clear_ack_every, clears_)) return std::nullopt;
  if (Every(faults_.clear_then_refuse_every, clears_)) return Status(command::kClear, false);
  return acknowledgement;
}

// Record n of a device: its Ethernet address's last byte, then n in three
// bytes, so that every record of a line's devices differs from every other.
void Device::MakeDueRecords(std::chrono::steady_clock::time_point now) {
  if (activity_.records_every_ms == 0) return;
  if (activity_.records_limit != 0 && records_made_ >= activity_.records_limit) return;
  const auto every = std::chrono::milliseconds(activity_.records_every_ms);
  if (!next_record_) next_record_ = now + every;
  for (; *next_record_ <= now; *next_record_ += every) {
    if (activity_.records_limit != 0 && records_made_ >= activity_.records_limit) break;
    ++records_made_;
    const Record record = {state_.ethernet[5], static_cast<uint8_t>(records_made_ >> 16),
                           static_cast<uint8_t>(records_made_ >> 8),
                           static_cast<uint8_t>(records_made_)};
    if (state_.records.size() >= activity_.capacity) {
      Note("dropped", &record, 1);
      continue;
    }
    state_.records.push_back(record);
    Note("made", &record, 1);
  }
}

std::optional<std::chrono::steady_clock::time_point> Device::NextRecordDue() const {
  if (activity_.records_every_ms == 0) return std::nullopt;
  if (activity_.records_limit != 0 && records_made_ >= activity_.records_limit) return std::nullopt;
  return next_record_.value_or(std::chrono::steady_clock::now());
}

DeviceState Device::Snapshot() const {
  DeviceState state = state_;
  state.clock_offset_seconds = static_cast<int64_t>(std::llround(ClockOffsetNow()));
  return state;
}

void Device::Note(const char* event, const Record* records, size_t count) const {
  if (ledger_) ledger_->Write(event, state_, records, count);
}

Ledger::Ledger(const std::string& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}

Ledger::~Ledger() {
  if (fd_ >= 0) close(fd_);
}

void Ledger::Write(const char* event, const DeviceState& device, const Record* records,
                   size_t count) {
  if (fd_ < 0) return;
  // Appended piece by piece: GCC 12 at -O2 takes a chain of + for an
  // overlapping copy (-Wrestrict), which breaks Release.
  char head[64];
  std::snprintf(head, sizeof head, "%s %s %u %zu", event, EthernetText(device.ethernet).c_str(),
                static_cast<unsigned>(device.number), count);
  std::string line = head;
  line.reserve(line.size() + 9 * count + 1);
  for (size_t i = 0; i < count; ++i) {
    line.push_back(' ');
    line.append(RecordText(records[i]));
  }
  line.push_back('\n');
  [[maybe_unused]] ssize_t written = write(fd_, line.data(), line.size());
}

std::vector<LedgerEvent> ReadLedger(const std::string& path) {
  std::vector<LedgerEvent> events;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof() && !text.empty() && text.back() != '\n') break;  // cut short
    std::istringstream fields(line);
    LedgerEvent e;
    size_t count = 0;
    fields >> e.event >> e.ethernet >> e.number >> count;
    for (std::string record; e.records.size() < count && fields >> record;) {
      e.records.push_back(record);
    }
    if (fields.fail() || e.records.size() != count) break;
    events.push_back(std::move(e));
  }
  return events;
}

FrameServer::FrameServer() {
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  struct termios raw;
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fd_ = master;
  slave_fd_ = slave;
  path_ = name;
  locks_fd_ = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FrameServer::FrameServer(const std::string& tty_path) {
  int fd = open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct termios raw;
  if (tcgetattr(fd, &raw) == 0) {
    cfmakeraw(&raw);
    cfsetispeed(&raw, B19200);
    cfsetospeed(&raw, B19200);
    raw.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &raw);
  }
  fd_ = fd;
  path_ = tty_path;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FrameServer::~FrameServer() {
  Stop();
  for (int fd : {fd_, slave_fd_, locks_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FrameServer::AddDevice(Device device) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (ledger_) device.SetLedger(ledger_.get());
  devices_.push_back(std::move(device));
}

void FrameServer::SetLedger(std::shared_ptr<Ledger> ledger) {
  std::lock_guard<std::mutex> guard(mutex_);
  ledger_ = ledger;
  for (Device& device : devices_) device.SetLedger(ledger.get());
}

void FrameServer::Start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void FrameServer::Stop() {
  if (!running_.exchange(false)) return;
  if (wake_[1] >= 0) {
    const uint8_t byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void FrameServer::Script(ScriptedReply reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.push_back(std::move(reply));
}

void FrameServer::Inject(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) Send(bytes, 0, std::nullopt);
}

std::vector<ReceivedFrame> FrameServer::Received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

bool FrameServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return received_changed_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
}

namespace {

// All of /proc/locks (empty when no lock is held anywhere): through
// locks_fd from its start when one is given, else opened for the moment.
// Nothing when it cannot be read.
std::optional<std::string> ReadLocks(int locks_fd) {
  const int fd = locks_fd >= 0 ? locks_fd : open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (fd != locks_fd) close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  if (fd != locks_fd) close(fd);
  return text;
}

}  // namespace

std::optional<int> LockHolderOf(const std::string& path, int locks_fd) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:3 0 EOF": the pid, then the file's
  // device (major and minor in hex) and inode. A waiter's line has "->"
  // after the number and holds nothing.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  const std::optional<std::string> text = ReadLocks(locks_fd);
  if (!text) return 0;
  std::istringstream locks(*text);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, where;
    if (!(words >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind != "->" && where == file) return std::atoi(pid.c_str());
  }
  return std::nullopt;
}

namespace {

// True when a descriptor other than own_fd of this process has path open, in
// this process or another process this server may look at.
bool OthersHoldLine(const std::string& path, int own_fd) {
  std::error_code error;
  const auto line = std::filesystem::canonical(path, error);
  if (error) return true;
  const std::string self = std::to_string(getpid());
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process this server may not look at (another user's, as for an
    // unprivileged server every process of root's) is skipped: a host of the
    // library holds its lock on the line while the flag is its own, and that
    // lock is free; a process gone meanwhile is skipped too.
    std::error_code unreadable;
    std::filesystem::directory_iterator fds(process.path() / "fd", unreadable);
    if (unreadable) continue;
    for (const auto& fd : fds) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) != line) continue;
      if (pid == self && fd.path().filename() == std::to_string(own_fd)) continue;
      return true;
    }
  }
  return error.operator bool();
}

bool LineIsExclusive(int fd) {
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

}  // namespace

// A host killed in the middle of a call leaves the line in exclusive mode:
// the flag stays on the tty while this server holds the slave side open, and
// every later open by a user without CAP_SYS_ADMIN fails with EBUSY. A host in
// a call holds its lock on the line from before it sets the flag until after
// it clears it, so a flag while no lock is held is either stale or set by
// another program that keeps the line without a lock, and that program has
// the line open. The lock is looked at in the system's list, never taken: a
// device that took its host's lock, for however short a moment, would fail
// the host's next open as a line in use (and for longer when this thread is
// not run meanwhile on a loaded machine). The flag is read again after the
// list: a call that ended between the first look and the list cleared it
// itself, and is no reason to look through every process.
void FrameServer::ClearStaleExclusive() {
  if (slave_fd_ < 0 || !LineIsExclusive(slave_fd_)) return;
  if (LockHolderOf(path_, locks_fd_).has_value() || !LineIsExclusive(slave_fd_)) return;
  if (!OthersHoldLine(path_, slave_fd_)) ioctl(slave_fd_, TIOCNXCL);
}

void FrameServer::MakeDueRecords() {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (Device& device : devices_) device.MakeDueRecords(now);
}

// Up to 100 ms, less when a device's next record is due sooner.
int FrameServer::PollTimeoutMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (const Device& device : devices_) {
    if (const auto due = device.NextRecordDue()) wake = std::min(wake, *due);
  }
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100));
}

void FrameServer::Run() {
  Bytes pending;
  auto pending_since = std::chrono::steady_clock::now();  // the first pending byte came
  auto next_exclusive_check = std::chrono::steady_clock::now();
  while (running_) {
    if (std::chrono::steady_clock::now() >= next_exclusive_check) {
      ClearStaleExclusive();
      next_exclusive_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    MakeDueRecords();
    struct pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(entries, 2, PollTimeoutMs());
    if (!running_) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (entries[0].revents & POLLIN) {
      uint8_t chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        if (pending.empty()) pending_since = std::chrono::steady_clock::now();
        pending.insert(pending.end(), chunk, chunk + n);
      }
    } else if (entries[0].revents & (POLLHUP | POLLERR)) {
      // No host has the line open; wait for the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Take every whole frame out of what has arrived; skip noise.
    for (;;) {
      auto start = std::find(pending.begin(), pending.end(), kFrameStart);
      pending.erase(pending.begin(), start);
      if (pending.size() < kFrameHeaderSize) break;
      const size_t length = static_cast<size_t>(pending[4] << 8 | pending[5]);
      if (pending[3] != kFrameKind || length == 0 || length > kMaxRequestBody) {
        pending.erase(pending.begin());
        continue;
      }
      if (pending.size() < kFrameHeaderSize + length) break;
      const CheckBytes check = CheckBody(pending.data() + kFrameHeaderSize, length);
      if (check.x != pending[6] || check.sum != pending[7]) {
        pending.erase(pending.begin());
        continue;
      }
      ReceivedFrame frame;
      frame.address = static_cast<uint16_t>(pending[1] << 8 | pending[2]);
      frame.command = pending[kFrameHeaderSize];
      frame.payload.assign(pending.begin() + kFrameHeaderSize + 1,
                           pending.begin() + kFrameHeaderSize + length);
      frame.raw.assign(pending.begin(), pending.begin() + kFrameHeaderSize + length);
      frame.arrived = pending_since;
      pending.erase(pending.begin(), pending.begin() + kFrameHeaderSize + length);
      pending_since = std::chrono::steady_clock::now();
      Serve(frame);
      if (fd_ < 0) return;
    }
  }
}

void FrameServer::Serve(const ReceivedFrame& frame) {
  std::unique_lock<std::mutex> guard(mutex_);
  const size_t index = received_.size();
  auto answered = [&](size_t bytes) {
    received_[index].reply_bytes = bytes;
    received_[index].answered = std::chrono::steady_clock::now();
  };
  received_.push_back(frame);
  received_changed_.notify_all();
  if (verbose_) Log("<-", frame.raw);
  if (line_speed_) {
    // On a line the device has the request only once its last byte came.
    guard.unlock();
    std::this_thread::sleep_until(frame.arrived + frame.raw.size() * kByteTime);
    guard.lock();
  }
  // The devices answer from what they hold at the moment the request came.
  for (Device& device : devices_) device.MakeDueRecords(std::chrono::steady_clock::now());

  if (!script_.empty()) {
    ScriptedReply reply = std::move(script_.front());
    script_.pop_front();
    if (reply.kind == ScriptedReply::Kind::kSilence) return;
    Bytes bytes = reply.raw;
    if (reply.kind == ScriptedReply::Kind::kDevice) {
      for (Device& device : devices_) {
        if (!device.Accepts(frame.address)) continue;
        if (auto body = device.Answer(frame.command, frame.payload)) {
          bytes = BuildFrame(device.state().number, *body);
        }
        break;
      }
    }
    guard.unlock();
    SleepFor(std::chrono::milliseconds(reply.delay_ms));
    guard.lock();
    if (verbose_) Log("->", bytes);
    Send(bytes, reply.gap_ms, reply.gap_after);
    answered(bytes.size());
    if (reply.close_after) {
      close(fd_);
      fd_ = -1;
      if (slave_fd_ >= 0) close(slave_fd_);
      slave_fd_ = -1;
    }
    return;
  }

  for (Device& device : devices_) {
    if (!device.Accepts(frame.address)) continue;
    auto body = device.Answer(frame.command, frame.payload);
    if (!body) return;
    const Faults faults = device.faults();
    uint16_t address = device.state().number;
    if (faults.wrong_address) address = static_cast<uint16_t>(address + 1);
    Bytes bytes = BuildFrame(address, *body);
    if (faults.damage_check) {
      std::swap(bytes[6], bytes[7]);
      if (bytes[6] == bytes[7]) bytes[6] ^= 0xFF;
    }
    guard.unlock();
    SleepFor(std::chrono::milliseconds(faults.delay_ms));
    guard.lock();
    if (verbose_) Log("->", bytes);
    Send(bytes, 0, std::nullopt);
    answered(bytes.size());
    return;
  }
  // No device at that address: silence, as on a real line.
}

void FrameServer::Send(const Bytes& bytes, uint32_t gap_ms, std::optional<uint32_t> gap_after) {
  auto write_all = [this](const uint8_t* data, size_t count) {
    while (count > 0) {
      ssize_t n = write(fd_, data, count);
      if (n > 0) {
        data += n;
        count -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        struct pollfd entry = {fd_, POLLOUT, 0};
        poll(&entry, 1, 100);
        continue;
      }
      return;
    }
  };
  const bool paced = line_speed_ || gap_ms > 0;
  if (!paced) {
    write_all(bytes.data(), bytes.size());
    return;
  }
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && gap_ms > 0 && (!gap_after || i == *gap_after)) {
      next += std::chrono::milliseconds(gap_ms);
    }
    // A byte is there once its ten bits have passed on the line.
    if (line_speed_) next += kByteTime;
    std::this_thread::sleep_until(next);
    write_all(&bytes[i], 1);
  }
}

void FrameServer::Log(const char* direction, const Bytes& frame) const {
  char hex[3 * 600 + 1];
  size_t used = 0;
  for (size_t i = 0; i < frame.size() && used + 4 < sizeof hex; ++i) {
    used += static_cast<size_t>(std::snprintf(hex + used, sizeof hex - used, "%02X ", frame[i]));
  }
  hex[used] = '\0';
  const uint16_t address = frame.size() >= 3 ? static_cast<uint16_t>(frame[1] << 8 | frame[2]) : 0;
  const uint8_t code = frame.size() > kFrameHeaderSize ? frame[kFrameHeaderSize] : 0;
  std::fprintf(stderr, "%s %s(%s %04X: %s)\n", direction, hex, direction[0] == '<' ? "to" : "from",
               address, CommandName(code));
}

}  // namespace tq37sim
