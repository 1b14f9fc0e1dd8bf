// des_openssl_test.cpp - the engine against OpenSSL's DES on random keys and
// blocks, both directions, with a fresh key on every call and with one key
// over many blocks.
#include <gtest/gtest.h>

#include <random>

#include "des_test_support.h"

namespace des_test {
namespace {

// Compares EngineCrypt with OpenSslCrypt on random keys and blocks, and at the end checks the
// engine against itself with a round trip. Each test seeds its own generator with a fixed number,
// so a failing key and block come up again on the next run.
TEST(DesOpenSsl, EnciphersLikeOpenSslWithAFreshKeyEachCall) {
  std::mt19937_64 random(0x7137'0001);
  for (int i = 0; i < 5000; ++i) {
    const Block key = RandomBlock(random), plain = RandomBlock(random);
    ASSERT_EQ(EngineCrypt(key, plain, 0), OpenSslCrypt(key, plain, false))
        << "key " << HexFromBlock(key) << " plain " << HexFromBlock(plain);
  }
}

TEST(DesOpenSsl, DeciphersLikeOpenSslForAnyNonZeroDirection) {
  std::mt19937_64 random(0x7137'0002);
  for (int i = 0; i < 5000; ++i) {
    const Block key = RandomBlock(random), cipher = RandomBlock(random);
    // The remainder is 0 to 254, so the direction is 1 to 255: never zero, and it fits the byte
    // without wrapping.
    const auto decipher = static_cast<uint8_t>(1 + random() % 255);
    ASSERT_EQ(EngineCrypt(key, cipher, decipher), OpenSslCrypt(key, cipher, true))
        << "key " << HexFromBlock(key) << " cipher " << HexFromBlock(cipher) << " direction "
        << int{decipher};
  }
}

TEST(DesOpenSsl, AgreesOverManyBlocksUnderOneKey) {
  std::mt19937_64 random(0x7137'0003);
  for (int k = 0; k < 250; ++k) {
    const Block key = RandomBlock(random);
    for (int i = 0; i < 16; ++i) {
      const Block block = RandomBlock(random);
      // Eight of the 16 blocks go each way, alternating, so the direction changes on every call
      // while the key stays.
      const bool decipher = i % 2 == 1;
      ASSERT_EQ(EngineCrypt(key, block, decipher ? 1 : 0), OpenSslCrypt(key, block, decipher))
          << "key " << HexFromBlock(key) << " block " << HexFromBlock(block) << " decipher "
          << decipher;
    }
  }
}

TEST(DesOpenSsl, DecipheringUndoesEnciphering) {
  std::mt19937_64 random(0x7137'0004);
  for (int i = 0; i < 2000; ++i) {
    const Block key = RandomBlock(random), plain = RandomBlock(random);
    // The inner call enciphers and the outer one deciphers under the same key.
    ASSERT_EQ(EngineCrypt(key, EngineCrypt(key, plain, 0), 1), plain);
  }
}

}  // namespace
}  // namespace des_test
