/*
 * Starts programs as child processes for tests and reports how they ended. Both ways of running go
 * through Spawn: Run collects the output through pipes until the child closes them, while
 * Background lets the child write to files that can be read at any time. A child can be waited for
 * only once, so Background keeps the status from the first successful wait, and its other methods
 * look at that before they touch the process id. SimProcess puts the simulator into a Background
 * and polls a file for the path it serves. AsNonRoot only rewrites a command line; it starts
 * nothing.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tq37test {
namespace {

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // The shell's convention: a child killed by SIGKILL (9) gives 137, the same as one that exits
  // with 137 itself.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The child's environment: ours without the port and key settings.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The first prefix drops the setting of every port number, the second only the one variable,
    // as it includes the "=". The extra entries come after this filter, so a test can still set
    // either kind.
    if (text.starts_with("TQ37_COM") || text.starts_with("TQ37_DES_KEY=")) continue;
    env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into texts, which must stay alive and unchanged until execve has read them.
// Both of execve's lists must end with a null pointer.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// fork and exec; the child's standard output and error go to out_fd, err_fd.
// The child is killed when the test dies: a program left running (a
// collector) would otherwise go on with a pseudo-terminal's name that the
// system soon gives to another test's line.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env, int out_fd, int err_fd) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment(extra_env);
  // Everything that allocates is done before the fork: if another thread held the allocator's lock
  // at that moment, the child could wait for it forever.
  std::vector<char*> argv_pointers = Pointers(argv), env_pointers = Pointers(env);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The death signal covers only a parent that dies after this call; one that died before it
    // shows as a changed parent id. Linux ties the signal to the thread that forked, so that
    // thread must outlive the child.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    // A descriptor made by dup2 stays open across exec, while the callers' originals are
    // close-on-exec and vanish there.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    execve(program.c_str(), argv_pointers.data(), env_pointers.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = Spawn(program, args, extra_env, out_pipe[1], err_pipe[1]);
  // While the parent holds a write end, read never reports the end of the output and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  struct pollfd entries[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_pipes = 2;
  // Both pipes are emptied together and before waitpid: a child blocked on a full pipe would never
  // exit.
  while (open_pipes > 0) {
    if (poll(entries, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(entries[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(entries[i].fd);
        // poll skips a negative descriptor and sets its revents to 0.
        entries[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = StatusOf(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tq37-cli-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

namespace {

// The build folder may be closed to other users (a clone in a private
// folder), so nobody runs copies of the programs and of the library from a
// folder that every user can read: made at the first use, removed when this
// process ends.
class OtherUserFolder {
 public:
  OtherUserFolder() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tq37-cli-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Copied under its soname, the name by which the dynamic loader looks for it in
    // LD_LIBRARY_PATH.
    fs::copy_file(TQ37_LIBRARY_FILE, path_ / TQ37_LIBRARY_SONAME);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~OtherUserFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // The copy of program in the folder.
  std::string Program(const std::string& program) const {
    const std::filesystem::path copy = path_ / std::filesystem::path(program).filename();
    // The copy is found by file name alone, so two programs of the same name in different folders
    // would share the first one's copy.
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(program, copy);
    return copy.string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::vector<std::string> AsNonRoot(const std::vector<std::string>& command) {
  if (geteuid() != 0) return command;
  static const OtherUserFolder folder;
  // Only the program's name is replaced, by its copy; its arguments follow unchanged. The library
  // path goes through env because the result is just a command line.
  std::vector<std::string> line{"/usr/bin/setpriv",
                                "--reuid=nobody",
                                "--regid=nogroup",
                                "--clear-groups",
                                "--",
                                "/usr/bin/env",
                                "LD_LIBRARY_PATH=" + folder.path(),
                                folder.Program(command.front())};
  line.insert(line.end(), command.begin() + 1, command.end());
  return line;
}

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
  const int out_fd = open(dir_.File("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err_fd = open(dir_.File("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_ = Spawn(program, args, extra_env, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
}

Background::~Background() {
  // This runs before dir_ is destroyed, so the child is gone before its output folder is removed.
  if (pid_ > 0 && !status_) Stop(SIGKILL);
}

std::optional<int> Background::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // The check comes before the deadline test, so a time-out of zero still looks once. WNOHANG
    // gives 0 while the child runs.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = StatusOf(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Background::Signal(int signal_number) {
  if (!status_) kill(pid_, signal_number);
}

// Waits without a time-out, so the signal must be one that ends the child. If the child has
// already ended by itself, its own status is returned.
int Background::Stop(int signal_number) {
  if (status_) return *status_;
  kill(pid_, signal_number);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = StatusOf(status);
  return *status_;
}

namespace {

std::vector<std::string> WithPathFile(std::vector<std::string> args, const std::string& file) {
  args.insert(args.end(), {"--print-path-file", file});
  return args;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                       bool as_non_root) {
  std::vector<std::string> command = {TQ37_SIM_PATH};
  const std::vector<std::string> rest = WithPathFile(args, files_.File("path"));
  command.insert(command.end(), rest.begin(), rest.end());
  if (as_non_root) {
    // The other user writes the path file (and its temporary) here.
    std::filesystem::permissions(files_.File(""), std::filesystem::perms::all);
    command = AsNonRoot(command);
  }
  const std::string program = command.front();
  command.erase(command.begin());
  process_ = std::make_unique<Background>(program, command);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(files_.File("path"));
    // The newline marks a path written in full: "/dev/pts/7" without it is read again later. A
    // file not there yet reads as empty.
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      path_ = text;
      return;
    }
    // Serves as the pause between reads, and ends the wait early, with path_ empty, when the
    // simulator has exited.
    if (process_->WaitForExit(std::chrono::milliseconds(20))) return;
  }
}

}  // namespace tq37test
