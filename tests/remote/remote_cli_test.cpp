// The tq37 program against ser2net: --device takes the URLs, a host name
// included (tq37 looks it up), every family of commands in both modes, the
// server's words for a port it cannot use, and tq37 serve on a server's line;
// against scripted servers, a kept connection (--keep, ?keep=) and what tq37
// says of a server that sent words, Telnet or an end instead of a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "scripted_server.h"
#include "ser2net_fixture.h"

namespace tq37remote {
namespace {

using tq37test::RunResult;

// Runs the tq37 program as its users do and judges it by its exit status and by pieces of its
// output. Tests on RemoteTest take their URLs from the shared lines, which real ser2net accepters
// serve. Tests with a ScriptedServer hand it a list of steps with Play, run tq37 against it, and
// call Join before they ask what the server saw. The parameterized suites repeat one body for each
// mode or scripted case.
RunResult RunTq37(const std::vector<std::string>& args) {
  return tq37test::Run(TQ37_CLI_PATH, args);
}

// A URL with the host written as a name.
std::string ByName(const std::string& url) {
  const std::string host = "127.0.0.1";
  return url.substr(0, url.find(host)) + "localhost" + url.substr(url.find(host) + host.size());
}

// The name ends up in the GoogleTest test name, so it may hold only letters, digits and
// underscores.
struct CliMode {
  const char* name;
  Accepter accepter;
};

// The parameter comes in through WithParamInterface, so that RemoteTest itself stays usable for
// the plain TEST_F tests below.
class RemoteCliTest : public RemoteTest, public ::testing::WithParamInterface<CliMode> {};

TEST_P(RemoteCliTest, EveryFamilyOfCommandsThroughTq37) {
  const std::string url = lines->Url(GetParam().accepter);
  // The order of the rows matters. Each row is a run of its own, so a value that one row sets can
  // reach a later row only through the device: "channel 9" must come before the rows that expect 9
  // from "channel" and "show -j".
  const struct {
    std::vector<std::string> args;
    std::string out;  // a part of what it prints
  } cases[] = {
      {{"check"}, "device 5 confirms its address"},
      {{"online"}, ""},
      {{"record"}, ""},
      {{"channel", "9"}, ""},
      {{"channel"}, "9"},
      {{"buzzer", "0"}, ""},
      {{"relay-time", "7"}, ""},
      {{"mode-rst"}, ""},
      {{"clock", "2026-12-22T15:30:00"}, ""},
      {{"network", "ip=10.0.0.6"}, ""},
      {{"network"}, "10.0.0.6"},
      {{"ethernet", "02:00:5E:10:00:01"}, ""},
      {{"ethernet"}, "02:00:5E:10:00:01"},
      {{"show", "-j"}, "\"channel\":9"},
      {{"records"}, ""},
      {{"number"}, "5"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--device", url, "--address", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunTq37(args);
    // The first word of a row labels its failures, so a row needs at least one word.
    EXPECT_EQ(result.exit_status, 0) << c.args[0] << ": " << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << c.args[0] << ": " << result.out;
  }
  // 0xFF both ways: the device at 0x12FF and its 127 records full of 0xFF.
  const RunResult records = RunTq37({"--device", url, "--address", "0x12FF", "records"});
  EXPECT_EQ(records.exit_status, 0) << records.err;
  // One line for each record, and nothing else on standard output: a heading or a summary line
  // would break this count.
  EXPECT_EQ(std::count(records.out.begin(), records.out.end(), '\n'), 127);
  // Record 0 of FFState is FF, 0, FF, FF - 0: eight hex digits and the newline make the 9
  // characters.
  EXPECT_EQ(records.out.substr(0, 9), "FF00FFFF\n");
  // A silent address: no reply, as on a serial line.
  const RunResult silent = RunTq37({"--device", url, "--address", "9", "check"});
  // No device on the line has address 9. The status is 7, the result the library gives for a
  // missing reply, and not the 1 of a port that could not be opened.
  EXPECT_EQ(silent.exit_status, 7) << silent.err;
}

TEST_P(RemoteCliTest, AHostNameIsLookedUpByTq37) {
  const RunResult result =
      RunTq37({"--device", ByName(lines->Url(GetParam().accepter)), "--address", "5", "check"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The top-level name .invalid is reserved and never resolves, so this holds on a machine with or
  // without a network.
  const RunResult unknown =
      RunTq37({"--device", "rfc2217://tq37-no-such-host.invalid:2000", "--address", "5", "check"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("the host name 'tq37-no-such-host.invalid'"), std::string::npos)
      << unknown.err;
}

// The two modes use separate lines, A and B, each with its own device 5, so what the commands set
// in one mode cannot satisfy the checks of the other.
INSTANTIATE_TEST_SUITE_P(Modes, RemoteCliTest,
                         ::testing::Values(CliMode{"raw", kRaw}, CliMode{"rfc2217", kRfc2217}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteTest, Tq37NamesWhatTheServerSays) {
  {
    // Holds the port until the end of this block, where its destructor closes the connection. Both
    // runs inside must meet the busy port.
    OtherClient other(lines->port(kRfc2217));
    // Served means that a reply from device 5 came through the server. A mere TCP connection would
    // not prove that the server holds the line for this client.
    ASSERT_TRUE(other.served());
    const RunResult busy = RunTq37({"--device", lines->Url(kRfc2217), "-a", "5", "check"});
    // With RFC 2217 the refusal comes during the negotiation, before any request is sent, hence 1
    // and not 7.
    EXPECT_EQ(busy.exit_status, 1);
    EXPECT_NE(busy.err.find("the server says 'Port already in use'"), std::string::npos)
        << busy.err;
    const RunResult json = RunTq37({"--device", lines->Url(kRfc2217), "-a", "5", "-j", "check"});
    EXPECT_NE(json.out.find("\"step\":\"negotiate\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"fault\":\"busy\""), std::string::npos) << json.out;
  }
  const RunResult gone = RunTq37({"--device", lines->Url(kRfc2217Gone), "-a", "5", "check"});
  EXPECT_EQ(gone.exit_status, 1);
  // The closing quote is left out of the text looked for, so the server may add details after
  // these words.
  EXPECT_NE(gone.err.find("the server says 'Device open failure"), std::string::npos) << gone.err;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no server has a say.
  const RunResult refused = RunTq37({"--device", "rfc2217://127.0.0.1:1", "-a", "5", "check"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("no connection (connect: Connection refused)"), std::string::npos)
      << refused.err;
  const RunResult scheme = RunTq37({"--device", "ftp://10.0.0.7:21", "-a", "5", "check"});
  EXPECT_EQ(scheme.exit_status, 1);
  EXPECT_NE(scheme.err.find("an unknown scheme"), std::string::npos) << scheme.err;
}

TEST_F(RemoteTest, PortsExplainsBothForms) {
  const RunResult ports = RunTq37({"ports"});
  EXPECT_EQ(ports.exit_status, 0) << ports.err;
  EXPECT_NE(ports.out.find("rfc2217://HOST:PORT"), std::string::npos) << ports.out;
  EXPECT_NE(ports.out.find("tcp://HOST:PORT"), std::string::npos) << ports.out;
  const RunResult help = RunTq37({"help", "ports"});
  EXPECT_NE(help.out.find("rfc2217://HOST:PORT"), std::string::npos) << help.out;
}

// One HTTP POST of an empty JSON object on the loopback address: the whole
// response.
std::string Post(uint16_t port, const std::string& path, const std::string& token) {
  // SOCK_CLOEXEC keeps the socket out of programs that this process starts.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // When the connection fails the response stays empty, and the caller's check of the status line
  // reports it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Content-Length must match the two bytes of the body. "Connection: close" asks the server to
    // end the connection after its response, and that end is what stops the loop below.
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    // With MSG_NOSIGNAL, a server that has already closed causes an error here, not a SIGPIPE that
    // would end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) response.append(chunk, chunk + n);
  }
  close(fd);
  return response;
}

TEST_F(RemoteTest, ServeReachesAServersLine) {
  // With the connection kept: the page's calls share it.
  tq37test::Background serve(
      TQ37_CLI_PATH, {"--keep", "30", "--device", ByName(lines->Url(kRfc2217)), "serve", "--listen",
                      "127.0.0.1:0"});
  // "http://127.0.0.1:PORT/..." and "Authorization: Bearer TOKEN".
  const auto after = [](const std::string& text, const std::string& lead, const char* stop) {
    const size_t at = text.find(lead);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + lead.size();
    return text.substr(begin, text.find_first_of(stop, begin) - begin);
  };
  std::string out, port, token;
  // Listening on port 0 lets the system choose a free port, so the port is known only from the
  // output. The wait is at most 200 times 50 ms, about 10 s, and ends once both values are there.
  for (int i = 0; i < 200 && (port.empty() || token.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = serve.out();
    port = after(out, "http://127.0.0.1:", "/");
    token = after(out, "Authorization: Bearer ", "\n");
  }
  // These must stop the test here, since std::stoi below throws on an empty string.
  ASSERT_FALSE(port.empty()) << out << serve.err();
  ASSERT_FALSE(token.empty()) << out;
  // The server's line as it was named, its host looked up.
  EXPECT_NE(out.find("tq37 serve: " + lines->Url(kRfc2217) + "; "), std::string::npos) << out;
  const std::string device =
      Post(static_cast<uint16_t>(std::stoi(port)), "/api/devices/5/show", token);
  // rfind with position 0 matches only at the very start, so this checks the status line and not
  // some later text.
  EXPECT_EQ(device.rfind("HTTP/1.1 200", 0), 0u) << device;
  EXPECT_NE(device.find("\"number\":5"), std::string::npos) << device;
  serve.Stop(SIGINT);
}

// ---- Scripted servers ------------------------------------------------------------

using tq37test::ScriptedServer;
using Bytes = ScriptedServer::Bytes;

// The start of a request to device 5, and device 5's reply to a check.
const Bytes kToDevice5 = {0xAA, 0x00, 0x05};
// The simulated device makes the reply itself, in its default state, so the scripted bytes agree
// with what the ser2net tests get from the same simulator.
Bytes CheckReply() {
  tq37sim::Device device(tq37sim::DefaultState(kDevice));
  return tq37sim::BuildFrame(kDevice, *device.Answer(tq37sim::command::kCheckSelf, {}));
}

// A server that takes one connection: the calls of one run of tq37 reach it
// only through a connection kept between them, a host name's ?keep= too.
struct KeepCase {
  const char* title;
  std::vector<std::string> before;  // options before --device; the URL gets {query}
  const char* query;
  bool by_name;
};
// GoogleTest finds this by its name and prints the title with a failure; without it the parameter
// would show as raw bytes.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.title; }

class KeptByTq37 : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeptByTq37, TheCallsOfARunShareOneConnection) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  // Three pairs of request and reply match --count 3 below. Await is given only the start of a
  // request, and AwaitClose expects tq37 to end the connection itself.
  server.Play({ScriptedServer::Await(kToDevice5), ScriptedServer::Send(CheckReply()),
               ScriptedServer::Await(kToDevice5), ScriptedServer::Send(CheckReply()),
               ScriptedServer::Await(kToDevice5), ScriptedServer::Send(CheckReply()),
               ScriptedServer::AwaitClose()});
  std::string url = server.Url("tcp") + GetParam().query;
  // The query is already on the URL here; ByName replaces only the host and leaves it in place.
  if (GetParam().by_name) url = ByName(url);
  std::vector<std::string> args = GetParam().before;
  args.insert(args.end(), {"--device", url, "-a", "5", "--count", "3", "--interval", "0", "check"});
  const RunResult r = RunTq37(args);
  // Comes after the run, because the last step waits for tq37 to close its connection, and before
  // the server's counts are read.
  server.Join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_EQ(server.Accepted(), 1);
  // One accepted connection alone would also fit a run that stopped early; the completed script
  // shows that all three exchanges and the close took place.
  EXPECT_TRUE(server.Completed());
}

INSTANTIATE_TEST_SUITE_P(Tq37, KeptByTq37,
                         ::testing::Values(KeepCase{"keep_option", {"--keep", "30"}, "", false},
                                           KeepCase{"query_of_a_host_name", {}, "?keep=30", true}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(KeepOption, TakesSecondsUpTo3600) {
  // One past the limit, one below zero, and a word that is no number.
  for (const char* bad : {"3601", "-1", "ten"}) {
    const RunResult r =
        RunTq37({"--keep", bad, "--device", "tcp://127.0.0.1:1", "-a", "5", "check"});
    // The URL leads to a port where a connection would fail too, so status 2 and the option's name
    // in the message show that the value was what tq37 refused.
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_NE(r.err.find("--keep"), std::string::npos) << r.err;
  }
}

// What a server sent or did instead of a reply, in tq37's words.
struct ServerCase {
  const char* title;
  std::vector<ScriptedServer::Step> after_request;
  // The server's port is known only at run time, so the expected words carry a placeholder.
  std::string said;  // {url} is the server's
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.title; }

class ServersWords : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServersWords, AreSaidForWhatTheyAre) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  // The server waits for the request before it does anything. Words that are there earlier can be
  // noticed before the request leaves, and the call then ends with 1, not 7.
  std::vector<ScriptedServer::Step> steps = {ScriptedServer::Await(kToDevice5)};
  steps.insert(steps.end(), GetParam().after_request.begin(), GetParam().after_request.end());
  server.Play(steps);
  const std::string url = server.Url("tcp");
  const RunResult r = RunTq37({"--device", url, "-a", "5", "check"});
  server.Join();
  EXPECT_EQ(r.exit_status, 7) << r.err;
  std::string said = GetParam().said;
  // Each case must contain {url}, since replace throws when find gives npos. The 5 is the length
  // of the placeholder, and only its first occurrence is replaced.
  said.replace(said.find("{url}"), 5, url);
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
}

// Cuts the reply inside its 8-byte header, so that tq37 has a true beginning to report but no
// complete header.
Bytes FirstFive() {
  const Bytes reply = CheckReply();
  return Bytes(reply.begin(), reply.begin() + 5);
}

// The Telnet case sends nine bytes, but the message quotes eight, as many as a reply's header has.
// Its pause keeps the connection open, so the verdict rests on the bytes and not on a close. In
// the reset case the pause gives tq37 time to read the five bytes first, because a reset can
// discard data that has not been read yet.
INSTANTIATE_TEST_SUITE_P(
    Tq37, ServersWords,
    ::testing::Values(
        ServerCase{"text",
                   {ScriptedServer::Send({'P', 'o', 'r', 't', ' ', 'a', 'l', 'r', 'e',  'a', 'd',
                                          'y', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'}),
                    ScriptedServer::Close()},
                   "the server on {url} sent text, not a reply: 'Port already in use': another"
                   " client has the port or its line"},
        ServerCase{"telnet",
                   {ScriptedServer::Send({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01}),
                    ScriptedServer::Pause(1500)},
                   "on {url} is Telnet (FF FB 03 FF FD 03 FF FB), not a reply: the server's port"
                   " speaks RFC 2217; name it rfc2217://"},
        ServerCase{"closed_inside_the_header",
                   {ScriptedServer::Send(FirstFive()), ScriptedServer::Close()},
                   "only 5 of its 8 header bytes came on {url} (AA 00 05 10 00): the server closed"
                   " the connection."},
        ServerCase{"reset_inside_the_header",
                   {ScriptedServer::Send(FirstFive()), ScriptedServer::Pause(100),
                    ScriptedServer::Reset()},
                   "only 5 of its 8 header bytes came on {url} (AA 00 05 10 00): the server reset"
                   " the connection."},
        ServerCase{"closed_before_a_reply",
                   {ScriptedServer::Close()},
                   "no reply from address 5 on {url}: the server closed the connection before"
                   " one came"}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tq37remote
