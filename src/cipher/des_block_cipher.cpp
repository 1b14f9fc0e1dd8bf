// des_block_cipher.cpp - the DES block engine: one 8-byte block, FIPS 46-3.
#include "cipher/des_block_cipher.h"

#include <atomic>
#include <bit>
#include <cstddef>

#include "cipher/des_bit_steps.h"
#include "cipher/des_round_tables.h"

namespace tq37 {
namespace {

using des_rounds::kHalfRotation;

// A key schedule: two words a round, round 1 first (des_round_tables.h).
constexpr unsigned kScheduleWords = 32;

// The cache, one per process, constant-initialized to zero before any code
// runs: the all-zero key and its schedule, which is all zero too.
//
// It is read and replaced without a lock, as a sequence lock: Sequence is
// even while CachedKey and Subkeys agree and odd while one call replaces
// them. A call that finds the sequence even and its key cached runs on the
// cached schedule, and keeps its result only if the sequence has not moved
// meanwhile. Any other call builds the schedule of its own key: into the
// cache, when it can make the sequence odd, or else beside it.
//
// Every field is atomic, so no read is a data race, whatever it overlaps. The
// cached words are stored with release and loaded with acquire (plain moves
// on x86): a call that reads any word of a replacement therefore also sees
// the odd sequence that came before it, when it reads the sequence again.
struct DesBlockCipher {
  std::atomic<uint32_t> Sequence;
  std::atomic<uint32_t> CachedKey[2];  // the key's bytes 0-3 and 4-7, little-endian
  std::atomic<uint32_t> Subkeys[kScheduleWords];
};

constinit DesBlockCipher des_block_cipher{};
constinit std::atomic<uint32_t> schedule_build_count{0};

constexpr uint32_t LoadWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr void StoreWord(uint32_t word, uint8_t* bytes) {
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

// A schedule's words are plain in the compile-time checks below and atomic
// at run time, in the cache or beside it.
constexpr uint32_t SubkeyWord(const uint32_t& word) { return word; }
inline uint32_t SubkeyWord(const std::atomic<uint32_t>& word) {
  return word.load(std::memory_order_acquire);
}
constexpr void SetSubkeyWord(uint32_t& word, uint32_t value) { word = value; }
inline void SetSubkeyWord(std::atomic<uint32_t>& word, uint32_t value) {
  word.store(value, std::memory_order_release);
}

// The cipher function f on the rotated right half, rotated like it.
constexpr uint32_t Feistel(uint32_t right, uint32_t subkey0, uint32_t subkey1) {
  constexpr const auto& box = des_rounds::kSelectAndPermute;
  const uint32_t a = right ^ subkey0;
  const uint32_t b = std::rotl(right, 4) ^ subkey1;
  return box[0][a & 0x3F] ^ box[6][(a >> 8) & 0x3F] ^ box[4][(a >> 16) & 0x3F] ^
         box[2][(a >> 24) & 0x3F] ^ box[1][b & 0x3F] ^ box[7][(b >> 8) & 0x3F] ^
         box[5][(b >> 16) & 0x3F] ^ box[3][(b >> 24) & 0x3F];
}

// One block, as two little-endian words, through IP, the sixteen rounds under
// subkeys and the final permutation.
template <typename Word>
constexpr void CryptWords(uint32_t& low, uint32_t& high, const Word* subkeys, bool decipher) {
  des_rounds::InitialPermutation(low, high);
  uint32_t left = std::rotl(low, kHalfRotation), right = std::rotl(high, kHalfRotation);
  // Deciphering takes the rounds' words from the last round's down.
  const Word* subkey = decipher ? subkeys + kScheduleWords - 2 : subkeys;
  const std::ptrdiff_t step = decipher ? -2 : 2;
#pragma GCC unroll 8
  for (unsigned round = 0; round < 16; round += 2) {
    left ^= Feistel(right, SubkeyWord(subkey[0]), SubkeyWord(subkey[1]));
    right ^= Feistel(left, SubkeyWord(subkey[step]), SubkeyWord(subkey[step + 1]));
    if (round < 14) subkey += 2 * step;  // never past either end
  }
  // The halves are exchanged after the last round: R, then L.
  low = std::rotr(right, kHalfRotation);
  high = std::rotr(left, kHalfRotation);
  des_rounds::FinalPermutation(low, high);
}

// The schedule of a key given as two little-endian words.
template <typename Word>
constexpr void BuildKeySchedule(uint32_t key0, uint32_t key1, Word* subkeys) {
  constexpr const auto& choose_halves = des_rounds::kChooseKeyHalves;
  constexpr const auto& choose_subkey = des_rounds::kChooseSubkey;
  const uint64_t key = static_cast<uint64_t>(key1) << 32 | key0;
  uint64_t halves = 0;
  for (unsigned n = 0; n < 16; ++n) halves |= choose_halves[n][(key >> (4 * n)) & 0x0F];
  uint32_t c = static_cast<uint32_t>(halves >> 32), d = static_cast<uint32_t>(halves);
  for (unsigned round = 0; round < 16; ++round) {
    const unsigned shift = kDesKeyShifts[round];
    c = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFF;
    d = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFF;
    uint64_t words = 0;
    for (unsigned n = 0; n < 7; ++n) {
      words |=
          choose_subkey[n][(c >> (4 * n)) & 0x0F] | choose_subkey[7 + n][(d >> (4 * n)) & 0x0F];
    }
    SetSubkeyWord(subkeys[2 * round], static_cast<uint32_t>(words));
    SetSubkeyWord(subkeys[2 * round + 1], static_cast<uint32_t>(words >> 32));
  }
}

// The engine without its cache, for the checks below.
constexpr std::array<uint8_t, 8> Crypt(std::array<uint8_t, 8> input, std::array<uint8_t, 8> key,
                                       bool decipher) {
  uint32_t subkeys[kScheduleWords] = {};
  BuildKeySchedule(LoadWord(key.data()), LoadWord(key.data() + 4), subkeys);
  uint32_t low = LoadWord(input.data()), high = LoadWord(input.data() + 4);
  CryptWords(low, high, subkeys, decipher);
  std::array<uint8_t, 8> output{};
  StoreWord(low, output.data());
  StoreWord(high, output.data() + 4);
  return output;
}

constexpr std::array<uint8_t, 8> BitCrypt(std::array<uint8_t, 8> input, std::array<uint8_t, 8> key,
                                          bool decipher) {
  std::array<uint8_t, 8> output{};
  BitCryptBlock(input.data(), key.data(), decipher ? 1 : 0, output.data());
  return output;
}

// The tables and the rounds against the definitions, and against the
// standard's worked example.
static_assert(Crypt({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                    {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, false) ==
              std::array<uint8_t, 8>{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05});
static_assert([] {
  std::array<uint8_t, 8> block = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
  std::array<uint8_t, 8> key = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
  for (unsigned i = 0; i < 8; ++i) {
    const bool decipher = i % 2 == 1;
    const std::array<uint8_t, 8> output = Crypt(block, key, decipher);
    if (output != BitCrypt(block, key, decipher)) return false;
    key = block;
    block = output;
  }
  return true;
}());

}  // namespace

void CryptBlock(const uint8_t input[8], const uint8_t key[8], uint8_t decipher, uint8_t output[8]) {
  DesBlockCipher& cache = des_block_cipher;
  const uint32_t sequence = cache.Sequence.load(std::memory_order_acquire);
  uint32_t low = LoadWord(input), high = LoadWord(input + 4);
  if ((sequence & 1) == 0 && LoadWord(key) == cache.CachedKey[0].load(std::memory_order_acquire) &&
      LoadWord(key + 4) == cache.CachedKey[1].load(std::memory_order_acquire)) {
    CryptWords(low, high, cache.Subkeys, decipher != 0);
    if (cache.Sequence.load(std::memory_order_relaxed) == sequence) {
      StoreWord(low, output);
      StoreWord(high, output + 4);
      return;
    }
    // Replaced meanwhile. Nothing is written to output yet, so input still
    // holds the block.
    low = LoadWord(input);
    high = LoadWord(input + 4);
  }

  // This call alone writes the cache if it can make the sequence odd;
  // otherwise another call is storing its schedule, and this one builds its
  // own beside the cache.
  uint32_t idle = cache.Sequence.load(std::memory_order_relaxed);
  const bool owner =
      (idle & 1) == 0 && cache.Sequence.compare_exchange_strong(
                             idle, idle + 1, std::memory_order_acquire, std::memory_order_relaxed);
  std::atomic<uint32_t> beside[kScheduleWords];
  std::atomic<uint32_t>* subkeys = owner ? cache.Subkeys : beside;
  const uint32_t key0 = LoadWord(key), key1 = LoadWord(key + 4);
  if (owner) {
    cache.CachedKey[0].store(key0, std::memory_order_release);
    cache.CachedKey[1].store(key1, std::memory_order_release);
  }
  BuildKeySchedule(key0, key1, subkeys);
  CryptWords(low, high, subkeys, decipher != 0);
  if (owner) cache.Sequence.store(idle + 2, std::memory_order_release);
  schedule_build_count.fetch_add(1, std::memory_order_relaxed);
  StoreWord(low, output);
  StoreWord(high, output + 4);
}

uint32_t ScheduleBuildCount() { return schedule_build_count.load(std::memory_order_relaxed); }

}  // namespace tq37
