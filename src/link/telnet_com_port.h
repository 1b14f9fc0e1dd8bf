// ComPortSession: the client's side of Telnet with COM-PORT-OPTION
// (RFC 2217) as a call uses it, on bytes alone: what to send, and what the
// bytes that came mean. No operating system, no clock; Rfc2217Link
// (tcp_link.h) carries the bytes.
//
// At connect the client offers BINARY both ways and COM-PORT-OPTION
// (Greeting). Once the server has agreed to COM-PORT-OPTION (DO), the client
// asks for 19200 baud, 8 data bits, no parity, one stop bit, no flow control,
// DTR and RTS cleared, and a purge of both directions (Settings). The session
// is ready when every answer it waits for is in and says what was asked; the
// DTR and RTS answers are checked when they come but not waited for, since a
// server on a line without modem lines (ser2net on a pseudo-terminal) sends
// none. Answers are matched by their code, in whatever order they come; a
// server that refuses COM-PORT-OPTION or BINARY, or answers a setting with
// another value, fails the session.
//
// Take decodes what arrived: telnet commands and subnegotiations are taken
// out (NOTIFY-LINESTATE and NOTIFY-MODEMSTATE among them, at any time), a
// doubled 0xFF is one data byte, and the server's other option requests are
// refused once each. EscapeData doubles 0xFF for sending.
#pragma once

#include <cstdint>

namespace tq37 {

namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPortOption = 44;
}  // namespace telnet

class ComPortSession {
 public:
  // Room that Greeting and Settings need, and the replies a Take may leave.
  static constexpr uint32_t kGreetingBytes = 9;
  static constexpr uint32_t kSettingsBytes = 64;
  static constexpr uint32_t kReplyCapacity = 48;

  // Writes the first bytes to send; returns their count.
  uint32_t Greeting(uint8_t* out);
  // Writes the settings and the purge, to send once Agreed(); their count.
  uint32_t Settings(uint8_t* out);
  // Writes a purge of both directions alone, for a session kept open since
  // an earlier call, and awaits its answer again: not Ready() until it came.
  uint32_t Purge(uint8_t* out);

  // Decodes count bytes that arrived, in place: the data bytes are left at
  // the start of bytes, their count returned. Replies the server's requests
  // call for are kept for Replies.
  uint32_t Take(uint8_t* bytes, uint32_t count);

  // The server has agreed to COM-PORT-OPTION: Settings may go.
  bool Agreed() const { return agreed_; }
  // Every awaited answer is in, with the values asked for.
  bool Ready() const { return agreed_ && answered_ == kAllAnswers && failed_ == nullptr; }
  // Why the session failed: the option or setting ("SET-BAUDRATE") and what
  // the server did ("the server set 9600 baud"); nullptr while it has not.
  const char* FailedName() const { return failed_; }
  const char* FailedReason() const { return reason_; }
  // What is still awaited, for a time-out's message: the first setting whose
  // answer has not come, or "COM-PORT-OPTION" before the server agreed.
  const char* Awaited() const;

  // Bytes the session has to send back (WONT/DONT to the server's requests);
  // taken with ClearReplies once sent.
  const uint8_t* Replies() const { return replies_; }
  uint32_t ReplyCount() const { return reply_count_; }
  void ClearReplies() { reply_count_ = 0; }

  // Writes count data bytes to out with every 0xFF doubled; returns the
  // count written, at most 2 * count.
  static uint32_t EscapeData(const uint8_t* data, uint32_t count, uint8_t* out);

 private:
  enum class State : uint8_t { kData, kIac, kOption, kSb, kSbIac };
  static constexpr uint8_t kAllAnswers = 0x3F;
  static constexpr uint32_t kSbCapacity = 16;

  struct AnswerCheck;
  static const AnswerCheck kAnswerChecks[];

  void OnOption(uint8_t command, uint8_t option);
  void OnSubnegotiation();
  void CheckAnswer(const AnswerCheck& check, uint32_t value);
  void Reply(uint8_t command, uint8_t option);
  void Fail(const char* name, const char* reason);
  void FailWithValue(const char* name, const char* before, uint32_t value, const char* after);
  static bool Has(const uint8_t (&set)[32], uint8_t option) {
    return (set[option >> 3] >> (option & 7)) & 1;
  }
  static void Put(uint8_t (&set)[32], uint8_t option) {
    set[option >> 3] = static_cast<uint8_t>(set[option >> 3] | 1 << (option & 7));
  }

  State state_ = State::kData;
  uint8_t command_ = 0;  // in kOption: WILL, WONT, DO or DONT
  uint8_t sb_[kSbCapacity] = {};
  uint32_t sb_count_ = 0;
  bool agreed_ = false;
  uint8_t answered_ = 0;  // one bit for each awaited answer
  const char* failed_ = nullptr;
  char reason_[64] = {};
  // Options this end has offered (WILL) or asked the server for (DO), and
  // those it has refused already (WONT, DONT), so that nothing is said twice.
  uint8_t offered_[32] = {};
  uint8_t asked_[32] = {};
  uint8_t refused_wont_[32] = {};
  uint8_t refused_dont_[32] = {};
  uint8_t replies_[kReplyCapacity] = {};
  uint32_t reply_count_ = 0;
};

}  // namespace tq37
