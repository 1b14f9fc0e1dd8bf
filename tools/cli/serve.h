// tq37 serve: one page and a small JSON API for the devices of one line,
// served by tq37 itself on the loopback address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "results.h"

namespace CLI {
class App;
}

namespace tq37cli {

// What tq37 serve does, for its help and its manual page.
extern const char* const kServeDetails;

// Adds --listen and --open to the serve subcommand; RunServe uses them.
void AddServeOptions(CLI::App& serve);

// Serves COM<port>, whose device is device (as the library opens it, for the
// page and the address printed), until SIGINT, SIGTERM or SIGHUP (Ctrl-C or
// Ctrl-Break on Windows). Nothing when it served and was stopped, else why it
// could not.
std::optional<Failure> RunServe(int32_t port, const std::string& device);

}  // namespace tq37cli
