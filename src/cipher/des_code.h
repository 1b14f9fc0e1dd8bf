// des_code.h - DesCode's internal parts: the strict HexToBlock
// and the DesCodeKey setting.
#pragma once

#include <cstdint>

namespace tq37 {

// Converts the first 16 characters of text, upper-case hexadecimal digits
// only, into block. At the first character that is not 0-9 or A-F (a lower-case
// letter, a blank or the terminating zero of a shorter text) it stops, reads
// nothing after it and returns false; block is then partly written.
bool HexToBlock(const char* text, uint8_t block[8]);

// The DesCodeKey setting: the key every DesCode call uses, or none.
struct DesKeySetting {
  bool valid;      // false: TQ37_DES_KEY was present but malformed; DesCode gives 1
  uint8_t key[8];  // the key when valid
};

// The name of the environment variable that holds the setting.
inline constexpr const char* kDesKeyVariable = "TQ37_DES_KEY";

// The setting from the variable's value: nullptr (absent) gives the default
// key B4 FA C2 EB C3 DC D4 BF; exactly 16 hexadecimal characters, upper or
// lower case, give that key; any other value gives an invalid setting.
DesKeySetting ReadDesKeySetting(const char* value);

}  // namespace tq37
