// Fuzz target: one command export per input against a port whose device is
// the fuzzer (layout of an input in exports.h). After each call the target
// works out on its own, from what the port delivered, what the export had to
// do, and stops the process when the library did anything else:
//   - the result is one of the export's documented codes, and the one that
//     the bytes on the line call for;
//   - exactly one request went out, byte for byte, or none when a test before
//     the port failed or the port did not open;
//   - the reply was read as one 8-byte header and, only when it is valid and
//     announces 1 to 512 bytes, one body read into a store of its own;
//   - the port is closed again, and was opened at most once;
//   - the caller's buffer (a heap block of exactly the documented size, so
//     that the sanitizer sees any byte past it) changed only on result 0, and
//     then exactly in the positions the export states, with bytes that came
//     from this reply; a hex setter's text is converted in place unless 5;
//   - the record of the call (TQ37_LastCall) holds exactly the request sent
//     and the reply bytes that the reads delivered.
#include <tq37.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exports.h"
#include "fuzz_port.h"

namespace {

using namespace tq37fuzz;

[[noreturn]] void Violation(const ExportInfo& e, const char* what) {
  std::fprintf(stderr, "%s: %s\n", e.name, what);
  std::abort();
}

#define REQUIRE(e, condition) \
  if (!(condition)) Violation(e, "violated: " #condition)

uint8_t At(const uint8_t* data, size_t size, size_t i) { return i < size ? data[i] : 0; }

int32_t Int32At(const uint8_t* data, size_t size, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v |= static_cast<uint32_t>(At(data, size, i + k)) << (8 * k);
  return static_cast<int32_t>(v);
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void ToHex(const uint8_t* bytes, size_t count, uint8_t* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<uint8_t>(digits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<uint8_t>(digits[bytes[i] & 0x0F]);
  }
}

bool InSet(int32_t result, const int32_t* codes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (codes[i] == result) return true;
  }
  return false;
}

// The codes an export may return at all.
bool Documented(const ExportInfo& e, int32_t result) {
  static const int32_t pass[] = {RC_OK, RC_PORT, RC_HEADER, RC_REPLY};
  static const int32_t collapsed[] = {RC_OK, RC_PORT, RC_EXCHANGE, RC_REPLY};
  static const int32_t text_setter[] = {RC_OK, RC_PORT, RC_HEX, RC_EXCHANGE, RC_REPLY};
  static const int32_t set_number[] = {RC_OK, RC_PORT, RC_HEADER, RC_RANGE, RC_REPLY};
  switch (e.style) {
    case Style::kValue:
      return result == -1 || (result >= 0 && result <= 0xFFFF);
    case Style::kPassThrough:
      if (e.argument == Argument::kDeviceNumber) return InSet(result, set_number, 5);
      return InSet(result, pass, 4);
    case Style::kCollapsed:
      if (e.argument == Argument::kText) return InSet(result, text_setter, 5);
      return InSet(result, collapsed, 4);
  }
  return false;
}

// The port every call names.
constexpr int32_t kPort = 3;

// A trace file is open during the calls whose input asks for it, so that the
// trace line of every outcome is built too.
char trace_path[256];

void RemoveTraceFile() { unlink(trace_path); }

// What the export had to do with one input.
struct Expectation {
  int32_t result = 0;
  int32_t exchange = -1;  // ReceiveReply's outcome, -1 when no reply was read
  uint16_t reply_address = 0;
  uint16_t reply_length = 0;
  const uint8_t* body = nullptr;  // the body bytes that reached the store
  uint32_t body_delivered = 0;
};

// Works out the exchange from what the port delivered, and checks that the
// library read the reply the way the frame format says.
void ExpectExchange(const ExportInfo& e, Expectation* x) {
  REQUIRE(e, fuzz_port.reads >= 1);
  const LoggedRead& head = fuzz_port.read_log[0];
  REQUIRE(e, head.count == 8);
  const uint8_t* h = fuzz_port.stream;
  if (head.delivered < 8 || h[0] != 0xAA || h[3] != 0x10) {
    REQUIRE(e, fuzz_port.reads == 1);
    x->exchange = RC_HEADER;
    return;
  }
  const uint16_t length = static_cast<uint16_t>(h[4] << 8 | h[5]);
  if (length > kStoreCapacity) {
    REQUIRE(e, fuzz_port.reads == 1);  // nothing of it reaches the store
    x->exchange = RC_REPLY;
    return;
  }
  if (length == 0) {
    REQUIRE(e, fuzz_port.reads == 1);
  } else {
    REQUIRE(e, fuzz_port.reads == 2);
    const LoggedRead& body = fuzz_port.read_log[1];
    REQUIRE(e, body.buffer + body.count <= head.buffer || body.buffer >= head.buffer + 8);
    REQUIRE(e, body.count == length);
    x->body = h + 8;
    x->body_delivered = body.delivered;
    if (body.delivered < length) {
      x->exchange = RC_REPLY;
      return;
    }
  }
  uint8_t check_xor = 0xFF, check_sum = 0;
  for (uint16_t i = 0; i < length; ++i) {
    check_xor = static_cast<uint8_t>(check_xor ^ h[8 + i]);
    check_sum = static_cast<uint8_t>(check_sum + h[8 + i]);
  }
  if (h[6] != check_xor || h[7] != check_sum) {
    x->exchange = RC_REPLY;
    return;
  }
  x->exchange = RC_OK;
  x->reply_address = static_cast<uint16_t>(h[1] << 8 | h[2]);
  x->reply_length = length;
}

bool ReplyPasses(const ExportInfo& e, uint16_t request_address, uint16_t number,
                 const Expectation& x) {
  const uint8_t* b = x.body;
  const uint16_t length = x.reply_length;
  switch (e.address_rule) {
    case AddressRule::kStrict:
      if (x.reply_address != request_address) return false;
      break;
    case AddressRule::kLenient:
      if (request_address != ADDRESS_ANY && x.reply_address != request_address) return false;
      break;
    case AddressRule::kNone:
      break;
    case AddressRule::kNewNumber:
      if (x.reply_address != number) return false;
      break;
  }
  if (e.reply_length != kAnyLength && length != e.reply_length) return false;
  if (length < 1 || b[0] != e.code) return false;
  if (e.status_byte && (length < 2 || b[1] != 1)) return false;
  if (e.confirms_address && (b[1] << 8 | b[2]) != request_address) return false;
  return true;
}

// Writes into expected what a successful call leaves in the caller's buffer.
void ExpectOutput(const ExportInfo& e, const Expectation& x, uint8_t* expected) {
  const uint8_t* b = x.body;
  switch (e.output) {
    case Output::kNone:
    case Output::kValue:
      break;
    case Output::kSettingByte:
      expected[0] = b[2];
      break;
    case Output::kNumberBytes:
      expected[0] = b[2];
      expected[1] = b[3];
      break;
    case Output::kHex:
      ToHex(b + 1, e.value_bytes, expected);
      // The network block's six bytes that the line does not carry.
      for (size_t i = 2u * e.value_bytes; i < e.buffer_size; ++i) expected[i] = '0';
      break;
    case Output::kRecords: {
      const size_t count = (x.reply_length - 1) / 4;
      expected[0] = static_cast<uint8_t>(count);
      ToHex(b + 1, 4 * count, expected + 1);
      break;
    }
    case Output::kEcho:
      expected[0] = 0xF5;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  std::snprintf(trace_path, sizeof trace_path, "%s/tq37-fuzz-trace-%d", folder,
                static_cast<int>(getpid()));
  std::atexit(RemoveTraceFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t index = At(data, size, kSelectorAt) % kExportCount;
  const ExportInfo& e = kExports[index];

  const uint8_t port_control = At(data, size, kPortAt);
  const uint8_t step = port_control & 0x1F;
  const OpenStep failing = step >= 1 && step <= 9 ? static_cast<OpenStep>(step) : OpenStep::kNone;
  const uint8_t plan0 = At(data, size, kPlansAt), plan1 = At(data, size, kPlansAt + 1);
  const int32_t address_argument = Int32At(data, size, kAddressAt);
  const int32_t value = Int32At(data, size, kValueAt);
  const uint8_t fill = At(data, size, kFillAt);

  size_t at = kTextAt;
  const size_t text_size = e.argument == Argument::kText ? 2u * e.text_bytes : 0;
  uint8_t text[40] = {};
  for (size_t i = 0; i < text_size; ++i) text[i] = At(data, size, at + i);
  at += text_size;
  const uint8_t* stream = data + (at < size ? at : size);
  const size_t stream_size = at < size ? size - at : 0;

  // The caller's buffer: a heap block of exactly the documented size,
  // holding the text or guard bytes.

  const uint8_t guard = static_cast<uint8_t>(fill ^ 0x5A);
  uint8_t* buffer = nullptr;
  uint8_t expected_buffer[1024];
  if (e.buffer_size != 0) {
    buffer = static_cast<uint8_t*>(std::malloc(e.buffer_size));
    if (text_size != 0) {
      std::memcpy(buffer, text, text_size);
    } else {
      std::memset(buffer, guard, e.buffer_size);
    }
    std::memcpy(expected_buffer, buffer, e.buffer_size);
  }

  ResetFuzzPort(stream, stream_size, failing, (port_control & kWritesFail) != 0,
                {static_cast<uint8_t>(plan0 & 0x7F), (plan0 & 0x80) != 0},
                {static_cast<uint8_t>(plan1 & 0x7F), (plan1 & 0x80) != 0});
  const bool trace = (port_control & kTraceOn) != 0;
  if (trace) KX_DebugStart(trace_path);
  const int32_t result = CallExport(index, kPort, address_argument, value, buffer);
  if (trace) KX_DebugEnd();

  REQUIRE(e, Documented(e, result));
  REQUIRE(e, !fuzz_port.held);
  REQUIRE(e, fuzz_port.open_attempts <= 1);

  // The request, and the tests that come before the port.
  const uint16_t request_address =
      e.to_any ? static_cast<uint16_t>(ADDRESS_ANY) : static_cast<uint16_t>(address_argument);
  const uint16_t number = static_cast<uint16_t>(value);
  uint8_t body[1 + 20] = {e.code};
  size_t payload_size = 0;
  Expectation x;
  bool before_port = false;
  switch (e.argument) {
    case Argument::kNone:
      break;
    case Argument::kByte:
      body[1] = static_cast<uint8_t>(value);
      payload_size = 1;
      break;
    case Argument::kDeviceNumber:
      if (number == 0 || number > 32) {
        before_port = true;
        x.result = RC_RANGE;
      }
      [[fallthrough]];
    case Argument::kNumber:
      body[1] = static_cast<uint8_t>(number >> 8);
      body[2] = static_cast<uint8_t>(number);
      payload_size = 2;
      break;
    case Argument::kText: {
      bool digits = true;
      for (size_t i = 0; i < text_size; ++i) digits = digits && HexValue(text[i]) >= 0;
      if (!digits) {
        before_port = true;
        x.result = RC_HEX;
        break;
      }
      for (size_t i = 0; i < e.text_bytes; ++i) {
        expected_buffer[i] =
            static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
      }
      std::memcpy(body + 1, expected_buffer, e.value_bytes);
      payload_size = e.value_bytes;
      break;
    }
    case Argument::kGuard:
      std::memcpy(body + 1, e.guard, e.guard_size);
      payload_size = e.guard_size;
      break;
  }

  if (before_port) {
    REQUIRE(e, fuzz_port.open_attempts == 0);
  } else {
    REQUIRE(e, fuzz_port.open_attempts == 1);
    REQUIRE(e, fuzz_port.closes == (failing == OpenStep::kOpen ? 0u : 1u));
    if (failing != OpenStep::kNone) {
      x.result = e.style == Style::kValue ? -1 : RC_PORT;
    } else {
      uint8_t request[8 + 1 + 20];
      const size_t request_size =
          WriteFrame(request, request_address, body, static_cast<uint16_t>(1 + payload_size));
      REQUIRE(e, fuzz_port.written_count == request_size);
      REQUIRE(e, std::memcmp(fuzz_port.written, request, request_size) == 0);
      ExpectExchange(e, &x);
      if (x.exchange != RC_OK) {
        x.result = FailedExchange(e, x.exchange);
      } else if (!ReplyPasses(e, request_address, number, x)) {
        x.result = e.style == Style::kValue ? -1 : RC_REPLY;
      } else if (e.style == Style::kValue) {
        x.result = x.body[1] << 8 | x.body[2];
      } else {
        x.result = RC_OK;
        ExpectOutput(e, x, expected_buffer);
      }
      // The record: the request as sent, and every reply byte delivered.
      TQ37_CALL_RECORD record;
      record.size = sizeof record;
      REQUIRE(e, TQ37_LastCall(&record) == RC_OK);
      REQUIRE(e, record.request_length == request_size);
      REQUIRE(e, std::memcmp(record.request, request, request_size) == 0);
      const uint32_t header_delivered = fuzz_port.read_log[0].delivered;
      REQUIRE(e, record.reply_length == header_delivered + x.body_delivered);
      REQUIRE(e, std::memcmp(record.reply, fuzz_port.stream, record.reply_length) == 0);
    }
  }
  if (before_port || failing != OpenStep::kNone) {
    REQUIRE(e, fuzz_port.writes == 0);
    REQUIRE(e, fuzz_port.reads == 0);
  }

  if (result != x.result) {
    std::fprintf(stderr, "%s: result %d, expected %d\n", e.name, static_cast<int>(result),
                 static_cast<int>(x.result));
    std::abort();
  }
  if (e.buffer_size != 0) {
    REQUIRE(e, std::memcmp(buffer, expected_buffer, e.buffer_size) == 0);
  }
  std::free(buffer);
  return 0;
}
