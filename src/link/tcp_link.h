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
// (telnet_com_port.h). The connection and the whole negotiation share one
// bound, the port's time-out; the request is sent only once every awaited
// answer is in, and every data byte that arrived before then (a banner, what
// the line held) is dropped. A server that closes the connection first says
// why in text (ser2net: "Port already in use", "Port's device already in
// use", "Device open failure: ..."): the call gives 1 with that text, and a
// busy port or device is a busy port (TQ37_FAULT_BUSY). 0xFF is doubled both
// ways.
#pragma once

#include "link/link.h"
#include "link/receive_buffer.h"
#include "link/socket.h"
#include "link/telnet_com_port.h"

namespace tq37 {

class TcpLink : public Link {
 public:
  bool Open(const LinkTarget& target, uint32_t timeout_ms) override;
  bool Write(const uint8_t* frame, uint32_t count) override;
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) override;
  void Close() override;
  uint32_t Unread(const uint8_t** bytes) const override {
    *bytes = received_.Unserved();
    return received_.count();
  }
#if !defined(_WIN32)
  void Abandon() override;
#endif

 protected:
  // Connects within the deadline; false with the failure noted (step
  // "connect"), nothing held.
  bool Connect(const LinkTarget& target, Deadline& deadline);
  // Notes a socket's failure in step.
  bool NoteSocketFailure(const char* step, const SocketError& error);
  // Sends bytes within the port's time-out; false with the write's failure
  // recorded.
  bool SendAll(const uint8_t* bytes, uint32_t count);

  // Keeps the printable text of data that arrived before the request went,
  // a line at a time: what a server that gives up says.
  void KeepText(const uint8_t* data, uint32_t count);
  // The server closed the connection before the request went: its text says
  // why, and a port or device in use is busy.
  bool NoteServerClosed(const char* step);

  Socket socket_;
  uint32_t timeout_ms_ = 0;
  char text_[96];
  uint32_t text_length_ = 0;
  bool text_line_ended_ = false;
  ReceiveBuffer received_;
};

class Rfc2217Link final : public TcpLink {
 public:
  bool Open(const LinkTarget& target, uint32_t timeout_ms) override;
  bool Write(const uint8_t* frame, uint32_t count) override;
  uint32_t Read(uint8_t* buffer, uint32_t count, Deadline& deadline) override;

 private:
  // Sends what the session has to say back to the server.
  bool SendReplies(Deadline& deadline, SocketError* error);
  // A send of the negotiation failed: the server's closing words if it has
  // left any, else the send's failure.
  bool NoteSendFailure(const SocketError& error);

  ComPortSession session_;
};

}  // namespace tq37
