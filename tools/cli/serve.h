// tq37 serve: one page and a small JSON API for the devices of one line,
// served by tq37 itself on the loopback address.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace tq37cli {

struct ServeOptions {
  std::string listen = "127.0.0.1:8037";  // HOST:PORT; port 0 picks a free one
  bool open = false;                      // start the desktop's browser on the page
};

// Adds the serve subcommand, with its options, to app.
void AddServeCommand(CLI::App& app, ServeOptions& options);

// Serves COM<port> until SIGINT, SIGTERM or SIGHUP (Ctrl-C or Ctrl-Break on
// Windows); device is the path that the port names, for the page. The exit
// status.
int RunServe(const ServeOptions& options, int32_t port, const std::string& device);

}  // namespace tq37cli
