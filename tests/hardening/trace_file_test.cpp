// The trace file against other processes: children that inherit it across
// fork(), another program that wants the same path, and files that others
// own or that are not plain files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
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

class TraceForkTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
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

// A host under a file-size limit (RLIMIT_FSIZE) that traces past it: the
// kernel would end it with SIGXFSZ at the first write beyond the limit. The
// lines that no longer fit are left out, whole, and the host goes on.
TEST_F(TraceForkTest, AFileSizeLimitEndsTheTraceNotTheHost) {
  const std::string trace = trace_;
  const int status = InChild([&] {
    const struct rlimit limit = {250, 250};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || KX_DebugStart(trace.c_str()) != 1) _exit(1);
    for (int i = 0; i < 5; ++i) {
      if (KX_CheckSelf(kPort, kDevice) != 0) _exit(2);
    }
    _exit(KX_DebugEnd() == 1 ? 0 : 3);
  });
  EXPECT_EQ(status, 0) << (status == 128 + SIGXFSZ ? "ended by SIGXFSZ" : "");
  const std::string text = ReadFile(trace_);
  EXPECT_EQ(Lines(text), 2) << text;  // two lines of about 100 bytes fit in 250
  EXPECT_EQ(text.back(), '\n') << "a line cut short";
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

struct FileState {
  std::string text;
  mode_t mode;
  uid_t owner;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& state, std::ostream* out) {
  *out << "mode " << std::oct << state.mode << std::dec << ", owner " << state.owner << ", \""
       << state.text << '"';
}

FileState StateOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {ReadFile(path), st.st_mode & 07777, st.st_uid};
}

// A trace file that someone else owns stays as it is: KX_DebugStart gives 0
// and neither empties it nor changes its mode, whether or not the caller
// could change it (root can), so the trace never lands in a file that others
// can read. The folder is writable by all but not sticky, so that only the
// library's own rule stands in the way.
TEST(TraceFileModeTest, AFileOwnedBySomeoneElseIsRefusedAndLeftAsItWas) {
  TQ37_REQUIRE_ROOT();
  tq37test::TempDir files;
  ASSERT_EQ(chmod(files.File("").c_str(), 0755), 0);  // nobody may pass through
  const std::string folder = files.File("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string theirs = folder + "/theirs.txt";
  tq37test::WriteFile(theirs, "someone else's\n");
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);
  const FileState before = StateOf(theirs);

  EXPECT_EQ(KX_DebugStart(theirs.c_str()), 0) << "as root";
  EXPECT_EQ(StateOf(theirs), before) << "as root";
  EXPECT_EQ(KX_DebugEnd(), 0);

  // A host running as nobody, and a file of root's.
  const std::string roots = folder + "/roots.txt";
  tq37test::WriteFile(roots, "root's\n");
  ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
  const FileState roots_before = StateOf(roots);
  const HostLaunch nobody = AsOtherUser();
  std::vector<std::string> args(nobody.prefix.begin() + 1, nobody.prefix.end());
  args.insert(args.end(), {nobody.program, "--trace", roots, "0", "5"});
  const tq37test::RunResult run = tq37test::Run(nobody.prefix.front(), args);
  EXPECT_EQ(run.exit_status, 100) << "as nobody: " << run.out << run.err;
  EXPECT_EQ(StateOf(roots), roots_before) << "as nobody";

  // A file of one's own, and a new one, become the trace: emptied, mode 0600.
  ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
  for (const std::string& path : {theirs, folder + "/new.txt"}) {
    EXPECT_EQ(KX_DebugStart(path.c_str()), 1) << path;
    EXPECT_EQ(KX_DebugEnd(), 1) << path;
    EXPECT_EQ(StateOf(path), (FileState{"", 0600, 0})) << path;
  }
}

// Paths that are no plain file: refused, and what they lead to is untouched.
TEST(TraceFileModeTest, PathsThatAreNoPlainFileAreRefused) {
  tq37test::TempDir files;
  const std::string target = files.File("target.txt");
  tq37test::WriteFile(target, "the target\n");
  chmod(target.c_str(), 0644);
  const FileState target_before = StateOf(target);
  const std::string link = files.File("link.txt");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = files.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = files.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {link, fifo, folder, std::string("/dev/null")}) {
    EXPECT_EQ(KX_DebugStart(path.c_str()), 0) << path;
    EXPECT_EQ(KX_DebugEnd(), 0) << path;
  }
  EXPECT_EQ(StateOf(target), target_before);
}

}  // namespace
}  // namespace tq37hard
