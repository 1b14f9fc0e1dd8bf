// des_threads_test.cpp - the key-schedule cache under calls from many threads
// at once: the first DesCode calls of fresh processes, and threads that keep
// bringing new keys to CryptBlock while others use the cached one. Every
// block is compared with OpenSSL's.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher/des_block_cipher.h"
#include "des_test_support.h"

namespace des_test {
namespace {

TEST(DesThreads, FirstCallsOfAProcessFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kProcesses = 40;
  const std::vector<std::string> texts = {"0123456789ABCDEF", "0000000000000000",
                                          "FEDCBA9876543210", "95F8A5E5DD31D900"};
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& text : texts) {
      expected.push_back(std::to_string(t) + " 0 " +
                         HexFromBlock(OpenSslCrypt(DefaultKey, BlockFromHex(text), t % 2 == 1)));
    }
  }
  std::vector<std::string> args = {"threads", std::to_string(kThreads)};
  args.insert(args.end(), texts.begin(), texts.end());
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(RunProbe(args, std::nullopt), expected) << "process " << p;
  }
}

// Each round, every thread brings the round's key at the same moment, so
// that the first calls with a new key race one another; half the threads
// then bring a second key of their own while the others go on with the
// round's key, so that the cache keeps changing under its readers.
TEST(DesThreads, NewKeysFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  constexpr int kBlocks = 12;
  struct Case {
    Block key, other_key, block[kBlocks];
    Block expected[kThreads][kBlocks];
  };
  std::mt19937_64 random(0x7137'0013);
  std::vector<Case> cases(kRounds);
  for (Case& c : cases) {
    c.key = RandomBlock(random);
    c.other_key = RandomBlock(random);
    for (Block& block : c.block) block = RandomBlock(random);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kBlocks; ++i) {
        const bool other = t % 2 == 1 && i % 3 == 2;
        c.expected[t][i] = OpenSslCrypt(other ? c.other_key : c.key, c.block[i], (t + i) % 2 == 1);
      }
    }
  }

  std::barrier round_start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Case& c : cases) {
        round_start.arrive_and_wait();
        for (int i = 0; i < kBlocks; ++i) {
          const bool other = t % 2 == 1 && i % 3 == 2;
          const auto decipher = static_cast<uint8_t>((t + i) % 2);
          if (EngineCrypt(other ? c.other_key : c.key, c.block[i], decipher) != c.expected[t][i]) {
            ++wrong[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

  // The cache still works for one thread afterwards.
  const Block key = RandomBlock(random), block = RandomBlock(random);
  EngineCrypt(key, block, 0);
  const uint32_t before = tq37::ScheduleBuildCount();
  EXPECT_EQ(EngineCrypt(key, block, 1), OpenSslCrypt(key, block, true));
  EXPECT_EQ(tq37::ScheduleBuildCount(), before);
}

}  // namespace
}  // namespace des_test
