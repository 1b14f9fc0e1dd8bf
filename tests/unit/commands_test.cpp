// Every command export against the scripted port: what goes on the line,
// which replies pass, what the caller gets.
#include <gtest/gtest.h>
#include <tq37.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "port_double.h"

namespace {

using tq37test::BuildFrame;
using tq37test::Bytes;
using tq37test::port_double;

// Every call in these tests names this one port. The tests tell failures apart by what port_double
// is told to do, not by port number.
constexpr int32_t kPort = 3;
// Marks bytes that no export has written. An export that wrote this same value would pass for one
// that wrote nothing, so expected outputs should not rely on it.
constexpr uint8_t kGuard = 0xEE;
// Must exceed the longest output tested, the 1 + 127 * 8 = 1017 bytes of a full records reply, so
// that guard bytes remain after it to show an overrun.
constexpr size_t kBuffer = 1100;

// Leaves out the terminating zero. An expected output built from it therefore also claims that the
// export adds no terminator: after the 12 characters of a clock value, byte 12 must still be a
// guard byte.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// A buffer that starts with bytes and goes on with text.
Bytes BytesThenText(Bytes bytes, const char* text) {
  // For example {2} with "01020304A0B1C2D3" gives 17 bytes: the raw count 2, then 16 characters.
  // The text setters need the same shape, converted bytes followed by what is left of the text.
  for (uint8_t c : Text(text)) bytes.push_back(c);
  return bytes;
}
// The buffer stays uint8_t so that comparisons with 0xEE work on unsigned values; only the exports
// that take text see it as char.
char* AsText(uint8_t* buffer) { return reinterpret_cast<char*>(buffer); }

// An export bound to its arguments but the output buffer.
using Invoke = std::function<int32_t(uint8_t* out)>;

// Each test gets a fresh buffer and a reset port double. Within one test nothing is reset between
// runs, so a test that calls Run twice refills the buffer itself, and one that loops over calls
// clears port_double.calls itself.
class CommandTest : public ::testing::Test {
 protected:
  // port_double is shared by all the tests here, and tests that set its failing member do not put
  // it back. They rely on this reset to keep that setting out of the next test.
  void SetUp() override {
    tq37test::ResetPortDouble();
    std::memset(buffer, kGuard, sizeof buffer);
  }
  // Runs an export with reply as the device's bytes.
  int32_t Run(const Invoke& invoke, const Bytes& reply) {
    // The whole reply is in place before the export starts, and it replaces the previous input.
    // Empty bytes stand for a device that does not answer. The failing member is left alone, so a
    // test sets it before calling Run.
    port_double.input = reply;
    // Setters receive the buffer too, though most ignore it, so the same Holds check can show that
    // they left it untouched.
    return invoke(buffer);
  }
  // The buffer holds expected at its start and guard bytes after it.
  ::testing::AssertionResult Holds(const Bytes& expected) const {
    // Runs over the whole buffer rather than just the expected part, which is how one byte too
    // many is caught. With {0x2A} expected, byte 0 must be 0x2A and bytes 1 to 1099 must be 0xEE.
    // An empty expectation means that nothing at all was written.
    for (size_t i = 0; i < kBuffer; ++i) {
      const uint8_t want = i < expected.size() ? expected[i] : kGuard;
      if (buffer[i] != want) {
        // Stops at the first difference. The int casts matter because a uint8_t would be streamed
        // as a character, not as a number.
        return ::testing::AssertionFailure()
               << "byte " << i << " is " << int(buffer[i]) << ", expected " << int(want);
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Output for the readers, and both input and output for the hex-text setters, which convert
  // their text in place.
  uint8_t buffer[kBuffer];
};

// One row of kCases. The rows are filled in by position, so adding or moving a member means
// changing all of them.
struct Case {
  // Also becomes the test's name through TestName, so two rows must still differ once their
  // punctuation and spaces have turned into '_'.
  const char* name;
  // Called with the fixture's buffer once the reply has been scripted.
  Invoke invoke;
  // The complete frame, not just its body, so the address on the line is checked as well.
  Bytes request;  // every byte written, in order
  // Complete frame bytes, handed to the port double unchanged. Its address may differ on purpose
  // from the one in the request.
  Bytes reply;
  // In these rows 0 is success and 15 a reply that was refused. KX_GetRecord differs: it returns
  // the value itself, so 01 05 gives 261, 0 is a valid value, and -1 is its failure.
  int32_t result;
  Bytes output;  // what the buffer holds afterwards (nothing: untouched)
};

// Buffers hold text for the hex-text setters; the cases fill it in first.
Invoke WithText(const char* text, std::function<int32_t(char*)> call) {
  // The lambda keeps the text pointer, not a copy of the characters, so the text must live as long
  // as the table. String literals do.
  return [text, call](uint8_t* out) {
    // Copies no terminator, so guard bytes follow the text directly and a setter cannot find the
    // end by looking for a zero. The conversion happens in this same memory: 12 characters become
    // 6 bytes at the front, and characters 6 to 11 stay as they were.
    std::memcpy(out, text, std::strlen(text));
    return call(AsText(out));
  };
}

// Requests and replies share one frame format, so this only makes the rows show which direction a
// frame travels.
Bytes Request(uint16_t address, const Bytes& body) { return BuildFrame(address, body); }

// clang-format off
const Case kCases[] = {
    // Address confirmation: both the header and the reply bytes name the address.
    {"check self", [](uint8_t*) { return KX_CheckSelf(kPort, 5); }, Request(5, {0xF8}), BuildFrame(5, {0xF8, 0x00, 0x05}), 0, {}},
    {"check self, other address in the bytes", [](uint8_t*) { return KX_CheckSelf(kPort, 5); }, Request(5, {0xF8}), BuildFrame(5, {0xF8, 0x00, 0x06}), 15, {}},
    {"check self, length 4", [](uint8_t*) { return KX_CheckSelf(kPort, 5); }, Request(5, {0xF8}), BuildFrame(5, {0xF8, 0x00, 0x05, 0x00}), 15, {}},
    {"check self to any, reply from 5", [](uint8_t*) { return KX_CheckSelf(kPort, 0xFFFF); }, Request(0xFFFF, {0xF8}), BuildFrame(5, {0xF8, 0x00, 0x05}), 15, {}},
    {"check self to any, reply from FFFF", [](uint8_t*) { return KX_CheckSelf(kPort, 0xFFFF); }, Request(0xFFFF, {0xF8}), BuildFrame(0xFFFF, {0xF8, 0xFF, 0xFF}), 0, {}},
    {"check self, address cut to 16 bits", [](uint8_t*) { return KX_CheckSelf(kPort, 0x10005); }, Request(5, {0xF8}), BuildFrame(5, {0xF8, 0x00, 0x05}), 0, {}},
    {"online from any address", [](uint8_t*) { return OnlineCheckFPC(kPort, 5); }, Request(5, {0xCE}), BuildFrame(9, {0xCE, 0x01}), 0, {}},
    {"online, status 0", [](uint8_t*) { return OnlineCheckFPC(kPort, 5); }, Request(5, {0xCE}), BuildFrame(5, {0xCE, 0x00}), 15, {}},
    {"record FFFF", [](uint8_t*) { return KX_GetRecord(kPort, 5); }, Request(5, {0xFD}), BuildFrame(5, {0xFD, 0xFF, 0xFF}), 65535, {}},
    {"record 0", [](uint8_t*) { return KX_GetRecord(kPort, 5); }, Request(5, {0xFD}), BuildFrame(5, {0xFD, 0x00, 0x00}), 0, {}},
    {"record 261", [](uint8_t*) { return KX_GetRecord(kPort, 5); }, Request(5, {0xFD}), BuildFrame(5, {0xFD, 0x01, 0x05}), 261, {}},
    {"record from another address", [](uint8_t*) { return KX_GetRecord(kPort, 5); }, Request(5, {0xFD}), BuildFrame(6, {0xFD, 0x01, 0x05}), -1, {}},
    // One-byte settings: low 8 bits on the line, lenient address check.
    {"set channel 0x1FF", [](uint8_t*) { return SetChlFPC(kPort, 5, 0x1FF); }, Request(5, {0xF0, 0xFF}), BuildFrame(5, {0xF0, 0x01}), 0, {}},
    {"set channel 256", [](uint8_t*) { return SetChlFPC(kPort, 5, 256); }, Request(5, {0xF0, 0x00}), BuildFrame(5, {0xF0, 0x01}), 0, {}},
    {"set channel refused", [](uint8_t*) { return SetChlFPC(kPort, 5, 7); }, Request(5, {0xF0, 0x07}), BuildFrame(5, {0xF0, 0x00}), 15, {}},
    {"read channel", [](uint8_t* out) { return ReadChlFPC(kPort, 5, out); }, Request(5, {0xF1}), BuildFrame(5, {0xF1, 0x01, 0x2A}), 0, {0x2A}},
    {"read channel, status 0", [](uint8_t* out) { return ReadChlFPC(kPort, 5, out); }, Request(5, {0xF1}), BuildFrame(5, {0xF1, 0x00, 0x2A}), 15, {}},
    {"read channel, length 2", [](uint8_t* out) { return ReadChlFPC(kPort, 5, out); }, Request(5, {0xF1}), BuildFrame(5, {0xF1, 0x01}), 15, {}},
    {"read channel, wrong echo", [](uint8_t* out) { return ReadChlFPC(kPort, 5, out); }, Request(5, {0xF1}), BuildFrame(5, {0xF0, 0x01, 0x2A}), 15, {}},
    {"set res", [](uint8_t*) { return SetResFPC(kPort, 5, 0x33); }, Request(5, {0xCA, 0x33}), BuildFrame(5, {0xCA, 0x01}), 0, {}},
    {"read res", [](uint8_t* out) { return ReadResFPC(kPort, 5, out); }, Request(5, {0xCB}), BuildFrame(5, {0xCB, 0x01, 0x44}), 0, {0x44}},
    {"set buzzer to any, reply from 7", [](uint8_t*) { return SetBuzzerFPC(kPort, 0xFFFF, 1); }, Request(0xFFFF, {0xD1, 0x01}), BuildFrame(7, {0xD1, 0x01}), 0, {}},
    {"set buzzer to 3, reply from 7", [](uint8_t*) { return SetBuzzerFPC(kPort, 3, 1); }, Request(3, {0xD1, 0x01}), BuildFrame(7, {0xD1, 0x01}), 15, {}},
    {"read buzzer", [](uint8_t* out) { return ReadBuzzerFPC(kPort, 5, out); }, Request(5, {0xE1}), BuildFrame(5, {0xE1, 0x01, 0x00}), 0, {0x00}},
    {"set relay time", [](uint8_t*) { return SetRelayOnTimeFPC(kPort, 5, 9); }, Request(5, {0xFC, 0x09}), BuildFrame(5, {0xFC, 0x01}), 0, {}},
    {"read relay time shares FD", [](uint8_t* out) { return ReadRelayOnTimeFPC(kPort, 5, out); }, Request(5, {0xFD}), BuildFrame(5, {0xFD, 0x01, 0x05}), 0, {0x05}},
    {"set mode-rst", [](uint8_t*) { return SetModeRstFPC(kPort, 5, 2); }, Request(5, {0xCC, 0x02}), BuildFrame(5, {0xCC, 0x01}), 0, {}},
    {"read mode-rst", [](uint8_t* out) { return ReadModeRstFPC(kPort, 5, out); }, Request(5, {0xCD}), BuildFrame(5, {0xCD, 0x01, 0x02}), 0, {0x02}},
    // The device number.
    {"set number 0x12345", [](uint8_t*) { return SetMacFPC(kPort, 5, 0x12345); }, Request(5, {0xF3, 0x23, 0x45}), BuildFrame(5, {0xF3, 0x01}), 0, {}},
    {"set number, reply from the new number", [](uint8_t*) { return SetMacFPC(kPort, 5, 9); }, Request(5, {0xF3, 0x00, 0x09}), BuildFrame(9, {0xF3, 0x01}), 15, {}},
    {"read number from any device", [](uint8_t* out) { return ReadMacFPC(kPort, out); }, Request(0xFFFF, {0xF4}), BuildFrame(0x1234, {0xF4, 0x01, 0x12, 0x34}), 0, {0x12, 0x34}},
    {"read number, length 3", [](uint8_t* out) { return ReadMacFPC(kPort, out); }, Request(0xFFFF, {0xF4}), BuildFrame(0x1234, {0xF4, 0x01, 0x12}), 15, {}},
    {"legacy set number 32", [](uint8_t*) { return KX_SetNumber(kPort, 5, 32); }, Request(5, {0xF3, 0x00, 0x20}), BuildFrame(32, {0xF3, 0x01}), 0, {}},
    {"legacy set number to any, reply from 5", [](uint8_t*) { return KX_SetNumber(kPort, 0xFFFF, 5); }, Request(0xFFFF, {0xF3, 0x00, 0x05}), BuildFrame(5, {0xF3, 0x01}), 0, {}},
    {"legacy set number to any, reply from FFFF", [](uint8_t*) { return KX_SetNumber(kPort, 0xFFFF, 5); }, Request(0xFFFF, {0xF3, 0x00, 0x05}), BuildFrame(0xFFFF, {0xF3, 0x01}), 15, {}},
    {"legacy set number 0x10001 is 1", [](uint8_t*) { return KX_SetNumber(kPort, 5, 0x10001); }, Request(5, {0xF3, 0x00, 0x01}), BuildFrame(1, {0xF3, 0x01}), 0, {}},
    // Hex-text values: the setter sends the converted bytes; the reader
    // writes the plain text of the value.
    {"set clock", WithText("1A2B3C4D5E6F", [](char* t) { return SetTimeFPC(kPort, 5, t); }), Request(5, {0xC8, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}), BuildFrame(5, {0xC8, 0x01}), 0, BytesThenText({0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}, "4D5E6F")},
    {"set Ethernet, status 0", WithText("0123456789ab", [](char* t) { return SetEthMacFPC(kPort, 5, t); }), Request(5, {0xD3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}), BuildFrame(5, {0xD3, 0x00}), 15, BytesThenText({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, "6789ab")},
    {"set Ethernet, length 3", WithText("0123456789AB", [](char* t) { return SetEthMacFPC(kPort, 5, t); }), Request(5, {0xD3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}), BuildFrame(5, {0xD3, 0x01, 0x00}), 15, BytesThenText({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, "6789AB")},
    {"set network sends 14 of 20 bytes", WithText("000102030405060708090A0B0C0D0E0F10111213", [](char* t) { return SetTcpPrmFPC(kPort, 5, t); }), Request(5, {0xD2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), BuildFrame(5, {0xD2, 0x01}), 0, BytesThenText({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, "0A0B0C0D0E0F10111213")},
    {"read clock", [](uint8_t* out) { return ReadTimeFPC(kPort, 5, AsText(out)); }, Request(5, {0xC9}), BuildFrame(5, {0xC9, 0x26, 0x12, 0x22, 0x15, 0x30, 0x9F}), 0, Text("26122215309F")},
    {"read clock, length 8", [](uint8_t* out) { return ReadTimeFPC(kPort, 5, AsText(out)); }, Request(5, {0xC9}), BuildFrame(5, {0xC9, 1, 2, 3, 4, 5, 6, 7}), 15, {}},
    {"read clock to 5, reply from 6", [](uint8_t* out) { return ReadTimeFPC(kPort, 5, AsText(out)); }, Request(5, {0xC9}), BuildFrame(6, {0xC9, 1, 2, 3, 4, 5, 6}), 15, {}},
    {"read Ethernet", [](uint8_t* out) { return ReadEthMacFPC(kPort, 0xFFFF, AsText(out)); }, Request(0xFFFF, {0xE3}), BuildFrame(6, {0xE3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}), 0, Text("0123456789AB")},
    {"read network: 28 characters and 12 zeros", [](uint8_t* out) { return ReadTcpPrmFPC(kPort, 5, AsText(out)); }, Request(5, {0xE2}), BuildFrame(5, {0xE2, 192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1, 0x13, 0x88}), 0, Text("C0A8010AFFFFFF00C0A801011388000000000000")},
    // Records and clearing.
    {"records: the echo alone", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(5, {0xFB}), 0, {0}},
    {"records: two", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0x7FFFFFFF, out); }, Request(5, {0xFB}), BuildFrame(5, {0xFB, 1, 2, 3, 4, 0xA0, 0xB1, 0xC2, 0xD3}), 0, BytesThenText({2}, "01020304A0B1C2D3")},
    {"records: length 10 drops the extra byte", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(5, {0xFB, 1, 2, 3, 4, 0xA0, 0xB1, 0xC2, 0xD3, 9}), 0, BytesThenText({2}, "01020304A0B1C2D3")},
    {"records: length 12 is two whole records", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(5, {0xFB, 1, 2, 3, 4, 0xA0, 0xB1, 0xC2, 0xD3, 9, 9, 9}), 0, BytesThenText({2}, "01020304A0B1C2D3")},
    {"records: wrong echo", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(5, {0xFA, 1, 2, 3, 4}), 15, {}},
    {"records: length 0 has no echo", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(5, {}), 15, {}},
    {"records to any, reply from 6", [](uint8_t* out) { return ReadDataFPC(kPort, 0xFFFF, 0, out); }, Request(0xFFFF, {0xFB}), BuildFrame(6, {0xFB}), 0, {0}},
    {"records to 5, reply from 6", [](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, Request(5, {0xFB}), BuildFrame(6, {0xFB}), 15, {}},
    {"legacy clear", [](uint8_t*) { return KX_ClearData(kPort, 5); }, Request(5, {0xF5, 0x5A, 0xA5}), BuildFrame(5, {0xF5, 0x01}), 0, {}},
    {"legacy clear, status 0", [](uint8_t*) { return KX_ClearData(kPort, 5); }, Request(5, {0xF5, 0x5A, 0xA5}), BuildFrame(5, {0xF5, 0x00}), 15, {}},
    {"legacy clear, length 3", [](uint8_t*) { return KX_ClearData(kPort, 5); }, Request(5, {0xF5, 0x5A, 0xA5}), BuildFrame(5, {0xF5, 0x01, 0x00}), 15, {}},
    {"legacy clear to any, reply from 5", [](uint8_t*) { return KX_ClearData(kPort, 0xFFFF); }, Request(0xFFFF, {0xF5, 0x5A, 0xA5}), BuildFrame(5, {0xF5, 0x01}), 15, {}},
    {"legacy clear to any, reply from FFFF", [](uint8_t*) { return KX_ClearData(kPort, 0xFFFF); }, Request(0xFFFF, {0xF5, 0x5A, 0xA5}), BuildFrame(0xFFFF, {0xF5, 0x01}), 0, {}},
    {"clear, status 0 passes", [](uint8_t* out) { return ClearDataFPC(kPort, 5, out); }, Request(5, {0xF5, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0}), BuildFrame(5, {0xF5, 0x00}), 0, {0xF5}},
    {"clear, length 3", [](uint8_t* out) { return ClearDataFPC(kPort, 5, out); }, Request(5, {0xF5, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0}), BuildFrame(5, {0xF5, 0x01, 0x00}), 15, {}},
    {"clear to any, reply from 5", [](uint8_t* out) { return ClearDataFPC(kPort, 0xFFFF, out); }, Request(0xFFFF, {0xF5, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0}), BuildFrame(5, {0xF5, 0x01}), 15, {}},
};
// clang-format on

// A case's name as a test name: letters and digits, the rest as '_'.
std::string TestName(const char* name) {
  // Replaces character by character without merging: "read clock, length 8" becomes
  // "read_clock__length_8". GoogleTest accepts only letters, digits and underscores in a
  // parameterized test's name, and it requires the names to be unique.
  std::string test_name;
  for (const char* c = name; *c != '\0'; ++c) test_name += std::isalnum(*c) ? *c : '_';
  return test_name;
}

// What a failure message names a case by, rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Takes Run, Holds and the buffer from CommandTest. Each row is a test of its own, so it starts
// from SetUp and not from what the previous row left.
class CommandCaseTest : public CommandTest, public ::testing::WithParamInterface<Case> {};

// The call has to come first, since the later checks read what it left in port_double and the
// buffer. They are EXPECTs, so one failing row shows everything that is wrong with it.
TEST_P(CommandCaseTest, RequestsRepliesAndOutputs) {
  const Case& c = GetParam();
  EXPECT_EQ(Run(c.invoke, c.reply), c.result) << c.name;
  // Compares all bytes written during the call, so a repeated request or a stray byte fails as
  // well as a wrong one.
  EXPECT_EQ(port_double.Written(), c.request) << c.name;
  // Rows refused for their status or length expect an untouched buffer: "read channel, status 0"
  // carries 0x2A in its reply, yet the caller must not receive it.
  EXPECT_TRUE(Holds(c.output)) << c.name;
  // Holds for refused replies too: a call that returns 15 must give the port back just as a
  // successful one does.
  EXPECT_FALSE(port_double.held) << c.name;
  // One call opens the port once, also when the reply is refused, so a bad reply does not lead to
  // a second attempt.
  EXPECT_EQ(port_double.opens, 1) << c.name;
}

// Naming the tests after the rows keeps a test's name the same when rows are added or moved, which
// the default index would not.
INSTANTIATE_TEST_SUITE_P(Commands, CommandCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return TestName(info.param.name); });

// The body is the echo byte and 127 records of 4 bytes, 1 + 508 = 509. The output is a count byte
// and 8 characters a record, 1 + 1016 = 1017, so index 1016 is the last one written.
TEST_F(CommandTest, ARecordsReplyOf509BytesGives127RecordsIn1017Bytes) {
  Bytes body = {0xFB};
  // The value wraps at 256. The last record has i from 504 to 507, which become F8, F9, FA and FB,
  // the text looked for at the end.
  for (int i = 0; i < 127 * 4; ++i) body.push_back(static_cast<uint8_t>(i));
  // An ASSERT, because the buffer checks below mean nothing if the call failed.
  ASSERT_EQ(Run([](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, BuildFrame(5, body)),
            0);
  // The count is a raw byte, not text, and 127 still fits it.
  EXPECT_EQ(buffer[0], 127);
  EXPECT_NE(buffer[1016], kGuard);
  // The first byte after the last record is untouched: no terminator is added.
  EXPECT_EQ(buffer[1017], kGuard);
  // The last record's text starts at 1017 - 8 = 1009. The length is given because no zero ends the
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 1009, 8), "F8F9FAFB");
}

// The network reply carries 14 bytes but the output text covers 20. Bytes from a longer reply
// before it could show up in the last 6, so the test first runs a long reply full of 0x77.
TEST_F(CommandTest, ReadingNetworkNeverPassesOnBytesLeftByAnEarlierReply) {
  Bytes earlier = {0xFB};
  // Fills the rest of the body with 0x77, a value the second reply does not contain, so a leftover
  // would appear as "77".
  earlier.resize(509, 0x77);
  ASSERT_EQ(Run([](uint8_t* out) { return ReadDataFPC(kPort, 5, 0, out); }, BuildFrame(5, earlier)),
            0);
  // The first call wrote up to 1017 bytes here. Without the refill, Holds would fail on them from
  // index 40 onwards.
  std::memset(buffer, kGuard, sizeof buffer);
  Bytes body = {0xE2};
  // The echo and 14 bytes of 0x01, which give the 28 characters of "01" pairs. The other 12
  // characters must be zeros.
  body.resize(15, 0x01);
  ASSERT_EQ(
      Run([](uint8_t* out) { return ReadTcpPrmFPC(kPort, 5, AsText(out)); }, BuildFrame(5, body)),
      0);
  EXPECT_TRUE(Holds(Text("0101010101010101010101010101000000000000")));
}

// Each export with its result style, for the failures the frame itself decides.
struct StyleCase {
  // Names the test and the failure message.
  const char* name;
  Invoke invoke;
  // The results for a port that cannot be opened or set up, for silence, and for a damaged reply.
  // Exports with 8, 8 do not tell the last two apart, while those with 7, 15 do. The suffix of a
  // name does not settle it: ReadTimeFPC gives 7 and 15, SetTimeFPC gives 8 and 8.
  int32_t port_failure, no_reply, bad_check;
  // Set for the three setters that take hex text. They change the buffer even when the port then
  // fails, so the untouched-buffer check does not apply to them.
  bool converts_text = false;
};

// clang-format off
const StyleCase kStyles[] = {
    {"KX_CheckSelf", [](uint8_t*) { return KX_CheckSelf(kPort, 5); }, 1, 7, 15},
    {"OnlineCheckFPC", [](uint8_t*) { return OnlineCheckFPC(kPort, 5); }, 1, 8, 8},
    {"KX_GetRecord", [](uint8_t*) { return KX_GetRecord(kPort, 5); }, -1, -1, -1},
    {"SetChlFPC", [](uint8_t*) { return SetChlFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadChlFPC", [](uint8_t* o) { return ReadChlFPC(kPort, 5, o); }, 1, 8, 8},
    {"SetResFPC", [](uint8_t*) { return SetResFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadResFPC", [](uint8_t* o) { return ReadResFPC(kPort, 5, o); }, 1, 8, 8},
    {"SetBuzzerFPC", [](uint8_t*) { return SetBuzzerFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadBuzzerFPC", [](uint8_t* o) { return ReadBuzzerFPC(kPort, 5, o); }, 1, 8, 8},
    {"SetRelayOnTimeFPC", [](uint8_t*) { return SetRelayOnTimeFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadRelayOnTimeFPC", [](uint8_t* o) { return ReadRelayOnTimeFPC(kPort, 5, o); }, 1, 8, 8},
    {"SetModeRstFPC", [](uint8_t*) { return SetModeRstFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadModeRstFPC", [](uint8_t* o) { return ReadModeRstFPC(kPort, 5, o); }, 1, 8, 8},
    {"SetMacFPC", [](uint8_t*) { return SetMacFPC(kPort, 5, 1); }, 1, 8, 8},
    {"ReadMacFPC", [](uint8_t* o) { return ReadMacFPC(kPort, o); }, 1, 8, 8},
    {"KX_SetNumber", [](uint8_t*) { return KX_SetNumber(kPort, 5, 1); }, 1, 7, 15},
    {"SetTimeFPC", WithText("000000000000", [](char* t) { return SetTimeFPC(kPort, 5, t); }), 1, 8, 8, true},
    {"ReadTimeFPC", [](uint8_t* o) { return ReadTimeFPC(kPort, 5, (char*)o); }, 1, 7, 15},
    {"SetTcpPrmFPC", WithText("0000000000000000000000000000000000000000", [](char* t) { return SetTcpPrmFPC(kPort, 5, t); }), 1, 8, 8, true},
    {"ReadTcpPrmFPC", [](uint8_t* o) { return ReadTcpPrmFPC(kPort, 5, (char*)o); }, 1, 7, 15},
    {"SetEthMacFPC", WithText("000000000000", [](char* t) { return SetEthMacFPC(kPort, 5, t); }), 1, 8, 8, true},
    {"ReadEthMacFPC", [](uint8_t* o) { return ReadEthMacFPC(kPort, 5, (char*)o); }, 1, 7, 15},
    {"ReadDataFPC", [](uint8_t* o) { return ReadDataFPC(kPort, 5, 0, o); }, 1, 7, 15},
    {"KX_ClearData", [](uint8_t*) { return KX_ClearData(kPort, 5); }, 1, 7, 15},
    {"ClearDataFPC", [](uint8_t* o) { return ClearDataFPC(kPort, 5, o); }, 1, 8, 8},
};
// clang-format on

// The failures the frame decides, and which of a style's results each gives.
struct Failure {
  // Appended to the test name as it is, without TestName, so it may hold only letters, digits and
  // underscores.
  const char* name;
  const char* failing;  // the port operation that fails ("" for none)
  bool damaged_reply;   // the device's reply has its check bytes swapped
  int32_t StyleCase::*expected;
};

// The test parameter is a tuple, and GoogleTest prints each element by its own type, so both
// element types need an overload in their own namespace.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// clang-format off
const Failure kFailures[] = {
    {"OpenFails", "open", false, &StyleCase::port_failure},
    {"SettingFails", "configure", false, &StyleCase::port_failure},
    {"NoReply", "", false, &StyleCase::no_reply},
    {"BadCheck", "", true, &StyleCase::bad_check},
};
// clang-format on

class StyleTest : public CommandTest,
                  public ::testing::WithParamInterface<std::tuple<StyleCase, Failure>> {};

// Runs for each pairing of an export with a failure, 25 * 4 = 100 tests. A new row in kStyles is
// therefore checked against all four failures without further code.
TEST_P(StyleTest, FailuresReportInEachExportsStyleAndReleaseThePort) {
  const auto& [c, failure] = GetParam();
  Bytes damaged = BuildFrame(5, {0x00, 0x01, 0x02});
  std::swap(damaged[6], damaged[7]);
  // An empty string makes no operation fail, which leaves the reply alone to decide the result. It
  // has to be set before Run, which makes the call.
  port_double.failing = failure.failing;
  // The silent case and both port failures get an empty input; only a failure with damaged_reply
  // set passes the damaged frame.
  const int32_t result = Run(c.invoke, failure.damaged_reply ? damaged : Bytes{});
  // The member pointer picks the column: for KX_CheckSelf with BadCheck it reads c.bad_check,
  // which is 15, and with NoReply c.no_reply, which is 7.
  EXPECT_EQ(result, c.*failure.expected) << c.name << " failing '" << failure.failing << "'";
  // Checked for each kind of failure, because a port left held by an early return would block the
  // calls after it.
  EXPECT_FALSE(port_double.held) << c.name;
  // A hex setter's buffer is its text, converted before the port; every
  // other buffer is output and stays untouched.
  if (!c.converts_text) {
    EXPECT_TRUE(Holds({})) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, StyleTest,
                         ::testing::Combine(::testing::ValuesIn(kStyles),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto& info) {
                           // Gives names such as KX_CheckSelf_OpenFails, so a failing pair can be
                           // read from the test list.
                           return TestName(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_F(CommandTest, NumberOutsideOneToThirtyTwoIsRefusedBeforeThePort) {
  port_double.failing = "open";  // even a port that does not exist
  // 0 and 33 lie just outside the range. 0x10000 has low 16 bits of 0 and is refused too, while
  // the table's 0x10001 counts as 1.
  for (int32_t number : {0, 33, 0x10000, -1, 0x7FFF}) {
    // Emptied on each round, so the check below speaks for this number alone.
    port_double.calls.clear();
    EXPECT_EQ(KX_SetNumber(kPort, 5, number), RC_RANGE) << number;
    // The result alone would not rule out an attempt on the port; the empty call list does.
    EXPECT_TRUE(port_double.calls.empty()) << number;
  }
  // The counterpart: 32 is the highest number accepted, so this call gets past the range check and
  // meets the failing open. That shows the refusals above came from the number.
  EXPECT_EQ(KX_SetNumber(kPort, 5, 32), RC_PORT);
}

// The port is set to fail on opening, so RC_HEX instead of RC_PORT shows that the text is judged
// first.
TEST_F(CommandTest, HexSettersRefuseTextBeforeThePortAndLeaveItUnchanged) {
  port_double.failing = "open";
  const struct {
    // One row contains a zero byte as its twelfth character, so strlen does not give the intended
    // length for it.
    const char* text;
    std::function<int32_t(char*)> call;
  } cases[] = {
      {"1A2B3C4D5E6G", [](char* t) { return SetTimeFPC(kPort, 5, t); }},
      {"1A2B3C 4D5E6", [](char* t) { return SetTimeFPC(kPort, 5, t); }},
      {"1A2B3C4D5E6\0", [](char* t) { return SetTimeFPC(kPort, 5, t); }},
      {"-12345678901", [](char* t) { return SetEthMacFPC(kPort, 5, t); }},
      // Only position 35 is wrong, in a part that would never be sent.
      {"00000000000000000000000000000000000X0000",
       [](char* t) { return SetTcpPrmFPC(kPort, 5, t); }},
  };
  for (const auto& c : cases) {
    // Holds the longest text, 40 characters, with a zero after it. Shorter texts are followed by
    // zeros.
    char text[41] = {};
    // The row with the embedded zero measures 11, so 12 bytes are taken and the zero is passed as
    // the last digit. The other clock and Ethernet texts measure 12, the network text 40.
    const size_t length = std::string(c.text).size() < 12 ? 12 : std::strlen(c.text);
    std::memcpy(text, c.text, length);
    char before[41];
    // Keeps all 41 bytes, so a write beyond the text's end would show as well.
    std::memcpy(before, text, sizeof text);
    port_double.calls.clear();
    EXPECT_EQ(c.call(text), RC_HEX) << c.text;
    EXPECT_TRUE(port_double.calls.empty()) << c.text;
    // Needs the whole text checked before the first pair is converted. With the wrong character at
    // position 35, converting pair by pair would already have turned the pairs before it into
    // bytes.
    EXPECT_EQ(std::memcmp(text, before, sizeof text), 0) << c.text;
  }
}

// The conversion comes before the port and is not undone when the port fails. A caller who wants
// to try again has to fill in the text again.
TEST_F(CommandTest, HexSetterTextStaysConvertedAfterAPortFailure) {
  port_double.failing = "open";
  // Exactly 12 characters with no room for a terminator, which is why memcpy fills it. The setter
  // must not need one.
  char text[12];
  // Mixes upper and lower case, since both are accepted as digits.
  std::memcpy(text, "0a1B2c3D4e5F", 12);
  EXPECT_EQ(SetTimeFPC(kPort, 5, text), RC_PORT);
  const uint8_t converted[] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  EXPECT_EQ(std::memcmp(text, converted, 6), 0);
  // The second half keeps its characters and their case: six converted bytes cover just the first
  // half of the 12.
  EXPECT_EQ(std::memcmp(text + 6, "3D4e5F", 6), 0);
}

// The unused argument is a 32-bit slot; a host may pass a null pointer's 0
// or anything else.
class UnusedArgumentTest : public CommandTest, public ::testing::WithParamInterface<int32_t> {};

// The reply is the echo alone, a valid answer with no records, so the result 0 depends on nothing
// but the ignored argument.
TEST_P(UnusedArgumentTest, ReadDataIgnoresItsThirdArgumentAndAcceptsAnyValue) {
  const int32_t unused = GetParam();
  EXPECT_EQ(Run([unused](uint8_t* out) { return ReadDataFPC(kPort, 5, unused, out); },
                BuildFrame(5, {0xFB})),
            0);
}

INSTANTIATE_TEST_SUITE_P(Values, UnusedArgumentTest, ::testing::Values(0, -1, 0x7FFFFFFF),
                         [](const auto& info) {
                           return info.param == 0  ? "zero"
                                  : info.param < 0 ? "minus_one"
                                                   : "largest";
                         });

}  // namespace
