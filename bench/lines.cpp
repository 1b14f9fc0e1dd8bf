// Remote lines at the line's own speed: how much of a line's limit the
// library reaches through ser2net, with a connection per call and with one
// kept, beside the same lines on local pseudo-terminals and beside pyserial
// with its connection kept open.
//
// usage: tq37-bench-lines [ROUNDS [SECONDS [LINES...]]]   (5, 1.0, 1 16 64)
//        environment TQ37_BENCH_PYTHON: the Python that runs pyserial_sweep.py
//        (beside this program's source; none: the pyserial sweep is left out)
//
// Every line is a virtual device server on a pseudo-terminal paced as a line
// at 19200 baud 8N1 (tq37sim's line speed: a check, 9 request bytes and 11
// reply bytes, takes 10.42 ms), with devices 1 to 4, behind two ser2net
// accepters on 127.0.0.1 (raw TCP and RFC 2217); one ser2net serves 16
// lines, as a device server of 16 ports would (ser2net runs on one thread). One host thread a line
// sweeps its four devices with KX_CheckSelf, back to back. The modes, each
// for SECONDS in every round, interleaved (their order turns from round to
// round) so that each sees the same load:
//
//   pty            the pseudo-terminal itself
//   tcp, rfc2217   through ser2net, a connection per call
//   tcp_kept, rfc2217_kept   the same, the connection kept (TQ37_SetPortKeep)
//   pyserial_kept  (1 line only) pyserial's socket://, opened once
//
// Prints "name value" lines: for each line count N and mode M,
// lines.N.M.share (calls that passed in the time, times 10.42 ms, over the
// time: the share of the line's limit; the median of the rounds' means over
// the lines), lines.N.M.failed (calls that failed, all rounds),
// lines.N.M.cpu_us (the host threads' CPU time a call), lines.N.M.server_cpu_us
// (ser2net's CPU time a call); for one line also lines.1.M.sweep_ms and
// .sweep_p99_ms (the time of a sweep of the four devices); and the cores and
// the load average as the run began and ended.
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <tq37.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// 20 bytes of 10 bits at 19200 baud.
constexpr double kCheckMs = 20 * 10 * 1000.0 / 19200;
constexpr int kDevices = 4;
constexpr size_t kLinesPerServer = 16;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double ThreadCpuUs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// The CPU time of this process's ser2net children, in microseconds.
double ServerCpuUs() {
  double total = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  while (dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ser2net)") == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent != getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) * 1e6 / static_cast<double>(ticks);
  }
  closedir(proc);
  return total;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

struct LineResult {
  uint64_t passed = 0;
  uint64_t failed = 0;
  double cpu_us = 0;
  std::vector<double> sweeps_ms;
};

// One mode on every line for seconds: one thread a line, each sweeping its
// four devices back to back.
std::vector<LineResult> RunMode(size_t lines, double seconds) {
  std::vector<LineResult> results(lines);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < lines; ++i) {
    threads.emplace_back([&, i] {
      const int32_t port = static_cast<int32_t>(i + 1);
      LineResult& result = results[i];
      while (!go) std::this_thread::yield();
      const double cpu_before = ThreadCpuUs();
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        const auto sweep_start = Clock::now();
        bool whole = true;
        for (int device = 1; device <= kDevices; ++device) {
          const bool ok = KX_CheckSelf(port, device) == 0;
          ok ? ++result.passed : ++result.failed;
          whole = whole && ok;
        }
        if (whole) {
          result.sweeps_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - sweep_start).count());
        }
      }
      result.cpu_us = ThreadCpuUs() - cpu_before;
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  return results;
}

// pyserial's socket:// kept open on one line, for seconds: what its script
// prints ("passed N", "failed N", "sweep_ms X" per sweep).
LineResult RunPyserial(const std::string& python, const std::string& script, const std::string& url,
                       double seconds) {
  LineResult result;
  const std::string command =
      python + " " + script + " " + url + " " + std::to_string(seconds) + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return result;
  char line[128];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char name[32];
    double value = 0;
    if (std::sscanf(line, "%31s %lf", name, &value) != 2) continue;
    const std::string key = name;
    if (key == "passed") result.passed = static_cast<uint64_t>(value);
    if (key == "failed") result.failed = static_cast<uint64_t>(value);
    if (key == "cpu_us") result.cpu_us = value;
    if (key == "sweep_ms") result.sweeps_ms.push_back(value);
  }
  pclose(out);
  return result;
}

struct ModeTotals {
  std::vector<double> shares;  // one a round: the mean over the lines
  uint64_t passed = 0, failed = 0;
  double cpu_us = 0, server_cpu_us = 0;
  std::vector<double> sweeps_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::vector<size_t> line_counts;
  for (int i = 3; i < argc; ++i) line_counts.push_back(static_cast<size_t>(std::atoi(argv[i])));
  if (line_counts.empty()) line_counts = {1, 16, 64};
  const char* python = std::getenv("TQ37_BENCH_PYTHON");
  const std::string script =
      std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1) + "pyserial_sweep.py";

  std::printf("lines.nproc %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("lines.load_before %s\n", LoadAverage().c_str());
  std::printf("lines.rounds %d\nlines.seconds %.2f\n", rounds, seconds);
  const size_t most = *std::max_element(line_counts.begin(), line_counts.end());

  // The lines, and ser2net in front of each: one ser2net for each 16 lines
  // (a device server of 16 ports; one ser2net runs on one thread).
  std::vector<std::unique_ptr<tq37sim::FrameServer>> servers;
  std::vector<std::vector<tq37test::Ser2netAccepter>> accepters((most + kLinesPerServer - 1) /
                                                                kLinesPerServer);
  for (size_t i = 0; i < most; ++i) {
    auto server = std::make_unique<tq37sim::FrameServer>();
    if (!server->ok()) {
      std::fprintf(stderr, "tq37-bench-lines: no pseudo-terminal\n");
      return 1;
    }
    for (int device = 1; device <= kDevices; ++device) {
      server->AddDevice(tq37sim::Device(tq37sim::DefaultState(static_cast<uint16_t>(device))));
    }
    server->SetLineSpeed(true);
    server->Start();
    auto& own = accepters[i / kLinesPerServer];
    own.push_back({"raw" + std::to_string(i), false, server->path(), ""});
    own.push_back({"rfc" + std::to_string(i), true, server->path(), ""});
    servers.push_back(std::move(server));
  }
  std::vector<std::unique_ptr<tq37test::Ser2net>> ser2nets;
  for (const auto& own : accepters) {
    ser2nets.push_back(std::make_unique<tq37test::Ser2net>(own));
    if (!ser2nets.back()->error().empty()) {
      std::fprintf(stderr, "tq37-bench-lines: %s\n", ser2nets.back()->error().c_str());
      return 1;
    }
  }
  // Line i's accepter: 0 raw, 1 RFC 2217.
  const auto url = [&](size_t i, size_t accepter) {
    return ser2nets[i / kLinesPerServer]->Url(2 * (i % kLinesPerServer) + accepter);
  };
  std::printf("lines.ser2net_processes %zu\n", ser2nets.size());

  struct Mode {
    const char* name;
    int accepter;  // -1: the pseudo-terminal; 0 raw, 1 RFC 2217
    bool kept;
  };
  const Mode modes[] = {{"pty", -1, false},
                        {"tcp", 0, false},
                        {"tcp_kept", 0, true},
                        {"rfc2217", 1, false},
                        {"rfc2217_kept", 1, true}};
  constexpr size_t kModes = sizeof modes / sizeof modes[0];

  for (size_t lines : line_counts) {
    std::map<std::string, ModeTotals> totals;
    const bool with_pyserial = lines == 1 && python != nullptr && *python != '\0';
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k <= kModes; ++k) {
        const size_t turn = (k + static_cast<size_t>(round)) % (kModes + 1);
        if (turn == kModes && !with_pyserial) continue;
        // ser2net takes a line up again some 10 ms after its last client
        // left it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const double server_before = ServerCpuUs();
        std::vector<LineResult> results;
        std::string name;
        if (turn == kModes) {
          name = "pyserial_kept";
          results.push_back(
              RunPyserial(python, script,
                          "socket://127.0.0.1:" + std::to_string(ser2nets[0]->port(0)), seconds));
        } else {
          const Mode& mode = modes[turn];
          name = mode.name;
          for (size_t i = 0; i < lines; ++i) {
            const int32_t port = static_cast<int32_t>(i + 1);
            const std::string device =
                mode.accepter < 0 ? servers[i]->path() : url(i, static_cast<size_t>(mode.accepter));
            TQ37_SetPortKeep(port, mode.kept ? 60 : 0);
            TQ37_SetPortDevice(port, device.c_str());
            TQ37_SetPortTimeout(port, 200);
          }
          results = RunMode(lines, seconds);
          // Let the kept connections go: the next mode reaches the line
          // another way.
          for (size_t i = 0; i < lines; ++i) TQ37_SetPortKeep(static_cast<int32_t>(i + 1), 0);
        }
        ModeTotals& total = totals[name];
        double share_sum = 0;
        uint64_t passed = 0;
        for (const LineResult& r : results) {
          share_sum += static_cast<double>(r.passed) * kCheckMs / (seconds * 1000);
          passed += r.passed;
          total.passed += r.passed;
          total.failed += r.failed;
          total.cpu_us += r.cpu_us;
          total.sweeps_ms.insert(total.sweeps_ms.end(), r.sweeps_ms.begin(), r.sweeps_ms.end());
        }
        total.shares.push_back(share_sum / static_cast<double>(results.size()));
        if (turn != kModes && modes[turn].accepter >= 0) {
          total.server_cpu_us += ServerCpuUs() - server_before;
        }
      }
    }
    for (const auto& [name, total] : totals) {
      const std::string key = "lines." + std::to_string(lines) + "." + name;
      const double calls = static_cast<double>(std::max<uint64_t>(total.passed + total.failed, 1));
      std::printf("%s.share %.3f\n", key.c_str(), Quantile(total.shares, 0.5));
      std::printf("%s.failed %llu\n", key.c_str(), static_cast<unsigned long long>(total.failed));
      std::printf("%s.cpu_us %.1f\n", key.c_str(), total.cpu_us / calls);
      if (name != "pty" && name != "pyserial_kept") {
        std::printf("%s.server_cpu_us %.1f\n", key.c_str(), total.server_cpu_us / calls);
      }
      if (lines == 1) {
        std::printf("%s.sweep_ms %.2f\n", key.c_str(), Quantile(total.sweeps_ms, 0.5));
        std::printf("%s.sweep_p99_ms %.2f\n", key.c_str(), Quantile(total.sweeps_ms, 0.99));
      }
    }
    std::fflush(stdout);
  }
  std::printf("lines.load_after %s\n", LoadAverage().c_str());
  for (auto& server : servers) server->Stop();
  return 0;
}
