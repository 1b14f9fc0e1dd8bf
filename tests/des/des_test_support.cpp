// des_test_support.cpp - see des_test_support.h.
#include "des_test_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "cipher/des_block_cipher.h"

// Converts blocks to and from hexadecimal text, wraps tq37::CryptBlock, and runs the probe as a
// child process. RunProbe builds the child's environment and arguments, spawns it with its
// standard output on a pipe, reads to the end, and only then waits for it. That order matters: a
// child that filled the pipe while the parent was waiting would never exit.
extern char** environ;

namespace des_test {
namespace {

int NibbleFromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // The failure is recorded without stopping, and the caller goes on with 0 for this digit.
  ADD_FAILURE() << "not a hexadecimal digit: " << c;
  return 0;
}

}  // namespace

Block BlockFromHex(std::string_view hex) {
  EXPECT_EQ(hex.size(), 16u) << hex;
  Block block{};
  // The second condition keeps a short text in bounds: 15 characters fill bytes 0 to 6, and byte 7
  // stays zero.
  for (size_t j = 0; j < 8 && 2 * j + 1 < hex.size(); ++j) {
    block[j] = static_cast<uint8_t>(NibbleFromHex(hex[2 * j]) * 16 + NibbleFromHex(hex[2 * j + 1]));
  }
  return block;
}

std::string HexFromBlock(const Block& block) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : block) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

Block RandomBlock(std::mt19937_64& random) {
  Block block;
  const uint64_t bits = random();
  for (size_t j = 0; j < 8; ++j) block[j] = static_cast<uint8_t>(bits >> (8 * j));
  return block;
}

Block EngineCrypt(const Block& key, const Block& input, uint8_t decipher) {
  Block output{};
  tq37::CryptBlock(input.data(), key.data(), decipher, output.data());
  return output;
}

std::vector<std::string> RunProbe(const std::vector<std::string>& args,
                                  const std::optional<std::string>& desKey) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The 13 characters compared include the '=', so a variable whose name merely begins the same
    // way is kept.
    if (std::strncmp(*entry, "TQ37_DES_KEY=", 13) != 0) environment.emplace_back(*entry);
  }
  if (desKey) environment.push_back("TQ37_DES_KEY=" + *desKey);

  std::vector<std::string> arguments{TQ37_DES_PROBE_PATH};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers refer into the strings of arguments and environment, so neither vector may
  // change until the spawn is done.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, read would never report the end of the output.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    // posix_spawn returns its error number, so the message uses that and not errno.
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(spawned);
    return {};
  }

  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A probe killed by a signal fails here too, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;

  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace des_test
