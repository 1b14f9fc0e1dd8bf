/*
 * Keeps the command-line options as a compile-time table and hands its rows to CLI11 one at a
 * time. A row ties an option's names and help to a member of Options, and AddFlag binds that
 * member in the Options object it is given, so parsing fills the object directly and text stays as
 * typed until a subcommand reads it. FlagOf finds a row by using the enumerator as an index, which
 * is why the table and FlagName must keep the same order. TakesValue reads the same rows before
 * CLI11 has parsed anything.
 */
#include "flags.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "operations.h"

namespace tq37cli {
namespace {

using O = Options;

// clang-format off
constexpr std::array<Flag, 32> kFlags = {{
    {FlagName::kPort, "-p,--port", "serial port COM<N>, 0 to 255 (default 1)", &O::port, "N", true},
    {FlagName::kAddress, "-a,--address",
     "device address 0 to 65535, or 'any' (whichever device answers; the default for reading)",
     &O::address, "A", true},
#if defined(_WIN32)
    {FlagName::kDevice, "-d,--device",
     "the port's device, e.g. COM12, \\\\.\\COM12 or rfc2217://10.0.0.7:4001", &O::device, "NAME",
     true},
#else
    {FlagName::kDevice, "-d,--device",
     "the port's device, e.g. /dev/ttyUSB0 or rfc2217://10.0.0.7:4001 (before TQ37_COM<N>)",
     &O::device, "PATH", true},
#endif
    {FlagName::kKeep, "--keep",
     "keep a serial device server's connection open between the calls of this run, up to S idle"
     " seconds (1 to 3600; 0: one per call)", &O::keep, "S", true},
    {FlagName::kJson, "-j,--json", "one JSON object on standard output", &O::json, nullptr, true},
    {FlagName::kTrace, "--trace", "write the library's trace of each call to FILE ('-': standard error)",
     &O::trace, "FILE", true},
    {FlagName::kTraceAppend, "--trace-append", "append to the --trace file instead of emptying it",
     &O::trace_append, nullptr, true},
    {FlagName::kWatch, "--watch", "read again every S seconds (0.2 too) until Ctrl-C", &O::watch, "S", true},
    {FlagName::kCount, "--count", "read N times (with --interval, default 1 s)", &O::count, "N", true},
    {FlagName::kInterval, "--interval", "seconds between the reads of --count (0.2 too)", &O::interval,
     "S", true},
    {FlagName::kLegacyNumber, "--legacy", "set with KX_SetNumber (1 to 32)", &O::legacy},
    {FlagName::kLegacyClear, "--legacy", "clear with KX_ClearData", &O::legacy},
    {FlagName::kForce, "--force", "renumber even when a device answers at the new number", &O::force},
    {FlagName::kCsv, "--csv", "address,read_at,index,record, with a header line", &O::csv},
    {FlagName::kNoHeader, "--no-header", "no CSV header line (to add to a file)", &O::no_header},
    {FlagName::kClearAfter, "--clear-after", "clear the records once they were all written out",
     &O::clear_after},
    {FlagName::kDryRun, "--dry-run", "show what would change; write nothing", &O::dry_run},
    {FlagName::kWithIdentity, "--with-identity", "also copy the IP address and the Ethernet address",
     &O::with_identity},
    {FlagName::kOnly, "--only", "write these settings alone (channel,res,...)", &O::only, "SETTINGS"},
    {FlagName::kSkip, "--skip", "leave these settings alone", &O::skip, "SETTINGS"},
    {FlagName::kDecrypt, "--decrypt", "decipher instead of encipher", &O::decrypt},
    {FlagName::kFrom, "--from", "first address (default 1)", &O::from, "A"},
    {FlagName::kTo, "--to", "last address (default 32)", &O::to, "A"},
    {FlagName::kTimeout, "--timeout", "reply time-out of each probe, 9 to 60000 ms (default 100)",
     &O::timeout, "MS"},
    {FlagName::kListen, "--listen",
     "HOST:PORT to listen on (default 127.0.0.1:8037; port 0 picks a free one)", &O::listen,
     "HOST:PORT"},
    {FlagName::kOpen, "--open", "start the desktop's browser on the page", &O::open},
    {FlagName::kConfig, "--config", "the collector's configuration (TOML)", &O::config, "FILE"},
    {FlagName::kOnce, "--once", "one round over every device, then exit (0, or 9 when one was not harvested)",
     &O::once},
    {FlagName::kCollectDevice, "device", "release: the device's Ethernet address", &O::collect_device,
     "DEVICE"},
    {FlagName::kCollectListen, "--listen",
     "serve the fleet page on HOST:PORT (127.0.0.1:0 picks a free port)", &O::collect_listen,
     "HOST:PORT"},
    {FlagName::kMetricsListen, "--metrics-listen",
     "serve /metrics (Prometheus' text format, no token) on HOST:PORT", &O::metrics_listen,
     "HOST:PORT"},
    {FlagName::kPageFile, "--page-file",
     "write the fleet page's address and token to FILE (for this user alone), not to standard output",
     &O::page_file, "FILE"},
}};
// clang-format on
static_assert(tq37ops::kMinimumProbeTimeoutMs == 9 && tq37ops::kScanTimeoutMs == 100,
              "--timeout's help names the scan's time-outs");

// Compares each row's id with its position. A row left out fails as well: it shifts the later
// rows, or leaves a zeroed row at the end whose id is 0, the id of the first row.
constexpr bool InOrder() {
  for (size_t i = 0; i < kFlags.size(); ++i) {
    if (static_cast<size_t>(kFlags[i].id) != i) return false;
  }
  return true;
}
static_assert(InOrder(), "kFlags must list the flags in the order of FlagName");

// Overloads for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas passed to it.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

const std::array<Flag, 32>& Flags() { return kFlags; }

// There is no search and no bounds check: kForce has the value 12 and reads kFlags[12], so id must
// be a declared enumerator.
const Flag& FlagOf(FlagName id) { return kFlags[static_cast<size_t>(id)]; }

// The type of member pointer in flag.kept picks the CLI11 call. CLI11 keeps a reference to the
// member of o, so o must outlive the parsing of app. Some rows share a name, such as the two for
// --legacy, and cannot both be added to the same app, because CLI11 refuses a repeated name.
CLI::Option* AddFlag(CLI::App& app, const Flag& flag, Options& o) {
  CLI::Option* option = std::visit(
      Overloaded{[&](bool Options::*kept) { return app.add_flag(flag.names, o.*kept, flag.help); },
                 [&](std::string Options::*kept) {
                   return app.add_option(flag.names, o.*kept, flag.help);
                 },
                 [&](std::vector<std::string> Options::*kept) {
                   // With the delimiter, "--only channel,res" arrives as two entries and not as
                   // one text.
                   return app.add_option(flag.names, o.*kept, flag.help)->delimiter(',');
                 }},
      flag.kept);
  // A switch has a null value_name, which must not reach type_name, since that takes a
  // std::string.
  if (flag.value_name != nullptr) option->type_name(flag.value_name);
  if (flag.global) option->group("Global options");
  return option;
}

// Without this, the search for the subcommand in "tq37 -a 3 channel" would stop at "3". The whole
// argument is compared, so "--port=3" gives false, rightly: its value is not in the next argument.
bool TakesValue(const std::string& argument) {
  for (const Flag& flag : Flags()) {
    // A subcommand's own options come after its name, where that search has already ended.
    if (!flag.global || flag.value_name == nullptr) continue;
    std::istringstream names(flag.names);
    // Splits "-p,--port" at the comma, so that either spelling matches.
    for (std::string name; std::getline(names, name, ',');) {
      if (name == argument) return true;
    }
  }
  return false;
}

}  // namespace tq37cli
