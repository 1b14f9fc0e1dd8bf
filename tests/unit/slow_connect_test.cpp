// A raw TCP server's words that are there as the connection is made. A host
// whose connect returns late (Wine's does) finds them in its first look at
// the connection, and the server's close, if one follows, a moment after:
// ser2net's refusal of a port or device in use refuses the call there, 1
// with nothing sent, and any other text (a banner) is dropped and the call
// goes on. The connect of this program waits, when a test asks it to, until
// the server has had time to speak.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tq37.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "scripted_server.h"

namespace {

std::atomic<int> connect_delay_ms{0};

}  // namespace

// Every connect of this program, the library's among them: the system's,
// then the delay a test set.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const auto system_connect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  const int result = system_connect(fd, address, length);
  const int error = errno;
  std::this_thread::sleep_for(std::chrono::milliseconds(connect_delay_ms.load()));
  errno = error;
  return result;
}

namespace {

using Bytes = std::vector<uint8_t>;
using tq37test::ScriptedServer;

constexpr int32_t kPort = 12;
constexpr uint16_t kAddress = 5;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct WordsCase {
  const char* name;
  std::string words;
  int32_t result;
  uint32_t fault;
  const char* error_text;
};

TEST(SlowConnectTest, ARawServersWordsAtTheConnectRefuseTheCallOnlyWhenTheySayItIsInUse) {
  const Bytes request = tq37sim::BuildFrame(kAddress, {0xF8});
  const Bytes reply = tq37sim::BuildFrame(kAddress, {0xF8, 0x00, 0x05});
  const WordsCase cases[] = {
      {"the port in use", "Port already in use\r\n", 1, TQ37_FAULT_BUSY, "Port already in use"},
      {"the device in use", "Port's device already in use\r\n", 1, TQ37_FAULT_BUSY,
       "Port's device already in use"},
      {"a banner", "tq37 test line C\r\n", 0, TQ37_FAULT_NONE, ""},
  };
  connect_delay_ms = 50;
  for (const WordsCase& c : cases) {
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    // A refusing server closes 300 ms after its words; a banner's server
    // serves the request.
    if (c.result == 0) {
      server.Play({ScriptedServer::Send(Text(c.words)), ScriptedServer::Await(request),
                   ScriptedServer::Send(reply)});
    } else {
      server.Play({ScriptedServer::Send(Text(c.words)), ScriptedServer::Pause(300),
                   ScriptedServer::Close()});
    }
    ASSERT_EQ(TQ37_SetPortDevice(kPort, server.Url("tcp").c_str()), 0);
    TQ37_SetPortTimeout(kPort, 1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KX_CheckSelf(kPort, kAddress), c.result) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    TQ37_CALL_RECORD record = {};
    record.size = sizeof record;
    TQ37_LastCall(&record);
    server.Join();
    EXPECT_EQ(record.fault, c.fault) << c.name << ": " << record.error_text;
    EXPECT_STREQ(record.error_text, c.error_text) << c.name;
    if (c.result != 0) {
      EXPECT_STREQ(record.step, "connect") << c.name;
      EXPECT_EQ(record.request_length, 0u) << c.name;
      EXPECT_TRUE(server.Received().empty()) << c.name << ": the request went to a refusal";
      EXPECT_LT(took, std::chrono::milliseconds(50 + 250)) << c.name << ": the close was awaited";
    }
  }
  connect_delay_ms = 0;
  TQ37_SetPortDevice(kPort, nullptr);
  TQ37_SetPortTimeout(kPort, 0);
}

}  // namespace
