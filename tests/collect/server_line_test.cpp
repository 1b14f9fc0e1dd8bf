// tq37 collect on a line behind ser2net, the real serial device server: the
// connection kept between calls (keep_seconds, or the URL's ?keep=), one a
// call without, and a kept one let go while the collector waits longer than
// it is kept (ser2net takes one client at a time). A proxy of the test's own
// between the collector and ser2net counts the connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fleet.h"
#include "ser2net.h"
#include "tcp_proxy.h"

namespace tq37test {
namespace {

using std::chrono::milliseconds;

struct KeepCase {
  const char* name;
  const char* keys;   // the line's keys
  const char* query;  // after the server's URL
  int run_ms;         // how long the collector runs after its first request
  // The connections the collector made: at most this many (0: one for
  // each request at least).
  size_t most_connections;
};

class KeepTest : public ::testing::TestWithParam<KeepCase> {};

size_t Requests(SimLine& line) { return line.server->Received().size(); }

TEST_P(KeepTest, ConnectionsAsTheLineSays) {
  const KeepCase& c = GetParam();
  Fleet fleet;
  SimLine& line = fleet.AddLine("a", {MakingDevice(1, 1, 20)});
  Ser2net ser2net({{"a", false, line.server->path(), ""}});
  if (!ser2net.error().empty()) {
    if (Ser2net::Required()) FAIL() << ser2net.error();
    GTEST_SKIP() << ser2net.error();
  }
  TcpProxy proxy(ser2net.port(0));
  ASSERT_EQ(proxy.error(), "");
  line.named = "tcp://127.0.0.1:" + std::to_string(proxy.port()) + c.query;
  fleet.WriteConfig(c.keys);
  auto collector = fleet.Start();
  ASSERT_TRUE(fleet.WaitForRequests(0, std::chrono::seconds(10))) << collector->err();
  std::this_thread::sleep_for(milliseconds(c.run_ms));
  EXPECT_EQ(collector->Stop(SIGTERM), 0) << collector->err();
  const size_t requests = Requests(line), connections = proxy.accepted();
  std::cout << requests << " requests, " << connections << " connections\n";
  if (c.most_connections == 0) {
    EXPECT_GE(connections, requests);
  } else {
    EXPECT_LE(connections, c.most_connections);
    EXPECT_GT(requests, 10u);
  }
  // The last round on one connection: a call that connects the moment the
  // call before let the server's port go may find it still taken (ser2net
  // frees it some milliseconds later), and fail.
  fleet.WriteConfig("timeout_ms = 300\nkeep_seconds = 30\n");
  std::this_thread::sleep_for(milliseconds(200));
  ExpectEveryRecordOnce(fleet);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeepTest,
    ::testing::Values(
        KeepCase{"per_call", "interval_seconds = 0.2\ntimeout_ms = 300\n", "", 1500, 0},
        KeepCase{"keep_seconds", "interval_seconds = 0.2\ntimeout_ms = 300\nkeep_seconds = 30\n",
                 "", 1500, 1},
        KeepCase{"url_keep", "interval_seconds = 0.2\ntimeout_ms = 300\n", "?keep=30", 1500, 1},
        KeepCase{"key_over_url", "interval_seconds = 0.2\ntimeout_ms = 300\nkeep_seconds = 0\n",
                 "?keep=30", 1500, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection kept for 1 s, a harvest every 2.5 s: each harvest's calls
// share one connection, and between harvests the line's server is free for
// another client.
TEST(KeepTest, AKeptConnectionIsLetGoWhileTheCollectorWaits) {
  Fleet fleet;
  SimLine& line = fleet.AddLine("a", {MakingDevice(1, 1, 20)});
  Ser2net ser2net({{"a", false, line.server->path(), ""}});
  if (!ser2net.error().empty()) {
    if (Ser2net::Required()) FAIL() << ser2net.error();
    GTEST_SKIP() << ser2net.error();
  }
  TcpProxy proxy(ser2net.port(0));
  ASSERT_EQ(proxy.error(), "");
  line.named = "tcp://127.0.0.1:" + std::to_string(proxy.port());
  fleet.WriteConfig("interval_seconds = 2.5\ntimeout_ms = 300\nkeep_seconds = 1\n");
  auto collector = fleet.Start();
  // A harvest of a device that holds records: five calls.
  ASSERT_TRUE(fleet.WaitForRequests(4, std::chrono::seconds(10))) << collector->err();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(proxy.carried(), 0u) << "the kept connection is still open between harvests";
  EXPECT_EQ(proxy.accepted(), 1u);
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(collector->Stop(SIGTERM), 0) << collector->err();
  EXPECT_EQ(proxy.accepted(), 2u);  // the second harvest's
  EXPECT_GE(Requests(line), 10u);
  ExpectEveryRecordOnce(fleet);
}

}  // namespace
}  // namespace tq37test
