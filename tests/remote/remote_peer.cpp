// The remote lines (remote_lines.h) for programs outside this build's own
// test programs: the Windows DLLs under Wine, and the benchmarks. Serves the
// virtual devices behind ser2net and prints one line per accepter, "NAME
// URL", then "ready"; keeps the accepter rfc2217_busy busy with a client of
// its own; serves until its standard input closes or it gets SIGINT or
// SIGTERM. Exit status 1 when the lines could not be served (the reason on
// standard error).
#include <signal.h>

#include <cstdio>

#include "remote_lines.h"

namespace {

volatile sig_atomic_t stopping = 0;

void OnSignal(int) { stopping = 1; }

}  // namespace

int main() {
  using namespace tq37remote;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Lines lines;
  if (!lines.error().empty()) {
    std::fprintf(stderr, "remote_peer: %s\n", lines.error().c_str());
    return 1;
  }
  OtherClient busy(lines.port(kRfc2217Busy));
  if (!busy.served()) {
    std::fprintf(stderr, "remote_peer: could not keep rfc2217_busy busy\n");
    return 1;
  }
  for (size_t i = 0; i < kAccepterCount; ++i) {
    const auto accepter = static_cast<Accepter>(i);
    std::printf("%s %s\n", lines.name(accepter).c_str(), lines.Url(accepter).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (stopping == 0) {
    pollfd entry = {0, POLLIN, 0};
    if (poll(&entry, 1, 200) == 1) {
      char byte;
      if (read(0, &byte, 1) <= 0) break;
    }
  }
  return 0;
}
