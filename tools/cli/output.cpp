// The output of a subcommand: its lines or its JSON object on standard
// output, its notes and its failure on standard error, and the exit status.
#include <cerrno>
#include <cstring>
#include <iostream>

#include "operations_json.h"
#include "run.h"

namespace tq37cli {

int Print(const Run& r, Response& o) {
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

}  // namespace tq37cli
