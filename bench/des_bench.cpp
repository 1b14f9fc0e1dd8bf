// DesCode against OpenSSL's DES, in process, with Google Benchmark. Each
// iteration enciphers the previous iteration's output, so that no call can
// be hoisted or skipped.
#include <benchmark/benchmark.h>
#include <tq37.h>

#include "cipher/des_block_cipher.h"
#include "des_common.h"

namespace {

// Sixteen digits and the terminating zero make 17 bytes, exactly what the copies into text[17]
// below read.
constexpr char kStart[] = "0123456789ABCDEF";

void DesCodeText(benchmark::State& state, int32_t mode) {
  char text[17];
  std::memcpy(text, kStart, sizeof text);
  for (auto _ : state) {
    char output[17];
    if (DesCode(mode, text, output) != 0) state.SkipWithError("DesCode refused its input");
    // The copy takes the terminating zero along with the 16 digits, so text is again a complete
    // input for the next call.
    std::memcpy(text, output, sizeof text);
    benchmark::DoNotOptimize(text);
  }
}

void BM_DesCode_Encipher(benchmark::State& state) { DesCodeText(state, '0'); }
void BM_DesCode_Decipher(benchmark::State& state) { DesCodeText(state, '1'); }

void OpenSslText(benchmark::State& state, bool decipher) {
  // The constructor sets the key schedule here, ahead of the loop, so the timed iterations pay
  // only for the hexadecimal conversion and the cipher.
  const tq37bench::OpenSslDes des;
  char text[17];
  std::memcpy(text, kStart, sizeof text);
  for (auto _ : state) {
    char output[17];
    if (des.Code(decipher, text, output) != 0) state.SkipWithError("bad input");
    std::memcpy(text, output, sizeof text);
    benchmark::DoNotOptimize(text);
  }
}

void BM_OpenSsl_Encipher(benchmark::State& state) { OpenSslText(state, false); }
void BM_OpenSsl_Decipher(benchmark::State& state) { OpenSslText(state, true); }

// The block engines alone, without text in or out.
void BM_CryptBlock(benchmark::State& state) {
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (auto _ : state) {
    // Input and output are the same array, which chains the blocks; the key stays constant, so no
    // iteration brings a new one.
    tq37::CryptBlock(block, tq37bench::kDefaultKey, 0, block);
    benchmark::DoNotOptimize(block);
  }
}

void BM_OpenSsl_Block(benchmark::State& state) {
  const tq37bench::OpenSslDes des;
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (auto _ : state) {
    des.Block(block);
    benchmark::DoNotOptimize(block);
  }
}

// A new key every block: the block is its own next key.
void BM_CryptBlock_NewKey(benchmark::State& state) {
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (auto _ : state) {
    uint8_t key[8];
    // The key needs its own copy because the call overwrites block, which would otherwise be key
    // and output at once.
    std::memcpy(key, block, sizeof key);
    tq37::CryptBlock(block, key, 0, block);
    benchmark::DoNotOptimize(block);
  }
}

void BM_OpenSsl_NewKey(benchmark::State& state) {
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  for (auto _ : state) {
    // This static call builds a local schedule each time, so no OpenSslDes object is needed and
    // key set-up falls inside the timing.
    tq37bench::OpenSslDes::NewKeyBlock(block);
    benchmark::DoNotOptimize(block);
  }
}

}  // namespace

// Each DES variant is registered next to its OpenSSL counterpart, which keeps the figures to
// compare together in the report.
BENCHMARK(BM_DesCode_Encipher);
BENCHMARK(BM_DesCode_Decipher);
BENCHMARK(BM_OpenSsl_Encipher);
BENCHMARK(BM_OpenSsl_Decipher);
BENCHMARK(BM_CryptBlock);
BENCHMARK(BM_OpenSsl_Block);
BENCHMARK(BM_CryptBlock_NewKey);
BENCHMARK(BM_OpenSsl_NewKey);

BENCHMARK_MAIN();
