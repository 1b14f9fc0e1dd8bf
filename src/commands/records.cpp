// Reading the data records, and clearing them.
#include "commands/catalogue.h"

namespace tq37 {
namespace {

// Two-byte guard for the older clear command, six bytes for the newer one:
// a device clears only when the request carries its guard.
constexpr uint8_t kLegacyClearGuard[2] = {0x5A, 0xA5};
constexpr uint8_t kClearGuard[6] = {0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL ReadDataFPC(int32_t port, int32_t address, int32_t, uint8_t* records) {
  return RunCommand(kReadData,
                    {.port = port, .address = RequestAddress(address), .output = records});
}

int32_t TQ37_CALL KX_ClearData(int32_t port, int32_t address) {
  return RunCommand(kLegacyClear, {.port = port,
                                   .address = RequestAddress(address),
                                   .payload = kLegacyClearGuard,
                                   .payload_length = sizeof kLegacyClearGuard});
}

int32_t TQ37_CALL ClearDataFPC(int32_t port, int32_t address, uint8_t* echo) {
  return RunCommand(kClear, {.port = port,
                             .address = RequestAddress(address),
                             .payload = kClearGuard,
                             .payload_length = sizeof kClearGuard,
                             .output = echo});
}
