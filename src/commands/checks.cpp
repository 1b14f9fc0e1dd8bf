// The commands that need nothing beyond the frame: address confirmation,
// presence, and the 16-bit record value.
#include "commands/catalogue.h"

using namespace tq37;

int32_t TQ37_CALL KX_CheckSelf(int32_t port, int32_t address) {
  return RunCommand(kCheckSelf, {.port = port, .address = RequestAddress(address)});
}

int32_t TQ37_CALL OnlineCheckFPC(int32_t port, int32_t address) {
  return RunCommand(kOnlineCheck, {.port = port, .address = RequestAddress(address)});
}

int32_t TQ37_CALL KX_GetRecord(int32_t port, int32_t address) {
  return RunCommand(kGetRecord, {.port = port, .address = RequestAddress(address)});
}
