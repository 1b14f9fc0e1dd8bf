#include "commands/trace_line.h"

#include "base/decimal_text.h"
#include "base/hex_text.h"
#include "base/trace_sink.h"
#include "link/frame_exchange.h"

namespace tq37 {
namespace {

// Requests carry at most this many payload bytes in a trace line; the
// commands send at most 14.
constexpr uint16_t kTracedPayload = 32;
// Time, port, address, request, reply and result, with room to spare; or
// instead of request and reply, why the port could not be used.
constexpr uint32_t kTraceLineCapacity = kTraceTimeLength + 64 +
                                        2 * (FRAME_HEADER_SIZE + 1 + kTracedPayload) +
                                        2 * (FRAME_HEADER_SIZE + REPLY_CAPACITY);

// A line being built; everything past its capacity is left out.
class LineText {
 public:
  // The time stamp's room stays at the start: AppendTraceLine fills it.
  LineText() : used_(kTraceTimeLength) {}

  void Text(const char* text) {
    while (*text != '\0' && used_ < kTraceLineCapacity) text_[used_++] = *text++;
  }
  void Hex(const uint8_t* bytes, uint32_t count) {
    const uint32_t room = (kTraceLineCapacity - used_) / 2;
    if (count > room) count = room;
    BytesToHex(bytes, text_ + used_, static_cast<uint16_t>(count));
    used_ += 2 * count;
  }
  // The four upper-case hexadecimal digits of value.
  void Hex16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    Hex(bytes, 2);
  }
  void Decimal(int64_t value) {
    if (value < 0) Text("-");
    char digits[21];
    *PutDecimal(digits,
                value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)) = '\0';
    Text(digits);
  }

  char* text() { return text_; }
  uint32_t length() const { return used_; }

 private:
  char text_[kTraceLineCapacity];
  uint32_t used_;
};

}  // namespace

void TraceTransaction(const TransactionTrace& transaction) {
  LineText line;
  line.Text(" COM");
  line.Decimal(static_cast<uint32_t>(transaction.port) & 0xFFu);
  line.Text(" to ");
  line.Hex16(transaction.address);
  if (transaction.sent) {
    line.Text(" sent ");
    line.Hex(transaction.request_header, FRAME_HEADER_SIZE);
    line.Hex(&transaction.command, 1);
    line.Hex(transaction.payload, transaction.payload_length < kTracedPayload
                                      ? transaction.payload_length
                                      : kTracedPayload);
    line.Text(" got ");
    if (transaction.reply_header_count == 0) line.Text("nothing");
    line.Hex(transaction.reply_header, transaction.reply_header_count);
    line.Hex(transaction.reply_body, transaction.reply_body_count);
  } else {
    line.Text(transaction.port_held ? " port not configured" : " port not opened");
    if (transaction.failure_name[0] != '\0') {
      line.Text(" (");
      line.Text(transaction.failure_name);
      line.Text(": ");
      line.Text(transaction.failure_reason);
      line.Text(")");
    }
  }
  line.Text(" result ");
  line.Decimal(transaction.result);
  line.Text("\n");
  AppendTraceLine(line.text(), line.length());
}

}  // namespace tq37
