// des_test_support.h - helpers shared by the DES tests: blocks as hexadecimal
// text, the engine and OpenSSL's DES behind one shape, and the probe program
// that runs DesCode in a fresh process with a chosen TQ37_DES_KEY.
#ifndef TQ37_TESTS_DES_TEST_SUPPORT_H
#define TQ37_TESTS_DES_TEST_SUPPORT_H

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace des_test {

using Block = std::array<uint8_t, 8>;

// 16 hexadecimal characters, either case, to a block (the test's own parser).
Block BlockFromHex(std::string_view hex);
// A block as 16 upper-case hexadecimal characters.
std::string HexFromBlock(const Block& block);
// Eight bytes from the generator.
Block RandomBlock(std::mt19937_64& random);

// tq37::CryptBlock on copies.
Block EngineCrypt(const Block& key, const Block& input, uint8_t decipher);
// OpenSSL's DES in ECB mode on one block, the reference (openssl_des.cpp).
Block OpenSslCrypt(const Block& key, const Block& input, bool decipher);

// The default DesCodeKey, B4 FA C2 EB C3 DC D4 BF.
inline const Block DefaultKey = {0xB4, 0xFA, 0xC2, 0xEB, 0xC3, 0xDC, 0xD4, 0xBF};

// Runs the probe program (des_probe.cpp) with args, in an environment that is
// this process's without TQ37_DES_KEY, plus TQ37_DES_KEY=desKey when given.
// Returns its standard output split into lines; the test fails on a non-zero
// exit status.
std::vector<std::string> RunProbe(const std::vector<std::string>& args,
                                  const std::optional<std::string>& desKey);

}  // namespace des_test

#endif  // TQ37_TESTS_DES_TEST_SUPPORT_H
