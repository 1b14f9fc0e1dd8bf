// A fixed number of DES blocks, for counting instructions under callgrind:
//
//   tq37-bench-des-blocks descode|openssl|cryptblock|openssl-block COUNT
//   tq37-bench-des-blocks agree
//
// Each block is the previous one's output. Prints the last output, so that
// the work is not optimised away; "agree" prints des.agree 1 when DesCode and
// OpenSSL give the same text for a few blocks in both directions.
#include <tq37.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cipher/des_block_cipher.h"
#include "des_common.h"

int main(int argc, char** argv) {
  const std::string impl = argc > 1 ? argv[1] : "";
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  const tq37bench::OpenSslDes des;
  char text[17] = "0123456789ABCDEF";
  uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

  if (impl == "agree") {
    bool agree = true;
    for (int i = 0; i < 64 && agree; ++i) {
      char ours[17], theirs[17];
      const int32_t mode = i % 2 ? '1' : '0';
      agree = DesCode(mode, text, ours) == 0 && des.Code(mode == '1', text, theirs) == 0 &&
              std::memcmp(ours, theirs, sizeof ours) == 0;
      std::memcpy(text, ours, sizeof text);
    }
    std::printf("des.agree %d\n", agree ? 1 : 0);
    return 0;
  }
  for (long i = 0; i < count; ++i) {
    char output[17];
    if (impl == "descode") {
      DesCode('0', text, output);
      std::memcpy(text, output, sizeof text);
    } else if (impl == "openssl") {
      des.Code(false, text, output);
      std::memcpy(text, output, sizeof text);
    } else if (impl == "cryptblock") {
      tq37::CryptBlock(block, tq37bench::kDefaultKey, 0, block);
    } else if (impl == "openssl-block") {
      des.Block(block);
    } else {
      std::fprintf(stderr,
                   "usage: tq37-bench-des-blocks descode|openssl|cryptblock|openssl-block COUNT\n");
      return 2;
    }
  }
  std::printf("%s %02X%02X\n", text, block[0], block[7]);
  return 0;
}
