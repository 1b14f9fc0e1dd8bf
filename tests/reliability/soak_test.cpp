// Soak: many transactions in one process, every command export and every
// outcome mixed: success, a refused or misaddressed reply, damaged check
// bytes, a bad header, a length field past the store, a missing or busy port,
// a bad argument, and a few real time-outs. After each call the result is the
// expected one, the caller's buffer holds what it must, the line is free and
// no descriptor is left; resident memory does not grow.
//
// The virtual device runs in a child process, so that the memory and the
// descriptors measured here are the library's and this loop's alone; the loop
// allocates nothing once it has started. TQ37_SOAK_TRANSACTIONS sets the
// number of transactions (default 10000).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "call_table.h"
#include "line_probe.h"
#include "sim.h"

namespace tq37rel {
namespace {

using tq37sim::Bytes;

// Messages to the device process: a kind byte, a 16-bit length, the bytes of
// a scripted reply; each is acknowledged with one byte once it is queued.
constexpr uint8_t kScriptRaw = 'R';
constexpr uint8_t kScriptSilence = 'S';

bool ReadAll(int fd, void* data, size_t size) {
  auto* at = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The device process: serves device 5 on a new pseudo-terminal, tells the
// parent its path, then queues the scripted replies it is sent.
[[noreturn]] void ServeDevice(int control) {
  tq37sim::FrameServer server;
  tq37sim::DeviceState state = tq37sim::DefaultState(kDevice);
  state.records.clear();
  server.AddDevice(tq37sim::Device(state));
  const std::string& path = server.path();
  const uint16_t length = static_cast<uint16_t>(server.ok() ? path.size() : 0);
  WriteAll(control, &length, sizeof length);
  WriteAll(control, path.data(), length);
  server.Start();
  for (;;) {
    uint8_t kind;
    uint16_t size;
    if (!ReadAll(control, &kind, 1) || !ReadAll(control, &size, sizeof size)) break;
    tq37sim::ScriptedReply reply;
    reply.raw.resize(size);
    if (!ReadAll(control, reply.raw.data(), size)) break;
    if (kind == kScriptSilence) reply.kind = tq37sim::ScriptedReply::Kind::kSilence;
    server.Script(std::move(reply));
    const uint8_t ack = 'k';
    if (!WriteAll(control, &ack, 1)) break;
  }
  server.Stop();
  _exit(0);
}

enum class Outcome : uint8_t {
  kSuccess,       // the device's own answer
  kRefused,       // status byte 0, or a wrong echo where there is no status byte
  kOtherAddress,  // a reply from address 6
  kDamagedCheck,  // check bytes swapped
  kBadHeader,     // the first byte is not the start byte
  kLengthPastStore,
  kPortMissing,
  kPortBusy,
  kBadArgument,  // a device number out of range, a text that is not hex
  kTimeOut,      // silence: costs the 1 s time-out
};
constexpr size_t kOutcomes = 9;  // all but kTimeOut, which is placed by hand

// A scripted reply for one export, built before the loop starts.
struct Scripted {
  uint8_t message[3 + 64];
  size_t size = 0;
};

Scripted Message(uint8_t kind, const Bytes& raw) {
  Scripted s;
  s.message[0] = kind;
  const uint16_t length = static_cast<uint16_t>(raw.size());
  std::memcpy(s.message + 1, &length, sizeof length);
  if (!raw.empty()) std::memcpy(s.message + 3, raw.data(), raw.size());
  s.size = 3 + raw.size();
  return s;
}

struct ExportScripts {
  Scripted refused, other_address, damaged, bad_header, past_store;
};

ExportScripts ScriptsFor(const ExportInfo& e) {
  uint8_t body[32];
  const size_t length = tq37fuzz::WriteGoodBody(e, kDevice, body);
  Bytes good(body, body + length);
  Bytes refused = good;
  if (e.status_byte) {
    refused[1] = 0;
  } else {
    refused[0] ^= 0x01;
  }
  Bytes damaged = tq37sim::BuildFrame(kDevice, good);
  std::swap(damaged[6], damaged[7]);
  if (damaged[6] == damaged[7]) damaged[6] ^= 0xFF;
  Bytes bad_header = tq37sim::BuildFrame(kDevice, good);
  bad_header[0] = 0x55;
  const Bytes past_store = {0xAA, 0x00, kDevice, 0x10, 0xFF, 0xFF, 0x00, 0x00, e.code};
  // A reply from another address passes where the address is not checked;
  // let it carry the device's own number then.
  if (e.output == tq37fuzz::Output::kNumberBytes) {
    good[2] = 0x00;
    good[3] = kDevice;
  }
  return {Message(kScriptRaw, tq37sim::BuildFrame(kDevice, refused)),
          Message(kScriptRaw, tq37sim::BuildFrame(kDevice + 1, good)), Message(kScriptRaw, damaged),
          Message(kScriptRaw, bad_header), Message(kScriptRaw, past_store)};
}

// What a successful call leaves in the buffer, for the values the warm-up
// gave the device.
struct Expected {
  int32_t value = 0;  // the value style's result
  Bytes output;
  bool checked = true;  // false: the value changes by itself (the clock)
};

const ExportInfo& ByCode(uint8_t code) {
  size_t i = 0;
  while (i + 1 < kExportCount && kExports[i].code != code) ++i;
  return kExports[i];
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    device_ = fork();
    ASSERT_GE(device_, 0);
    if (device_ == 0) {
      close(pair[0]);
      ServeDevice(pair[1]);
    }
    close(pair[1]);
    control_ = pair[0];
    uint16_t length = 0;
    ASSERT_TRUE(ReadAll(control_, &length, sizeof length));
    ASSERT_GT(length, 0) << "the device process has no pseudo-terminal";
    path_.resize(length);
    ASSERT_TRUE(ReadAll(control_, path_.data(), length));
    setenv("TQ37_COM3", path_.c_str(), 1);
    setenv("TQ37_COM4", "/nonexistent/tq37-soak", 1);
  }
  void TearDown() override {
    close(control_);
    int status = 0;
    waitpid(device_, &status, 0);
  }

  bool Send(const Scripted& s) {
    uint8_t ack = 0;
    return WriteAll(control_, s.message, s.size) && ReadAll(control_, &ack, 1) && ack == 'k';
  }

  pid_t device_ = -1;
  int control_ = -1;
  std::string path_;
};

// Who holds the line's lock, for the message of a line that is not free.
std::string LockHolder(const std::string& path, pid_t device) {
  const std::optional<int> holder = tq37sim::LockHolderOf(path);
  if (!holder) return "no lock is held on it now";
  if (*holder == 0) return "its lock's holder cannot be seen from here";
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(*holder) + "/comm"), name);
  return "its lock is held by " + std::to_string(*holder) + " " + name +
         (*holder == device     ? " (the device process)"
          : *holder == getpid() ? " (this test)"
                                : "");
}

uint64_t NextRandom(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return *state >> 33;
}

size_t Transactions() {
  const char* setting = std::getenv("TQ37_SOAK_TRANSACTIONS");
  if (setting == nullptr || *setting == '\0') return 10000;
  return static_cast<size_t>(std::strtoull(setting, nullptr, 10));
}

TEST_F(SoakTest, EveryCommandAndOutcomeMixedLeaksNothing) {
  const size_t transactions = Transactions();
  ASSERT_GT(transactions, 0u);

  // The device's values, set once; the loop sets the same ones again.
  CallerBuffer buffer;
  for (const ExportInfo& e : kExports) {
    if (e.argument == Argument::kByte || e.argument == Argument::kText) {
      buffer.PrepareFor(e);
      ASSERT_EQ(Call(e, kPort, kDevice, AcceptedValue(e), &buffer), RC_OK) << e.name;
    }
  }
  Expected expected[kExportCount];
  ExportScripts scripts[kExportCount];
  for (size_t i = 0; i < kExportCount; ++i) {
    const ExportInfo& e = kExports[i];
    scripts[i] = ScriptsFor(e);
    switch (e.output) {
      case tq37fuzz::Output::kSettingByte:
        expected[i].output = {0x2A};
        break;
      case tq37fuzz::Output::kNumberBytes:
        expected[i].output = {0x00, kDevice};
        break;
      case tq37fuzz::Output::kHex:
        if (e.code == 0xC9) {
          expected[i].checked = false;  // the clock ticks
        } else {
          // The network block: the 14 bytes on the line, then six of '0'.
          const std::string text =
              e.code == 0xE2 ? std::string(AcceptedText(ByCode(0xD2)), 28) + std::string(12, '0')
                             : std::string(AcceptedText(ByCode(0xD3)));
          expected[i].output.assign(text.begin(), text.end());
        }
        break;
      case tq37fuzz::Output::kRecords:
        expected[i].output = {0x00};  // the device holds none
        break;
      case tq37fuzz::Output::kEcho:
        expected[i].output = {0xF5};
        break;
      case tq37fuzz::Output::kValue:
        expected[i].value = 0x100 | 0x2A;  // status byte 1, relay on-time 0x2A
        break;
      case tq37fuzz::Output::kNone:
        break;
    }
  }
  const Scripted silence = Message(kScriptSilence, {});
  const int busy = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(busy, 0);

  uint64_t random = 37;
  const size_t warm_up = transactions < 1000 ? transactions / 10 : 100;
  const size_t time_outs[] = {transactions / 4, transactions / 2, 3 * transactions / 4};
  int descriptors = -1;
  long resident = -1, resident_peak = 0;
  size_t counts[kOutcomes + 1] = {};
  double slowest = 0;
  size_t failures = 0;
  // The command of the last real time-out, while its late reply may still
  // come: the next call of the same command waits one time-out of quiet on
  // the line first, unless the time-out is two time-outs old.
  int given_up_code = -1;
  auto given_up_at = std::chrono::steady_clock::now();

  for (size_t n = 0; n < transactions && failures < 20; ++n) {
    if (n == warm_up) {
      descriptors = OpenDescriptorCount();
      resident = ResidentPages();
    }
    const size_t index = NextRandom(&random) % kExportCount;
    const ExportInfo& e = kExports[index];
    auto outcome = static_cast<Outcome>(NextRandom(&random) % kOutcomes);
    for (size_t t : time_outs) {
      if (n == t) outcome = Outcome::kTimeOut;
    }
    const bool pre_port_test =
        e.argument == Argument::kDeviceNumber || e.argument == Argument::kText;
    if (outcome == Outcome::kBadArgument && !pre_port_test) outcome = Outcome::kSuccess;

    int32_t port = kPort;
    int32_t value = AcceptedValue(e);
    buffer.PrepareFor(e);
    int32_t want = e.style == Style::kValue ? expected[index].value : RC_OK;
    bool sent = true;
    switch (outcome) {
      case Outcome::kSuccess:
        break;
      case Outcome::kRefused:
        ASSERT_TRUE(Send(scripts[index].refused));
        want = ReplyRefused(e);
        break;
      case Outcome::kOtherAddress:
        ASSERT_TRUE(Send(scripts[index].other_address));
        if (e.address_rule != tq37fuzz::AddressRule::kNone) want = ReplyRefused(e);
        break;
      case Outcome::kDamagedCheck:
        ASSERT_TRUE(Send(scripts[index].damaged));
        want = FailedExchange(e, RC_REPLY);
        break;
      case Outcome::kBadHeader:
        ASSERT_TRUE(Send(scripts[index].bad_header));
        want = FailedExchange(e, RC_HEADER);
        break;
      case Outcome::kLengthPastStore:
        ASSERT_TRUE(Send(scripts[index].past_store));
        want = FailedExchange(e, RC_REPLY);
        break;
      case Outcome::kPortMissing:
        port = 4;
        want = PortFailure(e);
        sent = false;
        break;
      case Outcome::kPortBusy:
        ASSERT_EQ(flock(busy, LOCK_EX | LOCK_NB), 0);
        want = PortFailure(e);
        sent = false;
        break;
      case Outcome::kBadArgument:
        if (e.argument == Argument::kDeviceNumber) {
          value = 33;
          want = RC_RANGE;
        } else {
          buffer.bytes[3] = ' ';
          std::memcpy(buffer.before, buffer.bytes, CallerBuffer::kSize);
          want = RC_HEX;
        }
        sent = false;
        break;
      case Outcome::kTimeOut:
        ASSERT_TRUE(Send(silence));
        want = FailedExchange(e, RC_HEADER);
        break;
    }

    int32_t result = 0;
    const double ms = Milliseconds([&] { result = Call(e, port, kDevice, value, &buffer); });
    if (outcome == Outcome::kPortBusy) flock(busy, LOCK_UN);
    ++counts[static_cast<size_t>(outcome)];
    const bool after_give_up =
        port == kPort && sent && e.code == given_up_code &&
        std::chrono::steady_clock::now() - given_up_at < std::chrono::milliseconds(2000);
    if (port == kPort && sent && e.code == given_up_code) given_up_code = -1;
    if (outcome == Outcome::kTimeOut) {
      EXPECT_GE(ms, 950) << e.name;
      EXPECT_LT(ms, 1700) << e.name;
      given_up_code = e.code;
      given_up_at = std::chrono::steady_clock::now();
    } else if (after_give_up) {
      EXPECT_LT(ms, 1000 + 950) << e.name << ": one quiet time-out, then its own reply";
    } else if (ms > slowest) {
      slowest = ms;
    }

    bool ok = result == want;
    EXPECT_EQ(result, want) << "transaction " << n << ": " << e.name << ", outcome "
                            << static_cast<int>(outcome);
    if (Succeeded(e, want) && outcome != Outcome::kBadArgument) {
      const Expected& x = expected[index];
      const size_t written = x.checked ? x.output.size() : 2u * e.value_bytes;
      bool holds = e.argument == Argument::kText ? buffer.HoldsConvertedText(e)
                                                 : buffer.UntouchedFrom(written);
      if (x.checked && written != 0) {
        holds = holds && std::memcmp(buffer.bytes, x.output.data(), written) == 0;
      }
      EXPECT_TRUE(holds) << "transaction " << n << ": " << e.name << " output";
      ok = ok && holds;
    } else if (sent || outcome == Outcome::kPortMissing || outcome == Outcome::kPortBusy) {
      const bool holds = buffer.AsAfterAFailure(e);
      EXPECT_TRUE(holds) << "transaction " << n << ": " << e.name << " buffer after failure";
      ok = ok && holds;
    } else {
      const bool holds = buffer.Untouched();
      EXPECT_TRUE(holds) << "transaction " << n << ": " << e.name << " refused argument";
      ok = ok && holds;
    }
    const bool free = PortIsFree(path_.c_str());
    EXPECT_TRUE(free) << "transaction " << n << ": " << e.name << ": the line is not free; "
                      << LockHolder(path_, device_);
    ok = ok && free;
    if (descriptors >= 0) {
      const int now = OpenDescriptorCount();
      EXPECT_EQ(now, descriptors) << "transaction " << n << ": " << e.name;
      ok = ok && now == descriptors;
    }
    if (n % 1000 == 999) {
      const long pages = ResidentPages();
      if (pages > resident_peak) resident_peak = pages;
    }
    if (!ok) ++failures;
  }
  close(busy);

  const long final_pages = ResidentPages();
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  static const char* const names[] = {"success",       "refused",    "other address",
                                      "damaged check", "bad header", "length past the store",
                                      "port missing",  "port busy",  "bad argument",
                                      "time-out"};
  std::printf("soak: %zu transactions:", transactions);
  for (size_t o = 0; o <= kOutcomes; ++o) {
    std::printf("%s %s %zu", o == 0 ? "" : ",", names[o], counts[o]);
  }
  std::printf(
      "\nsoak: resident %ld kB after warm-up, %ld kB at the end (peak sample %ld kB); "
      "slowest call without a time-out %.1f ms\n",
      resident * page_kb, final_pages * page_kb, resident_peak * page_kb, slowest);
  EXPECT_EQ(OpenDescriptorCount(), descriptors - 1) << "only the busy holder is gone";
  // A leak of even a few bytes a call would pass this in a long run; allow
  // the allocator and the sanitizer their own bookkeeping. Failed checks
  // keep their messages, which grow the resident set of their own: the
  // growth says something of the library only in a run without them.
  if (failures == 0) {
    EXPECT_LE((final_pages - resident) * page_kb, 1024) << "resident memory grew";
  } else {
    std::printf("soak: resident memory not judged: %zu transactions failed\n", failures);
  }
  EXPECT_LT(slowest, 950) << "a scripted reply must never cost the time-out";
}

}  // namespace
}  // namespace tq37rel
