// tq37-sim's manual page from the same options as its --help, so that the
// two cannot differ.
#include "man_page.h"

#include <algorithm>
#include <vector>

namespace tq37sim {
namespace {

constexpr const char* kExitStatus =
    "0 stopped by Ctrl-C, SIGTERM or SIGHUP (with --save, the state written); 1 the "
    "pseudo-terminal or the tty cannot be opened, or the state file cannot be written; 2 a "
    "usage error, or a state file that cannot be used: nothing served.";

// Text for roff: backslashes and hyphens escaped, and no line that begins
// with a dot or a quote, which roff would take for a request.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string OptionEntry(const CLI::Option& option) {
  std::string head = ".B " + Roff(option.get_name(false, true));
  if (!option.get_type_name().empty()) head += " \\fI" + Roff(option.get_type_name()) + "\\fR";
  return ".TP\n" + head + "\n" + Roff(option.get_description()) + "\n";
}

// The options in their groups, each group where its first option stands.
std::string Options(const CLI::App& app) {
  const std::vector<const CLI::Option*> options = app.get_options();
  std::vector<std::string> groups;
  for (const CLI::Option* option : options) {
    if (std::find(groups.begin(), groups.end(), option->get_group()) == groups.end()) {
      groups.push_back(option->get_group());
    }
  }
  std::string m = ".SH OPTIONS\n";
  for (const std::string& group : groups) {
    if (group != groups.front()) m += ".SS " + Roff(group) + "\n";
    for (const CLI::Option* option : options) {
      if (option->get_group() == group) m += OptionEntry(*option);
    }
  }
  return m;
}

}  // namespace

std::string ManPage(const CLI::App& app) {
  std::string m = ".TH TQ37-SIM 1 \"\" \"tq37-sim " TQ37_VERSION "\" \"User Commands\"\n";
  m += ".SH NAME\ntq37-sim \\- virtual tq37 devices on a pseudo-terminal\n";
  m += ".SH SYNOPSIS\n.B tq37-sim\n[\\fIOPTIONS\\fR]\n.br\n.B tq37-sim man\n";
  m += ".SH DESCRIPTION\n" + Roff(app.get_description()) + "\n.PP\n" +
       Roff(
           "Once serving, it prints the line its devices are on (a path such as /dev/pts/5) and "
           "how a host program and tq37 reach it, then answers every request frame as a device "
           "would, until it is stopped. tq37-sim man prints this page.") +
       "\n";
  m += Options(app);
  m += ".SH EXAMPLES\n.nf\n" + Roff(app.get_footer()) + "\n.fi\n";
  m += ".SH EXIT STATUS\n" + Roff(kExitStatus) + "\n";
  m += ".SH SEE ALSO\n.BR tq37 (1)\n";
  return m;
}

}  // namespace tq37sim
