/*
 * Builds the program's help texts as strings and leaves the printing to the caller. Terminal text
 * goes through Wrap, manual text through Roff, and both draw on the rows of the subcommand table.
 * Completion and ManPage also read the options registered on the CLI11 app, so the global flags
 * must have been added to it before they are called. Nothing is kept between calls.
 */
#include "help.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

namespace tq37cli {
namespace {

// Shared by the top-level footer, which wraps it, and the manual page, which escapes it, so it
// must stay plain text without roff markup. Nothing checks the numbers against the exit codes in
// use: a changed code has to be changed here too.
constexpr const char* kExitStatusText =
    "Exit status: 0 success; 1 the port cannot be opened, or is this machine's system console "
    "(tq37 says why); 2 usage error, or a renumbering onto a number in use: nothing sent; 3 "
    "TQ37_DES_KEY is not a key; 4 standard output could not be written; 5 a value is not "
    "hexadecimal; 7 no reply (no device at the address); 8 no valid reply, cause unknown; 10 "
    "records written, not cleared: the device may hold more (records --clear-after); 12 "
    "device number outside 1 to 32 (--legacy); 15 a reply came but not the expected one "
    "(refused, damaged, from another address: the JSON error's name says which); 130 stopped "
    "by Ctrl-C (128 + the signal).";

// For plain text alone: text that already holds roff escapes would have them printed literally.
// "--port" becomes "\-\-port".
std::string Roff(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare "-" may be set as a hyphen, which does not work when an option is copied from the
      // page into a shell.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with a dot or quote would be a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace

// A newline in the text starts a new line, and runs of spaces shrink to one. The width counts
// bytes and includes the indent. Wrap("aa bb cc", 5) gives "aa bb" and "cc": the second word
// brings the line to exactly 5, the third would make it 8. A word longer than the width is kept
// whole on its own line.
std::string Wrap(const std::string& text, size_t width, const std::string& indent) {
  std::string out, line;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    std::istringstream words(paragraph);
    line = indent;
    for (std::string word; words >> word;) {
      // The first test asks whether the line holds a word yet; without it an overlong first word
      // would put an empty line before itself.
      if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line = indent;
      }
      line += (line.size() > indent.size() ? " " : "") + word;
    }
    out += line + "\n";
  }
  // Drops the last newline, so callers add the spacing they need.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string SubcommandFooter(const Subcommand& s) {
  std::string text = Wrap(s.details) + "\n\nExamples:";
  // Examples bypass Wrap, which could split a command over two lines.
  for (const std::string& line : s.examples) text += "\n  " + line;
  text += "\n\n" + Wrap(
                       "Global options (-p, -a, -d, -j, --trace, ...) go before or after the "
                       "subcommand: see tq37 --help.");
  // The text "none" in a row marks a subcommand that has no calls to list.
  if (s.calls != "none") text += "\n\n" + Wrap("calls: " + s.calls);
  return text + "\n";
}

std::string Completion(const std::vector<Subcommand>& table, const CLI::App& app) {
  std::string names, globals;
  for (const Subcommand& s : table) names += std::string(names.empty() ? "" : " ") + s.name;
  // These three are not rows of the table but are added to the app separately, so they are named
  // by hand here.
  names += " help completion man";
  // Each name is added with a space before it, and substr(1) below removes the first one; that
  // needs at least one named option on the app.
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) globals += " --" + name;
    for (const std::string& name : option->get_snames()) globals += " -" + name;
  }
  // The script looks for the subcommand among the words before the cursor. Both the list and the
  // word are padded with spaces, so only a whole name matches. In "tq37 -a 3 sc" neither "-a" nor
  // "3" does, sub stays empty and the subcommand names are offered.
  std::string text =
      "# bash completion for tq37 (tq37 completion > /etc/bash_completion.d/tq37)\n"
      "_tq37() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= w\n"
      "  case $prev in\n"
      "    -d|--device) COMPREPLY=($(compgen -W \"$(ls /dev/serial/by-id/* /dev/ttyUSB* "
      "/dev/ttyACM* 2>/dev/null)\" -- \"$cur\")); return ;;\n"
      "    --trace) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "    -p|--port|-a|--address|--watch|--count|--interval|--from|--to|--timeout) return ;;\n"
      "  esac\n"
      "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "    case \" " +
      names +
      " \" in *\" $w \"*) sub=$w; break ;; esac\n"
      "  done\n"
      "  local words=\"" +
      globals.substr(1) +
      "\"\n"
      "  case $sub in\n"
      "    '') words=\"" +
      names +
      " $words\" ;;\n"
      "    help) words=\"" +
      names +
      "\" ;;\n"
      "    restore) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n";
  for (const Subcommand& s : table) {
    // Without a branch of its own, the subcommand still gets the global options, which words holds
    // from the start.
    if (s.flags.empty()) continue;
    std::string flags;
    // The names go in unsplit, so a row with two names joined by a comma would be offered as one
    // word.
    for (const FlagName f : s.flags) flags += std::string(FlagOf(f).names) + " ";
    text += "    " + std::string(s.name) + ") words=\"" + flags + "$words\" ;;\n";
  }
  // The += keeps the file names that the restore branch has put in COMPREPLY; a plain assignment
  // would lose them.
  text +=
      "  esac\n"
      "  COMPREPLY+=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _tq37 tq37\n";
  return text;
}

// Text from the table and from CLI11 goes through Roff, while the literals with markup carry their
// own escapes and must not. A roff request counts only at the start of a line, so each piece ends
// with a newline before the next begins.
std::string ManPage(const std::vector<Subcommand>& table, const CLI::App& app) {
  std::string m = ".TH TQ37 1 \"\" \"tq37 " TQ37_VERSION "\" \"User Commands\"\n";
  m += ".SH NAME\ntq37 \\- talk to devices on a serial line\n";
  m += ".SH SYNOPSIS\n.B tq37\n[\\fIGLOBAL OPTIONS\\fR] \\fISUBCOMMAND\\fR [\\fIVALUE\\fR] "
       "[\\fIOPTIONS\\fR]\n";
  m += ".SH DESCRIPTION\n" + Roff(app.get_description()) + "\n.PP\n" +
       Roff(
           "A value after a setting's subcommand sets it, none reads it (tq37 -a 3 channel 7, "
           "tq37 channel); a subcommand that writes needs --address. tq37 never opens a device "
           "that /proc/consoles names: the system console.") +
       "\n";
  m += ".SH GLOBAL OPTIONS\n";
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name().empty()) continue;
    // The second argument asks for all the names of the option, not just one.
    m += ".TP\n.B " + Roff(option->get_name(false, true)) + "\n" + Roff(option->get_description()) +
         "\n";
  }
  m += ".SH SUBCOMMANDS\n";
  for (const Subcommand& s : table) {
    std::string head = s.name;
    // An optional value is shown in brackets, a required one bare.
    if (s.value == ValueKind::kOptional) head += " [" + s.value_name + "]";
    if (s.value == ValueKind::kRequired) head += " " + s.value_name;
    for (const FlagName f : s.flags) head += std::string(" [") + FlagOf(f).names + "]";
    // The full stop is added here, so a summary in the table should not end with one.
    m += ".TP\n.B " + Roff(head) + "\n" + Roff(s.summary) + ". " + Roff(s.details) + "\n";
    for (const std::string& alias : s.aliases) {
      m += ".br\n" + Roff(alias + ", its older spelling, runs it too.") + "\n";
    }
    // Without .br, roff would run the examples together into one paragraph.
    for (const std::string& e : s.examples) m += ".br\n" + Roff(e) + "\n";
    if (s.calls != "none") m += ".br\ncalls: " + Roff(s.calls) + "\n";
  }
  m += ".TP\n.B help [SUBCOMMAND]\nThe help of tq37 or of one subcommand.\n";
  m += ".TP\n.B completion\nThe bash completion script.\n";
  m += ".SH EXIT STATUS\n" + Roff(kExitStatusText) + "\n";
  // The 100 ms is typed in by hand, so it must follow the scan's default time-out if that changes.
  m += ".SH ENVIRONMENT\n.TP\n.B TQ37_COM\\fIn\\fR\nThe device path of COM\\fIn\\fR "
       "(\\-\\-device comes before it).\n.TP\n.B TQ37_DES_KEY\nThe DES key, 16 hex digits.\n"
       ".TP\n.B TQ37_TIMEOUT_MS\nThe reply time-out of each call (not of scan, which has "
       "its own, 100 ms or \\-\\-timeout).\n"
       ".TP\n.B TQ37_CONSOLES\nA file that names more system consoles, in the form of "
       "/proc/consoles, which tq37 does not open either.\n";
  m += ".SH SEE ALSO\n.BR tq37-sim (1)\n";
  return m;
}

// The subcommand a person meant by a word that is none: the closest name.
std::string Closest(const std::string& word, const std::vector<std::string>& names) {
  // Counts the single-letter insertions, removals and replacements that turn a into b, keeping one
  // row of the usual table: after round i, row[j] is the cost from the first i letters of a to the
  // first j of b. "chek" to "check" costs 1; two swapped letters cost 2.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        // Saved before it is overwritten, because the next column needs it as its diagonal.
        const size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string best;
  // One more than the two edits allowed. As the comparison is strict, the earlier name wins a tie,
  // and best stays empty when no name is close enough.
  size_t best_distance = 3;
  for (const std::string& name : names) {
    const size_t d = distance(word, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// The examples are fixed lines outside Wrap, and the text ends without a newline.
std::string TopFooter() {
  return Wrap(
             "A value after a setting's subcommand sets it, none reads it (tq37 channel, tq37 -a 3 "
             "channel 7); a subcommand that writes needs --address (A, or 'any' for whichever "
             "device hears it). Numbers are decimal or 0x hexadecimal (010 is ten).") +
         "\n\n" + Wrap(kExitStatusText) +
         "\n\nExamples:\n"
         "  tq37 -d /dev/ttyUSB0 -a 3 check\n"
         "  tq37 -a 3 show\n"
         "  tq37 -a 3 dump > device.json; tq37 -a 4 restore device.json\n"
         "  tq37 -a 3 records --csv --clear-after >> records.csv\n"
         "  tq37 scan --from 1 --to 8\n"
         "  tq37 ports";
}

}  // namespace tq37cli
