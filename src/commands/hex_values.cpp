// The clock, the network block and the Ethernet address, carried as HexText.
#include <cstring>

#include "commands/call_frame.h"
#include "commands/hex_text.h"

namespace tq37 {
namespace {

// The network block is 20 bytes in the host's text; the line carries 14.
constexpr uint16_t kNetworkTextBytes = 20;
constexpr uint16_t kNetworkLineBytes = 14;

// A reader's text: the value's bytes after the echo, as HexText. Bytes the
// line does not carry are written as '0' characters, never from the store.
template <uint16_t kLineBytes, uint16_t kTextBytes>
int32_t DeliverHex(const ReplyStore& reply, const Call& call) {
  char* text = static_cast<char*>(call.output);
  BytesToHex(reply.bytes + 1, text, kLineBytes);
  std::memset(text + 2 * kLineBytes, '0', 2 * (kTextBytes - kLineBytes));
  return 0;
}

constexpr Command Setter(uint8_t code) {
  return {code, ResultStyle::kCollapsed, AddressCheck::kLenient, 2, true, nullptr, nullptr};
}
template <uint16_t kLineBytes, uint16_t kTextBytes>
constexpr Command Reader(uint8_t code) {
  return {code,    ResultStyle::kPassThrough,         AddressCheck::kLenient, kLineBytes + 1, false,
          nullptr, DeliverHex<kLineBytes, kTextBytes>};
}

constexpr Command kSetTime = Setter(0xC8), kReadTime = Reader<6, 6>(0xC9);
constexpr Command kSetNetwork = Setter(0xD2);
constexpr Command kReadNetwork = Reader<kNetworkLineBytes, kNetworkTextBytes>(0xE2);
constexpr Command kSetEthernet = Setter(0xD3), kReadEthernet = Reader<6, 6>(0xE3);

// Converts the caller's text in place, then sends the first line_bytes of it.
int32_t SetHex(const Command& command, int32_t port, int32_t address, char* text,
               uint16_t text_bytes, uint16_t line_bytes) {
  uint8_t* buffer = reinterpret_cast<uint8_t*>(text);
  if (HexToBytesInPlace(buffer, static_cast<uint16_t>(2 * text_bytes)) != 0) return RC_HEX;
  return RunCommand(command, {port, RequestAddress(address), buffer, line_bytes});
}

int32_t ReadHex(const Command& command, int32_t port, int32_t address, char* text) {
  return RunCommand(command, {port, RequestAddress(address), nullptr, 0, 0, text});
}

}  // namespace
}  // namespace tq37

using namespace tq37;

int32_t TQ37_CALL SetTimeFPC(int32_t port, int32_t address, char* text12) {
  return SetHex(kSetTime, port, address, text12, 6, 6);
}
int32_t TQ37_CALL ReadTimeFPC(int32_t port, int32_t address, char* text12) {
  return ReadHex(kReadTime, port, address, text12);
}
int32_t TQ37_CALL SetTcpPrmFPC(int32_t port, int32_t address, char* text40) {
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
