// Writes the seed inputs of the two fuzz targets: for every command export a
// real reply frame that it accepts, and the same frame spoilt in each of the
// ways a device or a line spoils it; for the text target a few DesCode blocks,
// hex texts and a key setting.
//
//   tq37_fuzz_seeds <commands folder> <text folder>
#include <cstdio>
#include <string>
#include <vector>

#include "exports.h"

namespace {

using tq37fuzz::ExportInfo;
using tq37sim::BuildFrame;
using tq37sim::Bytes;

constexpr uint16_t kDevice = 5;

bool WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes) {
  const std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs first, so the file is closed even after a short write; its result counts because
  // buffered bytes may fail only when they are flushed there.
  return std::fclose(file) == 0 && ok;
}

// Little-endian: 0xFFFF is stored as FF FF 00 00. The four bytes from at on must already exist.
void PutInt32(Bytes* bytes, size_t at, uint32_t value) {
  for (size_t k = 0; k < 4; ++k) (*bytes)[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

// The reply body that export e accepts from the device.
Bytes GoodBody(const ExportInfo& e) {
  uint8_t body[32];
  return Bytes(body, body + tq37fuzz::WriteGoodBody(e, kDevice, body));
}

std::string GoodText(const ExportInfo& e) {
  if (e.text_bytes == 20) return "C0A80165FFFFFF00C0A801011388000000000000";
  if (e.code == 0xC8) return "261222153000";
  return "02005e10000A";  // lower case is accepted
}

// One command input: the control bytes, the text if any, the device's bytes.
Bytes Input(size_t index, uint8_t port_control, uint8_t plan0, uint8_t plan1, const Bytes& stream,
            uint16_t address = kDevice) {
  const ExportInfo& e = tq37fuzz::kExports[index];
  Bytes input(tq37fuzz::kTextAt, 0);
  input[tq37fuzz::kSelectorAt] = static_cast<uint8_t>(index);
  input[tq37fuzz::kPortAt] = port_control;
  input[tq37fuzz::kPlansAt] = plan0;
  input[tq37fuzz::kPlansAt + 1] = plan1;
  PutInt32(&input, tq37fuzz::kAddressAt, address);
  // A number argument equals the address the good reply comes from, so that reply also fits a
  // command that expects its answer from the new number; 5 lies within 1 to 32 too.
  PutInt32(&input, tq37fuzz::kValueAt, e.argument == tq37fuzz::Argument::kByte ? 0x2A : kDevice);
  input[tq37fuzz::kFillAt] = static_cast<uint8_t>(0x40 + index);
  if (e.argument == tq37fuzz::Argument::kText) {
    const std::string text = GoodText(e);
    input.insert(input.end(), text.begin(), text.end());
  }
  input.insert(input.end(), stream.begin(), stream.end());
  return input;
}

bool CommandSeeds(const std::string& folder) {
  bool ok = true;
  for (size_t index = 0; index < tq37fuzz::kExportCount; ++index) {
    const ExportInfo& e = tq37fuzz::kExports[index];
    const std::string name = e.name;
    const Bytes body = GoodBody(e);
    const Bytes good = BuildFrame(kDevice, body);
    auto seed = [&](const char* variant, const Bytes& input) {
      // WriteSeed stands before ok, so one failed file does not stop the later seeds from being
      // written.
      ok = WriteSeed(folder, name + "-" + variant, input) && ok;
    };

    seed("good", Input(index, 0, 0, 0, good));
    seed("traced", Input(index, tq37fuzz::kTraceOn, 0, 0, good));
    seed("to-any", Input(index, 0, 0, 0, good, 0xFFFF));
    Bytes swapped = good;
    std::swap(swapped[6], swapped[7]);
    seed("swapped-check", Input(index, 0, 0, 0, swapped));
    // The body is altered before BuildFrame, not in the finished frame, so that the frame is built
    // around the changed body.
    Bytes echo = body;
    echo[0] ^= 0x01;
    seed("wrong-echo", Input(index, 0, 0, 0, BuildFrame(kDevice, echo)));
    seed("other-address", Input(index, 0, 0, 0, BuildFrame(kDevice + 1, body)));
    seed("from-any", Input(index, 0, 0, 0, BuildFrame(0xFFFF, body)));
    if (e.status_byte) {
      Bytes refused = body;
      refused[1] = 0;
      seed("status-0", Input(index, 0, 0, 0, BuildFrame(kDevice, refused)));
    }
    Bytes noise = good;
    noise[0] = 0x55;
    seed("noise", Input(index, 0, 0, 0, noise));
    // Announces 65535 body bytes, far above the limit of 512; both length bytes are alike, so
    // their order does not matter.
    Bytes huge = good;
    huge[4] = 0xFF;
    huge[5] = 0xFF;
    seed("length-ffff", Input(index, 0, 0, 0, huge));
    // The header still announces the whole body, but the device's bytes run out one short.
    seed("body-cut", Input(index, 0, 0, 0, Bytes(good.begin(), good.end() - 1)));
    seed("header-short", Input(index, 0, 3, 0, good));
    seed("body-short-failing", Input(index, 0, 0, 0x81, good));
    // 1 and 6 are the positions of kOpen and kPurge in OpenStep; reordering that enum would change
    // what these two seeds exercise.
    seed("open-fails", Input(index, 1, 0, 0, good));
    seed("purge-fails", Input(index, 6, 0, 0, good));
    seed("writes-fail", Input(index, tq37fuzz::kWritesFail, 0x80, 0, good));
  }

  // Records replies at the edges of the store.
  size_t read_data = 0;
  while (tq37fuzz::kExports[read_data].code != 0xFB) ++read_data;
  // 509 is the code byte and 127 records of 4 bytes, 1 + 4 * 127; 512 is the longest body a header
  // may announce and 513 is one too many. 4 and 11 leave part of a record at the end.
  for (size_t length : {0, 1, 4, 9, 11, 509, 512, 513}) {
    Bytes body(length, 0x5C);
    if (length != 0) body[0] = 0xFB;
    for (size_t i = 1; i < length; ++i) body[i] = static_cast<uint8_t>(i * 3);
    ok = WriteSeed(folder, "ReadDataFPC-length-" + std::to_string(length),
                   Input(read_data, 0, 0, 0, BuildFrame(kDevice, body))) &&
         ok;
  }
  return ok;
}

bool TextSeeds(const std::string& folder) {
  // The explicit length 4 keeps the mode's zero bytes, at which a plain C string would end. The
  // mode has a literal of its own so that the escape \x03 does not take in the F digits after it.
  // The texts without a mode prefix still have their first four characters read as one by the
  // target.
  const struct {
    const char* name;
    std::string text;
  } seeds[] = {
      {"encipher", std::string("0\0\0\0", 4) + "0123456789ABCDEF"},
      {"decipher", std::string("1\0\0\0", 4) + "85E813540F0AB405"},
      {"decipher-high-bits", std::string("1\x01\x02\x03", 4) + "FFFFFFFFFFFFFFFF0000"},
      {"lower-case", std::string("0\0\0\0", 4) + "0123456789abcdef"},
      {"short", std::string("0\0\0\0", 4) + "0123456789ABCDE"},
      {"blank", std::string("0\0\0\0", 4) + "01234567 9ABCDEF"},
      {"hex-mixed", "0a1B2c3D4e5F60718293A4B5C6D7E8F9"},
      {"hex-odd", "ABCDE"},
      {"key-setting", "B4FAC2EBc3dcd4bf"},
  };
  bool ok = true;
  for (const auto& s : seeds) {
    ok = WriteSeed(folder, s.name, Bytes(s.text.begin(), s.text.end())) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <commands folder> <text folder>\n", argv[0]);
    return 2;
  }
  // The || stops at the first failure: when a command seed cannot be written, the text seeds are
  // not tried.
  if (!CommandSeeds(argv[1]) || !TextSeeds(argv[2])) {
    std::fprintf(stderr, "%s: cannot write the seeds\n", argv[0]);
    return 1;
  }
  return 0;
}
