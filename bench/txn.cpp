// Transaction cost, one workload against another in the same process and on
// the same line, interleaved call by call so that both see the same load.
//
//   tq37-bench-txn PATH WORKLOADS COUNT [WARMUP]
//
// PATH is the tty the device answers on; WORKLOADS a comma-separated list of
//   tq37           KX_CheckSelf(COM1, 1) through libtq37.so (COM1 is PATH)
//   traced         the same with the trace file open: the file that
//                  TQ37_BENCH_TRACE_FILE names (not together with tq37, as
//                  the trace file is the whole process's)
//   records        ReadDataFPC(COM1, 1) through libtq37.so
//   floor          the floor transaction (floor.h)
//   libserialport  the same transaction with libserialport
//   probe          no transaction: how libserialport takes PATH, reported
// Prints, per workload W: W.n, W.median_ns, W.p10_ns, W.p90_ns, W.min_ns,
// W.max_ns (every call, failed or not), W.ok (calls that got the expected
// reply) and W.results (result code:count pairs).
#include <stdlib.h>
#include <time.h>
#include <tq37.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "floor.h"
#include "stats.h"

#ifdef TQ37BENCH_HAVE_LIBSERIALPORT
#include <libserialport.h>
#endif

namespace {

int64_t NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

#ifdef TQ37BENCH_HAVE_LIBSERIALPORT
struct SerialLibrary {
  sp_port* port = nullptr;
  sp_port_config* config = nullptr;
};

const char* Outcome(sp_return result) {
  switch (result) {
    case SP_OK:
      return "SP_OK";
    case SP_ERR_ARG:
      return "SP_ERR_ARG";
    case SP_ERR_FAIL:
      return "SP_ERR_FAIL";
    case SP_ERR_MEM:
      return "SP_ERR_MEM";
    case SP_ERR_SUPP:
      return "SP_ERR_SUPP";
  }
  return "?";
}

// What a new user of the library meets: the port by name, then an open.
void Probe(const char* path) {
  sp_port* port = nullptr;
  sp_return result = sp_get_port_by_name(path, &port);
  tq37bench::Print("probe.by_name", Outcome(result));
  if (result != SP_OK) return;
  result = sp_open(port, SP_MODE_READ_WRITE);
  std::string detail = Outcome(result);
  if (result == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    detail += std::string(":") + message;
    sp_free_error_message(message);
    for (char& c : detail) {
      if (c == ' ') c = '_';
    }
  }
  tq37bench::Print("probe.open", detail);
  if (result == SP_OK) sp_close(port);
  sp_free_port(port);
}

// The port is looked up once, as a program would keep it; each transaction
// opens, configures, flushes, writes, reads and closes.
int SerialLibraryTransaction(SerialLibrary& library) {
  if (sp_open(library.port, SP_MODE_READ_WRITE) != SP_OK) return 1;
  int result = 0;
  if (sp_set_config(library.port, library.config) != SP_OK ||
      sp_flush(library.port, SP_BUF_BOTH) != SP_OK) {
    result = 1;
  } else {
    const uint8_t request[9] = {0xAA, 0x00, 0x01, 0x10, 0x00, 0x01, 0x07, 0xF8, 0xF8};
    const uint8_t expected[11] = {0xAA, 0x00, 0x01, 0x10, 0x00, 0x03, 0x06, 0xF9, 0xF8, 0x00, 0x01};
    uint8_t reply[11] = {};
    sp_blocking_write(library.port, request, sizeof request, 1000);
    const int got = sp_blocking_read(library.port, reply, sizeof reply, 1000);
    result = got == 11 && std::memcmp(reply, expected, sizeof reply) == 0 ? 0 : 7;
  }
  sp_close(library.port);
  return result;
}
#endif

struct Workload {
  std::string name;
  std::function<int()> run;  // a result code; 0 is the expected reply
  std::vector<int64_t> samples;
  std::map<int, int64_t> results;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tq37-bench-txn PATH WORKLOADS COUNT [WARMUP]\n");
    return 2;
  }
  const char* path = argv[1];
  const long count = std::strtol(argv[3], nullptr, 10);
  const long warmup = argc > 4 ? std::strtol(argv[4], nullptr, 10) : count / 10;
  setenv("TQ37_COM1", path, 1);

  static uint8_t records[1017];
  std::vector<Workload> workloads;
  std::stringstream list(argv[2]);
  std::string name;
#ifdef TQ37BENCH_HAVE_LIBSERIALPORT
  SerialLibrary library;
#endif
  while (std::getline(list, name, ',')) {
    if (name == "tq37") {
      workloads.push_back({name, [] { return KX_CheckSelf(1, 1); }, {}, {}});
    } else if (name == "traced") {
      const char* trace = std::getenv("TQ37_BENCH_TRACE_FILE");
      if (trace == nullptr || KX_DebugStart(trace) != 1) {
        std::fprintf(stderr,
                     "tq37-bench-txn: traced needs TQ37_BENCH_TRACE_FILE, a file to create\n");
        return 2;
      }
      workloads.push_back({name, [] { return KX_CheckSelf(1, 1); }, {}, {}});
    } else if (name == "records") {
      workloads.push_back({name, [] { return ReadDataFPC(1, 1, 0, records); }, {}, {}});
    } else if (name == "floor") {
      workloads.push_back(
          {name, [path] { return tq37bench_floor_transaction(path, 1) == 0 ? 0 : 7; }, {}, {}});
#ifdef TQ37BENCH_HAVE_LIBSERIALPORT
    } else if (name == "probe") {
      Probe(path);
    } else if (name == "libserialport") {
      if (sp_get_port_by_name(path, &library.port) != SP_OK) {
        tq37bench::Print("libserialport.unavailable", "by_name");
        continue;
      }
      sp_new_config(&library.config);
      sp_set_config_baudrate(library.config, 19200);
      sp_set_config_bits(library.config, 8);
      sp_set_config_parity(library.config, SP_PARITY_NONE);
      sp_set_config_stopbits(library.config, 1);
      sp_set_config_flowcontrol(library.config, SP_FLOWCONTROL_NONE);
      sp_set_config_dtr(library.config, SP_DTR_OFF);
      sp_set_config_rts(library.config, SP_RTS_OFF);
      workloads.push_back({name, [&library] { return SerialLibraryTransaction(library); }, {}, {}});
#else
    } else if (name == "probe" || name == "libserialport") {
      tq37bench::Print(name + ".unavailable", "not_built");
#endif
    } else {
      std::fprintf(stderr, "tq37-bench-txn: unknown workload %s\n", name.c_str());
      return 2;
    }
  }

  for (Workload& w : workloads) w.samples.reserve(static_cast<size_t>(count));
  const size_t kinds = workloads.size();
  for (long i = 0; i < warmup + count; ++i) {
    // Each round starts with another workload, so that none always follows
    // the same one.
    for (size_t k = 0; k < kinds; ++k) {
      Workload& w = workloads[(static_cast<size_t>(i) + k) % kinds];
      const int64_t start = NowNanoseconds();
      const int result = w.run();
      const int64_t elapsed = NowNanoseconds() - start;
      if (i < warmup) continue;
      w.samples.push_back(elapsed);
      ++w.results[result];
    }
  }

  for (const Workload& w : workloads) {
    tq37bench::PrintSamples(w.name, w.samples);
    std::string results;
    for (const auto& [code, n] : w.results) {
      char pair[32];
      std::snprintf(pair, sizeof pair, "%s%d:%lld", results.empty() ? "" : ",", code,
                    static_cast<long long>(n));
      results += pair;
    }
    tq37bench::Print(w.name + ".ok", w.results.count(0) ? w.results.at(0) : 0);
    tq37bench::Print(w.name + ".results", results.empty() ? "none" : results);
  }
  return 0;
}
