// des_tables.h - the DES tables of FIPS 46-3 and the bit-at-a-time layouts of
// them.
//
// The standard's tables stand here once, exactly as FIPS 46-3 prints them
// (bit positions counted from 1). The layouts that the bit-at-a-time steps
// (des_bit_steps.h) read are derived from them at compile time: IP, the final
// table and PC-1 reduced by one, E and PC-2 re-laid in groups of one byte per
// S-box, P addressed over nibbles. The static_asserts below check the
// derivations. The tables the engine itself runs on are derived from these in
// turn (des_round_tables.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq37::fips {

// The tables keep the rows of the standard.
// clang-format off

// Initial permutation IP.
inline constexpr std::array<uint8_t, 64> kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10,  2,
    60, 52, 44, 36, 28, 20, 12,  4,
    62, 54, 46, 38, 30, 22, 14,  6,
    64, 56, 48, 40, 32, 24, 16,  8,
    57, 49, 41, 33, 25, 17,  9,  1,
    59, 51, 43, 35, 27, 19, 11,  3,
    61, 53, 45, 37, 29, 21, 13,  5,
    63, 55, 47, 39, 31, 23, 15,  7,
};

// Inverse initial permutation IP^-1.
inline constexpr std::array<uint8_t, 64> kInverseInitialPermutation = {
    40,  8, 48, 16, 56, 24, 64, 32,
    39,  7, 47, 15, 55, 23, 63, 31,
    38,  6, 46, 14, 54, 22, 62, 30,
    37,  5, 45, 13, 53, 21, 61, 29,
    36,  4, 44, 12, 52, 20, 60, 28,
    35,  3, 43, 11, 51, 19, 59, 27,
    34,  2, 42, 10, 50, 18, 58, 26,
    33,  1, 41,  9, 49, 17, 57, 25,
};

// E bit-selection table.
inline constexpr std::array<uint8_t, 48> kExpansion = {
    32,  1,  2,  3,  4,  5,
     4,  5,  6,  7,  8,  9,
     8,  9, 10, 11, 12, 13,
    12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21,
    20, 21, 22, 23, 24, 25,
    24, 25, 26, 27, 28, 29,
    28, 29, 30, 31, 32,  1,
};

// Permutation P.
inline constexpr std::array<uint8_t, 32> kPermutation = {
    16,  7, 20, 21,
    29, 12, 28, 17,
     1, 15, 23, 26,
     5, 18, 31, 10,
     2,  8, 24, 14,
    32, 27,  3,  9,
    19, 13, 30,  6,
    22, 11,  4, 25,
};

// Permuted choice 1 (PC-1).
inline constexpr std::array<uint8_t, 56> kPermutedChoice1 = {
    57, 49, 41, 33, 25, 17,  9,
     1, 58, 50, 42, 34, 26, 18,
    10,  2, 59, 51, 43, 35, 27,
    19, 11,  3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15,
     7, 62, 54, 46, 38, 30, 22,
    14,  6, 61, 53, 45, 37, 29,
    21, 13,  5, 28, 20, 12,  4,
};

// Permuted choice 2 (PC-2).
inline constexpr std::array<uint8_t, 48> kPermutedChoice2 = {
    14, 17, 11, 24,  1,  5,
     3, 28, 15,  6, 21, 10,
    23, 19, 12,  4, 26,  8,
    16,  7, 27, 20, 13,  2,
    41, 52, 31, 37, 47, 55,
    30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53,
    46, 42, 50, 36, 29, 32,
};

// Selection functions S1 to S8, each row by row: entry row * 16 + column.
inline constexpr std::array<std::array<uint8_t, 64>, 8> kSelectionFunctions = {{
    // S1
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    // S2
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    // S3
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    // S4
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    // S5
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    // S6
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    // S7
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    // S8
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
}};

// Left shifts of the key halves, rounds 1 to 16.
inline constexpr std::array<uint8_t, 16> kKeyShifts = {
     1,  1,  2,  2,  2,  2,  2,  2,  1,  2,  2,  2,  2,  2,  2,  1,
};

// clang-format on

}  // namespace tq37::fips

namespace tq37 {

namespace des_layout {

// Every entry less one: bit positions counted from 0.
template <std::size_t N>
constexpr std::array<uint8_t, N> CountFromZero(const std::array<uint8_t, N>& standard) {
  std::array<uint8_t, N> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = static_cast<uint8_t>(standard[i] - 1);
  return table;
}

// A 48-entry table of eight groups of six re-laid as eight bytes, one per
// S-box: two filler entries 0, then the group's bits 1, 6, 2, 3, 4, 5.
constexpr std::array<uint8_t, 64> GroupBySelectionFunction(
    const std::array<uint8_t, 48>& standard) {
  constexpr std::array<uint8_t, 6> order = {1, 6, 2, 3, 4, 5};
  std::array<uint8_t, 64> table{};
  for (std::size_t group = 0; group < 8; ++group) {
    table[8 * group] = 0;
    table[8 * group + 1] = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      table[8 * group + 2 + k] = static_cast<uint8_t>(standard[6 * group + order[k] - 1] - 1);
    }
  }
  return table;
}

// P addressed over eight bytes that each hold one S-box result in their low
// four bits: standard entry s becomes 8 * ((s-1) div 4) + 4 + ((s-1) mod 4).
constexpr std::array<uint8_t, 32> AddressOverNibbles(const std::array<uint8_t, 32>& standard) {
  std::array<uint8_t, 32> table{};
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned s = standard[i] - 1u;
    table[i] = static_cast<uint8_t>(8 * (s / 4) + 4 + s % 4);
  }
  return table;
}

template <std::size_t N>
constexpr bool IsPermutation(const std::array<uint8_t, N>& table) {
  std::array<bool, N> seen{};
  for (uint8_t entry : table) {
    if (entry >= N || seen[entry]) return false;
    seen[entry] = true;
  }
  return true;
}

constexpr bool StartsWith(const uint8_t* table, std::array<uint8_t, 8> expected,
                          std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i] != expected[i]) return false;
  }
  return true;
}

}  // namespace des_layout

// The engine's tables.
inline constexpr std::array<uint8_t, 64> kDesInitialPermutation =
    des_layout::CountFromZero(fips::kInitialPermutation);
inline constexpr std::array<uint8_t, 64> kDesFinalPermutation =
    des_layout::CountFromZero(fips::kInverseInitialPermutation);
inline constexpr std::array<uint8_t, 56> kDesPermutedChoice1 =
    des_layout::CountFromZero(fips::kPermutedChoice1);
inline constexpr std::array<uint8_t, 64> kDesGroupedPermutedChoice2 =
    des_layout::GroupBySelectionFunction(fips::kPermutedChoice2);
inline constexpr std::array<uint8_t, 64> kDesGroupedExpansion =
    des_layout::GroupBySelectionFunction(fips::kExpansion);
inline constexpr std::array<uint8_t, 32> kDesNibblePermutation =
    des_layout::AddressOverNibbles(fips::kPermutation);
inline constexpr const std::array<std::array<uint8_t, 64>, 8>& kDesSelectionFunctions =
    fips::kSelectionFunctions;
inline constexpr const std::array<uint8_t, 16>& kDesKeyShifts = fips::kKeyShifts;
inline constexpr std::array<uint8_t, 8> kDesBitMasks = {0x80, 0x40, 0x20, 0x10,
                                                        0x08, 0x04, 0x02, 0x01};

// The derivations, against their first entries worked out by hand.
static_assert(des_layout::StartsWith(kDesGroupedExpansion.data(), {0, 0, 31, 4, 0, 1, 2, 3}, 8));
static_assert(des_layout::StartsWith(kDesGroupedPermutedChoice2.data(),
                                     {0, 0, 13, 4, 16, 10, 23, 0}, 8));
static_assert(des_layout::StartsWith(kDesNibblePermutation.data(), {31, 14, 39, 44}, 4));

// The standard's tables, against their own structure.
static_assert(des_layout::IsPermutation(kDesInitialPermutation));
static_assert(des_layout::IsPermutation(kDesFinalPermutation));
static_assert(des_layout::IsPermutation(des_layout::CountFromZero(fips::kPermutation)));
static_assert([] {  // the final table undoes IP
  for (std::size_t i = 0; i < 64; ++i) {
    if (kDesFinalPermutation[kDesInitialPermutation[i]] != i) return false;
  }
  return true;
}());
static_assert([] {  // PC-1 takes each of the 56 non-parity key bits once
  std::array<bool, 64> seen{};
  for (uint8_t entry : kDesPermutedChoice1) {
    if (entry >= 64 || entry % 8 == 7 || seen[entry]) return false;
    seen[entry] = true;
  }
  return true;
}());
static_assert([] {  // PC-2 takes 48 distinct bits of the 56-bit key register
  std::array<bool, 56> seen{};
  for (uint8_t entry : fips::kPermutedChoice2) {
    if (entry < 1 || entry > 56 || seen[entry - 1]) return false;
    seen[entry - 1] = true;
  }
  return true;
}());
static_assert([] {  // every row of every S-box is a permutation of 0 to 15
  for (const auto& box : kDesSelectionFunctions) {
    for (std::size_t row = 0; row < 4; ++row) {
      std::array<bool, 16> seen{};
      for (std::size_t column = 0; column < 16; ++column) {
        const uint8_t entry = box[row * 16 + column];
        if (entry > 15 || seen[entry]) return false;
        seen[entry] = true;
      }
    }
  }
  return true;
}());
static_assert([] {  // the shifts total 28: C and D come back to their start
  unsigned total = 0;
  for (uint8_t shift : kDesKeyShifts) total += shift;
  return total == 28;
}());

}  // namespace tq37
