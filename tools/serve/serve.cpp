// tq37 serve: the console (console.h) on the address --listen names, until a
// stop signal, with the address to open and, with --open, the browser on it.
#include "serve.h"

#include <chrono>
#include <iostream>

#include "console.h"
#include "guarded_server.h"
#include "open_page.h"
#include "ports.h"
#include "stop_signals.h"

namespace tq37serve {
namespace {

// After Ctrl-C, how long the answers in progress may take to end: each ends
// after its current device call.
constexpr auto kStopWait = std::chrono::seconds(10);

// The address to open and the token, and a warning for an address that is
// not the loopback address.
void Announce(Guard& guard, const Listen& listen, int32_t port, const std::string& device) {
  if (!listen.Loopback()) {
    Say(std::cerr, "tq37 serve: warning: listening on " + listen.HostName() + ":" +
                       std::to_string(listen.port) +
                       ", not on the loopback address: anyone who reaches this machine and"
                       " learns the token can change and clear devices, and plain HTTP carries"
                       " the token unencrypted");
  }
  Say(std::cout, "tq37 serve: " + tq37ops::PortName(static_cast<unsigned>(port), device) +
                     "; open this address in a browser (Ctrl-C stops):\n" +
                     guard.PageUrl(guard.codes().NewPrinted()) +
                     "\ntq37 serve: scripts send Authorization: Bearer " + guard.token());
}

// --open: the browser on a file in folder that holds the page's address with
// a code of its own.
void OpenPage(Guard& guard, const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "open.html";
  if (!WriteOpenFile(file, guard.PageUrl(guard.codes().NewOpened()))) {
    Say(std::cerr, "tq37 serve: cannot write " + file.string() + "; open the address");
    return;
  }
#ifndef _WIN32
  // Once the browser has come, the file has done its work.
  guard.OnOpened([folder] { RemoveFolder(folder); });
#endif
  if (const auto why = OpenBrowser(file)) Say(std::cerr, "tq37 serve: " + *why);
}

// After the server stopped: the answers in progress end after their device
// call, or tq37 ends at once.
void Drain(GuardedServer& server, const std::filesystem::path& folder) {
  if (server.busy_workers() > 0) {
    Say(std::cerr,
        "tq37 serve: stopping after the device call in progress (Ctrl-C again stops at once)");
  }
  if (!server.WaitForWorkers(kStopWait)) {
    Say(std::cerr, "tq37 serve: a request did not end in time; stopped at once");
    RemoveFolder(folder);
    std::_Exit(tq37ops::exit_status::kSignal + tq37ops::StopSignals::Caught());
  }
}

std::optional<Failure> Serve(int32_t port, const std::string& device, Listen listen,
                             const std::filesystem::path& folder) {
  ServeLine line(port);
  GuardedServer server;
  Guard guard(listen, "tq37 serve");
  LineQueues queues(LineRequestsInAll(server.workers()));
  LineQueue queue(queues, kRequestsPerLine);
  Console console(guard, line, device, queue);
  console.Install(server);
  // Before the server's threads start, which then never see a signal.
  const tq37ops::StopSignals signals(
      [&] {
        console.Stop();
        server.Stop();
      },
      [&] {
        Say(std::cerr, "tq37 serve: stopped at once");
        RemoveFolder(folder);
      });
  if (auto why = server.Listen(listen.host, listen.port)) {
    return Failure{"listen", *why, tq37ops::exit_status::kPort};
  }
  listen.port = server.port();
  listen.bound = server.bound();
  guard.set_bound(listen.port, listen.bound);
  Announce(guard, listen, port, device);
  if (!folder.empty()) OpenPage(guard, folder);
  server.Run();
  Drain(server, folder);
  return std::nullopt;
}

}  // namespace

const char* const kServeDetails =
    "Serves one page and a JSON API for the devices of the line: the scan, every setting of one"
    " device, its records as a table or CSV, the clear, and the trace of the last calls. It prints"
    " the address to open, with a one-time code, and the token that every API call needs. It"
    " listens on the loopback address only, unless --listen names another (a warning says so:"
    " plain HTTP carries the page and its token unencrypted). Ctrl-C stops it once the device call"
    " in progress ended, a second Ctrl-C at once (exit status 130).";

std::optional<Failure> RunServe(int32_t port, const std::string& device,
                                const ServeOptions& options) {
  const Listen listen = ParseListen(options.listen);
  // Only for --open's file: what a call came to is the library's record of
  // it, so tq37 serve keeps no file of its own.
  const std::filesystem::path folder = options.open ? PrivateFolder() : std::filesystem::path();
  const std::optional<Failure> failure = Serve(port, device, listen, folder);
  RemoveFolder(folder);
  return failure;
}

}  // namespace tq37serve
