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

// What ser2net says of a port or a device that another client holds.
constexpr char kInUse[] = "already in use";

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
  SocketError error;
  if (!socket_.Connect(target.address, target.kept, deadline, &error)) {
    NoteSocketFailure("connect", error);
    if (socket_.IsOpen()) socket_.Close();
    return false;
  }
  held_ = true;
#if !defined(_WIN32)
  // Another port number of this process that finds the server busy finds
  // whose call holds the connection.
  if (claim_ != nullptr) {
    claim_->Set(static_cast<int>(socket_.handle()), true, DeviceClaim::PeerKey(target.address));
  }
#endif
  return true;
}

void TcpLink::KeepText(const uint8_t* data, uint32_t count) {
  constexpr uint32_t kTail = sizeof kInUse - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t c = data[i];
    if (c == '\r' || c == '\n') {
      text_line_ended_ = text_length_ != 0;
      continue;
    }
    if (c < 0x20 || c > 0x7E) continue;
    std::memmove(tail_, tail_ + 1, kTail - 1);
    tail_[kTail - 1] = static_cast<char>(c);
    if (std::memcmp(tail_, kInUse, kTail) == 0) busy_said_ = true;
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
  if (failure().ended == nullptr) NoteEnd("the server closed the connection");
  text_[text_length_] = '\0';
  if (text_length_ == 0) return NoteWords(step, TQ37_FAULT_SYSTEM, "server", failure().ended);
#if !defined(_WIN32)
  // Nothing this call held: a call on another port that waits for a release
  // must not take this for one.
  if (busy_said_ && claim_ != nullptr) claim_->Withdraw();
#endif
  return NoteWords(step, busy_said_ ? TQ37_FAULT_BUSY : TQ37_FAULT_SYSTEM, "server", text_);
}

TcpLink::Arrival TcpLink::Arrive(const char* step, Deadline& deadline, bool wait) {
  uint8_t* space = received_.Space();
  SocketError error;
  const int32_t n = wait ? socket_.Receive(space, ReceiveBuffer::kCapacity, deadline, &error)
                         : socket_.ReceiveNow(space, ReceiveBuffer::kCapacity, &error);
  if (n > 0) {
    received_.Filled(Decode(space, static_cast<uint32_t>(n), deadline));
    return Arrival::kData;
  }
  switch (n) {
    case Socket::kNothing:
      return Arrival::kNothing;
    case Socket::kClosed:
      NoteEnd("the server closed the connection");
      return Arrival::kEnded;
    case Socket::kReset:
      NoteEnd("the server reset the connection");
      return Arrival::kEnded;
    default:
      NoteSocketFailure(step, error);
      NoteEnd("the connection failed");
      return Arrival::kEnded;
  }
}

bool TcpLink::DropArrived(const char* step, Deadline& deadline) {
  // Started, so that a server that never pauses is stopped by it.
  deadline.NextWait();
  for (;;) {
    const Arrival arrival = Arrive(step, deadline, false);
    if (arrival == Arrival::kNothing) break;
    if (arrival == Arrival::kEnded) return false;
    KeepText(received_.Unserved(), received_.count());
    if (deadline.Passed()) {
      return NoteWords(step, TQ37_FAULT_SYSTEM, "server",
                       "the server sent without a pause for the whole time-out");
    }
  }
  received_.Clear();
  return true;
}

bool TcpLink::Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) {
  timeout_ms_ = timeout_ms;
  if (!Connect(target, connecting)) return false;
  // What is already there is no reply to this call: the rest of a reply that
  // an earlier call gave up on, for one. A server that said there that the
  // port or its device is in use has refused the connection, though its
  // close may still be on the way: the request would go nowhere.
  if (DropArrived("connect", connecting) && !busy_said_) return true;
  if (busy_said_ || (failure().ended != nullptr && failure().step[0] == '\0')) {
    return NoteServerClosed("connect");
  }
  return false;
}

void TcpLink::ForgetText() {
  text_length_ = 0;
  text_line_ended_ = false;
  std::memset(tail_, 0, sizeof tail_);
  busy_said_ = false;
}

bool TcpLink::Resume(uint32_t timeout_ms, Deadline& deadline) {
  timeout_ms_ = timeout_ms;
  ForgetText();
  return DropArrived("connect", deadline);
}

bool TcpLink::AwaitQuiet(uint32_t quiet_ms, Deadline& deadline) {
  deadline.NextWait();
  ForgetText();
  for (;;) {
    Deadline quiet(quiet_ms);
    const Arrival arrival = Arrive("settle", quiet, true);
    if (arrival == Arrival::kNothing) return true;
    if (arrival == Arrival::kEnded) {
      return failure().step[0] != '\0' ? false : NoteServerClosed("settle");
    }
    KeepText(received_.Unserved(), received_.count());
    received_.Clear();
    if (deadline.Passed()) {
      return NoteWords("settle", TQ37_FAULT_SYSTEM, "server",
                       "bytes kept coming: the line did not fall quiet");
    }
  }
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

bool TcpLink::SendAll(const char* step, const uint8_t* bytes, uint32_t count, Deadline& deadline) {
  SocketError error;
  if (socket_.Send(bytes, count, deadline, &error)) return true;
  return NoteSocketFailure(step, error);
}

bool TcpLink::Write(const uint8_t* frame, uint32_t count) {
  Deadline deadline(timeout_ms_);
  return SendAll("write", frame, count, deadline);
}

uint32_t TcpLink::Read(uint8_t* buffer, uint32_t count, Deadline& deadline) {
  uint32_t got = received_.Take(buffer, count);
  while (got < count) {
    if (Arrive("read", deadline, true) != Arrival::kData) break;
    got += received_.Take(buffer + got, count - got);
  }
  return got;
}

uint32_t Rfc2217Link::Decode(uint8_t* bytes, uint32_t count, Deadline& deadline) {
  const uint32_t data = session_.Take(bytes, count);
  // During the negotiation the answers leave with the settings.
  if (session_.Ready() && session_.ReplyCount() != 0) {
    SocketError ignored;
    socket_.Send(session_.Replies(), session_.ReplyCount(), deadline, &ignored);
    session_.ClearReplies();
  }
  return data;
}

bool Rfc2217Link::NoteSendFailure(const SocketError& error, Deadline& deadline) {
  // A server that gave up sends its reason and closes; what this end sends
  // meanwhile fails. Its words, when they are there, say more than the send.
  for (;;) {
    const Arrival arrival = Arrive("negotiate", deadline, false);
    if (arrival == Arrival::kData) {
      KeepText(received_.Unserved(), received_.count());
      if (!deadline.Passed()) continue;
    }
    if (arrival == Arrival::kEnded || text_length_ != 0) return NoteServerClosed("negotiate");
    return NoteSocketFailure("negotiate", error);
  }
}

bool Rfc2217Link::AwaitAnswers(const char* step, Deadline& deadline, bool settings_sent) {
  while (!session_.Ready()) {
    if (session_.FailedName() != nullptr) {
      return NoteRefusal(step, TQ37_FAULT_SYSTEM, session_.FailedName(), session_.FailedReason());
    }
    const Arrival arrival = Arrive(step, deadline, true);
    if (arrival == Arrival::kEnded) {
      if (failure().step[0] != '\0') return false;
      return NoteServerClosed(step);
    }
    if (arrival == Arrival::kNothing) {
      char reason[sizeof text_ + 48] = "no answer within the time-out";
      if (text_length_ != 0) {
        // A server that gave up without closing: its words say more.
        std::strcat(reason, "; the server said: ");
        std::strcat(reason, text_);
      }
      return NoteRefusal(step, TQ37_FAULT_SYSTEM, session_.Awaited(), reason);
    }
    // Data before every answer is in is no reply: a banner, or what the line
    // held. It is dropped, its text kept for a message.
    KeepText(received_.Unserved(), received_.count());
    received_.Clear();
    SocketError error;
    if (session_.Agreed() && !settings_sent) {
      // The answers to the server's requests and the settings, in one send.
      settings_sent = true;
      uint8_t both[ComPortSession::kReplyCapacity + ComPortSession::kSettingsBytes];
      const uint32_t replies = session_.ReplyCount();
      std::memcpy(both, session_.Replies(), replies);
      session_.ClearReplies();
      const uint32_t count = replies + session_.Settings(both + replies);
      if (!socket_.Send(both, count, deadline, &error)) return NoteSendFailure(error, deadline);
    } else if (session_.ReplyCount() != 0) {
      const bool sent = socket_.Send(session_.Replies(), session_.ReplyCount(), deadline, &error);
      session_.ClearReplies();
      if (!sent) return NoteSendFailure(error, deadline);
    }
  }
  received_.Clear();
  return true;
}

bool Rfc2217Link::Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) {
  timeout_ms_ = timeout_ms;
  if (!Connect(target, connecting)) return false;
  uint8_t greeting[ComPortSession::kGreetingBytes];
  SocketError error;
  if (!socket_.Send(greeting, session_.Greeting(greeting), connecting, &error)) {
    return NoteSendFailure(error, connecting);
  }
  return AwaitAnswers("negotiate", connecting, false);
}

bool Rfc2217Link::Resume(uint32_t timeout_ms, Deadline& deadline) {
  timeout_ms_ = timeout_ms;
  ForgetText();
  // Whatever the line brought since the last call stays in the server's
  // buffers or comes before the purge's answer: both are dropped.
  uint8_t purge[ComPortSession::kSettingsBytes];
  if (!SendAll("connect", purge, session_.Purge(purge), deadline)) {
    // A connection that takes nothing more has ended (reset, or found gone
    // by keep-alive).
    NoteEnd("the connection failed");
    return false;
  }
  return AwaitAnswers("connect", deadline, true);
}

bool Rfc2217Link::Write(const uint8_t* frame, uint32_t count) {
  Deadline deadline(timeout_ms_);
  uint8_t escaped[2 * kEscapePiece];
  for (uint32_t at = 0; at < count; at += kEscapePiece) {
    const uint32_t piece = count - at < kEscapePiece ? count - at : kEscapePiece;
    if (!SendAll("write", escaped, ComPortSession::EscapeData(frame + at, piece, escaped),
                 deadline)) {
      return false;
    }
  }
  return true;
}

}  // namespace tq37
