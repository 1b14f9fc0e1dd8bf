// Reading the data records, and clearing them.
#include "commands/call_frame.h"
#include "commands/hex_text.h"

namespace tq37 {
namespace {

constexpr uint16_t kRecordBytes = 4;

// Two-byte guard for the older clear command, six bytes for the newer one:
// a device clears only when the request carries its guard.
constexpr uint8_t kLegacyClearGuard[2] = {0x5A, 0xA5};
constexpr uint8_t kClearGuard[6] = {0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

// The record count, then each whole record as 8 characters. Bytes after the
// last whole record are dropped; a 512-byte store holds at most 127 records.
int32_t DeliverRecords(const ReplyStore& reply, const Call& call) {
  uint8_t* out = static_cast<uint8_t*>(call.output);
  const uint16_t count = static_cast<uint16_t>((reply.length - 1) / kRecordBytes);
  out[0] = static_cast<uint8_t>(count);
  for (uint16_t i = 0; i < count; ++i) {
    BytesToHex(reply.bytes + 1 + kRecordBytes * i, reinterpret_cast<char*>(out + 1 + 8 * i),
               kRecordBytes);
  }
  return 0;
}

int32_t DeliverEcho(const ReplyStore& reply, const Call& call) {
  static_cast<uint8_t*>(call.output)[0] = reply.bytes[0];
  return 0;
}

constexpr Command kReadData = {
    0xFB,          ResultStyle::kPassThrough, AddressCheck::kLenient, kAnyLength, false, nullptr,
    DeliverRecords};
constexpr Command kLegacyClear = {
    0xF5, ResultStyle::kPassThrough, AddressCheck::kStrict, 2, true, nullptr, nullptr};
constexpr Command kClear = {
    0xF5, ResultStyle::kCollapsed, AddressCheck::kStrict, 2, false, nullptr, DeliverEcho};

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL ReadDataFPC(int32_t port, int32_t address, int32_t, uint8_t* records) {
  return RunCommand(kReadData, {port, RequestAddress(address), nullptr, 0, 0, records});
}

int32_t TQ37_CALL KX_ClearData(int32_t port, int32_t address) {
  return RunCommand(kLegacyClear,
                    {port, RequestAddress(address), kLegacyClearGuard, sizeof kLegacyClearGuard});
}

int32_t TQ37_CALL ClearDataFPC(int32_t port, int32_t address, uint8_t* echo) {
  return RunCommand(kClear,
                    {port, RequestAddress(address), kClearGuard, sizeof kClearGuard, 0, echo});
}
