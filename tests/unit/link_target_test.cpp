// What a port's device text names: the kind of link and the server's
// address, or why it names nothing that can be opened.
#include "link/link_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tq37::LinkKind;

// One accepted text and what ReadLinkTarget must leave in the target for it. The size of address
// also picks the family: 16 bytes expects an IPv6 target, 4 bytes an IPv4 one. Serial rows leave
// address empty and port 0 as fillers, since the loop stops comparing those rows after kind and
// device.
struct TargetCase {
  const char* device;
  LinkKind kind;
  std::vector<uint8_t> address;  // IPv4 or IPv6 bytes
  uint16_t port;
  // The number after % in an IPv6 address: fe80::1%2 expects 2. Rows that leave it out expect 0.
  uint32_t scope = 0;
};

// Writes each group high byte first, so 0x2001 becomes 0x20, 0x01. Nothing is padded: a row must
// spell out all eight groups, including those that :: stands for in the text, or the size is not
// 16 and the row is taken for IPv4.
std::vector<uint8_t> V6(std::initializer_list<uint16_t> groups) {
  std::vector<uint8_t> bytes;
  for (uint16_t g : groups) {
    bytes.push_back(static_cast<uint8_t>(g >> 8));
    bytes.push_back(static_cast<uint8_t>(g));
  }
  return bytes;
}

// clang-format off
const TargetCase kNamed[] = {
    {"/dev/ttyUSB0", LinkKind::kSerial, {}, 0},
    {"\\\\.\\COM12", LinkKind::kSerial, {}, 0},
    {"COM7", LinkKind::kSerial, {}, 0},
    {"relative/path:1", LinkKind::kSerial, {}, 0},
    {"/dev/odd://name", LinkKind::kSerial, {}, 0},  // a path: the scheme must come first
    {"tcp://10.0.0.7:4001", LinkKind::kTcp, {10, 0, 0, 7}, 4001},
    {"TCP://127.0.0.1:1", LinkKind::kTcp, {127, 0, 0, 1}, 1},
    {"rfc2217://192.168.1.254:65535", LinkKind::kRfc2217, {192, 168, 1, 254}, 65535},
    {"RFC2217://0.0.0.0:2000", LinkKind::kRfc2217, {0, 0, 0, 0}, 2000},
    {"rfc2217://[::1]:2000", LinkKind::kRfc2217, V6({0, 0, 0, 0, 0, 0, 0, 1}), 2000},
    {"tcp://[::]:7", LinkKind::kTcp, V6({0, 0, 0, 0, 0, 0, 0, 0}), 7},
    {"tcp://[2001:db8::ff00:42:8329]:80", LinkKind::kTcp, V6({0x2001, 0xdb8, 0, 0, 0, 0xff00, 0x42, 0x8329}), 80},
    {"tcp://[2001:DB8:0:0:1:2:3:4]:80", LinkKind::kTcp, V6({0x2001, 0xdb8, 0, 0, 1, 2, 3, 4}), 80},
    {"tcp://[fe80::1%2]:4001", LinkKind::kTcp, V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 4001, 2},
    {"tcp://[::ffff:10.0.0.7]:4001", LinkKind::kTcp, V6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0007}), 4001},
    {"tcp://[1::]:9", LinkKind::kTcp, V6({1, 0, 0, 0, 0, 0, 0, 0}), 9},
};
// clang-format on

TEST(LinkTargetTest, EachFormNamesItsKindAndAddress) {
  for (const TargetCase& c : kNamed) {
    // A fresh target for each row, so that no row can pass on fields left by the one before.
    tq37::LinkTarget target;
    // Null means accepted. A refusal ends the whole test here, because the fields compared below
    // would then say nothing about the text.
    ASSERT_EQ(tq37::ReadLinkTarget(c.device, &target), nullptr) << c.device;
    EXPECT_EQ(target.kind, c.kind) << c.device;
    // The device keeps the full text as given, scheme included, for network kinds as well as
    // serial ones.
    EXPECT_STREQ(target.device, c.device);
    if (c.kind == LinkKind::kSerial) continue;
    EXPECT_EQ(target.address.ipv6, c.address.size() == 16) << c.device;
    // Only as many bytes as the row lists are compared, so for IPv4 nothing is said about the
    // array beyond the fourth byte.
    EXPECT_EQ(std::vector<uint8_t>(target.address.bytes, target.address.bytes + c.address.size()),
              c.address)
        << c.device;
    EXPECT_EQ(target.address.port, c.port) << c.device;
    EXPECT_EQ(target.address.scope, c.scope) << c.device;
  }
}

// A text that must be refused, with the opening words of the reason. Further words in the reason
// may change without touching the table.
struct RefusedCase {
  const char* device;
  const char* reason_begins;
};

// clang-format off
const RefusedCase kRefused[] = {
    {"ftp://h:1", "an unknown scheme"},
    {"socket://10.0.0.7:4001", "an unknown scheme"},
    {"rfc2217://plc.example:4001", "a host name"},
    {"tcp://localhost:4001", "a host name"},
    {"tcp://10.0.0.7", "no port after the host"},
    {"tcp://10.0.0.7:", "the port is not a number"},
    {"tcp://10.0.0.7:0", "the port is not a number"},
    {"tcp://10.0.0.7:65536", "the port is not a number"},
    {"tcp://10.0.0.7:4001x", "something follows the port"},
    {"tcp://10.0.0.7:4001/", "something follows the port"},
    {"rfc2217://10.0.0.7:4001?logging=debug", "something follows the port"},
    {"tcp://:4001", "no host before the port"},
    {"tcp://10.0.0:4001", "not a numeric IPv4 address"},
    {"tcp://10.0.0.256:4001", "not a numeric IPv4 address"},
    {"tcp://10.0.0.07:4001", "not a numeric IPv4 address"},
    {"tcp://10.0.0.7.1:4001", "not a numeric IPv4 address"},
    {"tcp://10.0.0.-7:4001", "not a numeric IPv4 address"},
    {"tcp://::1:4001", "no host before the port"},
    {"tcp://[::1:4001", "an IPv6 address opened with [ is not closed"},
    {"tcp://[1:::2]:4001", "not an IPv6 address"},
    {"tcp://[1:2:3:4:5:6:7:8:9]:4001", "not an IPv6 address"},
    {"tcp://[12345::]:4001", "not an IPv6 address"},
    {"tcp://[:1]:4001", "not an IPv6 address"},
    {"tcp://[1:]:4001", "not an IPv6 address"},
    {"tcp://[]:4001", "not an IPv6 address"},
    {"tcp://[fe80::1%eth0]:4001", "an IPv6 zone that is not a number"},
    {"tcp://[fe80::1%]:4001", "an empty IPv6 zone"},
    {"tcp://[::1]", "no port after the host"},
    {"tcp://10.0.0.7:4001?keep", "something follows the port"},
    {"tcp://10.0.0.7:4001?Keep=3", "something follows the port"},
    {"tcp://10.0.0.7:4001?keep=30&x=1", "keep: not a whole number"},
    {"tcp://10.0.0.7:4001?keep=", "keep: not a whole number"},
    {"tcp://10.0.0.7:4001?keep=3601", "keep: not a whole number"},
    {"tcp://10.0.0.7:4001?keep=-1", "keep: not a whole number"},
    {"tcp://10.0.0.7:4001?keep=99999999", "keep: not a whole number"},
    {"tcp://10.0.0.7?keep=3", "no port after the host"},
};
// clang-format on

TEST(LinkTargetTest, TheOneQueryKeySaysHowLongAConnectionIsKept) {
  // Without the key the result is KEEP_UNSAID, while a written 0 must come back as 0. 3600 is the
  // largest value accepted: kRefused holds the neighbouring 3601.
  const std::pair<const char*, uint32_t> cases[] = {
      {"tcp://10.0.0.7:4001", tq37::KEEP_UNSAID},
      {"tcp://10.0.0.7:4001?keep=0", 0},
      {"rfc2217://10.0.0.7:4001?keep=30", 30},
      {"rfc2217://[::1]:4001?keep=3600", 3600},
  };
  for (const auto& [device, keep_s] : cases) {
    tq37::LinkTarget target;
    ASSERT_EQ(tq37::ReadLinkTarget(device, &target), nullptr) << device;
    EXPECT_EQ(target.keep_s, keep_s) << device;
    // The query follows the port directly, so this shows that reading the port stops at the
    // question mark.
    EXPECT_EQ(target.address.port, 4001) << device;
  }
}

TEST(LinkTargetTest, ATextThatNamesNothingToOpenSaysWhy) {
  for (const RefusedCase& c : kRefused) {
    tq37::LinkTarget target;
    const char* reason = tq37::ReadLinkTarget(c.device, &target);
    // Must come before the comparison, since building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(reason, nullptr) << c.device;
    // rfind with start position 0 can match only at the very beginning: it gives 0 when the reason
    // starts with the expected words and npos otherwise.
    EXPECT_EQ(std::string(reason).rfind(c.reason_begins, 0), 0u) << c.device << ": " << reason;
  }
}

TEST(LinkTargetTest, OnlyATextThatBeginsWithASchemeLooksLikeAUrl) {
  EXPECT_TRUE(tq37::LooksLikeUrl("tcp://x"));
  EXPECT_TRUE(tq37::LooksLikeUrl("a+b.c-d://"));
  EXPECT_FALSE(tq37::LooksLikeUrl("/dev/ttyS0"));
  EXPECT_FALSE(tq37::LooksLikeUrl("1tcp://x"));
  EXPECT_FALSE(tq37::LooksLikeUrl("tcp:/x"));
  EXPECT_FALSE(tq37::LooksLikeUrl("tcp"));
  EXPECT_FALSE(tq37::LooksLikeUrl(""));
}

}  // namespace
