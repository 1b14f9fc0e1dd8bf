// TQ37.DLL against ser2net, under Wine: the serial device servers of
// remote_peer (tests/remote), named on the command line as NAME=URL. The DLL
// takes the same URLs as libtq37.so, through TQ37_SetPortDevice and through
// TQ37_COM<n> in the process environment, and loads Winsock itself on first
// use (its import table stays KERNEL32.dll and msvcrt.dll, which
// check-pe-tables checks).
//
// Beside the cases of every remote line: a kept connection (TQ37_SetPortKeep
// and ?keep=), a server that never pauses, a late reply and a busy server.
//
// It also reports, for the record, how many of 200 back-to-back calls in each
// mode took longer than 30 ms: Windows has no TCP_QUICKACK, and the server
// answers in several small segments with Nagle's delay on.
//
// One line per case, "pass" or "FAIL" with what differed, then "N passed, N
// failed"; the exit code is 1 when any case failed.
#include <windows.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "export_types.h"
#include "report.h"
#include "tq37.h"

namespace {

using tq37win::failed;
using tq37win::passed;
using tq37win::Report;

HMODULE library = nullptr;

template <typename Function>
Function Get(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

Tq37PairFn check_self;
Tq37RecordsFn read_data;
Tq37SetDeviceFn set_device;
Tq37SetTimeoutFn set_timeout;
Tq37SetTimeoutFn set_keep;
Tq37ByteOutFn read_channel;
Tq37LastCallFn last_call;

TQ37_CALL_RECORD LastCall() {
  TQ37_CALL_RECORD record = {};
  record.size = sizeof record;
  last_call(&record);
  return record;
}

bool Begins(const char* text, const char* start) {
  return std::strncmp(text, start, std::strlen(start)) == 0;
}

constexpr int32_t kPort = 20;
constexpr int32_t kDevice = 5;
constexpr int32_t kFFDevice = 0x12FF;

void RunModeCases(const char* mode, const std::string& url) {
  char title[160];
  std::snprintf(title, sizeof title, "%s: KX_CheckSelf through TQ37_SetPortDevice", mode);
  set_device(kPort, url.c_str());
  int32_t result = check_self(kPort, kDevice);
  Report(result == 0, title, "result %d: %s", static_cast<int>(result), LastCall().error_text);

  std::snprintf(title, sizeof title, "%s: 0x12FF both ways, 127 records full of 0xFF", mode);
  uint8_t records[TQ37_RECORDS_MAX_BYTES] = {};
  result = read_data(kPort, kFFDevice, 0, records);
  const TQ37_CALL_RECORD record = LastCall();
  Report(result == 0 && records[0] == 127 && record.reply_length == 517 &&
             std::memcmp(records + 1, "FF00FFFF", 8) == 0 &&
             std::memcmp(records + 1 + 8 * 126, "FF7EFF81", 8) == 0 &&
             check_self(kPort, kFFDevice) == 0,
         title, "result %d, %u reply bytes", static_cast<int>(result),
         static_cast<unsigned>(record.reply_length));

  std::snprintf(title, sizeof title, "%s: a silent device costs one time-out", mode);
  set_timeout(kPort, 300);
  const auto start = std::chrono::steady_clock::now();
  result = check_self(kPort, 9);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  Report(result == 7 && ms >= 280 && ms < 700, title, "result %d after %d ms",
         static_cast<int>(result), static_cast<int>(ms));
  set_timeout(kPort, 0);

  std::snprintf(title, sizeof title, "%s: threads on one remote port", mode);
  int thread_failures = 0;
  {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&failures, t] {
        for (int i = 0; i < 6; ++i) failures[t] += check_self(kPort, kDevice) != 0;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int f : failures) thread_failures += f;
  }
  Report(thread_failures == 0, title, "%d calls failed", thread_failures);

  // For the record: calls that a late acknowledgement held up.
  int slow = 0, failures = 0;
  double total_ms = 0;
  for (int i = 0; i < 200; ++i) {
    const auto call_start = std::chrono::steady_clock::now();
    failures += check_self(kPort, kDevice) != 0;
    const double call_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call_start)
            .count();
    total_ms += call_ms;
    slow += call_ms > 30;
  }
  std::printf("      %s: 200 back-to-back calls, %.2f ms each, %d over 30 ms, %d failed\n", mode,
              total_ms / 200, slow, failures);
  std::snprintf(title, sizeof title, "%s: 200 back-to-back calls pass", mode);
  Report(failures == 0, title, "%d failed", failures);
  set_device(kPort, nullptr);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A kept connection, and the faults of remote lines that the DLLs share
// with libtq37.so: a server that never pauses, a late reply, a busy server.
void RunKeptCases(const char* mode, const std::string& url, const std::string& slow_url) {
  char title[160];
  std::snprintf(title, sizeof title, "%s: a kept connection across calls holds the server", mode);
  set_device(kPort, url.c_str());
  set_device(kPort + 1, url.c_str());
  set_keep(kPort, 30);
  int failures = 0;
  for (int i = 0; i < 20; ++i) failures += check_self(kPort, kDevice) != 0;
  // Another port number of the process is refused meanwhile (on Windows it
  // is not queued behind the one that holds the server)...
  const int32_t refused = check_self(kPort + 1, kDevice);
  const TQ37_CALL_RECORD busy = LastCall();
  // ... and served once the keep is let go.
  set_keep(kPort, 0);
  const int32_t served = check_self(kPort + 1, kDevice);
  Report(failures == 0 && refused != 0 &&
             std::strstr(busy.error_text, "already in use") != nullptr && served == 0,
         title, "%d of 20 failed; the other port gave %d (%s), then %d", failures,
         static_cast<int>(refused), busy.error_text, static_cast<int>(served));
  set_device(kPort + 1, nullptr);

  for (const bool kept : {false, true}) {
    std::snprintf(title, sizeof title, "%s%s: a late reply is never the next call's", mode,
                  kept ? ", kept" : "");
    const std::string device = slow_url + (kept ? "?keep=30" : "");
    set_device(kPort + 2, device.c_str());
    set_timeout(kPort + 2, 40);
    uint8_t channel = 0;
    const int32_t given_up = read_channel(kPort + 2, kDevice, &channel);
    set_timeout(kPort + 2, 300);
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = read_channel(kPort + 2, kDevice, &channel);
    const double ms = MillisecondsSince(start);
    // The device answers 80 ms after each request: a reply sooner is the
    // late one of the call before.
    Report(given_up != 0 && result == 0 && ms >= 80, title, "gave %d, then %d after %.1f ms",
           static_cast<int>(given_up), static_cast<int>(result), ms);
    set_device(kPort + 2, nullptr);
    set_timeout(kPort + 2, 0);
  }
}

void RunFaultCases(const std::string& flood_url, const std::string& busy_url) {
  // A server that sends without a pause from the moment it takes the
  // connection, raw and as if it were RFC 2217.
  for (const char* scheme : {"tcp", "rfc2217"}) {
    char title[160];
    std::snprintf(title, sizeof title, "%s: a server that never pauses is left within the bound",
                  scheme);
    const std::string device = std::string(scheme) + flood_url.substr(flood_url.find(':'));
    set_device(kPort + 3, device.c_str());
    set_timeout(kPort + 3, 200);
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = check_self(kPort + 3, kDevice);
    const double ms = MillisecondsSince(start);
    Report(result != 0 && ms < 1000 + 300, title, "result %d after %.0f ms",
           static_cast<int>(result), ms);
    set_device(kPort + 3, nullptr);
    set_timeout(kPort + 3, 0);
    // The server lets the connection go once its sends fail.
    Sleep(200);
  }
  // A busy server gives 1 at once: never tried again, within the bound.
  set_device(kPort + 3, busy_url.c_str());
  set_timeout(kPort + 3, 100);
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = check_self(kPort + 3, kDevice);
  const double ms = MillisecondsSince(start);
  Report(result == 1 && LastCall().fault == TQ37_FAULT_BUSY && ms < 400,
         "a busy server: 1 at once, within 4 time-outs", "result %d after %.0f ms",
         static_cast<int>(result), ms);
  set_device(kPort + 3, nullptr);
  set_timeout(kPort + 3, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("TQ37.DLL against ser2net, %d-bit\n", static_cast<int>(8 * sizeof(void*)));
  std::map<std::string, std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals != nullptr)
      urls[std::string(argv[i], static_cast<size_t>(equals - argv[i]))] = equals + 1;
  }
  for (const char* name : {"raw", "rfc2217", "rfc2217_gone", "rfc2217_busy", "raw_banner",
                           "rfc2217_banner", "raw_slow", "rfc2217_slow", "flood"}) {
    if (urls.count(name) == 0) {
      std::printf("FAIL  no URL for %s on the command line\n", name);
      return 1;
    }
  }
  library = LoadLibraryA("TQ37.DLL");
  Report(library != nullptr, "LoadLibraryA: TQ37.DLL loads", "error %lu", GetLastError());
  if (library == nullptr) return 1;
  check_self = Get<Tq37PairFn>("KX_CheckSelf");
  read_data = Get<Tq37RecordsFn>("ReadDataFPC");
  set_device = Get<Tq37SetDeviceFn>("TQ37_SetPortDevice");
  set_timeout = Get<Tq37SetTimeoutFn>("TQ37_SetPortTimeout");
  set_keep = Get<Tq37SetTimeoutFn>("TQ37_SetPortKeep");
  read_channel = Get<Tq37ByteOutFn>("ReadChlFPC");
  last_call = Get<Tq37LastCallFn>("TQ37_LastCall");
  if (check_self == nullptr || read_data == nullptr || set_device == nullptr ||
      set_timeout == nullptr || set_keep == nullptr || read_channel == nullptr ||
      last_call == nullptr) {
    Report(false, "GetProcAddress: the exports resolve");
    return 1;
  }
  // Winsock is loaded by the first call that reaches a server, not before.
  Report(GetModuleHandleA("ws2_32.dll") == nullptr,
         "ws2_32.dll is not loaded before a remote call");

  RunModeCases("rfc2217", urls["rfc2217"]);
  Report(GetModuleHandleA("ws2_32.dll") != nullptr, "ws2_32.dll is loaded once a call needed it");
  RunModeCases("raw", urls["raw"]);
  RunKeptCases("rfc2217", urls["rfc2217"], urls["rfc2217_slow"]);
  RunKeptCases("raw", urls["raw"], urls["raw_slow"]);
  RunFaultCases(urls["flood"], urls["rfc2217_busy"]);

  // TQ37_COM<n> in the process environment counts for a URL.
  SetEnvironmentVariableA("TQ37_COM21", urls["rfc2217"].c_str());
  int32_t result = check_self(21, kDevice);
  const TQ37_CALL_RECORD from_environment = LastCall();
  Report(result == 0 && from_environment.device == urls["rfc2217"],
         "TQ37_COM21=rfc2217://... in the process environment", "result %d, device %s",
         static_cast<int>(result), from_environment.device);
  SetEnvironmentVariableA("TQ37_COM21", nullptr);

  struct RefusalCase {
    const char* title;
    std::string device;
    int32_t result;
    const char* step;
    uint32_t fault;
    const char* error_text;  // its beginning
  };
  const RefusalCase refusals[] = {
      {"a busy RFC 2217 port: 1, nothing sent", urls["rfc2217_busy"], 1, "negotiate",
       TQ37_FAULT_BUSY, "Port already in use"},
      {"a device that is gone: 1", urls["rfc2217_gone"], 1, "negotiate", TQ37_FAULT_SYSTEM,
       "Device open failure"},
      {"a host name is refused before anything is opened", "rfc2217://localhost:2000", 1,
       "settings", TQ37_FAULT_SETTING, "URL: a host name"},
      {"an unknown scheme is refused", "socket://127.0.0.1:2000", 1, "settings", TQ37_FAULT_SETTING,
       "URL: an unknown scheme"},
      {"a port nobody listens on: the connect step", "tcp://127.0.0.1:1", 1, "connect",
       TQ37_FAULT_SYSTEM, ""},
      {"RFC 2217 drops a banner", urls["rfc2217_banner"], 0, "", TQ37_FAULT_NONE, ""},
  };
  for (const RefusalCase& c : refusals) {
    set_device(kPort, c.device.c_str());
    result = check_self(kPort, kDevice);
    const TQ37_CALL_RECORD record = LastCall();
    Report(result == c.result && std::strcmp(record.step, c.step) == 0 && record.fault == c.fault &&
               Begins(record.error_text, c.error_text) &&
               (c.result != 1 || record.request_length == 0),
           c.title, "result %d, step '%s', fault %u, os_call '%s', error %d, '%s'",
           static_cast<int>(result), record.step, static_cast<unsigned>(record.fault),
           record.os_call, static_cast<int>(record.os_error), record.error_text);
  }
  // Raw mode cannot tell a banner from a reply: one that is there as the
  // connection is made is dropped with what else is; one that comes after
  // fails the call, with its text. Under Wine it is mostly there already. A
  // call that failed so closes while the device's reply is still on its way,
  // which keeps the server busy a moment longer: the next call may meet the
  // server's refusal in its words, 1 at the connect or 7 once the request
  // has left. Any other outcome is printed in full.
  set_device(kPort, urls["raw_banner"].c_str());
  int dropped = 0, named = 0, refused = 0;
  char outcomes[11] = {};  // D dropped, N named, R refused, ? other
  bool after_failure = false;
  for (int i = 0; i < 10; ++i) {
    result = check_self(kPort, kDevice);
    const TQ37_CALL_RECORD record = LastCall();
    const char* text = record.error_text;
    char outcome = '?';
    if (result == 0) {
      outcome = 'D';
    } else if (result == 7 &&
               std::strcmp(text, "the server sent text, not a reply: tq37 test line C") == 0) {
      outcome = 'N';
    } else if (after_failure && ((result == 1 && std::strcmp(text, "Port already in use") == 0) ||
                                 (result == 7 && std::strcmp(text,
                                                             "the server sent text, not a reply: "
                                                             "Port already in use") == 0))) {
      outcome = 'R';
    } else {
      std::printf(
          "      raw with a banner, call %d: result %d, step '%s', fault %u, %u sent, '%s'\n",
          i + 1, static_cast<int>(result), record.step, static_cast<unsigned>(record.fault),
          static_cast<unsigned>(record.request_length), text);
    }
    outcomes[i] = outcome;
    dropped += outcome == 'D';
    named += outcome == 'N';
    refused += outcome == 'R';
    after_failure = result != 0;
  }
  std::printf(
      "      raw with a banner: %d of 10 dropped at the connect, %d failed with its "
      "text, %d refused after a failure (%s)\n",
      dropped, named, refused, outcomes);
  Report(dropped + named + refused == 10,
         "raw: a banner is dropped or named, a refusal follows a failure", "%d other",
         10 - dropped - named - refused);
  set_device(kPort, nullptr);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
