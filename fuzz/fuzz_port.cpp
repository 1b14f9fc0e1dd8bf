// SerialPort with the operating system replaced by tq37fuzz::fuzz_port.
#include "fuzz_port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/serial_port.h"

namespace tq37fuzz {

FuzzPort fuzz_port;

void ResetFuzzPort(const uint8_t* stream, size_t stream_size, OpenStep failing, bool writes_fail,
                   ReadPlan first, ReadPlan second) {
  fuzz_port = FuzzPort{};
  fuzz_port.stream = stream;
  fuzz_port.stream_size = stream_size;
  fuzz_port.failing = failing;
  fuzz_port.writes_fail = writes_fail;
  fuzz_port.plans[0] = first;
  fuzz_port.plans[1] = second;
}

}  // namespace tq37fuzz

namespace tq37 {
namespace {

using tq37fuzz::fuzz_port;
using tq37fuzz::OpenStep;

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "port misused: %s\n", what);
  std::abort();
}

}  // namespace

bool SerialPort::Open(const char*) {
  if (handle_ >= 0 || fuzz_port.held) Misuse("open over a held handle");
  ++fuzz_port.open_attempts;
  if (fuzz_port.failing == OpenStep::kOpen) return false;
  handle_ = 3;
  state_ = {};  // what a port reports: nothing the library relies on
  fuzz_port.held = true;
  return fuzz_port.failing != OpenStep::kGetState;
}

void SerialPort::Release() {
  handle_ = -1;
  fuzz_port.held = false;
  ++fuzz_port.closes;
}

void SerialPort::Abandon() {
  handle_ = -1;
  fuzz_port.held = false;
}

// Every operation below needs a held port.
#define TQ37_FUZZ_HELD(name) \
  if (handle_ < 0) Misuse(name " on a port that is not held")

bool SerialPort::ApplyState() {
  TQ37_FUZZ_HELD("ApplyState");
  return fuzz_port.failing != OpenStep::kSetState;
}

bool SerialPort::SetLineFormat(uint32_t, uint8_t, uint8_t, uint8_t) {
  TQ37_FUZZ_HELD("SetLineFormat");
  return ApplyState();
}

bool SerialPort::SetQueueSizes(uint32_t, uint32_t) {
  TQ37_FUZZ_HELD("SetQueueSizes");
  return fuzz_port.failing != OpenStep::kQueues;
}

bool SerialPort::Purge() {
  TQ37_FUZZ_HELD("Purge");
  return fuzz_port.failing != OpenStep::kClearError && fuzz_port.failing != OpenStep::kPurge;
}

bool SerialPort::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  TQ37_FUZZ_HELD("SetTimeouts");
  read_timeout_ms_ = read_ms;
  write_timeout_ms_ = write_ms;
  if (read_timeout_ms_ != 1000 || write_timeout_ms_ != 1000) Misuse("time-outs other than 1 s");
  return fuzz_port.failing != OpenStep::kTimeouts;
}

bool SerialPort::SetDtr(bool on) {
  TQ37_FUZZ_HELD("SetDtr");
  if (on) Misuse("DTR asserted");
  return fuzz_port.failing != OpenStep::kClearDtr;
}

bool SerialPort::SetRts(bool on) {
  TQ37_FUZZ_HELD("SetRts");
  if (on) Misuse("RTS asserted");
  return fuzz_port.failing != OpenStep::kClearRts;
}

bool SerialPort::ClearModemLines() { return SetDtr(false) && SetRts(false); }

bool SerialPort::Read(uint8_t* buffer, uint32_t count, uint32_t* transferred) {
  TQ37_FUZZ_HELD("Read");
  const tq37fuzz::ReadPlan plan = fuzz_port.plans[fuzz_port.reads < 2 ? fuzz_port.reads : 0];
  uint32_t wanted = count > plan.shortfall ? count - plan.shortfall : 0;
  const size_t left = fuzz_port.stream_size - fuzz_port.stream_used;
  if (wanted > left) wanted = static_cast<uint32_t>(left);
  if (wanted != 0) std::memcpy(buffer, fuzz_port.stream + fuzz_port.stream_used, wanted);
  fuzz_port.stream_used += wanted;
  if (fuzz_port.reads < tq37fuzz::kLoggedReads) {
    fuzz_port.read_log[fuzz_port.reads] = {buffer, count, wanted};
  }
  ++fuzz_port.reads;
  if (transferred != nullptr) *transferred = wanted;
  return !plan.fails;
}

bool SerialPort::Write(const uint8_t* buffer, uint32_t count) {
  TQ37_FUZZ_HELD("Write");
  for (uint32_t i = 0; i < count; ++i) {
    if (fuzz_port.written_count < tq37fuzz::kLoggedWriteBytes) {
      fuzz_port.written[fuzz_port.written_count] = buffer[i];
    }
    ++fuzz_port.written_count;
  }
  ++fuzz_port.writes;
  return !fuzz_port.writes_fail;
}

bool SerialPort::WriteByte(uint8_t value) { return Write(&value, 1); }

}  // namespace tq37
