// The serial kind of link replaced by tq37fuzz::fuzz_port.
#include "fuzz_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/port_link.h"

namespace tq37fuzz {
namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "port misused: %s\n", what);
  std::abort();
}

// Plays the device from the plans in fuzz_port and logs there too, so the record outlives the link
// object. held_ belongs to this one link, while fuzz_port.held spans links and catches a second
// open.
class FuzzLink final : public tq37::Link {
 public:
  bool Open(const tq37::LinkTarget&, uint32_t timeout_ms, tq37::Deadline&) override {
    if (fuzz_port.held) Misuse("open over a held line");
    // 1000 ms is the library's default, so a run with another TQ37_TIMEOUT_MS in its environment
    // stops here.
    if (timeout_ms != 1000) Misuse("a time-out other than 1 s");
    ++fuzz_port.open_attempts;
    if (fuzz_port.failing == OpenStep::kOpen) {
      return NoteFailure("open", TQ37_FAULT_SYSTEM, "open", ENOENT, "No such file or directory");
    }
    // Held is set before the settings can fail: after such a failure the line still has to be
    // released, or the next Open aborts.
    held_ = true;
    fuzz_port.held = true;
    if (fuzz_port.failing != OpenStep::kNone) {
      return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "tcsetattr", EIO,
                         "Input/output error");
    }
    return true;
  }
  bool Write(const uint8_t* frame, uint32_t count) override {
    Held("Write");
    for (uint32_t i = 0; i < count; ++i) {
      if (fuzz_port.written_count < kLoggedWriteBytes) {
        fuzz_port.written[fuzz_port.written_count] = frame[i];
      }
      // Counts past the log's end: a 70-byte write stores 64 bytes and leaves 70 here.
      ++fuzz_port.written_count;
    }
    ++fuzz_port.writes;
    if (!fuzz_port.writes_fail) return true;
    return NoteFailure("write", TQ37_FAULT_SYSTEM, "write", EIO, "Input/output error");
  }
  uint32_t Read(uint8_t* buffer, uint32_t count, tq37::Deadline&) override {
    Held("Read");
    const ReadPlan plan = fuzz_port.plans[fuzz_port.reads < 2 ? fuzz_port.reads : 0];
    // Unsigned, so the test prevents wrapping: count 8 with shortfall 3 gives 5, with shortfall 10
    // gives 0.
    uint32_t wanted = count > plan.shortfall ? count - plan.shortfall : 0;
    const size_t left = fuzz_port.stream_size - fuzz_port.stream_used;
    if (wanted > left) wanted = static_cast<uint32_t>(left);
    // An empty stream may be a null pointer, which memcpy must not be given.
    if (wanted != 0) std::memcpy(buffer, fuzz_port.stream + fuzz_port.stream_used, wanted);
    fuzz_port.stream_used += wanted;
    if (fuzz_port.reads < kLoggedReads)
      fuzz_port.read_log[fuzz_port.reads] = {buffer, count, wanted};
    ++fuzz_port.reads;
    if (plan.ends) NoteEnd("the line ended");
    return wanted;
  }
  // The stream is the reply to this call's request.
  bool AwaitQuiet(uint32_t, tq37::Deadline&) override { return true; }
  void Close() override {
    held_ = false;
    fuzz_port.held = false;
    ++fuzz_port.closes;
  }
  // Releases the line like Close but leaves closes unchanged.
  void Abandon() override {
    held_ = false;
    fuzz_port.held = false;
  }

 private:
  void Held(const char* operation) const {
    if (!held_) {
      std::fprintf(stderr, "port misused: %s on a line that is not held\n", operation);
      std::abort();
    }
  }
};

// Constructs in the caller's storage, which must be large enough and aligned for a FuzzLink.
tq37::Link* MakeFuzzLink(void* space) { return new (space) FuzzLink; }

}  // namespace

FuzzPort fuzz_port;

void ResetFuzzPort(const uint8_t* stream, size_t stream_size, OpenStep failing, bool writes_fail,
                   ReadPlan first, ReadPlan second) {
  tq37::UseSerialDouble(MakeFuzzLink);
  // Clears held and the logs as well, so results must be checked before this.
  fuzz_port = FuzzPort{};
  // Only the pointer is kept; the bytes must outlive the call under test.
  fuzz_port.stream = stream;
  fuzz_port.stream_size = stream_size;
  fuzz_port.failing = failing;
  fuzz_port.writes_fail = writes_fail;
  fuzz_port.plans[0] = first;
  fuzz_port.plans[1] = second;
}

}  // namespace tq37fuzz
