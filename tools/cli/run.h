// One run of the tq37 program: its options, the line it calls on, what a
// subcommand did (a Response), and the table of subcommands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "flags.h"
#include "operations.h"
#include "results.h"
#include "stop_signals.h"
#include "values.h"

namespace tq37cli {

// The subcommands are written in the device operations' own terms.
using namespace tq37ops;

// What a subcommand did, printed by Print.
struct Response {
  std::optional<LibraryCall> call;  // the call whose result decides
  Json data = Json::object();
  std::vector<std::string> lines;  // standard output on success
  std::vector<std::string> notes;  // standard error
  std::optional<Failure> failure;
  bool uses_port = true, uses_address = true;
  std::optional<uint16_t> address_sent;  // when it differs from --address
  bool streamed = false;                 // the lines were printed as they came
  bool indented_json = false;            // the JSON object, indented, whatever --json says
  bool partial = false;                  // the lines are worth showing after a failure too
};

// The calls of one run: each with the library's record, traced where the
// user asked, and stopped between two calls by a stop signal (a second one
// ends tq37 at once).
class CliLine : public Line {
 public:
  CliLine(int32_t port, CallLog& log) : Line(port), log_(log) {}
  void Run(LibraryCall& c, const std::function<int32_t()>& call) override {
    CallAndRecord(c, call);
    log_.Write(c);
  }
  bool Stopped() const override { return StopSignals::Stopped(); }

 private:
  CallLog& log_;
};

class Run {
 public:
  Options o;
  unsigned port = 1;
  uint16_t address = ADDRESS_ANY;
  bool address_given = false;  // --address was given, 'any' too
  bool port_given = false;     // --port was given
  std::string command;
  std::string device;  // what the library opens for the port
  CallLog calls;

  int32_t Port() const { return static_cast<int32_t>(port); }
  CliLine& line() {
    if (!line_ || line_->port() != Port()) line_.emplace(Port(), calls);
    return *line_;
  }

 private:
  std::optional<CliLine> line_;
};

// Prints what a subcommand did: its lines or the JSON object, its notes and
// its failure; the exit status (output.cpp).
int Print(const Run& r, Response& o);
// A usage error, as text or one JSON object: exit status 2.
int UsageFailure(const std::string& command, const std::string& message, bool json);

// ---- The subcommands (subcommands.cpp) ---------------------------------------------

enum class ValueKind { kNone, kOptional, kRequired };

// A row of the table, written with designated initializers: what a row
// leaves out has the default here.
struct Subcommand {
  std::string name{};
  std::vector<std::string> aliases{};  // old spellings, which still run it
  std::string summary{};               // one line: what the setting or action is
  ValueKind value = ValueKind::kNone;
  std::string value_name{}, value_help{};
  std::function<Response(Run&)> handler{};
  std::string details{};  // the range, the forms, what to know
  std::string calls{};    // the library functions it calls
  std::vector<std::string> examples{};
  bool reads = false;             // may repeat with --watch or --count
  bool uses_port = true;          // opens the port (so never the system console)
  std::vector<FlagName> flags{};  // its own options
  bool ends_on_stop = false;      // a stop signal is how it ends: exit status 0, not 128 + n
};
const std::vector<Subcommand>& Subcommands();

}  // namespace tq37cli
