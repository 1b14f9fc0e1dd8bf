// A serial line whose device is the fuzzer: the bytes the device sends, how
// many of them each read delivers, whether the line ends after a read and
// which open step fails all come from the fuzz input. It takes the place of
// the library's serial kind of link (tq37::UseSerialDouble), records what the
// library did with it, and stops the process at once on misuse (an
// operation on a line that is not held, an open over a held one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq37fuzz {

// The steps of opening and configuring a line, as the fuzz input names them;
// kNone fails nothing, kOpen fails the open itself (nothing held), any other
// fails a setting with the line held.
enum class OpenStep : uint8_t {
  kNone,
  kOpen,
  kGetState,
  kSetState,
  kQueues,
  kClearError,
  kPurge,
  kTimeouts,
  kClearDtr,
  kClearRts,
};

// How one read behaves. shortfall 0 delivers what the read asks for (as far
// as the device's bytes go); n > 0 delivers n bytes fewer, as when a read
// times out while the rest of the frame is still on its way. ends makes the
// line end after the read.
struct ReadPlan {
  uint8_t shortfall = 0;
  bool ends = false;
};

constexpr size_t kLoggedReads = 4;
constexpr size_t kLoggedWriteBytes = 64;

struct LoggedRead {
  const uint8_t* buffer;
  uint32_t count;      // bytes asked for
  uint32_t delivered;  // bytes given
};

struct FuzzPort {
  // Set before each call.
  const uint8_t* stream = nullptr;  // what the device sends
  size_t stream_size = 0;
  OpenStep failing = OpenStep::kNone;
  bool writes_fail = false;
  ReadPlan plans[2];  // the first and the second read; later reads get plans[0]

  // What the library did.
  size_t stream_used = 0;
  bool held = false;
  uint32_t open_attempts = 0;
  uint32_t closes = 0;  // closes of a held line
  uint32_t reads = 0;
  LoggedRead read_log[kLoggedReads] = {};
  uint32_t writes = 0;
  uint32_t written_count = 0;  // all bytes written (those past the log included)
  uint8_t written[kLoggedWriteBytes] = {};
};

extern FuzzPort fuzz_port;

// Forgets everything of the last call and sets up the next one.
void ResetFuzzPort(const uint8_t* stream, size_t stream_size, OpenStep failing, bool writes_fail,
                   ReadPlan first, ReadPlan second);

}  // namespace tq37fuzz
