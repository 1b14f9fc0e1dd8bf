// Calls from several threads at once, over real pseudo-terminals with the
// virtual device: each line has a device whose values differ from every other
// line's, so a reply that reached the wrong caller shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tq37.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_probe.h"
#include "sim.h"

namespace {

using tq37rel::Milliseconds;
using tq37rel::OpenDescriptorCount;
using tq37rel::PortIsFree;

// COM21 to COM24; the device on line i is number 10 + i.
constexpr int32_t kFirstPort = 21;
constexpr uint16_t kSilentAddress = 99;  // no device answers it

// What one call gives: its result and the bytes it wrote, as one string.
using Outcome = std::string;

// The reads a thread makes on a line, one after another.
Outcome ReadOne(int kind, int32_t port, uint16_t device) {
  char text[1100] = {};
  int32_t result = 0;
  switch (kind % 4) {
    case 0: {
      uint8_t channel = 0;
      result = ReadChlFPC(port, device, &channel);
      std::snprintf(text, sizeof text, "%02X", channel);
      break;
    }
    case 1:
      result = ReadTcpPrmFPC(port, device, text);
      break;
    case 2:
      result = ReadDataFPC(port, device, 0, reinterpret_cast<uint8_t*>(text));
      text[0] = static_cast<char>('0' + static_cast<uint8_t>(text[0]));  // the count
      break;
    case 3:
      result = KX_GetRecord(port, device);
      break;
  }
  return std::to_string(result) + ":" + text;
}

class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < lines_.size(); ++i) {
      EXPECT_TRUE(PortIsFree(lines_[i]->path().c_str())) << "COM" << Port(i) << " was left held";
      lines_[i]->Stop();
    }
  }

  // Lines COM21 upwards, each with one device of values of its own.
  void StartLines(size_t count, uint32_t delay_ms = 0) {
    for (size_t i = 0; i < count; ++i) {
      auto line = std::make_unique<tq37sim::FrameServer>();
      ASSERT_TRUE(line->ok());
      tq37sim::DeviceState state = tq37sim::DefaultState(Device(i));
      state.channel = static_cast<uint8_t>(0x40 + i);
      state.relay_on_time = static_cast<uint8_t>(20 + i);
      state.records.resize(2 + 3 * i, {static_cast<uint8_t>(i), 0x5A, 0x00, 0x01});
      tq37sim::Faults faults;
      faults.delay_ms = delay_ms;
      line->AddDevice(tq37sim::Device(state, faults));
      setenv(("TQ37_COM" + std::to_string(Port(i))).c_str(), line->path().c_str(), 1);
      line->Start();
      lines_.push_back(std::move(line));
    }
  }

  // What each read gives alone on each line, every one a success.
  std::vector<std::array<Outcome, 4>> ReadAlone() {
    std::vector<std::array<Outcome, 4>> alone(lines_.size());
    for (size_t line = 0; line < lines_.size(); ++line) {
      for (int kind = 0; kind < 4; ++kind) {
        alone[line][kind] = ReadOne(kind, Port(line), Device(line));
        // The record value is a value, not -1; the others give 0.
        const std::string result = alone[line][kind].substr(0, 2);
        EXPECT_TRUE(kind == 3 ? result != "-1" : result == "0:") << alone[line][kind];
      }
    }
    return alone;
  }

  static int32_t Port(size_t line) { return kFirstPort + static_cast<int32_t>(line); }
  static uint16_t Device(size_t line) { return static_cast<uint16_t>(10 + line); }
  size_t Requests(size_t line) const { return lines_[line]->Received().size(); }

  std::vector<std::unique_ptr<tq37sim::FrameServer>> lines_;
};

// threads_per_line threads on each line, each making calls reads; every
// outcome must equal the one the same read gave before, alone. With
// high_bits, every other thread names its port with 256 added, which is the
// same port.
void ReadInParallel(size_t lines, size_t threads_per_line, int calls,
                    const std::vector<std::array<Outcome, 4>>& expected, std::atomic<int>* wrong,
                    bool high_bits = false) {
  std::latch start(static_cast<ptrdiff_t>(lines * threads_per_line));
  std::vector<std::thread> threads;
  for (size_t line = 0; line < lines; ++line) {
    for (size_t t = 0; t < threads_per_line; ++t) {
      threads.emplace_back([&, line, t] {
        start.arrive_and_wait();
        for (int call = 0; call < calls; ++call) {
          const int kind = static_cast<int>(t) + call;
          const int32_t port =
              kFirstPort + static_cast<int32_t>(line) + (high_bits && t % 2 == 1 ? 256 : 0);
          const Outcome got = ReadOne(kind, port, static_cast<uint16_t>(10 + line));
          if (got != expected[line][kind % 4]) {
            ADD_FAILURE() << "COM" << kFirstPort + line << " read " << kind % 4 << ": " << got
                          << ", alone " << expected[line][kind % 4];
            ++*wrong;
          }
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(ThreadTest, ThreadsOnSeveralPortsEachGetTheirOwnPortsReplies) {
  constexpr size_t kLines = 4, kThreadsPerLine = 2;
  constexpr int kCalls = 60;
  StartLines(kLines);
  const std::vector<std::array<Outcome, 4>> expected = ReadAlone();
  const int descriptors = OpenDescriptorCount();
  for (size_t line = 0; line < kLines; ++line) ASSERT_EQ(Requests(line), 4u);

  std::atomic<int> wrong{0};
  ReadInParallel(kLines, kThreadsPerLine, kCalls, expected, &wrong);
  EXPECT_EQ(wrong.load(), 0);
  for (size_t line = 0; line < kLines; ++line) {
    EXPECT_EQ(Requests(line), 4u + kThreadsPerLine * kCalls) << "one request per call";
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(ThreadTest, CallsOnOnePortWaitForEachOtherAndNeverFailBecauseOfIt) {
  constexpr size_t kThreads = 8;
  constexpr int kCalls = 40;
  StartLines(1);
  const std::vector<std::array<Outcome, 4>> expected = ReadAlone();
  const int descriptors = OpenDescriptorCount();

  // Half the threads name COM21 as COM277, which is the same port.
  std::atomic<int> wrong{0};
  ReadInParallel(1, kThreads, kCalls, expected, &wrong, true);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Requests(0), 4u + kThreads * kCalls);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(ThreadTest, SilentPortsAtOnceCostAboutOneTimeOutAndStayUsable) {
  constexpr size_t kLines = 4;
  StartLines(kLines + 1);  // the last line answers while the others are silent
  const int descriptors = OpenDescriptorCount();
  std::array<int32_t, kLines> results{};
  std::latch start(kLines + 1);
  std::vector<std::thread> threads;
  for (size_t line = 0; line < kLines; ++line) {
    threads.emplace_back([&, line] {
      start.arrive_and_wait();
      results[line] = KX_CheckSelf(Port(line), kSilentAddress);
    });
  }
  // Meanwhile a caller on the answering line waits for nobody.
  double answered_ms = 0;
  int answered_wrong = 0;
  const double all_ms = Milliseconds([&] {
    start.arrive_and_wait();
    answered_ms = Milliseconds([&] {
      for (int call = 0; call < 10; ++call) {
        answered_wrong += KX_CheckSelf(Port(kLines), Device(kLines)) != 0;
      }
    });
    for (std::thread& thread : threads) thread.join();
  });
  std::printf("      four silent ports at once: %.0f ms; ten calls beside them: %.1f ms\n", all_ms,
              answered_ms);
  for (size_t line = 0; line < kLines; ++line) EXPECT_EQ(results[line], 7) << "COM" << Port(line);
  EXPECT_EQ(answered_wrong, 0);
  // One time-out is 1000 ms; in turn, four would be 4000.
  EXPECT_LT(all_ms, 1800) << "four silent ports at once";
  EXPECT_LT(answered_ms, 900) << "ten calls on a port beside the silent ones";
  for (size_t line = 0; line < kLines; ++line) {
    EXPECT_EQ(KX_CheckSelf(Port(line), Device(line)), 0) << "COM" << Port(line) << " afterwards";
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(ThreadTest, TheWaitForThePortDoesNotCountAgainstACallsTimeOut) {
  // Each reply comes 600 ms after its request: two calls in turn take 1200 ms,
  // more than one time-out, and the second still gets its reply.
  StartLines(1, 600);
  std::array<int32_t, 2> results{};
  std::latch start(2);
  const double ms = Milliseconds([&] {
    std::vector<std::thread> threads;
    for (int32_t& result : results) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        result = KX_CheckSelf(Port(0), Device(0));
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::printf("      two calls on one port, replies 600 ms late: %.0f ms\n", ms);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_GE(ms, 1150) << "the calls ran one at a time";
}

std::string TracePath(const char* name) {
  return ::testing::TempDir() + "/tq37_threads_" + std::to_string(getpid()) + "_" + name;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DD hh:mm:ss.mmm COM<n> to <address> sent <hex> got <hex> result <r>"
// and nothing else: one transaction's line, not cut and not mixed with another.
bool WholeTraceLine(const std::string& line, int* port, unsigned* address, int* result) {
  char time[24], sent[256], got[1100];
  int consumed = -1;
  if (std::sscanf(line.c_str(), "%10s %12s COM%d to %4x sent %255s got %1099s result %d%n", time,
                  time + 11, port, address, sent, got, result, &consumed) != 7 ||
      consumed != static_cast<int>(line.size())) {
    return false;
  }
  const auto hex = [](const char* text) {
    return std::strlen(text) % 2 == 0 && std::strspn(text, "0123456789ABCDEF") == std::strlen(text);
  };
  return std::strlen(time) == 10 && std::strlen(time + 11) == 12 && hex(sent) && hex(got) &&
         std::strncmp(sent, "AA", 2) == 0 && std::strncmp(got, "AA", 2) == 0;
}

TEST_F(ThreadTest, EachConcurrentCallWritesOneWholeTraceLine) {
  constexpr size_t kLines = 4, kThreadsPerLine = 2;
  constexpr int kCalls = 30;
  StartLines(kLines);
  const std::vector<std::array<Outcome, 4>> expected = ReadAlone();
  const std::string path = TracePath("whole");
  ASSERT_EQ(KX_DebugStart(path.c_str()), 1);
  std::atomic<int> wrong{0};
  ReadInParallel(kLines, kThreadsPerLine, kCalls, expected, &wrong);
  EXPECT_NE(KX_DebugEnd(), 0);
  EXPECT_EQ(wrong.load(), 0);

  const std::vector<std::string> lines = Lines(path);
  EXPECT_EQ(lines.size(), kLines * kThreadsPerLine * kCalls);
  std::map<int, int> per_port;
  for (const std::string& line : lines) {
    int port = 0, result = 0;
    unsigned address = 0;
    if (!WholeTraceLine(line, &port, &address, &result)) {
      ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    ++per_port[port];
    EXPECT_EQ(address, 10u + port - kFirstPort) << line;
  }
  for (size_t line = 0; line < kLines; ++line) {
    EXPECT_EQ(per_port[Port(line)], static_cast<int>(kThreadsPerLine * kCalls));
  }
  unlink(path.c_str());
}

TEST_F(ThreadTest, StartingAndEndingTheTraceDuringCallsNeverWritesToAnotherFile) {
  constexpr size_t kLines = 4;
  StartLines(kLines);
  const std::string path = TracePath("toggled");
  const std::string decoy = TracePath("decoy");
  std::atomic<bool> done{false};
  std::atomic<int> failed_calls{0}, decoy_written{0};
  std::mutex first_failure_lock;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (size_t line = 0; line < kLines; ++line) {
    // What this case tests is where the trace goes, not how fast a reply
    // comes: a time-out that a loaded machine under the sanitizer keeps.
    TQ37_SetPortTimeout(Port(line), 5000);
    threads.emplace_back([&, line] {
      while (!done) {
        if (KX_CheckSelf(Port(line), Device(line)) == 0) continue;
        ++failed_calls;
        TQ37_CALL_RECORD record = {};
        record.size = sizeof record;
        TQ37_LastCall(&record);
        std::lock_guard<std::mutex> guard(first_failure_lock);
        if (first_failure.empty()) first_failure = record.error_text;
      }
    });
  }
  // Opened and dropped again and again: a descriptor number the trace file
  // just gave up is the first one this open gets.
  threads.emplace_back([&] {
    while (!done) {
      const int fd = open(decoy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      usleep(200);
      struct stat info;
      if (fstat(fd, &info) == 0 && info.st_size != 0) ++decoy_written;
      close(fd);
    }
  });
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(KX_DebugStart(path.c_str()), 1);
    usleep(round % 7 * 100);
    KX_DebugEnd();
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  for (size_t line = 0; line < kLines; ++line) TQ37_SetPortTimeout(Port(line), 0);
  EXPECT_EQ(failed_calls.load(), 0) << first_failure;
  EXPECT_EQ(decoy_written.load(), 0) << "trace lines went to a descriptor the trace file had left";
  for (const std::string& line : Lines(path))
    EXPECT_NE(line.find(" result "), std::string::npos) << line;
  unlink(path.c_str());
  unlink(decoy.c_str());
}

TEST_F(ThreadTest, AChildForkedDuringACallCanCallAndLeavesThePortToTheParent) {
  StartLines(2);
  {
    // Replies on the first line come 400 ms late, so the fork falls inside a
    // call on it.
    std::lock_guard<std::mutex> guard(lines_[0]->lock());
    lines_[0]->devices()[0].faults().delay_ms = 400;
  }
  const int descriptors = OpenDescriptorCount();
  const int on_line = tq37rel::DescriptorsOn(lines_[0]->path().c_str());
  int32_t in_call = -1;
  std::thread caller([&] { in_call = KX_CheckSelf(Port(0), Device(0)); });
  usleep(150 * 1000);

  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: both ports, once the parent's call has ended, and whether
    // it still has a copy of the descriptor that call had open. Its results,
    // one byte each, go to the parent; then it waits to be let go.
    usleep(600 * 1000);
    const char results[3] = {
        static_cast<char>(KX_CheckSelf(Port(0), Device(0))),
        static_cast<char>(KX_CheckSelf(Port(1), Device(1))),
        static_cast<char>(tq37rel::DescriptorsOn(lines_[0]->path().c_str()) - on_line)};
    ssize_t ignored = write(to_parent[1], results, sizeof results);
    char go;
    ignored = read(to_child[0], &go, 1);
    (void)ignored;
    _exit(0);
  }
  caller.join();
  EXPECT_EQ(in_call, 0);
  char results[3] = {-1, -1, -1};
  EXPECT_EQ(read(to_parent[0], results, sizeof results), 3);
  EXPECT_EQ(results[0], 0) << "the child, on the port a parent's thread held at the fork";
  EXPECT_EQ(results[1], 0) << "the child, on another port";
  EXPECT_EQ(results[2], 0) << "descriptors the child kept of the parent's call";
  // The child lives on and holds nothing of the parent's port.
  EXPECT_EQ(KX_CheckSelf(Port(0), Device(0)), 0) << "the parent, while the child lives";
  EXPECT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
