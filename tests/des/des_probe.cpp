// des_probe.cpp - runs DesCode in a process of its own, so that the tests can
// observe what happens when the library loads: the TQ37_DES_KEY setting (read
// once at load) and the all-zero engine state.
//
//   tq37_des_probe code MODE TEXT [MODE TEXT ...]
//       One line per pair: "<result> <16 characters>" when DesCode gave 0 and
//       wrote exactly 16 digits and a zero byte, "<result> untouched" when the
//       output buffer is unchanged, "<result> bad-output" otherwise. MODE is a
//       number in C notation (49, 0x31, -207).
//   tq37_des_probe zero-key
//       "<builds before> <builds after> <ciphertext>" for the first CryptBlock
//       of the process, all-zero key and block.
//   tq37_des_probe threads COUNT TEXT [TEXT ...]
//       COUNT threads, released at once, make the first DesCode calls of the
//       process: each TEXT in turn, thread t enciphering when t is even and
//       deciphering when it is odd. Then one line per thread and TEXT:
//       "<t> <result> <16 characters>".
//
// It never prints the key.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipher/des_block_cipher.h"
#include "tq37.h"

namespace {

constexpr char Sentinel = '\x5A';
constexpr size_t BufferSize = 32;

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int RunCode(int count, char** pairs) {
  for (int i = 0; i + 1 < count; i += 2) {
    const int32_t mode = static_cast<int32_t>(std::strtoll(pairs[i], nullptr, 0));
    char output[BufferSize];
    std::memset(output, Sentinel, sizeof output);
    const int32_t result = DesCode(mode, pairs[i + 1], output);

    bool untouched = true;
    for (char c : output) untouched = untouched && c == Sentinel;
    bool written = output[16] == '\0';
    for (size_t k = 0; k < 16; ++k) written = written && IsUpperHexDigit(output[k]);
    for (size_t k = 17; k < BufferSize; ++k) written = written && output[k] == Sentinel;

    if (result == 0 && written) {
      std::printf("%d %.16s\n", static_cast<int>(result), output);
    } else if (untouched) {
      std::printf("%d untouched\n", static_cast<int>(result));
    } else {
      std::printf("%d bad-output\n", static_cast<int>(result));
    }
  }
  return 0;
}

int RunZeroKey() {
  const uint8_t zero[8] = {};
  uint8_t output[8];
  const uint32_t before = tq37::ScheduleBuildCount();
  tq37::CryptBlock(zero, zero, 0, output);
  const uint32_t after = tq37::ScheduleBuildCount();
  std::printf("%u %u ", static_cast<unsigned>(before), static_cast<unsigned>(after));
  for (uint8_t byte : output) std::printf("%02X", static_cast<unsigned>(byte));
  std::printf("\n");
  return 0;
}

int RunThreads(int count, int text_count, char** texts) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<std::string>> lines(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < text_count; ++i) {
        char output[17] = {};
        const int32_t result = DesCode(t % 2 == 0 ? '0' : '1', texts[i], output);
        lines[static_cast<size_t>(t)].push_back(std::to_string(t) + " " + std::to_string(result) +
                                                " " + std::string(output, 16));
      }
    });
  }
  while (ready.load() < count) {
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  for (const auto& thread_lines : lines) {
    for (const std::string& line : thread_lines) std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "code") == 0 && argc % 2 == 0) {
    return RunCode(argc - 2, argv + 2);
  }
  if (argc == 2 && std::strcmp(argv[1], "zero-key") == 0) return RunZeroKey();
  if (argc >= 4 && std::strcmp(argv[1], "threads") == 0) {
    return RunThreads(std::atoi(argv[2]), argc - 3, argv + 3);
  }
  std::fprintf(stderr,
               "usage: tq37_des_probe code MODE TEXT [MODE TEXT ...] | zero-key | "
               "threads COUNT TEXT [TEXT ...]\n");
  return 2;
}
