// The help of tq37 for a person: each subcommand's footer (what it takes,
// examples, the functions it calls), the top-level footer, the manual page,
// the bash completion and the closest name to a mistyped subcommand. All of
// it is made from the table of subcommands when it is asked for, never at
// start: a run that prints no help formats none.
#pragma once

#include <string>
#include <vector>

#include "run.h"

namespace CLI {
class App;
}

namespace tq37cli {

// The text in lines of at most width characters, each after indent.
std::string Wrap(const std::string& text, size_t width = 80, const std::string& indent = "");

// The footer of a subcommand's --help.
std::string SubcommandFooter(const Subcommand& s);
// The footer of tq37 --help.
std::string TopFooter();

// The bash completion script and the manual page (roff).
std::string Completion(const std::vector<Subcommand>& table, const CLI::App& app);
std::string ManPage(const std::vector<Subcommand>& table, const CLI::App& app);

// The subcommand a person meant by a word that is none: the closest name
// within two edits, or "".
std::string Closest(const std::string& word, const std::vector<std::string>& names);

}  // namespace tq37cli
