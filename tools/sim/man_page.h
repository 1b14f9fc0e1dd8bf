// The manual page of tq37-sim, written by the program from its own options.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace tq37sim {

// The page in roff, as installed as tq37-sim.1: the description, the options
// in their groups as app has them, and the examples of its --help.
std::string ManPage(const CLI::App& app);

}  // namespace tq37sim
