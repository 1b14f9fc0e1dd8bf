// The trace line of a call whose port could not be used: the step that
// failed and the operating system's reason.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include "hardening_fixture.h"

namespace tq37hard {
namespace {

// The part of a trace line after the time: " COM3 to 0005 ...".
std::string AfterTime(const std::string& line) { return line.size() > 23 ? line.substr(23) : line; }

class FailureReasonTest : public HostTest {
 protected:
  // One KX_CheckSelf on port, traced; its trace line after the time.
  std::string TracedCall(int32_t port) {
    const std::string trace = files_.File("trace.txt");
    EXPECT_EQ(KX_DebugStart(trace.c_str()), 1);
    EXPECT_EQ(KX_CheckSelf(port, kDevice), 1);
    KX_DebugEnd();
    std::string text = tq37test::ReadFile(trace);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return AfterTime(text);
  }
  tq37test::TempDir files_;
};

TEST_F(FailureReasonTest, TheTraceLineSaysWhichStepFailedAndWhy) {
  const struct {
    const char* title;
    void (*arrange)(const char* line);
    int32_t port;
    const char* line;
  } cases[] = {
      {"no such device", [](const char*) { setenv("TQ37_COM4", "/nonexistent/tty", 1); }, 4,
       " COM4 to 0005 port not opened (open: No such file or directory) result 1"},
      {"a setting that is set but empty", [](const char*) { setenv("TQ37_COM4", "", 1); }, 4,
       " COM4 to 0005 port not opened (TQ37_COM4: set but empty) result 1"},
      {"COM0 without a setting", [](const char*) { unsetenv("TQ37_COM0"); }, 0,
       " COM0 to 0005 port not opened (TQ37_COM0: not set, and COM0 has no default device) "
       "result 1"},
      {"a device that is no terminal", [](const char*) { setenv("TQ37_COM4", "/dev/null", 1); }, 4,
       " COM4 to 0005 port not configured (tcgetattr: Inappropriate ioctl for device) result 1"},
      {"a malformed time-out", [](const char*) { setenv("TQ37_TIMEOUT_MS", "0", 1); }, 3,
       " COM3 to 0005 port not opened (TQ37_TIMEOUT_MS: not a whole number of milliseconds from 1 "
       "to 60000) result 1"},
  };
  for (const auto& c : cases) {
    c.arrange(path());
    EXPECT_EQ(TracedCall(c.port), c.line) << c.title;
    unsetenv("TQ37_COM4");
    unsetenv("TQ37_TIMEOUT_MS");
  }
}

TEST_F(FailureReasonTest, AnotherHolderOfTheLineIsNamed) {
  const int holder = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(TracedCall(kPort),
            " COM3 to 0005 port not opened (flock: Resource temporarily unavailable) result 1");
  flock(holder, LOCK_UN);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(TracedCall(kPort),
              " COM3 to 0005 port not opened (TIOCGEXCL: held exclusively) result 1");
  } else {
    EXPECT_EQ(TracedCall(kPort),
              " COM3 to 0005 port not opened (open: Device or resource busy) result 1");
  }
  ioctl(holder, TIOCNXCL);
  close(holder);
}

// Processes of their own: a user the line is closed to, and a driver that
// does not take the settings.
TEST_F(FailureReasonTest, HostProcessesTraceTheirReasonsToo) {
  const std::string trace = files_.File("host.txt");
  std::vector<std::string> fixed_speed = GuardSettings(files_.File("opened.log"));
  fixed_speed.push_back("TQ37_GUARD_FIXED_SPEED=1");
  tq37test::RunResult run = RunHost(fixed_speed, {}, kPort, trace);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_EQ(AfterTime(tq37test::ReadFile(trace)),
            " COM3 to 0005 port not configured (tcsetattr: the driver did not take the line "
            "settings) result 1\n");

  if (geteuid() != 0) return;  // the case below needs a user the line is closed to
  ASSERT_EQ(chmod(files_.File("").c_str(), 0777), 0);  // nobody writes its trace here
  ASSERT_EQ(chmod(path(), 0600), 0);
  const std::string theirs = files_.File("nobody.txt");
  run = RunHost({}, AsOtherUser(), kPort, theirs);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_EQ(AfterTime(tq37test::ReadFile(theirs)),
            " COM3 to 0005 port not opened (open: Permission denied) result 1\n");
}

#if defined(__SANITIZE_ADDRESS__)
}  // namespace
}  // namespace tq37hard

// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace tq37hard {
namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};
void CountAllocation(const volatile void*, size_t) {
  if (counting) ++allocations;
}
void IgnoreFree(const volatile void*) {}

// Finding and writing the reason costs no allocation either.
TEST_F(FailureReasonTest, FailedOpensAllocateNothingWhileTracing) {
  const std::string trace = files_.File("trace.txt");
  ASSERT_EQ(KX_DebugStart(trace.c_str()), 1);
  setenv("TQ37_COM4", "/nonexistent/tty", 1);
  setenv("TQ37_COM5", "", 1);
  setenv("TQ37_COM6", "/dev/null", 1);
  KX_CheckSelf(4, kDevice);  // warm-up: first-use work of the C library
  __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree);
  counting = true;
  for (int32_t port : {4, 5, 6}) KX_CheckSelf(port, kDevice);
  counting = false;
  setenv("TQ37_TIMEOUT_MS", "x", 1);
  counting = true;
  KX_CheckSelf(kPort, kDevice);
  counting = false;
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  unsetenv("TQ37_TIMEOUT_MS");
  for (const char* name : {"TQ37_COM4", "TQ37_COM5", "TQ37_COM6"}) unsetenv(name);
  KX_DebugEnd();
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(trace).rdbuf()), {}, '('), 5);
}
#endif

}  // namespace
}  // namespace tq37hard
