// A fixed number of DES blocks, for counting instructions under callgrind:
//
//   tq37-bench-des-blocks WORKLOAD COUNT
//   tq37-bench-des-blocks agree
//
// WORKLOAD is one of
//   descode          DesCode, 16 characters in and 17 out
//   openssl          OpenSSL's DES_ecb_encrypt with the same text in and out
//   cryptblock       CryptBlock under one key (its schedule cached)
//   openssl-block    DES_ecb_encrypt under one key schedule
//   cryptblock-keys  CryptBlock under a new key every block
//   openssl-keys     DES_set_key_unchecked and DES_ecb_encrypt every block
//
// Each block is the previous one's output (and, for the new-key workloads,
// the next key too). Prints the last output, so that the work is not
// optimised away; "agree" prints des.agree 1 when DesCode and OpenSSL give
// the same text for a few blocks in both directions, and CryptBlock and
// OpenSSL the same blocks under new keys.
#include <tq37.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/des_block_cipher.h"
#include "des_common.h"

namespace {

struct State {
  char text[17] = "0123456789ABCDEF";
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
};

// The loop is the same for every workload; the step is inlined into it.
template <typename Step>
void Repeat(long count, State& state, Step step) {
  for (long i = 0; i < count; ++i) step(state);
}

void CryptBlockNewKey(uint8_t block[8]) {
  uint8_t key[8];
  std::memcpy(key, block, sizeof key);
  tq37::CryptBlock(block, key, 0, block);
}

bool Agree(const tq37bench::OpenSslDes& des) {
  State state;
  for (int i = 0; i < 64; ++i) {
    char ours[17], theirs[17];
    const int32_t mode = i % 2 ? '1' : '0';
    if (DesCode(mode, state.text, ours) != 0 || des.Code(mode == '1', state.text, theirs) != 0 ||
        std::memcmp(ours, theirs, sizeof ours) != 0) {
      return false;
    }
    std::memcpy(state.text, ours, sizeof state.text);
  }
  uint8_t theirs[8];
  std::memcpy(theirs, state.block, sizeof theirs);
  for (int i = 0; i < 64; ++i) {
    CryptBlockNewKey(state.block);
    tq37bench::OpenSslDes::NewKeyBlock(theirs);
    if (std::memcmp(state.block, theirs, sizeof theirs) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string workload = argc > 1 ? argv[1] : "";
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  const tq37bench::OpenSslDes des;
  State state;

  if (workload == "agree") {
    std::printf("des.agree %d\n", Agree(des) ? 1 : 0);
    return 0;
  }
  if (workload == "descode") {
    Repeat(count, state, [](State& s) {
      char output[17];
      DesCode('0', s.text, output);
      std::memcpy(s.text, output, sizeof s.text);
    });
  } else if (workload == "openssl") {
    Repeat(count, state, [&des](State& s) {
      char output[17];
      des.Code(false, s.text, output);
      std::memcpy(s.text, output, sizeof s.text);
    });
  } else if (workload == "cryptblock") {
    Repeat(count, state,
           [](State& s) { tq37::CryptBlock(s.block, tq37bench::kDefaultKey, 0, s.block); });
  } else if (workload == "openssl-block") {
    Repeat(count, state, [&des](State& s) { des.Block(s.block); });
  } else if (workload == "cryptblock-keys") {
    Repeat(count, state, [](State& s) { CryptBlockNewKey(s.block); });
  } else if (workload == "openssl-keys") {
    Repeat(count, state, [](State& s) { tq37bench::OpenSslDes::NewKeyBlock(s.block); });
  } else {
    std::fprintf(stderr,
                 "usage: tq37-bench-des-blocks descode|openssl|cryptblock|openssl-block|"
                 "cryptblock-keys|openssl-keys COUNT | agree\n");
    return 2;
  }
  std::printf("%s %02X%02X\n", state.text, state.block[0], state.block[7]);
  return 0;
}
