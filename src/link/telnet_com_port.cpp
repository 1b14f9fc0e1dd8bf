// ComPortSession: Telnet with COM-PORT-OPTION, the client's side.
#include "link/telnet_com_port.h"

#include <cstring>

#include "base/decimal_text.h"

namespace tq37 {
namespace {

using namespace telnet;

// COM-PORT-OPTION commands, client to server; the server answers each with
// its code + 100.
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                  kSetControl = 5, kPurgeData = 12;
// An answer's code is the command's plus this: SET-BAUDRATE, 1, is answered with 101 and
// PURGE-DATA, 12, with 112.
constexpr uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr uint8_t kNoFlowControl = 1, kDtrOff = 8, kRtsOff = 11;
// SET-PARITY 1 is none, SET-STOPSIZE 1 is one bit, PURGE-DATA 3 both ways.
constexpr uint8_t kParityNone = 1, kOneStopBit = 1, kPurgeBoth = 3;

// The answers awaited, one bit each, and their names for messages.
enum Answer : uint8_t {
  // Each value is a bit of its own, so answers can arrive in any order and be gathered in
  // answered_ with an OR. DTR and RTS have no bit here: a wrong answer to either fails the
  // session, but Awaited never names them.
  kBaudAnswer = 1,
  kDataSizeAnswer = 2,
  kParityAnswer = 4,
  kStopSizeAnswer = 8,
  kFlowAnswer = 16,
  kPurgeAnswer = 32,
};
struct AnswerName {
  uint8_t bit;
  const char* name;
};
// Awaited reports the first entry whose bit is missing, so the order here decides which name a
// time-out message carries.
constexpr AnswerName kAnswerNames[] = {
    {kBaudAnswer, "SET-BAUDRATE"}, {kDataSizeAnswer, "SET-DATASIZE"},
    {kParityAnswer, "SET-PARITY"}, {kStopSizeAnswer, "SET-STOPSIZE"},
    {kFlowAnswer, "SET-CONTROL"},  {kPurgeAnswer, "PURGE-DATA"},
};

// Writes three bytes and returns the position after them, so that calls can be chained.
uint8_t* PutCommand(uint8_t* out, uint8_t command, uint8_t option) {
  *out++ = kIac;
  *out++ = command;
  *out++ = option;
  return out;
}

// IAC SB COM-PORT-OPTION code value IAC SE, for a one-byte value.
uint8_t* PutSetting(uint8_t* out, uint8_t code, uint8_t value) {
  // The value is not escaped, so it must never be 0xFF, which would have to be doubled; the values
  // Settings passes are at most 11.
  const uint8_t bytes[] = {kIac, kSb, kComPortOption, code, value, kIac, kSe};
  std::memcpy(out, bytes, sizeof bytes);
  return out + sizeof bytes;
}

}  // namespace

// Writes nine bytes and marks the three options as already offered or asked. OnOption looks at
// those marks, so the server's agreeing DO or WILL is not answered a second time.
uint32_t ComPortSession::Greeting(uint8_t* out) {
  uint8_t* at = PutCommand(out, kWill, kBinary);
  at = PutCommand(at, kDo, kBinary);
  at = PutCommand(at, kWill, kComPortOption);
  Put(offered_, kBinary);
  Put(asked_, kBinary);
  Put(offered_, kComPortOption);
  return static_cast<uint32_t>(at - out);
}

// Writes 59 bytes: 10 for the baud rate and 7 for each of the seven one-byte settings. Out must
// have room for all of them.
uint32_t ComPortSession::Settings(uint8_t* out) {
  // 19200 as four bytes, high byte first: 00 00 4B 00, no 0xFF to double.
  const uint8_t baud[] = {kIac, kSb,  kComPortOption, kSetBaudRate, 0x00,
                          0x00, 0x4B, 0x00,           kIac,         kSe};
  std::memcpy(out, baud, sizeof baud);
  uint8_t* at = out + sizeof baud;
  at = PutSetting(at, kSetDataSize, 8);
  at = PutSetting(at, kSetParity, kParityNone);
  at = PutSetting(at, kSetStopSize, kOneStopBit);
  // The three SET-CONTROL requests are answered under one code, so OnSubnegotiation tells the
  // answers apart by their value.
  at = PutSetting(at, kSetControl, kNoFlowControl);
  at = PutSetting(at, kSetControl, kDtrOff);
  at = PutSetting(at, kSetControl, kRtsOff);
  // Last, so that nothing the line held before the settings took effect
  // stays in the server's buffers.
  at = PutSetting(at, kPurgeData, kPurgeBoth);
  return static_cast<uint32_t>(at - out);
}

// Out must hold twice count, for data that is all 0xFF, and must not overlap data. For example, 41
// FF 42 becomes 41 FF FF 42 and 4 is returned.
uint32_t ComPortSession::EscapeData(const uint8_t* data, uint32_t count, uint8_t* out) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    out[written++] = data[i];
    if (data[i] == kIac) out[written++] = kIac;
  }
  return written;
}

uint32_t ComPortSession::Purge(uint8_t* out) {
  answered_ = static_cast<uint8_t>(answered_ & ~kPurgeAnswer);
  return static_cast<uint32_t>(PutSetting(out, kPurgeData, kPurgeBoth) - out);
}

// Agreement on the option comes first, since the settings go out only after it; then the first
// missing answer. With answered_ at 3 (baud rate and data size) the result is "SET-PARITY"; with
// every bit set it is empty.
const char* ComPortSession::Awaited() const {
  if (!agreed_) return "COM-PORT-OPTION";
  for (const AnswerName& answer : kAnswerNames) {
    if ((answered_ & answer.bit) == 0) return answer.name;
  }
  return "";
}

// Only queues the three bytes; the link sends them after Take returns and then clears the queue.
void ComPortSession::Reply(uint8_t command, uint8_t option) {
  if (reply_count_ + 3 > kReplyCapacity) return;  // said once a round at most; never full
  PutCommand(replies_ + reply_count_, command, option);
  reply_count_ += 3;
}

// The first failure stays, and later ones are ignored. The reason is copied, cut to fit reason_,
// because FailWithValue passes a local buffer; the name is kept as a pointer, so it must outlive
// the session, as the literals passed here do.
void ComPortSession::Fail(const char* name, const char* reason) {
  if (failed_ != nullptr) return;
  failed_ = name;
  const size_t length = strnlen(reason, sizeof reason_ - 1);
  std::memcpy(reason_, reason, length);
  reason_[length] = '\0';
}

// Joins the three parts into one sentence, such as "the server set 9600 baud". At most 30
// characters of before are used, and after is cut to the room that is left.
void ComPortSession::FailWithValue(const char* name, const char* before, uint32_t value,
                                   const char* after) {
  char text[sizeof reason_];
  const size_t before_length = strnlen(before, 30);
  std::memcpy(text, before, before_length);
  char* at = PutDecimal(text + before_length, value);
  const size_t after_length = strnlen(after, sizeof text - 1 - static_cast<size_t>(at - text));
  std::memcpy(at, after, after_length);
  at[after_length] = '\0';
  Fail(name, text);
}

// Each reply is given once per option, and a repeated request gets silence. Without these marks,
// two ends that answer each other's answers could go on for ever.
void ComPortSession::OnOption(uint8_t command, uint8_t option) {
  const bool ours = option == kBinary || option == kComPortOption || option == kSuppressGoAhead;
  const bool theirs = option == kBinary || option == kSuppressGoAhead;
  switch (command) {
    case kDo:
      // The server's DO accepts the WILL of the greeting. This is what lets Rfc2217Link::Open send
      // the settings.
      if (option == kComPortOption) agreed_ = true;
      if (ours) {
        if (!Has(offered_, option)) {
          Put(offered_, option);
          Reply(kWill, option);
        }
      } else if (!Has(refused_wont_, option)) {
        Put(refused_wont_, option);
        Reply(kWont, option);
      }
      break;
    case kDont:
      if (option == kComPortOption) Fail("COM-PORT-OPTION", "refused by the server");
      if (option == kBinary) Fail("BINARY", "refused by the server: 8-bit data would not pass");
      break;
    case kWill:
      if (theirs) {
        if (!Has(asked_, option)) {
          Put(asked_, option);
          Reply(kDo, option);
        }
      } else if (!Has(refused_dont_, option)) {
        Put(refused_dont_, option);
        Reply(kDont, option);
      }
      break;
    case kWont:
      if (option == kComPortOption) Fail("COM-PORT-OPTION", "refused by the server");
      if (option == kBinary) Fail("BINARY", "refused by the server: 8-bit data would not pass");
      break;
  }
}

// One answer of the server to a setting, as the session checks it: the
// setting's code, the values of the answer this row covers (SET-CONTROL is
// one code for several settings, told apart by the value), the value asked
// for, the bit it fills in answered_ (0 for one checked but not awaited), and
// the words for another value: before and after it, or fixed words.
struct ComPortSession::AnswerCheck {
  uint8_t code;
  uint8_t size;  // bytes of the value: 4 for the baud rate, else 1
  uint32_t first, last;
  uint32_t wanted;
  uint8_t bit;
  const char* name;
  const char* before;  // nullptr: after is the whole sentence
  const char* after;
};

const ComPortSession::AnswerCheck ComPortSession::kAnswerChecks[] = {
    {kSetBaudRate, 4, 0, 0xFFFFFFFF, 19200, kBaudAnswer, "SET-BAUDRATE", "the server set ",
     " baud"},
    {kSetDataSize, 1, 0, 255, 8, kDataSizeAnswer, "SET-DATASIZE", "the server set ", " data bits"},
    {kSetParity, 1, 0, 255, kParityNone, kParityAnswer, "SET-PARITY", "the server set parity ",
     " (1 is none)"},
    {kSetStopSize, 1, 0, 255, kOneStopBit, kStopSizeAnswer, "SET-STOPSIZE",
     "the server set stop size ", " (1 is one bit)"},
    {kSetControl, 1, 0, 3, kNoFlowControl, kFlowAnswer, "SET-CONTROL",
     "the server kept flow control ", " (1 is none)"},
    {kSetControl, 1, 7, 9, kDtrOff, 0, "SET-CONTROL", nullptr, "the server did not clear DTR"},
    {kSetControl, 1, 10, 12, kRtsOff, 0, "SET-CONTROL", nullptr, "the server did not clear RTS"},
    {kPurgeData, 1, 0, 255, kPurgeBoth, kPurgeAnswer, "PURGE-DATA", "the server purged ",
     " (3 is both ways)"},
};

void ComPortSession::CheckAnswer(const AnswerCheck& check, uint32_t value) {
  if (value != check.wanted) {
    if (check.before == nullptr) return Fail(check.name, check.after);
    return FailWithValue(check.name, check.before, value, check.after);
  }
  answered_ |= check.bit;
}

void ComPortSession::OnSubnegotiation() {
  // Only COM-PORT-OPTION's answers while one is awaited count; the
  // notifications (NOTIFY-LINESTATE, NOTIFY-MODEMSTATE) and everything else
  // are taken off the line and left.
  if (sb_count_ < 2 || sb_[0] != kComPortOption || Ready() || failed_ != nullptr) return;
  const uint8_t code = static_cast<uint8_t>(sb_[1] - kServerOffset);
  const uint32_t size = sb_count_ - 2;
  bool known = false;
  for (const AnswerCheck& check : kAnswerChecks) {
    if (check.code != code) continue;
    known = true;
    if (size != check.size) continue;
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value = value << 8 | sb_[2 + i];
    if (value < check.first || value > check.last) continue;
    return CheckAnswer(check, value);
  }
  // An answer to a setting this session asks for, in a size it never has.
  if (known && size != (code == kSetBaudRate ? 4u : 1u)) {
    Fail(code == kSetBaudRate ? "SET-BAUDRATE" : "COM-PORT-OPTION", "a malformed answer");
  }
}

// Strips the Telnet commands in place and returns how many data bytes are left at the front. Data
// never passes i, so no unread byte is overwritten: 41 FF FF 42 becomes 41 FF 42 and 3 is
// returned. The state lives in the session, so a command split between two receives is carried on
// by the next call.
uint32_t ComPortSession::Take(uint8_t* bytes, uint32_t count) {
  uint32_t data = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          bytes[data++] = b;
        }
        break;
      case State::kIac:
        if (b == kIac) {
          bytes[data++] = kIac;  // a doubled 0xFF is one data byte
          state_ = State::kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          command_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          // Drops the previous subnegotiation's bytes, which would otherwise run into this one's.
          sb_count_ = 0;
          state_ = State::kSb;
        } else {
          state_ = State::kData;  // NOP, GA, DM and the like: nothing to do
        }
        break;
      case State::kOption:
        OnOption(command_, b);
        state_ = State::kData;
        break;
      case State::kSb:
        if (b == kIac) {
          state_ = State::kSbIac;
        } else if (sb_count_ < kSbCapacity) {
          // Bytes beyond the capacity are dropped, but the state stays until IAC SE, so the rest
          // of a long subnegotiation is not taken for data.
          sb_[sb_count_++] = b;
        }
        break;
      case State::kSbIac:
        if (b == kSe) {
          OnSubnegotiation();
          state_ = State::kData;
        } else {
          // IAC IAC inside a subnegotiation is a 0xFF of its value.
          if (b == kIac && sb_count_ < kSbCapacity) sb_[sb_count_++] = kIac;
          state_ = State::kSb;
        }
        break;
    }
  }
  return data;
}

}  // namespace tq37
