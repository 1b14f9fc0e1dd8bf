// tq37: one subcommand per device command, whole-device commands (show,
// dump, restore), a scan of the line, the serial ports of this machine, the
// local page (serve) and DES. A host program like any other: it calls the
// library through <tq37.h>. This file: the command line, from the words
// typed to the subcommand's run.
#include <tq37.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "help.h"
#include "numbers.h"
#include "ports.h"
#include "remote.h"
#include "run.h"
#include "stop_signals.h"

namespace tq37cli {
namespace {

// ---- The words typed -------------------------------------------------------------

// The first word that is no option nor an option's value: the subcommand.
std::optional<std::string> SubcommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (arg.starts_with("-")) {
      if (TakesValue(arg)) ++i;
      continue;
    }
    return arg;
  }
  return std::nullopt;
}

// Looks at the raw words, because a mistyped subcommand or a parse error has to be reported in the
// right form before o.json is sure to be filled.
bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 || std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// The subcommands that list every other: set up, all of them are.
bool ListsEverySubcommand(const std::string& word) {
  return word == "help" || word == "completion" || word == "man";
}

// The names and the old spellings of the subcommands.
std::vector<std::string> SubcommandWords(const std::vector<Subcommand>& table) {
  std::vector<std::string> words;
  for (const Subcommand& s : table) {
    words.push_back(s.name);
    words.insert(words.end(), s.aliases.begin(), s.aliases.end());
  }
  return words;
}

// The subcommand's name for a word that is one of its spellings, else "".
std::string NameOf(const std::vector<Subcommand>& table, const std::string& word) {
  for (const Subcommand& s : table) {
    if (s.name == word || std::find(s.aliases.begin(), s.aliases.end(), word) != s.aliases.end()) {
      return s.name;
    }
  }
  return "";
}

bool Known(const std::vector<Subcommand>& table, const std::string& word) {
  return !NameOf(table, word).empty() || ListsEverySubcommand(word);
}

// "unknown subcommand 'x'", with the closest name when there is one.
std::string UnknownSubcommand(const std::vector<Subcommand>& table, const std::string& word) {
  const std::string guess = NameOf(table, Closest(word, SubcommandWords(table)));
  return "unknown subcommand '" + word + "'" +
         (guess.empty() ? "" : "; did you mean '" + guess + "'?");
}

// A word that names no subcommand is refused before anything is set up.
std::optional<int> RefuseWord(const std::vector<Subcommand>& table, const std::string& word,
                              bool json) {
  if (word == "mac") {
    return UsageFailure("",
                        "'mac' is gone: the device number (its address) is 'tq37 number'; "
                        "the Ethernet hardware address is 'tq37 ethernet'",
                        json);
  }
  if (!Known(table, word)) return UsageFailure("", UnknownSubcommand(table, word), json);
  return std::nullopt;
}

// CLI11's own words, as tq37 says everything else: in lower case after the
// program's name (UsageFailure), and with what to do. Words that were not
// expected after a value are most often the rest of a value with a space in
// it, which the shell split.
std::string ParseErrorMessage(const CLI::ParseError& e, const std::vector<Subcommand>& table,
                              const std::string& name, CLI::App& app) {
  std::string message = e.what();
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && name.empty()) {
    return "a subcommand is required: tq37 --help lists them, tq37 help SUBCOMMAND tells one";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return message;
  const size_t colon = message.find(": ");
  const std::string extras = colon == std::string::npos ? "" : message.substr(colon + 2);
  const auto s = std::find_if(table.begin(), table.end(),
                              [&](const Subcommand& row) { return row.name == name; });
  if (s == table.end() || s->value == ValueKind::kNone || extras.empty()) return message;
  // The value as typed: the parse ended before it was taken.
  const std::vector<std::string>& value = app.get_subcommand(name)->get_option("value")->results();
  if (value.empty()) return message;
  return message + ": a value with a space in it goes in quotes, as in tq37 " + name + " \"" +
         value.front() + " " + extras + "\"";
}

// ---- A subcommand's run -------------------------------------------------------------

// Runs a subcommand once, or again and again with --watch or --count.
int Execute(Run& r, const Subcommand& s) {
  const bool repeats = !r.o.watch.empty() || !r.o.count.empty();
  if (!repeats) {
    Response o = s.handler(r);
    return Print(r, o);
  }
  if (!s.reads || r.o.value_given || r.o.clear_after) {
    throw UsageError("--watch and --count repeat reads only");
  }
  if (!r.o.watch.empty() && !r.o.count.empty()) throw UsageError("--watch or --count: choose one");
  uint32_t count = 0;  // 0: until Ctrl-C
  uint32_t interval_ms = 1000;
  if (!r.o.watch.empty()) interval_ms = ParseSeconds(r.o.watch, 86400, "--watch");
  if (!r.o.count.empty()) count = ParseNumber(r.o.count, UINT32_MAX, "--count");
  if (!r.o.interval.empty()) interval_ms = ParseSeconds(r.o.interval, 86400, "--interval");
  if (!r.o.count.empty() && count == 0) throw UsageError("--count is 1 or more");
  int status = 0;
  for (uint32_t n = 0; (count == 0 || n < count) && !StopSignals::Stopped(); ++n) {
    if (n > 0) StopSignals::Pause(std::chrono::milliseconds(interval_ms));
    if (StopSignals::Stopped()) break;
    Response o = s.handler(r);
    status = Print(r, o);
    if (status == exit_status::kPort || status == exit_status::kOutput) break;
  }
  return status;
}

// The global options into the run: the port and its device, the address and
// the trace.
void TakeGlobalOptions(Run& r) {
  Options& o = r.o;
  const auto port = tq37text::ParseWhole(o.port, 255);
  if (!port) throw UsageError("--port is a number 0 to 255, not '" + o.port + "'");
  r.port = *port;
  r.address = ParseAddress(o.address);
  if (!o.device.empty()) {
    // The library takes a server's host as a number: a name is looked up
    // here, once.
    std::string unresolved;
    o.device = ResolveDeviceHost(o.device, &unresolved);
    if (!unresolved.empty()) throw UsageError("--device: " + unresolved);
    // The device goes to the library as it was given otherwise: a path, a
    // Windows name, a server's URL.
    if (TQ37_SetPortDevice(r.Port(), o.device.c_str()) != RC_OK) {
      throw UsageError("--device is at most " + std::to_string(TQ37_DEVICE_MAX) +
                       " characters long");
    }
  }
  if (!o.keep.empty()) {
    const uint32_t seconds = ParseNumber(o.keep, 3600, "--keep");
    TQ37_SetPortKeep(r.Port(), static_cast<int32_t>(seconds));
  }
  if (!r.calls.SetTrace(o.trace, o.trace_append)) {
    throw UsageError("cannot write the trace file " + o.trace +
                     (o.trace_append ? std::string()
                                     : ": it is made anew, or must be a plain file of this"
                                       " user's own ('-' writes to standard error)"));
  }
}

// The subcommand on the line that the options name: never the system console.
int RunSubcommand(Run& r, const Subcommand& s) {
  TakeGlobalOptions(r);
  if (s.uses_port) {
    const PortDevice device = DeviceOfPort(r.port, r.o.device);
    r.device = device.device;
    if (!r.o.keep.empty() && !r.device.empty() && !IsServerUrl(r.device)) {
      std::cerr << "tq37: note: --keep is for a serial device server's connection; "
                << PortName(r.port, r.device) << " is a serial line, opened for each call\n";
    }
    if (auto refusal = ConsoleRefusal(r.port, device)) {
      Response refused;
      refused.uses_address = false;
      refused.failure = std::move(refusal);
      return Print(r, refused);
    }
  }
  return Execute(r, s);
}

// ---- The program's options and subcommands ------------------------------------------

// Help text is made when it is asked for: CLI11 adds a newline after it.
std::string WithoutNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void SetUpProgram(CLI::App& app, Options& o) {
  app.set_version_flag("--version", "tq37 " TQ37_VERSION);
  app.set_help_flag("-h,--help", "this help; tq37 help SUBCOMMAND for one subcommand");
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(26);
  app.footer([] { return WithoutNewline(TopFooter() + "\n"); });
  for (const Flag& flag : Flags()) {
    if (flag.global) AddFlag(app, flag, o);
  }
}

// A subcommand with its value and its own flags; its run sets status. It is
// set up under the word typed, an old spelling too, which the run then goes
// by, so that its output is as it was; the help lists the names alone.
void AddSubcommand(CLI::App& app, const Subcommand& s, const std::string& typed, Run& r,
                   int& status) {
  CLI::App* sub = app.add_subcommand(typed, s.summary);
  sub->footer([&s] { return WithoutNewline(SubcommandFooter(s)); });
  if (s.value != ValueKind::kNone) {
    CLI::Option* value = sub->add_option("value", r.o.value, s.value_help)->type_name(s.value_name);
    if (s.value == ValueKind::kRequired) value->required();
  }
  for (const FlagName flag : s.flags) AddFlag(*sub, FlagOf(flag), r.o);
  sub->callback([&app, &s, typed, &r, &status, sub] {
    r.command = typed;
    r.o.value_given = s.value != ValueKind::kNone && sub->count("value") > 0;
    r.address_given = app.count("--address") > 0;
    r.port_given = app.count("--port") > 0;
    status = RunSubcommand(r, s);
  });
}

// help, completion and man: each made from the table when it is asked for.
void AddHelp(CLI::App& app, const std::vector<Subcommand>& table, std::string& topic) {
  CLI::App* help = app.add_subcommand("help", "the help of tq37, or of one subcommand");
  help->add_option("subcommand", topic, "a subcommand")->type_name("SUBCOMMAND");
  help->callback([&app, &table, &topic] {
    if (topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "tq37", CLI::AppFormatMode::Normal);
      return;
    }
    if (!Known(table, topic)) throw UsageError(UnknownSubcommand(table, topic));
    const std::string name = ListsEverySubcommand(topic) ? topic : NameOf(table, topic);
    CLI::App* sub = app.get_subcommand(name);
    std::cout << sub->get_formatter()->make_help(sub, "tq37 " + name, CLI::AppFormatMode::Normal);
  });
  app.add_subcommand("completion", "the bash completion script")->callback([&app, &table] {
    std::cout << Completion(table, app);
  });
  app.add_subcommand("man", "the manual page (roff), as installed as tq37.1")
      ->callback([&app, &table] { std::cout << ManPage(table, app); });
}

int Main(int argc, char** argv) {
  StopSignals::Catch();
  const std::vector<Subcommand>& table = Subcommands();
  const bool json_asked = JsonAsked(argc, argv);
  const std::optional<std::string> word = SubcommandWord(argc, argv);
  if (word) {
    if (const auto refused = RefuseWord(table, *word, json_asked)) return *refused;
  }

  Run r;
  CLI::App app{"tq37: reads and sets the devices on a serial line, one subcommand per setting.",
               "tq37"};
  SetUpProgram(app, r.o);
  int status = 0;
  // A run of one subcommand sets up that one alone: setting up every other
  // one would cost more than the run itself. The help, the completion and
  // the manual page list them all.
  const std::string name = word ? NameOf(table, *word) : "";
  for (const Subcommand& s : table) {
    if (!name.empty() && s.name != name) continue;
    AddSubcommand(app, s, name.empty() ? s.name : *word, r, status);
  }
  std::string help_topic;
  AddHelp(app, table, help_topic);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageFailure(name, ParseErrorMessage(e, table, name, app), json_asked);
  } catch (const UsageError& e) {
    return UsageFailure(r.command, e.what(), r.o.json || json_asked);
  }
  const bool ends_on_stop =
      !name.empty() && std::any_of(table.begin(), table.end(), [&](const Subcommand& s) {
        return s.name == name && s.ends_on_stop;
      });
  if (StopSignals::Stopped() && !ends_on_stop) return exit_status::kSignal + StopSignals::Caught();
  return status;
}

}  // namespace
}  // namespace tq37cli

int main(int argc, char** argv) { return tq37cli::Main(argc, argv); }
