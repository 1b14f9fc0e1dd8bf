// TcpLink and Rfc2217Link: a serial device server over TCP.
#include "link/tcp_link.h"

#include <cstring>

#include "base/decimal_text.h"
#if !defined(_WIN32)
#include "link/device_claim.h"
#include "link/posix_wait.h"
#endif

namespace tq37 {
namespace {

// A request frame is escaped in pieces of this many bytes, each written
// once; every request of the commands fits in one.
constexpr uint32_t kEscapePiece = 64;

}  // namespace

bool TcpLink::NoteSocketFailure(const char* step, const SocketError& error) {
  if (error.code == 0) {
    return NoteFailure(step, TQ37_FAULT_SYSTEM, error.call, 0,
                       std::strcmp(error.call, "connect") == 0
                           ? "no connection within the time-out"
                           : "the server took no bytes within the time-out");
  }
#if defined(_WIN32)
  // The number for the trace line; the record has the system's sentence.
  char text[24];
  PutNumbered(text, "error ", static_cast<uint32_t>(error.code));
  return NoteFailure(step, TQ37_FAULT_SYSTEM, error.call, error.code, text);
#else
  return NoteFailure(step, TQ37_FAULT_SYSTEM, error.call, error.code, ErrorText(error.code));
#endif
}

bool TcpLink::Connect(const LinkTarget& target, Deadline& deadline) {
  write_call_ = "send";
  SocketError error;
  if (!socket_.Connect(target.address, deadline, &error)) {
    NoteSocketFailure("connect", error);
    if (socket_.IsOpen()) socket_.Close();
    return false;
  }
  held_ = true;
#if !defined(_WIN32)
  // Another port number of this process that finds the server busy finds
  // whose call holds the connection.
  if (claim_ != nullptr) claim_->Set(static_cast<int>(socket_.handle()), true);
#endif
  return true;
}

void TcpLink::KeepText(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t c = data[i];
    if (c == '\r' || c == '\n') {
      text_line_ended_ = text_length_ != 0;
      continue;
    }
    if (c < 0x20 || c > 0x7E) continue;
    if (text_line_ended_) {
      if (text_length_ + 2 < sizeof text_ - 1) {
        text_[text_length_++] = ';';
        text_[text_length_++] = ' ';
      }
      text_line_ended_ = false;
    }
    if (text_length_ < sizeof text_ - 1) text_[text_length_++] = static_cast<char>(c);
  }
  text_[text_length_] = '\0';
}

bool TcpLink::NoteServerClosed(const char* step) {
  line_ended_ = true;
  text_[text_length_] = '\0';
  if (text_length_ == 0) {
    return NoteRefusal(step, TQ37_FAULT_SYSTEM, "server", "the server closed the connection");
  }
  // ser2net: "Port already in use", "Port's device already in use".
  const bool busy = std::strstr(text_, "already in use") != nullptr;
#if !defined(_WIN32)
  // Nothing this call held: a call on another port that waits for a release
  // must not take this for one.
  if (busy && claim_ != nullptr) claim_->Withdraw();
#endif
  return NoteRefusal(step, busy ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, "server", text_);
}

bool TcpLink::Open(const LinkTarget& target, uint32_t timeout_ms) {
  timeout_ms_ = timeout_ms;
  Deadline deadline(timeout_ms);
  if (!Connect(target, deadline)) return false;
  // What is already there is no reply to this call: the rest of a reply that
  // an earlier call gave up on, for one.
  for (;;) {
    uint8_t* space = received_.Space();
    SocketError error;
    const int32_t n = socket_.ReceiveNow(space, ReceiveBuffer::kCapacity, &error);
    if (n > 0) {
      KeepText(space, static_cast<uint32_t>(n));
      continue;
    }
    if (n == Socket::kClosed) return NoteServerClosed("connect");
    if (n == Socket::kFailed) return NoteSocketFailure("connect", error);
    break;
  }
  received_.Clear();
  return true;
}

void TcpLink::Close() {
#if !defined(_WIN32)
  if (claim_ != nullptr) claim_->Clear();
#endif
  socket_.Close();
  held_ = false;
}

#if !defined(_WIN32)
void TcpLink::Abandon() {
  socket_.Abandon();
  held_ = false;
}
#endif

bool TcpLink::SendAll(const uint8_t* bytes, uint32_t count) {
  Deadline deadline(timeout_ms_);
  SocketError error;
  if (socket_.Send(bytes, count, deadline, &error)) return true;
  write_failed_ = true;
  write_error_ = error.code;
  return false;
}

bool TcpLink::Write(const uint8_t* frame, uint32_t count) { return SendAll(frame, count); }

uint32_t TcpLink::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  uint32_t got = received_.Take(buffer, count);
  while (got < count) {
    uint8_t* space = received_.Space();
    SocketError error;
    const int32_t n = socket_.Receive(space, ReceiveBuffer::kCapacity, deadline, &error);
    if (n > 0) {
      received_.Filled(static_cast<uint32_t>(n));
      got += received_.Take(buffer + got, count - got);
      continue;
    }
    if (n == Socket::kClosed) line_ended_ = true;
    break;
  }
  return got;
}

bool Rfc2217Link::SendReplies(Deadline& deadline, SocketError* error) {
  if (session_.ReplyCount() == 0) return true;
  const bool sent = socket_.Send(session_.Replies(), session_.ReplyCount(), deadline, error);
  session_.ClearReplies();
  return sent;
}

bool Rfc2217Link::NoteSendFailure(const SocketError& error) {
  // A server that gave up sends its reason and closes; what this end sends
  // meanwhile fails. Its words, when they are there, say more than the send.
  for (;;) {
    uint8_t* space = received_.Space();
    SocketError ignored;
    const int32_t n = socket_.ReceiveNow(space, ReceiveBuffer::kCapacity, &ignored);
    if (n > 0) {
      KeepText(space, session_.Take(space, static_cast<uint32_t>(n)));
      continue;
    }
    if (n == Socket::kClosed || text_length_ != 0) return NoteServerClosed("negotiate");
    return NoteSocketFailure("negotiate", error);
  }
}

bool Rfc2217Link::Open(const LinkTarget& target, uint32_t timeout_ms) {
  timeout_ms_ = timeout_ms;
  // The connection and the whole negotiation within one time-out.
  Deadline deadline(timeout_ms);
  if (!Connect(target, deadline)) return false;
  uint8_t greeting[ComPortSession::kGreetingBytes];
  SocketError error;
  if (!socket_.Send(greeting, session_.Greeting(greeting), deadline, &error)) {
    return NoteSendFailure(error);
  }
  bool settings_sent = false;
  while (!session_.Ready()) {
    if (session_.FailedName() != nullptr) {
      return NoteRefusal("negotiate", TQ37_FAULT_SYSTEM, session_.FailedName(),
                         session_.FailedReason());
    }
    uint8_t* space = received_.Space();
    const int32_t n = socket_.Receive(space, ReceiveBuffer::kCapacity, deadline, &error);
    if (n == Socket::kClosed) return NoteServerClosed("negotiate");
    if (n == Socket::kFailed) return NoteSocketFailure("negotiate", error);
    if (n == Socket::kNothing) {
      char reason[sizeof text_ + 48] = "no answer within the time-out";
      if (text_length_ != 0) {
        // A server that gave up without closing: its words say more.
        std::strcat(reason, "; the server said: ");
        std::strcat(reason, text_);
      }
      return NoteRefusal("negotiate", TQ37_FAULT_SYSTEM, session_.Awaited(), reason);
    }
    // Data before every answer is in is no reply: a banner, or what the line
    // held. It is dropped, its text kept for a message.
    KeepText(space, session_.Take(space, static_cast<uint32_t>(n)));
    if (session_.Agreed() && !settings_sent) {
      // The answers to the server's requests and the settings, in one send.
      settings_sent = true;
      uint8_t both[ComPortSession::kReplyCapacity + ComPortSession::kSettingsBytes];
      const uint32_t replies = session_.ReplyCount();
      std::memcpy(both, session_.Replies(), replies);
      session_.ClearReplies();
      const uint32_t count = replies + session_.Settings(both + replies);
      if (!socket_.Send(both, count, deadline, &error)) return NoteSendFailure(error);
    } else if (!SendReplies(deadline, &error)) {
      return NoteSendFailure(error);
    }
  }
  received_.Clear();
  return true;
}

bool Rfc2217Link::Write(const uint8_t* frame, uint32_t count) {
  uint8_t escaped[2 * kEscapePiece];
  for (uint32_t at = 0; at < count; at += kEscapePiece) {
    const uint32_t piece = count - at < kEscapePiece ? count - at : kEscapePiece;
    if (!SendAll(escaped, ComPortSession::EscapeData(frame + at, piece, escaped))) return false;
  }
  return true;
}

uint32_t Rfc2217Link::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  uint32_t got = received_.Take(buffer, count);
  while (got < count) {
    uint8_t* space = received_.Space();
    SocketError error;
    const int32_t n = socket_.Receive(space, ReceiveBuffer::kCapacity, deadline, &error);
    if (n > 0) {
      // Telnet commands, notifications among them, are no data.
      const uint32_t data = session_.Take(space, static_cast<uint32_t>(n));
      SendReplies(deadline, &error);
      received_.Filled(data);
      got += received_.Take(buffer + got, count - got);
      continue;
    }
    if (n == Socket::kClosed) line_ended_ = true;
    break;
  }
  return got;
}

}  // namespace tq37
