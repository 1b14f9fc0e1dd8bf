// The 25 command exports as these tests call them, from the same table the
// command fuzz target checks the library against (fuzz/exports.h): the
// result each gives for every kind of failure, a caller's buffer with guard
// bytes, and arguments that the virtual device accepts.
#pragma once

#include <tq37.h>

#include <cstdint>
#include <cstring>

#include "exports.h"

namespace tq37rel {

using tq37fuzz::Argument;
using tq37fuzz::ExportInfo;
using tq37fuzz::FailedExchange;
using tq37fuzz::kExportCount;
using tq37fuzz::kExports;
using tq37fuzz::Style;

constexpr int32_t kPort = 3;
constexpr uint16_t kDevice = 5;
constexpr uint8_t kGuard = 0xE7;

inline int32_t PortFailure(const ExportInfo& e) { return e.style == Style::kValue ? -1 : RC_PORT; }

// The result when a well-formed reply fails the export's tests.
inline int32_t ReplyRefused(const ExportInfo& e) {
  return e.style == Style::kValue ? -1 : RC_REPLY;
}

inline bool Succeeded(const ExportInfo& e, int32_t result) {
  return e.style == Style::kValue ? result >= 0 : result == RC_OK;
}

// A value the device accepts: a one-byte setting, or the device's own number.
inline int32_t AcceptedValue(const ExportInfo& e) {
  return e.argument == Argument::kByte ? 0x2A : kDevice;
}

// A text the device accepts, for a hex-text setter.
inline const char* AcceptedText(const ExportInfo& e) {
  if (e.text_bytes == 20) return "C0A80165FFFFFF00C0A801011388000000000000";
  if (e.code == 0xC8) return "261222153000";
  return "02005E10000A";
}

// The caller's side of one call: the buffer (output, or a setter's text) and
// guard bytes after the positions the export may write.
struct CallerBuffer {
  static constexpr size_t kSize = 1100;
  uint8_t bytes[kSize];
  uint8_t before[kSize];

  // Guard bytes everywhere, then the text if one is given.
  void Prepare(const char* text = nullptr, size_t text_size = 0) {
    std::memset(bytes, kGuard, kSize);
    if (text != nullptr) std::memcpy(bytes, text, text_size);
    std::memcpy(before, bytes, kSize);
  }
  void PrepareFor(const ExportInfo& e) {
    if (e.argument == Argument::kText) {
      Prepare(AcceptedText(e), 2u * e.text_bytes);
    } else {
      Prepare();
    }
  }
  bool Untouched() const { return std::memcmp(bytes, before, kSize) == 0; }
  // Nothing changed at or after position from.
  bool UntouchedFrom(size_t from) const {
    return std::memcmp(bytes + from, before + from, kSize - from) == 0;
  }
  // A hex-text setter's text converted in place over its first half, the
  // rest as it was.
  bool HoldsConvertedText(const ExportInfo& e) const {
    for (size_t i = 0; i < e.text_bytes; ++i) {
      auto value = [](uint8_t c) {
        return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
      };
      if (bytes[i] != (value(before[2 * i]) << 4 | value(before[2 * i + 1]))) return false;
    }
    return UntouchedFrom(e.text_bytes);
  }
  // What a failed call must leave: a setter's text converted, any other
  // buffer as it was.
  bool AsAfterAFailure(const ExportInfo& e) const {
    return e.argument == Argument::kText ? HoldsConvertedText(e) : Untouched();
  }
};

inline int32_t Call(const ExportInfo& e, int32_t port, int32_t address, int32_t value,
                    CallerBuffer* buffer) {
  return tq37fuzz::CallExport(static_cast<size_t>(&e - kExports), port, address, value,
                              buffer->bytes);
}

}  // namespace tq37rel
