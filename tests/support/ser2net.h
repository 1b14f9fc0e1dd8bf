// ser2net, the real serial device server, as the tests run it: in the
// foreground (-n -d), without UUCP lock files (-u), from a configuration of
// their own (-c) with a pid file (-P), each accepter on 127.0.0.1 at a port
// below 32768 (the ephemeral range, where outgoing connections take theirs,
// lies above) that was free when it was chosen, from a range that depends on
// the process id so that test programs running side by side rarely try the
// same. It counts as started once `ss -ltn` shows every port listening by
// ser2net's pid: ser2net keeps running without a port it could not bind. It
// is stopped by the pid in its pid file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temporary_folder.h"

extern "C" char** environ;

namespace tq37test {

struct Ser2netAccepter {
  std::string name;  // for the configuration and messages
  bool rfc2217;      // telnet(rfc2217), else raw TCP
  std::string device;
  std::string banner;  // "" for none
};

class Ser2net {
 public:
  // Where ser2net is, "" when it is not installed.
  static std::string Program() {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return "";
  }
  // Whether a missing ser2net fails the tests rather than skipping them.
  static bool Required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
  }

  explicit Ser2net(std::vector<Ser2netAccepter> accepters) : accepters_(std::move(accepters)) {
    const std::string program = Program();
    if (program.empty()) {
      error_ = "ser2net is not installed (scripts/install-deps installs it)";
      return;
    }
    folder_ = MakeTemporaryFolder("tq37-ser2net");
    if (folder_.empty()) {
      error_ = "no folder for its configuration";
      return;
    }
    if (!ChoosePorts()) return;
    WriteConfiguration();
    const std::string config = folder_ + "/ser2net.yaml";
    const std::string pid_file = folder_ + "/ser2net.pid";
    const std::string log = folder_ + "/ser2net.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program, "-n", "-d", "-u", "-c", config, "-P", pid_file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&child_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      error_ = "ser2net could not be started";
      child_ = -1;
      return;
    }
    WaitUntilListening();
  }

  ~Ser2net() {
    Stop();
    if (!folder_.empty()) {
      for (const char* file : {"/ser2net.yaml", "/ser2net.pid", "/ser2net.log"}) {
        std::remove((folder_ + file).c_str());
      }
      rmdir(folder_.c_str());
    }
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // "" when ser2net runs and listens on every port; else what went wrong.
  const std::string& error() const { return error_; }
  uint16_t port(size_t i) const { return ports_[i]; }
  const std::string& name(size_t i) const { return accepters_[i].name; }
  std::string Url(size_t i) const {
    return std::string(accepters_[i].rfc2217 ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(ports_[i]);
  }
  std::string Log() const {
    std::ifstream in(folder_ + "/ser2net.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Stops it by the pid in its pid file, and waits for it.
  void Stop() {
    if (child_ <= 0) return;
    pid_t pid = child_;
    std::ifstream in(folder_ + "/ser2net.pid");
    pid_t from_file = 0;
    if (in >> from_file && from_file > 0) pid = from_file;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(child_, nullptr, WNOHANG) == child_) {
        child_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  static bool PortIsFree(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
  }

  bool ChoosePorts() {
    // 20000 to 31999, starting where this process's id points.
    const uint32_t span = 12000;
    uint32_t at = static_cast<uint32_t>(getpid()) * 37u % span;
    for (uint32_t tried = 0; ports_.size() < accepters_.size() && tried < span; ++tried) {
      const uint16_t port = static_cast<uint16_t>(20000 + (at + tried) % span);
      if (PortIsFree(port)) ports_.push_back(port);
    }
    if (ports_.size() < accepters_.size()) {
      error_ = "no free ports below 32768";
      return false;
    }
    return true;
  }

  void WriteConfiguration() {
    std::ofstream out(folder_ + "/ser2net.yaml");
    for (size_t i = 0; i < accepters_.size(); ++i) {
      const Ser2netAccepter& a = accepters_[i];
      out << "connection: &" << a.name << "\n"
          << "    accepter: " << (a.rfc2217 ? "telnet(rfc2217),tcp(nodelay)" : "tcp(nodelay)")
          << ",127.0.0.1," << ports_[i] << "\n"
          << "    connector: serialdev," << a.device << ",19200n81,local\n"
          << "    options:\n"
          << "      chardelay: false\n";
      if (!a.banner.empty()) out << "      banner: \"" << a.banner << "\\r\\n\"\n";
    }
  }

  // Every port listening, by ser2net's own pid, as `ss -ltn` shows them.
  void WaitUntilListening() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string owner = "pid=" + std::to_string(child_) + ",";
    for (;;) {
      std::string listening;
      if (FILE* ss = popen("ss -Hltnp 2>/dev/null", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, ss) != nullptr) listening += line;
        pclose(ss);
      }
      size_t found = 0;
      for (uint16_t port : ports_) {
        const std::string local = "127.0.0.1:" + std::to_string(port) + " ";
        std::istringstream lines(listening);
        std::string line;
        while (std::getline(lines, line)) {
          if (line.find(local) != std::string::npos && line.find(owner) != std::string::npos) {
            ++found;
            break;
          }
        }
      }
      if (found == ports_.size()) return;
      if (waitpid(child_, nullptr, WNOHANG) == child_) {
        child_ = -1;
        error_ = "ser2net ended at once: " + Log();
        return;
      }
      if (std::chrono::steady_clock::now() >= end) {
        error_ = "ser2net does not listen on every port (another program took one?): " + Log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<Ser2netAccepter> accepters_;
  std::vector<uint16_t> ports_;
  std::string folder_;
  std::string error_;
  pid_t child_ = -1;
};

}  // namespace tq37test
