// The tq37 program run as a child process against virtual devices served in
// the test's own process on a pseudo-terminal of each test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sim.h"

namespace tq37test {

using tq37sim::DeviceState;

// A test that this machine cannot run (a tool or a group missing) is skipped,
// but fails under CI=true, where scripts/install-deps provided everything.
#define TQ37_SKIP_UNLESS(condition, why)                               \
  do {                                                                 \
    if (!(condition)) {                                                \
      const char* ci = std::getenv("CI");                              \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << (why); \
      GTEST_SKIP() << (why);                                           \
    }                                                                  \
  } while (false)

inline RunResult RunTq37(const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {}) {
  return tq37test::Run(TQ37_CLI_PATH, args, extra_env);
}

// The lines of a text, and the comma-separated fields of a CSV row.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Fields(const std::string& row) {
  std::vector<std::string> fields;
  std::istringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

// How many times part occurs in text.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// A device whose every value differs from the defaults, so that a reading
// shows it came from the device and not from a default anywhere.
inline DeviceState Distinct() {
  DeviceState state = tq37sim::DefaultState(1);
  state.channel = 12;
  state.res = 3;
  state.buzzer = 0;
  state.relay_on_time = 9;
  state.mode_rst = 2;
  state.network = {10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1, 0x01, 0xF6};
  state.ethernet = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  state.records = {{0xDE, 0xAD, 0xBE, 0xEF}, {0x00, 0x00, 0x00, 0x01}};
  return state;
}

class Tq37Test : public ::testing::Test {
 protected:
  void Serve(std::vector<tq37sim::Device> devices) {
    ASSERT_TRUE(server_.ok());
    for (tq37sim::Device& device : devices) server_.AddDevice(std::move(device));
    server_.Start();
  }
  void Serve() { Serve({tq37sim::Device(Distinct())}); }

  // tq37 on this test's line, unless the arguments name another.
  RunResult Tq37(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    if (std::find(args.begin(), args.end(), "--device") == args.end()) {
      args.insert(args.begin(), {"--device", server_.path()});
    }
    return RunTq37(args, env);
  }

  DeviceState State(size_t device = 0) {
    std::lock_guard<std::mutex> guard(server_.lock());
    return server_.devices().at(device).state();
  }

  tq37sim::FrameServer server_;
};

}  // namespace tq37test
