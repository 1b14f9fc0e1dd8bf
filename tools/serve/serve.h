// tq37 serve: one page and a small JSON API for the devices of one line,
// served by tq37 itself on the loopback address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "results.h"

namespace tq37serve {

using tq37ops::Failure;

// What tq37 serve does, for its help and its manual page.
extern const char* const kServeDetails;

// What --listen and --open say.
struct ServeOptions {
  std::string listen = "127.0.0.1:8037";  // HOST:PORT; port 0 picks a free one
  bool open = false;                      // start the desktop's browser on the page
};

// Serves COM<port>, whose device is device (as the library opens it, for the
// page and the address printed), until SIGINT, SIGTERM or SIGHUP (Ctrl-C or
// Ctrl-Break on Windows). Nothing when it served and was stopped, else why it
// could not.
std::optional<Failure> RunServe(int32_t port, const std::string& device,
                                const ServeOptions& options);

}  // namespace tq37serve
