// The commands that need nothing beyond the frame: address confirmation,
// presence, and the 16-bit record value.
#include "commands/call_frame.h"

namespace tq37 {
namespace {

// The device names its address a second time, in the reply bytes.
bool ConfirmsAddress(const ReplyStore& reply, const Call& call) {
  return (reply.bytes[1] << 8 | reply.bytes[2]) == call.address;
}

int32_t RecordValue(const ReplyStore& reply, const Call&) {
  return reply.bytes[1] << 8 | reply.bytes[2];
}

constexpr Command kCheckSelf = {
    0xF8, ResultStyle::kPassThrough, AddressCheck::kStrict, 3, false, ConfirmsAddress, nullptr};
constexpr Command kOnlineCheck = {
    0xCE, ResultStyle::kCollapsed, AddressCheck::kNone, 2, true, nullptr, nullptr};
constexpr Command kGetRecord = {0xFD,    ResultStyle::kValue, AddressCheck::kStrict, 3, false,
                                nullptr, RecordValue};

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL KX_CheckSelf(int32_t port, int32_t address) {
  return RunCommand(kCheckSelf, {port, RequestAddress(address)});
}

int32_t TQ37_CALL OnlineCheckFPC(int32_t port, int32_t address) {
  return RunCommand(kOnlineCheck, {port, RequestAddress(address)});
}

int32_t TQ37_CALL KX_GetRecord(int32_t port, int32_t address) {
  return RunCommand(kGetRecord, {port, RequestAddress(address)});
}
