// The clock, the network block and the Ethernet address, carried as HexText.
#include "commands/call_record.h"
#include "commands/catalogue.h"
#include "base/hex_text.h"

namespace tq37 {
namespace {

// Converts the caller's text in place, then sends the first line_bytes of it.
int32_t SetHex(const Command& command, int32_t port, int32_t address, char* text,
               uint16_t text_bytes, uint16_t line_bytes) {
  // The caller's own buffer is overwritten: after a valid text its first text_bytes bytes hold
  // binary values, so it cannot be passed again as text. It needs 2 * text_bytes characters but no
  // terminator, as the conversion goes by count.
  uint8_t* buffer = reinterpret_cast<uint8_t*>(text);
  if (HexToBytesInPlace(buffer, static_cast<uint16_t>(2 * text_bytes)) != 0) {
    return RefuseArgument(command.code, port, RequestAddress(address), RC_HEX,
                          "the text is not hexadecimal");
  }
  return RunCommand(command, {.port = port,
                              .address = RequestAddress(address),
                              .payload = buffer,
                              .payload_length = line_bytes});
}

// RunCommand gets text as its output with no size beside it, so the caller has to provide enough
// room for the command's data.
int32_t ReadHex(const Command& command, int32_t port, int32_t address, char* text) {
  return RunCommand(command, {.port = port, .address = RequestAddress(address), .output = text});
}

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL SetTimeFPC(int32_t port, int32_t address, char* text12) {
  // Twelve characters become six bytes, and all six are sent.
  return SetHex(kSetTime, port, address, text12, 6, 6);
}
int32_t TQ37_CALL ReadTimeFPC(int32_t port, int32_t address, char* text12) {
  return ReadHex(kReadTime, port, address, text12);
}
int32_t TQ37_CALL SetTcpPrmFPC(int32_t port, int32_t address, char* text40) {
  // Digits beyond the first kNetworkLineBytes bytes, if there are any, are still tested, so a bad
  // one there refuses the call as well.
  return SetHex(kSetNetwork, port, address, text40, kNetworkTextBytes, kNetworkLineBytes);
}
int32_t TQ37_CALL ReadTcpPrmFPC(int32_t port, int32_t address, char* text40) {
  return ReadHex(kReadNetwork, port, address, text40);
}
int32_t TQ37_CALL SetEthMacFPC(int32_t port, int32_t address, char* text12) {
  return SetHex(kSetEthernet, port, address, text12, 6, 6);
}
int32_t TQ37_CALL ReadEthMacFPC(int32_t port, int32_t address, char* text12) {
  return ReadHex(kReadEthernet, port, address, text12);
}
