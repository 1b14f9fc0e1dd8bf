// One-byte settings and the device number.
#include "commands/call_record.h"
#include "commands/catalogue.h"

namespace tq37 {
namespace {

// Sends the low eight bits of value as the whole payload. The cast does no range test: 300 goes
// out as 44 and -1 as 255.
int32_t SetByte(const Command& command, int32_t port, int32_t address, int32_t value) {
  const uint8_t payload[1] = {static_cast<uint8_t>(value)};
  return RunCommand(command, {.port = port,
                              .address = RequestAddress(address),
                              .payload = payload,
                              .payload_length = sizeof payload});
}

// Passes no payload, only the place for the answer.
int32_t ReadByte(const Command& command, int32_t port, int32_t address, uint8_t* value) {
  return RunCommand(command, {.port = port, .address = RequestAddress(address), .output = value});
}

// The number on the line: high byte, then low byte.
int32_t SetNumber(const Command& command, int32_t port, int32_t address, uint16_t number) {
  // The number 300 is 0x012C and gives the bytes 01 2C. The shifts fix this order, whatever the
  // byte order of the processor.
  const uint8_t payload[2] = {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  // Two addresses take part: the request goes to the address the caller knows the device by, while
  // expected_address carries the number being given to it.
  return RunCommand(command, {.port = port,
                              .address = RequestAddress(address),
                              .payload = payload,
                              .payload_length = sizeof payload,
                              .expected_address = number});
}

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL SetChlFPC(int32_t port, int32_t address, int32_t value) {
  return SetByte(kSetChannel, port, address, value);
}
int32_t TQ37_CALL ReadChlFPC(int32_t port, int32_t address, uint8_t* value) {
  return ReadByte(kReadChannel, port, address, value);
}
int32_t TQ37_CALL SetResFPC(int32_t port, int32_t address, int32_t value) {
  return SetByte(kSetRes, port, address, value);
}
int32_t TQ37_CALL ReadResFPC(int32_t port, int32_t address, uint8_t* value) {
  return ReadByte(kReadRes, port, address, value);
}
int32_t TQ37_CALL SetBuzzerFPC(int32_t port, int32_t address, int32_t value) {
  return SetByte(kSetBuzzer, port, address, value);
}
int32_t TQ37_CALL ReadBuzzerFPC(int32_t port, int32_t address, uint8_t* value) {
  return ReadByte(kReadBuzzer, port, address, value);
}
int32_t TQ37_CALL SetRelayOnTimeFPC(int32_t port, int32_t address, int32_t value) {
  return SetByte(kSetRelayOnTime, port, address, value);
}
int32_t TQ37_CALL ReadRelayOnTimeFPC(int32_t port, int32_t address, uint8_t* value) {
  return ReadByte(kReadRelayOnTime, port, address, value);
}
int32_t TQ37_CALL SetModeRstFPC(int32_t port, int32_t address, int32_t value) {
  return SetByte(kSetModeRst, port, address, value);
}
int32_t TQ37_CALL ReadModeRstFPC(int32_t port, int32_t address, uint8_t* value) {
  return ReadByte(kReadModeRst, port, address, value);
}

// Unlike KX_SetNumber, this sets no limit of 32: the low 16 bits of number are sent, high byte
// first.
int32_t TQ37_CALL SetMacFPC(int32_t port, int32_t address, int32_t number) {
  return SetNumber(kSetMac, port, address, static_cast<uint16_t>(number));
}

// There is no address parameter: the request goes to ADDRESS_ANY, so the caller need not know the
// device's number to ask for it.
int32_t TQ37_CALL ReadMacFPC(int32_t port, uint8_t* number) {
  return RunCommand(kReadMac, {.port = port, .address = ADDRESS_ANY, .output = number});
}

int32_t TQ37_CALL KX_SetNumber(int32_t port, int32_t address, int32_t number) {
  // The range test and the request both use this narrowed value, so what is tested is what is
  // sent. A number of -1 becomes 65535 and is refused.
  const uint16_t new_number = static_cast<uint16_t>(number);
  // Only 1 to 32, tested before the port is touched.
  if (new_number == 0 || new_number > 32) {
    // Refused under the same command code that a sent request would have, but without reaching
    // RunCommand.
    return RefuseArgument(kSetNumber.code, port, RequestAddress(address), RC_RANGE,
                          "the device number is not 1 to 32");
  }
  // From here new_number is 1 to 32, so the high byte of the payload is 0: number 32 goes out as
  // 00 20.
  return SetNumber(kSetNumber, port, address, new_number);
}
