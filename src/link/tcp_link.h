// The network kinds of link: a serial device server reached over TCP.
//
// TcpLink (tcp://HOST:PORT): raw bytes. It can neither set nor check the
// line: the server must run it at 19200 8N1 itself. After connecting it drops
// what has already arrived (what a call cut short by its time-out left in the
// server's buffers), and nothing more: bytes that are still on their way, and
// a server's greeting text (ser2net's banner, "Port already in use"), reach
// the reply as they come. A frame's bytes are sent as they are.
//
// Rfc2217Link (rfc2217://HOST:PORT): Telnet with COM-PORT-OPTION
// (telnet_com_port.h). The request is sent only once every awaited answer is
// in, and every data byte that arrived before then (a banner, what the line
// held) is dropped. A server that closes the connection first says why in
// text (ser2net: "Port already in use", "Port's device already in use",
// "Device open failure: ..."): the call gives 1 with that text, and a busy
// port or device is a busy port (TQ37_FAULT_BUSY). 0xFF is doubled both
// ways.
//
// The connection and its negotiation end by the open's deadline; every
// later wait by the call's time-out. A connection kept between calls
// (LinkTarget::kept) has TCP keep-alive on; before each later request it is
// resumed: what the server sent since is dropped (with RFC 2217 after a
// purge of the server's buffers), and a connection found ended is reported
// so, for the port to connect anew.
#pragma once

#include "link/link.h"
#include "link/receive_buffer.h"
#include "link/socket.h"
#include "link/telnet_com_port.h"

namespace tq37 {

class TcpLink : public Link {
 public:
  bool Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) override;
  bool Write(const uint8_t* frame, uint32_t count) override;
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) override;
  void Close() override;
  uint32_t Unread(const uint8_t** bytes) const override {
    *bytes = received_.Unserved();
    return received_.count();
  }
  bool AwaitQuiet(uint32_t quiet_ms, Deadline& deadline) override;
  bool Resume(uint32_t timeout_ms, Deadline& deadline) override;
  const char* TextLead() const override { return "the server sent text, not a reply: "; }
#if !defined(_WIN32)
  void Abandon() override;
#endif

 protected:
  // What one receive came to: data bytes in received_ (none when all that
  // came was telnet commands), or nothing before the deadline, or the end.
  enum class Arrival : uint8_t { kData, kNothing, kEnded };

  // Connects within the deadline; false with the failure noted (step
  // "connect"), nothing held.
  bool Connect(const LinkTarget& target, Deadline& deadline);
  // The one receive of both kinds: waits within the deadline (or not at
  // all) for bytes, decodes them and leaves the data in received_. An end or
  // a failure of the connection is noted, a failure in step.
  Arrival Arrive(const char* step, Deadline& deadline, bool wait);
  // The data among count bytes that arrived, decoded in place: raw TCP's
  // are all data.
  virtual uint32_t Decode(uint8_t* bytes, uint32_t count, Deadline&) {
    (void)bytes;
    return count;
  }
  // Drops what has arrived, without waiting for more, within the deadline:
  // false, with the failure noted in step, when the connection ended or
  // bytes kept coming until the deadline.
  bool DropArrived(const char* step, Deadline& deadline);
  // Notes a socket's failure in step.
  bool NoteSocketFailure(const char* step, const SocketError& error);
  // Sends bytes within the deadline; false with the failure noted in step.
  bool SendAll(const char* step, const uint8_t* bytes, uint32_t count, Deadline& deadline);

  // Keeps the printable text of data that arrived before the request went,
  // a line at a time: what a server that gives up says. Whether it said the
  // port or its device is in use is seen as the text comes, before any of
  // it is cut.
  void KeepText(const uint8_t* data, uint32_t count);
  // The server closed the connection before the request went: its text says
  // why, and a port or device in use is busy.
  bool NoteServerClosed(const char* step);
  // A kept connection's next call starts with no text of the last.
  void ForgetText();

  Socket socket_;
  uint32_t timeout_ms_ = 0;
  char text_[96];
  uint32_t text_length_ = 0;
  bool text_line_ended_ = false;
  // The last characters of the text, however long: "already in use" is
  // looked for here.
  char tail_[16] = {};
  bool busy_said_ = false;
  ReceiveBuffer received_;
};

class Rfc2217Link final : public TcpLink {
 public:
  bool Open(const LinkTarget& target, uint32_t timeout_ms, Deadline& connecting) override;
  bool Write(const uint8_t* frame, uint32_t count) override;
  bool Resume(uint32_t timeout_ms, Deadline& deadline) override;

 private:
  // Telnet commands, notifications among them, are no data; the answers the
  // server's requests call for go back at once.
  uint32_t Decode(uint8_t* bytes, uint32_t count, Deadline& deadline) override;
  // Receives, dropping data and keeping its text, until the session is
  // ready or the deadline passes; step names a failure.
  bool AwaitAnswers(const char* step, Deadline& deadline, bool settings_sent);
  // A send of the negotiation failed: the server's closing words if it has
  // left any, else the send's failure.
  bool NoteSendFailure(const SocketError& error, Deadline& deadline);

  ComPortSession session_;
};

}  // namespace tq37
