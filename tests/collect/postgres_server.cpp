#include "postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "temporary_folder.h"

namespace tq37test {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kUser = "tq37";  // the cluster's superuser, which the tests connect as

bool PortIsFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// A port below the ephemeral range (32768 and up), from a range of its own
// that depends on the process id, so that tests side by side rarely meet.
uint16_t FreePort(uint32_t attempt) {
  const uint32_t span = 9000;
  const uint32_t at = (static_cast<uint32_t>(getpid()) * 53u + attempt * 997u) % span;
  for (uint32_t tried = 0; tried < span; ++tried) {
    const auto port = static_cast<uint16_t>(10000 + (at + tried) % span);
    if (PortIsFree(port)) return port;
  }
  return 0;
}

// fork, then in the child: the server's user, its log, and exec. With
// tied, the child is sent SIGQUIT (an immediate stop) when the test dies.
pid_t Spawn(const std::vector<std::string>& command, uid_t uid, gid_t gid, const std::string& log,
            bool tied) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  if (getuid() != uid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
  }
  // After the change of user, which clears the parent-death signal.
  if (tied && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(125);
  execv(argv[0], argv.data());
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string PostgresServer::BinDir() {
  return access((std::string(kBinDir) + "/initdb").c_str(), X_OK) == 0 &&
                 access((std::string(kBinDir) + "/postgres").c_str(), X_OK) == 0
             ? kBinDir
             : "";
}

bool PostgresServer::Required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

PostgresServer::PostgresServer() {
  if (BinDir().empty()) {
    error_ = std::string("PostgreSQL 15 is not installed (") + kBinDir +
             "/initdb; scripts/install-deps installs postgresql)";
    return;
  }
  uid_ = getuid();
  gid_ = getgid();
  if (uid_ == 0) {
    const passwd* postgres = getpwnam("postgres");
    if (!postgres) {
      error_ = "running as root, and there is no postgres user to run PostgreSQL as";
      return;
    }
    uid_ = postgres->pw_uid;
    gid_ = postgres->pw_gid;
  }
  folder_ = tq37test::MakeTemporaryFolder("tq37-postgres");
  if (folder_.empty()) {
    error_ = "no temporary folder for the cluster";
    return;
  }
  data_ = folder_ + "/data";
  // The server's user owns the folder; anyone may enter it to reach the socket.
  if (chown(folder_.c_str(), uid_, gid_) != 0 || chmod(folder_.c_str(), 0755) != 0) {
    error_ = "cannot hand " + folder_ + " to the server's user";
    return;
  }
  if (!MakeCluster()) return;
  // A port found free may be taken by another test before the server binds
  // it: then another.
  for (uint32_t attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort(attempt);
    if (port_ == 0) {
      error_ = "no free port below 32768";
      return;
    }
    if (Start()) return;
  }
}

PostgresServer::~PostgresServer() {
  Stop(true);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool PostgresServer::MakeCluster() {
  const std::string log = folder_ + "/initdb.log";
  const int status = Wait(Spawn({BinDir() + "/initdb", "-D", data_, "-U", kUser, "-A", "trust",
                                 "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                                uid_, gid_, log, false));
  if (status != 0) {
    error_ = "initdb failed (" + std::to_string(status) + "): " + Log();
    return false;
  }
  // The whole loopback, for a proxy that speaks from an address of its own.
  std::ofstream hba(data_ + "/pg_hba.conf", std::ios::app);
  hba << "host all all 127.0.0.0/8 trust\n";
  return bool(hba);
}

bool PostgresServer::Start() {
  if (server_ > 0) return true;
  server_ = Spawn({BinDir() + "/postgres", "-D", data_, "-p", std::to_string(port_), "-k", folder_,
                   "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=200", "-c",
                   "log_min_messages=warning", "-c", "logging_collector=off"},
                  uid_, gid_, folder_ + "/server.log", true);
  const std::string ping = "host=" + folder_ + " port=" + std::to_string(port_) + " user=" + kUser +
                           " dbname=postgres connect_timeout=2";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (PQping(ping.c_str()) == PQPING_OK) {
      error_.clear();
      return true;
    }
    int status = 0;
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      error_ = "postgres ended at its start: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "postgres did not answer within 30 s: " + Log();
  return false;
}

void PostgresServer::Stop(bool immediate) {
  if (server_ <= 0) return;
  kill(server_, immediate ? SIGQUIT : SIGINT);
  Wait(server_);
  server_ = -1;
}

std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

std::string PostgresServer::SocketConnection(const std::string& database) const {
  return "host=" + folder_ + " port=" + std::to_string(port_) + " user=" + kUser +
         " dbname=" + database;
}

std::string PostgresServer::CreateDatabase(const std::string& name) {
  Query("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  Query("postgres", "CREATE DATABASE " + name);
  return Url(name);
}

std::vector<std::string> PostgresServer::Query(const std::string& database,
                                               const std::string& sql) const {
  PGconn* c = PQconnectdb(SocketConnection(database).c_str());
  std::vector<std::string> rows;
  if (PQstatus(c) != CONNECTION_OK) {
    rows.push_back("ERROR: " + std::string(PQerrorMessage(c)));
    PQfinish(c);
    return rows;
  }
  PQclear(PQexec(c, "SET client_min_messages = warning"));
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string row;
      for (int j = 0; j < PQnfields(r); ++j) {
        if (j > 0) row += '|';
        row += PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j);
      }
      rows.push_back(row);
    }
  } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    rows.push_back("ERROR: " + std::string(PQresultErrorMessage(r)));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

std::string PostgresServer::Log() const {
  std::string text;
  for (const char* name : {"/initdb.log", "/server.log"}) {
    std::ifstream in(folder_ + name);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

}  // namespace tq37test
