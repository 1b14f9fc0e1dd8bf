// The trace file against other processes: children that inherit it across
// fork(), another program that wants the same path, and files that others
// own or that are not plain files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "hardening_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The children forked here end with exit() while the device's thread runs in
// the parent only: its buffers would look leaked to each child's leak check.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace tq37hard {
namespace {

using tq37test::ReadFile;

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Runs body in a forked child and waits for it; the child's own exit status.
template <typename Body>
int InChild(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TraceForkTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    trace_ = files_.File("trace.txt");
  }
  // Another program, which does not inherit the trace file, tries to start
  // tracing into path: true when it could.
  bool AnotherProgramCanTraceInto(const std::string& path) const {
    return RunHostTracing(path).exit_status != 100;
  }

  tq37test::TempDir files_;
  std::string trace_;
};

// A child that inherits the trace file and ends with exit() (its static
// destructors run) or runs a transaction first: the parent keeps the file to
// itself, and its lines follow one another with nothing between them.
TEST_F(TraceForkTest, AChildThatInheritsTheTraceFileNeitherReleasesNorWritesIt) {
  const struct {
    const char* title;
    void (*child)();
  } cases[] = {
      {"a child that calls exit()", [] { std::exit(0); }},
      {"a child that runs a transaction, then calls exit()",
       [] {
         KX_CheckSelf(kPort, kDevice);
         std::exit(0);
       }},
      {"a child that ends tracing", [] { std::exit(KX_DebugEnd() != 0 ? 0 : 1); }},
      {"a child that starts tracing into the same path",
       [] { std::exit(KX_DebugStart(getenv("TQ37_TEST_TRACE"))); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(KX_DebugStart(trace_.c_str()), 1) << c.title;
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0) << c.title;
    setenv("TQ37_TEST_TRACE", trace_.c_str(), 1);
    const int status = InChild(c.child);
    unsetenv("TQ37_TEST_TRACE");
    if (std::string(c.title).find("same path") != std::string::npos) {
      EXPECT_EQ(status, 0) << c.title << ": the child took the parent's file over";
    }
    EXPECT_FALSE(AnotherProgramCanTraceInto(trace_)) << c.title;
    EXPECT_EQ(KX_CheckSelf(kPort, kDevice), 0) << c.title;
    EXPECT_EQ(KX_DebugEnd(), 1) << c.title;
    const std::string text = ReadFile(trace_);
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.title << ": NUL bytes in the trace";
    EXPECT_EQ(Lines(text), 2) << c.title << ":\n" << text;
  }
  // With the parent's end the file is free again.
  EXPECT_TRUE(AnotherProgramCanTraceInto(trace_));
}

// A daemon-style host: it traces, forks, and lets the parent exit. Until the
// last process holding the file ends, another program cannot empty it, and
// the child that carries on does not write into it.
TEST_F(TraceForkTest, ADaemonStyleParentExitKeepsTheFileFromOtherPrograms) {
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const int host_status = InChild([&] {
    if (KX_DebugStart(trace_.c_str()) != 1 || KX_CheckSelf(kPort, kDevice) != 0) std::exit(1);
    std::fflush(nullptr);
    if (fork() == 0) {  // the daemon
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(2);
      const int32_t result = KX_CheckSelf(kPort, kDevice);
      byte = static_cast<char>(result);
      if (write(done[1], &byte, 1) != 1) _exit(3);
      _exit(0);
    }
    std::exit(0);  // the parent exits, its destructors run
  });
  ASSERT_EQ(host_status, 0);
  close(go[0]);
  close(done[1]);

  EXPECT_FALSE(AnotherProgramCanTraceInto(trace_)) << "while the daemon runs";
  char byte = 1;
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  EXPECT_EQ(byte, 0) << "the daemon's transaction";
  // The daemon has ended once its end of the pipe is closed.
  EXPECT_EQ(read(done[0], &byte, 1), 0);
  close(go[1]);
  close(done[0]);

  const std::string text = ReadFile(trace_);
  EXPECT_EQ(text.find('\0'), std::string::npos) << "NUL bytes in the trace";
  EXPECT_EQ(Lines(text), 1) << text;
  // Both are gone: the file is free.
  EXPECT_TRUE(AnotherProgramCanTraceInto(trace_));
}

}  // namespace
}  // namespace tq37hard
