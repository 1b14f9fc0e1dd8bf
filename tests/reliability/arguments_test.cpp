// Arguments a host may get wrong, against every export over a real
// pseudo-terminal: out-of-range port numbers and addresses, values wider than
// their field, and hex texts holding NUL, blanks or lower case. Each gives its
// documented result and touches nothing beyond what it states.
#include <climits>
#include <string>

#include "line_fixture.h"

namespace tq37rel {
namespace {

using tq37sim::Bytes;

TEST_F(LineTest, PortNumbersCountByTheirLowEightBitsOnly) {
  // 0 and 256 name COM0, which has no device; 257 and -1 name COM1 and
  // COM255, which lead to the device.
  const struct {
    int32_t port;
    bool reaches_device;
  } ports[] = {{0, false}, {256, false}, {257, true}, {-1, true}};
  for (const ExportInfo& e : kExports) {
    for (const auto& p : ports) {
      CallerBuffer buffer;
      buffer.PrepareFor(e);
      const size_t seen = RequestsSeen();
      const int32_t result = Call(e, p.port, kDevice, AcceptedValue(e), &buffer);
      if (p.reaches_device) {
        EXPECT_TRUE(Succeeded(e, result)) << e.name << " port " << p.port << ": " << result;
        EXPECT_EQ(RequestsSeen(), seen + 1) << e.name << " port " << p.port;
      } else {
        EXPECT_EQ(result, PortFailure(e)) << e.name << " port " << p.port;
        EXPECT_EQ(RequestsSeen(), seen) << e.name << " port " << p.port;
        EXPECT_TRUE(buffer.AsAfterAFailure(e)) << e.name << " port " << p.port;
      }
      EXPECT_TRUE(PortIsFree(path())) << e.name << " port " << p.port;
    }
  }
}

TEST_F(LineTest, AddressesCountByTheirLowSixteenBitsOnly) {
  for (const ExportInfo& e : kExports) {
    const uint16_t any = ADDRESS_ANY;
    // -1 is ADDRESS_ANY: the device (number 5) answers under its own number,
    // which only the strict check refuses.
    {
      CallerBuffer buffer;
      buffer.PrepareFor(e);
      const int32_t result = Call(e, kPort, -1, AcceptedValue(e), &buffer);
      if (e.address_rule == tq37fuzz::AddressRule::kStrict) {
        EXPECT_EQ(result, ReplyRefused(e)) << e.name;
        EXPECT_TRUE(buffer.AsAfterAFailure(e)) << e.name;
      } else {
        EXPECT_TRUE(Succeeded(e, result)) << e.name << ": " << result;
      }
      EXPECT_EQ(server_->Received().back().address, any) << e.name;
    }
    // 0x10000 is address 0: a reply from address 0 passes even the strict
    // check (the number setter wants its reply from the new number).
    {
      const uint16_t from = e.address_rule == tq37fuzz::AddressRule::kNewNumber ? kDevice : 0;
      Script(GoodFrame(e, from, 0));
      CallerBuffer buffer;
      buffer.PrepareFor(e);
      const int32_t result = Call(e, kPort, 0x10000, AcceptedValue(e), &buffer);
      EXPECT_TRUE(Succeeded(e, result)) << e.name << ": " << result;
      EXPECT_EQ(server_->Received().back().address, e.to_any ? any : 0) << e.name;
    }
    EXPECT_TRUE(PortIsFree(path())) << e.name;
  }
}

TEST_F(LineTest, ValuesAreCutToTheirFieldNeverRefusedForTheirWidth) {
  // One-byte settings send the low 8 bits; the device refuses 0xFF.
  const struct {
    int32_t value;
    uint8_t sent;
  } bytes[] = {{-1, 0xFF}, {0x100, 0x00}, {0x1FF, 0xFF}, {0x12A, 0x2A}, {INT_MIN, 0x00}};
  for (const ExportInfo& e : kExports) {
    if (e.argument != Argument::kByte) continue;
    for (const auto& v : bytes) {
      CallerBuffer unused;
      EXPECT_EQ(Call(e, kPort, kDevice, v.value, &unused), v.sent == 0xFF ? RC_REPLY : RC_OK)
          << e.name << " " << v.value;
      EXPECT_EQ(server_->Received().back().payload, Bytes{v.sent}) << e.name << " " << v.value;
    }
  }

  // The device number of the newer setter: the low 16 bits, whatever they
  // are; the device refuses 0 and 0xFFFF.
  const struct {
    int32_t value;
    Bytes sent;
    int32_t result;
  } numbers[] = {{-1, {0xFF, 0xFF}, RC_REPLY},
                 {0x10005, {0x00, 0x05}, RC_OK},
                 {INT_MIN, {0x00, 0x00}, RC_REPLY},
                 {0x7FFF0005, {0x00, 0x05}, RC_OK}};
  for (const auto& n : numbers) {
    EXPECT_EQ(SetMacFPC(kPort, kDevice, n.value), n.result) << n.value;
    EXPECT_EQ(server_->Received().back().payload, n.sent) << n.value;
  }

  // The older setter takes 1 to 32 after the cut, and refuses the rest before
  // the port, even a port that does not exist.
  const size_t seen = RequestsSeen();
  for (int32_t number : {-1, 0, 33, 0x10000, INT_MIN, INT_MAX}) {
    EXPECT_EQ(KX_SetNumber(kPort, kDevice, number), RC_RANGE) << number;
    EXPECT_EQ(KX_SetNumber(0, kDevice, number), RC_RANGE) << number;
  }
  EXPECT_EQ(RequestsSeen(), seen);
  EXPECT_EQ(KX_SetNumber(kPort, kDevice, 0x10005), RC_OK);
  EXPECT_EQ(server_->Received().back().payload, (Bytes{0x00, 0x05}));
}

// The accepted text of a setter with one character replaced.
std::string Spoilt(const ExportInfo& e, size_t position, char c) {
  std::string text(AcceptedText(e));
  text[position] = c;
  return text;
}

TEST_F(LineTest, HexTextsHoldingNulBlanksOrOtherCharactersAreRefusedBeforeThePort) {
  const char refused[] = {'\0', ' ', '\t', 'g', 'G', 'x', '-', '+', '\x80', '\xFF'};
  for (const ExportInfo& e : kExports) {
    if (e.argument != Argument::kText) continue;
    const size_t characters = 2u * e.text_bytes;
    for (size_t position : {size_t{0}, characters / 2 + 1, characters - 1}) {
      for (char c : refused) {
        const std::string text = Spoilt(e, position, c);
        CallerBuffer buffer;
        buffer.Prepare(text.data(), characters);
        const size_t seen = RequestsSeen();
        // Refused before the port, so port 0, which has no device, too.
        for (int32_t port : {kPort, 0}) {
          EXPECT_EQ(Call(e, port, kDevice, 0, &buffer), RC_HEX)
              << e.name << " character " << int(c) << " at " << position;
        }
        EXPECT_EQ(RequestsSeen(), seen) << e.name;
        EXPECT_TRUE(buffer.Untouched()) << e.name << " character " << int(c) << " at " << position;
      }
    }
  }
}

TEST_F(LineTest, HexSettersTakeLowerCaseAndDesCodeRefusesIt) {
  for (const ExportInfo& e : kExports) {
    if (e.argument != Argument::kText) continue;
    std::string text(AcceptedText(e));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CallerBuffer buffer;
    buffer.Prepare(text.data(), text.size());
    EXPECT_NE(Call(e, kPort, kDevice, 0, &buffer), RC_HEX) << e.name;
    EXPECT_TRUE(buffer.HoldsConvertedText(e)) << e.name;
    const Bytes sent(buffer.bytes, buffer.bytes + e.value_bytes);
    EXPECT_EQ(server_->Received().back().payload, sent) << e.name;
  }

  const struct {
    std::string input;
    int32_t result;
  } blocks[] = {
      {"0123456789ABCDEF", 0},
      {"0123456789abcdef", 1},
      {"0123456789ABCDEf", 1},
      {std::string("0123456\0"
                   "89ABCDEF",
                   16),
       1},
      {std::string("0123456789ABCDE\0", 16), 1},
      {std::string("\0"
                   "123456789ABCDEF",
                   16),
       1},
      {"0123456789ABCDE", 1},
      {"01234567 9ABCDEF", 1},
      {"0123456789ABCDEF0", 0},
  };
  for (const auto& b : blocks) {
    CallerBuffer output;
    output.Prepare();
    EXPECT_EQ(DesCode('0', b.input.c_str(), reinterpret_cast<char*>(output.bytes)), b.result)
        << b.input;
    if (b.result == 0) {
      EXPECT_EQ(output.bytes[16], 0);
      EXPECT_TRUE(output.UntouchedFrom(17));
    } else {
      EXPECT_TRUE(output.Untouched()) << b.input;
    }
  }
}

}  // namespace
}  // namespace tq37rel
