// The line's own state: output that cannot leave, a driver that takes part of
// a change, and a host in the background whose line is its own terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include "hardening_fixture.h"

namespace tq37hard {
namespace {

class LineStateTest : public HostTest {
 protected:
  // The host under strace: the system calls it made on the line.
  std::string StraceHost(const std::vector<std::string>& settings, tq37test::RunResult* run) {
    const std::string log = files_.File("strace.log");
    std::vector<std::string> all = {"ASAN_OPTIONS=detect_leaks=0"};  // no leak check under ptrace
    all.insert(all.end(), settings.begin(), settings.end());
    *run = RunHost(all, {{"/usr/bin/strace", "-f", "-qq", "-e", "trace=ioctl,close", "-o", log}});
    return tq37test::ReadFile(log);
  }
  tq37test::TempDir files_;
};

// Output stopped on the line (as CTS held low stops a UART with hardware flow
// control): the request cannot leave. The call costs one write time-out and
// one read time-out, and what is left of the request is discarded before the
// port is closed, so that closing never waits for output that cannot drain.
TEST_F(LineStateTest, ARequestThatCannotLeaveIsDiscardedBeforeClosing) {
  const int line = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(line, 0);
  ASSERT_EQ(tcflow(line, TCOOFF), 0);
  setenv("TQ37_TIMEOUT_MS", "100", 1);
  int32_t result = 0;
  const double ms = tq37rel::Milliseconds([&] { result = KX_CheckSelf(kPort, kDevice); });
  EXPECT_EQ(result, 7);
  EXPECT_GE(ms, 190);  // the write's time-out, then the read's
  EXPECT_LT(ms, 700);

  tq37test::RunResult run;
  const std::string calls = StraceHost({"TQ37_TIMEOUT_MS=100"}, &run);
  EXPECT_EQ(run.exit_status, 7) << run.out << run.err;
  const size_t flush = calls.find("TCFLSH, TCOFLUSH");
  ASSERT_NE(flush, std::string::npos) << calls;
  EXPECT_NE(calls.find("close(", flush), std::string::npos) << "the flush comes before the close";

  // Output going again: nothing of the stopped requests reaches the device,
  // and a request that leaves whole is not discarded.
  ASSERT_EQ(tcflow(line, TCOON), 0);
  close(line);
  EXPECT_EQ(RequestsSeen(), 0u);
  const std::string clean = StraceHost({"TQ37_TIMEOUT_MS=100"}, &run);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(clean.find("TCOFLUSH"), std::string::npos) << clean;
}

// A driver that takes part of a change and reports success: tcsetattr gives
// 0 when anything was applied. The settings are read back, and a line that
// does not run at 19200 8N1 raw gives 1 with nothing sent.
TEST_F(LineStateTest, ADriverThatDoesNotTakeTheLineSettingsGivesOne) {
  const int line = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(line, 0);
  struct termios settings;
  ASSERT_EQ(tcgetattr(line, &settings), 0);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  ASSERT_EQ(tcsetattr(line, TCSANOW, &settings), 0);
  close(line);

  const struct {
    const char* title;
    bool fixed_speed;
    int result;
  } cases[] = {
      {"a driver that keeps 9600 baud", true, 1},
      {"the same line, the driver taking the change", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = GuardSettings(files_.File("opened.log"));
    if (c.fixed_speed) env.push_back("TQ37_GUARD_FIXED_SPEED=1");
    const size_t seen = RequestsSeen();
    const tq37test::RunResult run = RunHost(env);
    EXPECT_EQ(run.exit_status, c.result) << c.title << ": " << run.out << run.err;
    EXPECT_EQ(RequestsSeen(), seen + (c.result == 0 ? 1 : 0)) << c.title;
    const int check = open(path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios after;
    ASSERT_EQ(tcgetattr(check, &after), 0);
    close(check);
    EXPECT_EQ(cfgetospeed(&after), c.fixed_speed ? B9600 : B19200) << c.title;
  }
}

// Where a background job whose line is its controlling terminal was first
// stopped by job control, plus its exit status once in the foreground.
enum BackgroundEnd {
  kStoppedAtConfiguration = 10,  // SIGTTOU
  kNeverStopped = 20,
  kStoppedAtRead = 40,  // SIGTTIN
  kOther = 90,
};

// A session whose controlling terminal is the line, with the host as a job in
// the background. The session leader waits for the job: when job control
// stops it, the leader brings it to the foreground and lets it go on, as a
// shell's fg does.
int RunAsBackgroundJob(const char* line, int32_t port) {
  std::vector<std::string> argv_text = {TQ37_TEST_HOST, std::to_string(port),
                                        std::to_string(kDevice)};
  std::vector<std::string> env_text = {std::string("TQ37_COM3=") + line,
                                       "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> argv, envp;
  for (std::string& text : argv_text) argv.push_back(text.data());
  for (std::string& text : env_text) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t leader = fork();
  if (leader == 0) {
    alarm(20);
    if (setsid() < 0) _exit(kOther + 1);
    const int terminal = open(line, O_RDWR | O_CLOEXEC);
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(kOther + 2);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    setpgid(job, job);
    int first_stop = kNeverStopped;
    for (;;) {
      int status = 0;
      if (waitpid(job, &status, WUNTRACED) != job) _exit(kOther + 3);
      if (WIFEXITED(status)) _exit(first_stop + WEXITSTATUS(status));
      if (!WIFSTOPPED(status)) _exit(kOther + 4);
      if (first_stop == kNeverStopped) {
        if (WSTOPSIG(status) == SIGTTOU)
          first_stop = kStoppedAtConfiguration;
        else if (WSTOPSIG(status) == SIGTTIN)
          first_stop = kStoppedAtRead;
        else
          _exit(kOther + 5);
      }
      if (tcsetpgrp(terminal, job) != 0) _exit(kOther + 6);
      kill(job, SIGCONT);
    }
  }
  int status = 0;
  waitpid(leader, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kOther;
}

// A host in the background whose port is its own controlling terminal
// follows job control, as any background job that uses its terminal: it is
// stopped as it configures the line and, once in the foreground, completes
// the call with one request sent and its reply.
TEST_F(LineStateTest, ABackgroundJobOnItsOwnTerminalCompletesInTheForeground) {
  EXPECT_EQ(RunAsBackgroundJob(path(), kPort), kStoppedAtConfiguration + 0);
  EXPECT_EQ(RequestsSeen(), 1u);
}

}  // namespace
}  // namespace tq37hard
