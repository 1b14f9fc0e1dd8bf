// tq37: one subcommand per device command, whole-device commands (show,
// dump, restore), a scan of the line, the serial ports of this machine, the
// local page (serve) and DES. A host program like any other: it calls the
// library through <tq37.h>. This file: the stop signals, the output of a
// subcommand as text or JSON, and the command line.
#include <tq37.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "help.h"
#include "numbers.h"
#include "operations_json.h"
#include "ports.h"
#include "remote.h"
#include "run.h"

namespace tq37cli {

// ---- Signals -------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void OnStopSignal(int number) {
  if (stop_signal == 0) {
    stop_signal = number;
    return;
  }
  // A second one: at once. The port goes with the process; the call in
  // progress is not waited for.
  static const char kAtOnce[] = "tq37: stopped at once\n";
#if defined(_WIN32)
  _write(2, kAtOnce, sizeof kAtOnce - 1);
#else
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
#endif
  _exit(exit_status::kSignal + stop_signal);
}

void CatchStopSignals() {
#if defined(_WIN32)
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
#endif
}

}  // namespace

bool Stopped() { return stop_signal != 0; }

void Pause(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!Stopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Output ----------------------------------------------------------------------

int Print(const Run& r, Response& o) {
  if (o.call && !o.failure && !o.call->ok()) o.failure = DescribeFailure(*o.call);
  const bool ok = !o.failure;
  const bool repeats = !r.o.watch.empty() || !r.o.count.empty();
  const std::string stamp = repeats ? LocalTimeText(false) + "  " : "";
  for (const std::string& note : o.notes) std::cerr << stamp << note << "\n";
  if (r.o.json || o.indented_json) {
    Json out = Envelope(
        r.command, o.call, o.failure, o.uses_port ? std::optional<int32_t>(r.Port()) : std::nullopt,
        o.uses_address ? std::optional(o.address_sent.value_or(r.address)) : std::nullopt, o.data);
    if (repeats) out["time"] = LocalTimeText(false);
    std::cout << out.dump(o.indented_json ? 2 : -1) << "\n";
  } else if (!o.streamed && (ok || o.partial)) {
    for (const std::string& line : o.lines) std::cout << stamp << line << "\n";
  }
  if (!ok && !r.o.json) {
    std::cerr << stamp << "tq37 " << r.command << ": " << o.failure->name << ": "
              << o.failure->message << "\n";
  }
  std::cout.flush();
  if (!std::cout) {
    // Said on standard error, since standard output is what failed.
    std::cerr << "tq37 " << r.command << ": output: standard output could not be written ("
              << std::strerror(errno != 0 ? errno : EIO) << ")"
              << (r.o.json || o.indented_json ? "; the JSON object is incomplete" : "") << "\n";
    return exit_status::kOutput;
  }
  return ok ? 0 : o.failure->exit_status;
}

int UsageFailure(const std::string& command, const std::string& message, bool json) {
  if (json) {
    Json out = {{"command", command.empty() ? Json(nullptr) : Json(command)},
                {"result", nullptr},
                {"ok", false},
                {"exit_status", exit_status::kUsage},
                {"error", {{"name", "usage"}, {"message", message}}}};
    std::cout << out.dump() << std::endl;
  } else {
    std::cerr << "tq37" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
    std::cerr << "Run 'tq37 help" << (command.empty() ? "" : " " + command)
              << "' for the forms it takes.\n";
  }
  return exit_status::kUsage;
}

namespace {

// ---- The command line ----------------------------------------------------------

// The first word that is no option nor an option's value: the subcommand.
std::optional<std::string> SubcommandWord(int argc, char** argv) {
  static const std::vector<std::string> with_value = {
      "-p",       "--port",  "-a",      "--address", "-d",
      "--device", "--trace", "--watch", "--count",   "--interval"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (arg.starts_with("-")) {
      if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) ++i;
      continue;
    }
    return arg;
  }
  return std::nullopt;
}

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 || std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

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
  for (uint32_t n = 0; (count == 0 || n < count) && !Stopped(); ++n) {
    if (n > 0) Pause(std::chrono::milliseconds(interval_ms));
    if (Stopped()) break;
    Response o = s.handler(r);
    status = Print(r, o);
    if (status == exit_status::kPort || status == exit_status::kOutput) break;
  }
  return status;
}

// tq37 never opens the machine's system console: what it sent would go to
// the console, and the console would be left at 19200 baud raw.
std::optional<Failure> ConsoleRefusal(const Run& r, bool is_default) {
  const auto console = ConsoleOf(r.device);
  if (!console) return std::nullopt;
  const std::string com = "COM" + std::to_string(r.port);
  return Failure{
      "console",
      com + " (" + r.device + ") is this machine's system console (" + *console +
          "): tq37 does not open it" +
          (is_default ? ", and it is only " + com + "'s default: neither --device nor TQ37_COM" +
                            std::to_string(r.port) + " names a device"
                      : "") +
          ". Name the serial adapter with --device PATH; tq37 ports lists the serial"
          " devices. Nothing was sent.",
      exit_status::kPort};
}

// Each subcommand's own options, by the name in its table row.
void AddFlag(CLI::App& sub, const Subcommand& s, const std::string& flag, Options& o) {
  if (flag == "--legacy") {
    sub.add_flag(
        "--legacy", o.legacy,
        s.name == "number" ? "set with KX_SetNumber (1 to 32)" : "clear with KX_ClearData");
  } else if (flag == "--force") {
    sub.add_flag("--force", o.force, "renumber even when a device answers at the new number");
  } else if (flag == "--csv") {
    sub.add_flag("--csv", o.csv, "address,read_at,index,record, with a header line");
  } else if (flag == "--no-header") {
    sub.add_flag("--no-header", o.no_header, "no CSV header line (to add to a file)");
  } else if (flag == "--clear-after") {
    sub.add_flag("--clear-after", o.clear_after,
                 "clear the records once they were all written out");
  } else if (flag == "--dry-run") {
    sub.add_flag("--dry-run", o.dry_run, "show what would change; write nothing");
  } else if (flag == "--with-identity") {
    sub.add_flag("--with-identity", o.with_identity,
                 "also copy the IP address and the Ethernet address");
  } else if (flag == "--only") {
    sub.add_option("--only", o.only, "write these settings alone (channel,res,...)")
        ->delimiter(',')
        ->type_name("SETTINGS");
  } else if (flag == "--skip") {
    sub.add_option("--skip", o.skip, "leave these settings alone")
        ->delimiter(',')
        ->type_name("SETTINGS");
  } else if (flag == "--decrypt") {
    sub.add_flag("--decrypt", o.decrypt, "decipher instead of encipher");
  } else if (flag == "--from") {
    sub.add_option("--from", o.from, "first address (default 1)")->type_name("A");
  } else if (flag == "--to") {
    sub.add_option("--to", o.to, "last address (default 32)")->type_name("A");
  } else if (flag == "--listen") {
    sub.add_option("--listen", o.serve.listen,
                   "HOST:PORT to listen on (default 127.0.0.1:8037; port 0 picks a free one)")
        ->type_name("HOST:PORT");
  } else if (flag == "--open") {
    sub.add_flag("--open", o.serve.open, "start the desktop's browser on the page");
  } else if (flag == "--config") {
    sub.add_option("--config", o.config, "the collector's configuration (TOML)")->type_name("FILE");
  } else if (flag == "--once") {
    sub.add_flag("--once", o.once,
                 "one round over every device, then exit (0, or 9 when one was not harvested)");
  } else if (flag == "device") {
    sub.add_option("device", o.collect_device, "release: the device's Ethernet address")
        ->type_name("DEVICE");
  } else if (flag == "--timeout") {
    sub.add_option("--timeout", o.timeout,
                   "reply time-out of each probe, " + std::to_string(kMinimumProbeTimeoutMs) +
                       " to 60000 ms (default " + std::to_string(kScanTimeoutMs) + ")")
        ->type_name("MS");
  }
}

bool Known(const std::vector<std::string>& names, const std::string& word) {
  return std::find(names.begin(), names.end(), word) != names.end() || word == "help" ||
         word == "completion" || word == "man";
}

int Main(int argc, char** argv) {
  CatchStopSignals();
  const std::vector<Subcommand>& table = Subcommands();
  std::vector<std::string> names;
  for (const Subcommand& s : table) names.push_back(s.name);
  const bool json_asked = JsonAsked(argc, argv);

  const std::optional<std::string> word = SubcommandWord(argc, argv);
  if (word) {
    if (*word == "mac") {
      return UsageFailure("",
                          "'mac' is gone: the device number (its address) is 'tq37 number'; "
                          "the Ethernet hardware address is 'tq37 ethernet'",
                          json_asked);
    }
    if (!Known(names, *word)) {
      const std::string guess = Closest(*word, names);
      return UsageFailure("",
                          "unknown subcommand '" + *word + "'" +
                              (guess.empty() ? "" : "; did you mean '" + guess + "'?"),
                          json_asked);
    }
  }

  Run r;
  Options& o = r.o;
  CLI::App app{"tq37: reads and sets the devices on a serial line, one subcommand per setting.",
               "tq37"};
  app.set_version_flag("--version", "tq37 " TQ37_VERSION);
  app.set_help_flag("-h,--help", "this help; tq37 help SUBCOMMAND for one subcommand");
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(26);
  // Help text is made when it is asked for: CLI11 adds a newline after it.
  auto without_newline = [](std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  app.footer([without_newline] { return without_newline(TopFooter() + "\n"); });
  const std::string group = "Global options";
  app.add_option("-p,--port", o.port, "serial port COM<N>, 0 to 255 (default 1)")
      ->type_name("N")
      ->group(group);
  app.add_option("-a,--address", o.address,
                 "device address 0 to 65535, or 'any' (whichever device answers; the default "
                 "for reading)")
      ->type_name("A")
      ->group(group);
#if defined(_WIN32)
  app.add_option("-d,--device", o.device,
                 "the port's device, e.g. COM12, \\\\.\\COM12 or rfc2217://10.0.0.7:4001")
      ->type_name("NAME")
      ->group(group);
#else
  app.add_option("-d,--device", o.device,
                 "the port's device, e.g. /dev/ttyUSB0 or rfc2217://10.0.0.7:4001 (before "
                 "TQ37_COM<N>)")
      ->type_name("PATH")
      ->group(group);
#endif
  app.add_flag("-j,--json", o.json, "one JSON object on standard output")->group(group);
  app.add_option("--trace", o.trace,
                 "write the library's trace of each call to FILE ('-': standard error)")
      ->type_name("FILE")
      ->group(group);
  app.add_flag("--trace-append", o.trace_append,
               "append to the --trace file instead of emptying it")
      ->group(group);
  app.add_option("--watch", o.watch, "read again every S seconds (0.2 too) until Ctrl-C")
      ->type_name("S")
      ->group(group);
  app.add_option("--count", o.count, "read N times (with --interval, default 1 s)")
      ->type_name("N")
      ->group(group);
  app.add_option("--interval", o.interval, "seconds between the reads of --count (0.2 too)")
      ->type_name("S")
      ->group(group);

  int status = 0;
  std::string running;
  auto run = [&](const Subcommand& s) {
    running = s.name;
    r.command = s.name;
    const auto port = tq37text::ParseWhole(o.port, 255);
    if (!port) throw UsageError("--port is a number 0 to 255, not '" + o.port + "'");
    r.port = *port;
    r.address = ParseAddress(o.address);
    r.address_given = app.count("--address") > 0;
    r.port_given = app.count("--port") > 0;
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
    if (!r.calls.SetTrace(o.trace, o.trace_append)) {
      throw UsageError("cannot write the trace file " + o.trace +
                       (o.trace_append ? std::string()
                                       : ": it is made anew, or must be a plain file of this"
                                         " user's own ('-' writes to standard error)"));
    }
    if (s.uses_port) {
      const PortDevice device = DeviceOfPort(r.port, o.device);
      r.device = device.device;
      if (auto refusal = ConsoleRefusal(r, device.is_default)) {
        Response refused;
        refused.uses_address = false;
        refused.failure = std::move(refusal);
        status = Print(r, refused);
        return;
      }
    }
    status = Execute(r, s);
  };

  // A run of one subcommand sets up that one alone: setting up every other
  // one would cost more than the run itself. The help, the completion and
  // the manual page list them all.
  const bool every_subcommand = !word || *word == "help" || *word == "completion" || *word == "man";
  for (const Subcommand& s : table) {
    if (!every_subcommand && s.name != *word) continue;
    CLI::App* sub = app.add_subcommand(s.name, s.summary);
    sub->footer([&s, without_newline] { return without_newline(SubcommandFooter(s)); });
    if (s.value != ValueKind::kNone) {
      CLI::Option* value = sub->add_option("value", o.value, s.value_help)->type_name(s.value_name);
      if (s.value == ValueKind::kRequired) value->required();
    }
    for (const std::string& flag : s.flags) AddFlag(*sub, s, flag, o);
    sub->callback([&, sub, &s = s] {
      o.value_given = s.value != ValueKind::kNone && sub->count("value") > 0;
      run(s);
    });
  }

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "the help of tq37, or of one subcommand");
  help->add_option("subcommand", help_topic, "a subcommand")->type_name("SUBCOMMAND");
  help->callback([&] {
    if (help_topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "tq37", CLI::AppFormatMode::Normal);
      return;
    }
    if (!Known(names, help_topic)) {
      const std::string guess = Closest(help_topic, names);
      throw UsageError("unknown subcommand '" + help_topic + "'" +
                       (guess.empty() ? "" : "; did you mean '" + guess + "'?"));
    }
    CLI::App* topic = app.get_subcommand(help_topic);
    std::cout << topic->get_formatter()->make_help(topic, "tq37 " + help_topic,
                                                   CLI::AppFormatMode::Normal);
  });
  app.add_subcommand("completion", "the bash completion script")->callback([&] {
    std::cout << Completion(table, app);
  });
  app.add_subcommand("man", "the manual page (roff), as installed as tq37.1")->callback([&] {
    std::cout << ManPage(table, app);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (!json_asked) {
      app.exit(e);
      return exit_status::kUsage;
    }
    return UsageFailure(running, e.what(), true);
  } catch (const UsageError& e) {
    return UsageFailure(running, e.what(), o.json || json_asked);
  }
  const auto ran = std::find_if(table.begin(), table.end(),
                                [&](const Subcommand& s) { return s.name == running; });
  if (stop_signal != 0 && (ran == table.end() || !ran->ends_on_stop)) {
    return exit_status::kSignal + stop_signal;
  }
  return status;
}

}  // namespace
}  // namespace tq37cli

int main(int argc, char** argv) { return tq37cli::Main(argc, argv); }
