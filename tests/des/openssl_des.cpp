// openssl_des.cpp - OpenSSL's DES as the reference. Its DES_* interface is
// deprecated in OpenSSL 3; this file alone is built with
// -Wno-deprecated-declarations (tests/des/CMakeLists.txt).
#include <openssl/des.h>

#include <cstring>

#include "des_test_support.h"

namespace des_test {

Block OpenSslCrypt(const Block& key, const Block& input, bool decipher) {
  DES_cblock keyBlock;
  std::memcpy(keyBlock, key.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&keyBlock, &schedule);  // parity not checked, weak keys allowed
  DES_cblock in, out;
  std::memcpy(in, input.data(), 8);
  DES_ecb_encrypt(&in, &out, &schedule, decipher ? DES_DECRYPT : DES_ENCRYPT);
  Block result;
  std::memcpy(result.data(), out, 8);
  return result;
}

}  // namespace des_test
