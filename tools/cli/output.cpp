// The output of a subcommand: its lines or its JSON object on standard
// output, its notes and its failure on standard error, and the exit status.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "operations_json.h"
#include "run.h"

namespace tq37cli {
namespace {

// Turns a finished Response into what the user sees and into the exit status. Print settles the
// failure first, writes the notes, then one JSON object or the text lines, and last checks that
// standard output took them. SayStopped amends that object after a stop signal, and UsageFailure
// answers a wrong command line without a Response.
const char* SignalName(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT (Ctrl-C)";
    case SIGTERM:
      return "SIGTERM";
#if !defined(_WIN32)
    case SIGHUP:
      return "SIGHUP";
#endif
  }
  return "a stop signal";
}

// A stop signal decides the exit status (128 + its number), so the object
// says that status, and that the run did not go to its end.
void SayStopped(Json& out, int signal_number) {
  // These overwrite what the envelope said: for SIGTERM, number 15, the object gives ok false and
  // exit_status 128 + 15 = 143.
  out["ok"] = false;
  out["exit_status"] = exit_status::kSignal + signal_number;
  out["stopped_by"] = signal_number;
  // An error already in the object stays, so that the stop does not hide why a call failed.
  if (!out.contains("error")) {
    out["error"] = ErrorJson({"stopped",
                              std::string("stopped by ") + SignalName(signal_number) +
                                  " after the call in progress: what was done is here, the rest"
                                  " was not",
                              exit_status::kSignal + signal_number});
  }
}

}  // namespace

int Print(const Run& r, Response& o) {
  // A failure that the subcommand set itself wins; the call's result is consulted only when there
  // is none.
  if (o.call && !o.failure && !o.call->ok()) o.failure = DescribeFailure(*o.call);
  const bool ok = !o.failure;
  const bool repeats = !r.o.watch.empty() || !r.o.count.empty();
  const std::string stamp = repeats ? LocalTimeText(TimeForm::kPlain) + "  " : "";
  for (const std::string& note : o.notes) std::cerr << stamp << note << "\n";
  if (r.o.json || o.indented_json) {
    Json out = Envelope(
        r.command, o.call, o.failure, o.uses_port ? std::optional<int32_t>(r.Port()) : std::nullopt,
        o.uses_address ? std::optional(o.address_sent.value_or(r.address)) : std::nullopt, o.data);
    if (repeats) out["time"] = LocalTimeText(TimeForm::kPlain);
    if (StopSignals::Stopped()) SayStopped(out, StopSignals::Caught());
    std::cout << JsonText(out, o.indented_json ? 2 : -1) << "\n";
  } else if (!o.streamed && (ok || o.partial)) {
    for (const std::string& line : o.lines) std::cout << stamp << line << "\n";
  }
  if (!ok && !r.o.json) {
    std::cerr << stamp << "tq37 " << r.command << ": " << o.failure->name << ": "
              << o.failure->message << "\n";
  }
  // Buffered output may fail only when it is written out, so the flush has to come before the
  // stream's state is tested.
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

// JSON goes to standard output, text to standard error. An empty command becomes null in the
// object and is left out of the text.
int UsageFailure(const std::string& command, const std::string& raw_message, bool json) {
  const std::string message = Printable(raw_message);
  if (json) {
    Json out = {{"command", command.empty() ? Json(nullptr) : Json(command)},
                {"result", nullptr},
                {"ok", false},
                {"exit_status", exit_status::kUsage},
                {"error", {{"name", "usage"}, {"message", message}}}};
    std::cout << JsonText(out) << std::endl;
  } else {
    std::cerr << "tq37" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
    std::cerr << (command.empty() ? "Run 'tq37 --help' for the subcommands and options.\n"
                                  : "Run 'tq37 help " + command + "' for the forms it takes.\n");
  }
  return exit_status::kUsage;
}

}  // namespace tq37cli
