// The device side of the Windows tests: virtual devices on two new
// pseudo-terminals, one line each, for the harness to map to COM ports.
//
//   line 1 (COM12 in the tests)  1 normal, 2 damages the check bytes of every
//                                reply, 3 refuses every command, 4 normal,
//                                5 answers from the wrong address
//   line 2 (COM13 in the tests)  7 refuses every command, 11 normal
//
// Line 1 starts with the settings of a fresh terminal, not raw (MakeCooked).
//
// Prints one line per line served, "line<N> <slave path>", then serves until
// its standard input closes or it gets SIGINT or SIGTERM. With --verbose it
// logs every frame to standard error.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"

namespace {

volatile sig_atomic_t stopping = 0;

void OnSignal(int) { stopping = 1; }

struct Member {
  uint16_t number;
  tq37sim::Faults faults;
};

// Gives the terminal a fresh pseudo-terminal's settings (the frame server
// makes it raw): canonical input with echo, CR to NL on input, NL to CR NL on
// output, and XON/XOFF flow control. The library's port set-up has to make
// the line binary-transparent from there, as it must from whatever state a
// port was left in.
bool MakeCooked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios settings;
  bool ok = tcgetattr(fd, &settings) == 0;
  if (ok) {
    settings.c_iflag |= ICRNL | IXON | IXOFF;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ok = tcsetattr(fd, TCSANOW, &settings) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;

  const std::vector<std::vector<Member>> lines = {
      {{1, {}},
       {2, tq37sim::Faults{.damage_check = true}},
       {3, tq37sim::Faults{.refuse = true}},
       {4, {}},
       {5, tq37sim::Faults{.wrong_address = true}}},
      {{7, tq37sim::Faults{.refuse = true}}, {11, {}}},
  };
  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers;
  for (const auto& members : lines) {
    auto server = std::make_unique<tq37sim::FrameServer>();
    if (!server->ok()) {
      std::fprintf(stderr, "wine_peer: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    for (const Member& member : members) {
      server->AddDevice(tq37sim::Device(tq37sim::DefaultState(member.number), member.faults));
    }
    if (servers.empty() && !MakeCooked(server->path())) {
      std::fprintf(stderr, "wine_peer: cannot set up %s: %s\n", server->path().c_str(),
                   std::strerror(errno));
      return 1;
    }
    server->SetVerbose(verbose);
    server->Start();
    std::printf("line%zu %s\n", servers.size() + 1, server->path().c_str());
    servers.push_back(std::move(server));
  }
  std::fflush(stdout);

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Without SA_RESTART a signal ends the blocking read with EINTR.
  char ignored[256];
  while (!stopping) {
    const ssize_t n = read(STDIN_FILENO, ignored, sizeof ignored);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  for (auto& server : servers) server->Stop();
  return 0;
}
