// The options of tq37, one row each: its names, its help, and where its
// value is kept in Options. The global ones go before or after the
// subcommand; a subcommand takes the others that its row names (by
// FlagName, so that a row naming a flag that does not exist fails to build).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tq37cli {

// What the command line said, as typed: each subcommand reads the values it
// takes and says what is wrong with them.
struct Options {
  // Global.
  std::string port = "1", address = "any", device, keep, trace, watch, count, interval;
  bool json = false, trace_append = false;
  // The subcommands' value, and whether one was given.
  std::string value;
  bool value_given = false;
  // The subcommands' own.
  std::string from = "1", to = "32", timeout, listen = "127.0.0.1:8037";
  std::vector<std::string> only, skip;
  bool legacy = false, decrypt = false, csv = false, clear_after = false, dry_run = false,
       force = false, no_header = false, with_identity = false, open = false;
  // collect's.
  std::string config, collect_device, collect_listen, metrics_listen, page_file;
  bool once = false;
};

// The flags, in the order of kFlags.
enum class FlagName : uint8_t {
  kPort,
  kAddress,
  kDevice,
  kKeep,
  kJson,
  kTrace,
  kTraceAppend,
  kWatch,
  kCount,
  kInterval,
  kLegacyNumber,
  kLegacyClear,
  kForce,
  kCsv,
  kNoHeader,
  kClearAfter,
  kDryRun,
  kWithIdentity,
  kOnly,
  kSkip,
  kDecrypt,
  kFrom,
  kTo,
  kTimeout,
  kListen,
  kOpen,
  kConfig,
  kOnce,
  kCollectDevice,
  kCollectListen,
  kMetricsListen,
  kPageFile,
};

struct Flag {
  FlagName id;
  const char* names;  // as CLI11 takes them: "-p,--port"
  const char* help;
  // Where it is kept: a flag that is given or not, an option's text, or the
  // list of a comma-separated option.
  std::variant<bool Options::*, std::string Options::*, std::vector<std::string> Options::*> kept;
  const char* value_name = nullptr;  // an option's placeholder in the help
  bool global = false;
};

const std::array<Flag, 32>& Flags();
const Flag& FlagOf(FlagName id);

// Adds the flag to app (the program, or a subcommand), kept in o.
CLI::Option* AddFlag(CLI::App& app, const Flag& flag, Options& o);

// Whether an argument is a global option that takes the next argument as its
// value ("-p", "--device", ...).
bool TakesValue(const std::string& argument);

}  // namespace tq37cli
