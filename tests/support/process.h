// Child processes for the end-to-end tests: the tq37 program run to its end,
// and tq37-sim run in the background until a signal stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tq37test {

struct RunResult {
  int exit_status = -1;  // the exit status, or 128 + signal number
  std::string out, err;
};

// Runs program with args to its end. The child's environment is this one
// without any TQ37_COM<n> or TQ37_DES_KEY, plus extra_env ("NAME=value").
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {});

// The command line that runs command as an unprivileged user: as root (CI),
// through setpriv as nobody; otherwise as it is. The exclusive mode of a tty
// binds only such a user.
std::vector<std::string> AsNonRoot(const std::vector<std::string>& command);

// A fresh directory for one test's files, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A program in the background, its output in files of a TempDir.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Sends the signal and waits for the end: the exit status, or 128 + signal.
  int Stop(int signal_number);
  // Sends the signal and does not wait.
  void Signal(int signal_number);
  // Waits for the end without a signal, up to the time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  std::string out() const { return ReadFile(dir_.File("out")); }
  std::string err() const { return ReadFile(dir_.File("err")); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// tq37-sim in the background. Started with args and --print-path-file, it is
// waited for until it serves; path() is empty when it did not come up in time.
// With as_non_root it runs as AsNonRoot runs a command, as a technician runs
// it.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool as_non_root = false);
  const std::string& path() const { return path_; }
  int Stop(int signal_number) { return process_->Stop(signal_number); }
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    return process_->WaitForExit(timeout);
  }
  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }

 private:
  TempDir files_;  // before process_: the path file's directory must exist first
  std::unique_ptr<Background> process_;
  std::string path_;
};

}  // namespace tq37test
