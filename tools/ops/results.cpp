/*
 * Turns the outcome of a library call into an exit status, a short label and a sentence that says
 * what happened and what to look at. KindOf sorts the call into a Kind, from the record's fault
 * where that decides it, else from the result code. ExitStatusOf and DescribeFailure both start
 * from KindOf, so status and text agree. For a failed exchange FaultSentence builds the wording
 * from the fault, the bytes that came and what a device server said, while port failures go to
 * DescribePortFailure. No state is kept between calls.
 */
#include "results.h"

#include <tq37.h>

#include <cstdio>
#include <string_view>

#include "numbers.h"
#include "ports.h"
#include "values.h"

namespace tq37ops {
namespace {

constexpr size_t kHeader = tq37tools::kFrameHeaderBytes;
constexpr const char* kCheckLine =
    " Is the address right, the value one the device takes, anything else talking on the line?";

// kNoValidReply is the answer when neither record nor result code can tell silence from a bad
// reply; kNoReply and kWrongReply are used when one of them can.
enum class Kind { kOk, kPort, kHex, kRange, kNoReply, kNoValidReply, kWrongReply };

// From the record: which way the call failed, as the library saw it.
std::optional<Kind> KindOfFault(const LibraryCall& c) {
  const TQ37_CALL_RECORD& r = *c.record;
  // Has no default on purpose of the fallback: a fault not listed, TQ37_FAULT_NONE among them,
  // gives nullopt, and KindOf then goes by the result code.
  switch (r.fault) {
    case TQ37_FAULT_ARGUMENT:
      // The fault alone does not say which argument was bad; the result code separates hexadecimal
      // text from a number out of range.
      return c.result == RC_HEX ? Kind::kHex : Kind::kRange;
    case TQ37_FAULT_SETTING:
    case TQ37_FAULT_BUSY:
      return Kind::kPort;
    case TQ37_FAULT_SYSTEM:
      // A request that could not be written brought no reply.
      return r.request_length == 0 ? Kind::kPort : Kind::kNoReply;
    case TQ37_FAULT_NO_REPLY:
    case TQ37_FAULT_SHORT_HEADER:
    case TQ37_FAULT_BAD_HEADER:
      return Kind::kNoReply;
    case TQ37_FAULT_TOO_LONG:
    case TQ37_FAULT_SHORT_BODY:
    case TQ37_FAULT_CHECK_BYTES:
    case TQ37_FAULT_ADDRESS:
    case TQ37_FAULT_REFUSED:
    case TQ37_FAULT_FORM:
      return Kind::kWrongReply;
  }
  return std::nullopt;
}

Kind KindOf(const LibraryCall& c) {
  if (c.ok()) return Kind::kOk;
  if (c.record) {
    if (const auto kind = KindOfFault(c)) return *kind;
  }
  // Without a record, the result code tells what it can.
  if (c.style() != Style::kValue) {
    switch (c.result) {
      case RC_PORT:
        return Kind::kPort;
      case RC_HEX:
        return Kind::kHex;
      case RC_RANGE:
        return Kind::kRange;
      case RC_REPLY:
        return Kind::kWrongReply;
      case RC_HEADER:
        return Kind::kNoReply;
      default:
        break;
    }
  }
  return Kind::kNoValidReply;
}

std::string Within(const TQ37_CALL_RECORD& r) {
  return " within " + std::to_string(r.timeout_ms) + " ms" + OnDevice(r);
}

std::string Hex(const uint8_t* bytes, size_t count) { return tq37text::HexText(bytes, count, " "); }

std::string RefusalSentence(const LibraryCall& c) {
  return c.facts().writes
             ? "the device refused the value (status byte 0): is it one the device takes?"
             : "the device refused the request (status byte 0).";
}

// What the library's record says a server did instead of replying: its
// own words ("the server sent text, not a reply: Port already in use"), and
// how it ended the connection ("the server closed the connection").
constexpr std::string_view kServerText = "the server sent text, not a reply: ";

// The view points into the record's own text, so it must not outlive r. It is empty when the text
// does not start with kServerText.
std::string_view ServerWords(const TQ37_CALL_RECORD& r) {
  const std::string_view text = r.error_text;
  return text.starts_with(kServerText) ? text.substr(kServerText.size()) : std::string_view();
}

std::string_view ServerEnd(const TQ37_CALL_RECORD& r) {
  const std::string_view text = r.error_text;
  const size_t at = text.find(": the server ");
  // The 2 skips the colon and space but keeps "the server": from "...: the server closed the
  // connection" comes "the server closed the connection", ready to stand inside a sentence.
  return at == std::string_view::npos ? std::string_view() : text.substr(at + 2);
}

// A reply that is no reply header, from a server: its words, or the Telnet
// of an RFC 2217 port reached in raw TCP mode.
std::optional<std::string> ServerSentence(const TQ37_CALL_RECORD& r, size_t length) {
  // The server's words are tried first, as they name the cause themselves. When neither they nor
  // Telnet bytes are found, nullopt leaves the wording to the caller.
  const std::string_view words = ServerWords(r);
  if (!words.empty()) {
    return "the server" + OnDevice(r) + " sent text, not a reply: '" + std::string(words) + "'" +
           (words.find("already in use") != std::string_view::npos
                ? ": another client has the port or its line; close it and try again."
                : ": is it the port of this line?");
  }
  // IAC WILL, IAC DO: Telnet, which a raw TCP port does not speak.
  if (length >= 2 && r.reply[0] == 0xFF && (r.reply[1] == 0xFB || r.reply[1] == 0xFD) &&
      std::string_view(r.device).starts_with("tcp://")) {
    return "what came" + OnDevice(r) + " is Telnet (" + Hex(r.reply, length) +
           "), not a reply: the server's port speaks RFC 2217; name it rfc2217://" +
           std::string(r.device).substr(6) + " instead.";
  }
  return std::nullopt;
}

// The sentence of a failed exchange, from the record's fault and the bytes
// that arrived.
std::string FaultSentence(const LibraryCall& c) {
  // Requires a record; DescribeFailure calls this only after checking for one.
  const TQ37_CALL_RECORD& r = *c.record;
  // reply_length may be larger than the buffer, so it is cut to what the buffer holds before Hex
  // reads that many bytes.
  const size_t length = r.reply_length < sizeof r.reply ? r.reply_length : sizeof r.reply;
  const bool header = length >= kHeader;
  // Address and body length are sent high byte first, in bytes 1 and 2 and bytes 4 and 5: 01 02 is
  // 258. Both stay 0 until a whole header has come, so that stale or unset bytes are not reported.
  const unsigned from = header ? static_cast<unsigned>(r.reply[1] << 8 | r.reply[2]) : 0;
  const size_t announced = header ? static_cast<size_t>(r.reply[4] << 8 | r.reply[5]) : 0;
  const std::string to =
      r.address == ADDRESS_ANY ? "any device" : "address " + AddressName(c.address);
  const std::string check = kCheckLine;
  const std::string end(ServerEnd(r));
  // Text or Telnet from a server shows up as a short or bad header, so this must come before the
  // switch, whose advice about cable and line speed would mislead there.
  if (r.fault == TQ37_FAULT_SHORT_HEADER || r.fault == TQ37_FAULT_BAD_HEADER) {
    if (const auto server = ServerSentence(r, length)) return *server;
  }
  switch (r.fault) {
    case TQ37_FAULT_NO_REPLY:
      // When the server ended the connection, the time-out was not what stopped the wait, so the
      // sentence names that end instead of the milliseconds.
      if (!end.empty()) {
        return "no reply from " + to + OnDevice(r) + ": " + end +
               " before one came: is the server's line up, or did the server restart?";
      }
      return "no reply from " + to + Within(r) +
             ": is the device powered, the address right (tq37 scan finds it), the cable"
             " connected?";
    case TQ37_FAULT_SHORT_HEADER:
      return "a reply from " + to + " began, but only " + std::to_string(length) +
             " of its 8 header bytes came" + (end.empty() ? Within(r) : OnDevice(r)) + " (" +
             Hex(r.reply, length) + ")" +
             (end.empty() ? ": is the cable sound, the line quiet?" : ": " + end + ".");
    case TQ37_FAULT_BAD_HEADER:
      return "what came" + Within(r) + " is no reply header (" + Hex(r.reply, length) +
             "): is anything else talking on the line, or the line at another speed?";
    case TQ37_FAULT_TOO_LONG:
      return "the reply header from address " + std::to_string(from) + OnDevice(r) + " announces " +
             std::to_string(announced) +
             " bytes, more than the 512 a reply holds: is anything else talking on the line?";
    case TQ37_FAULT_SHORT_BODY:
      // Both counts include the header: with 10 body bytes announced and 12 bytes received in all,
      // it says 12 of its 18 bytes came.
      return "a reply from address " + std::to_string(from) +
             " began but was cut short: " + std::to_string(length) + " of its " +
             std::to_string(kHeader + announced) + " bytes came" +
             (end.empty() ? Within(r) + ": is the cable sound, the line quiet?"
                          : OnDevice(r) + ": " + end + ".");
    case TQ37_FAULT_CHECK_BYTES:
      return "the reply from address " + std::to_string(from) + OnDevice(r) +
             " was damaged on the line (its check bytes do not match): is the cable sound, the"
             " line quiet, anything else talking on it?";
    case TQ37_FAULT_ADDRESS:
      // Naming both addresses helps only when they differ: asked 7 and answered by 9, it says
      // "from address 9, not 7". If the address asked did answer, or any was asked, that wording
      // would contradict itself or say nothing, so the general one follows.
      if (from != c.address && c.address != ADDRESS_ANY) {
        return "the reply came from address " + std::to_string(from) + ", not " +
               std::to_string(c.address) + ": is another device answering for it?";
      }
      // A renumbering wants the reply from the new number, a strict request
      // to any the reply from 65535.
      return "the reply came from address " + std::to_string(from) +
             ", not from the one this command wants it from (the new number when renumbering,"
             " 65535 for a request to any)." +
             check;
    case TQ37_FAULT_REFUSED:
      return RefusalSentence(c);
    case TQ37_FAULT_FORM:
      // The guard keeps the unsigned subtraction from wrapping to a huge count when fewer bytes
      // than a header are there.
      return "device " + std::to_string(from) + " answered, but not in the form expected (" +
             Hex(r.reply + kHeader, header ? length - kHeader : 0) + ")." + check;
    // Only a request with a length gets here, since KindOfFault counts a system fault with
    // request_length 0 as a port failure.
    case TQ37_FAULT_SYSTEM:
      // The port opened, but the request did not leave.
      return "the request to " + to + " could not be written" + OnDevice(r) + " (" + r.os_call +
             ": " + r.error_text +
             "): is the adapter still there, or hardware flow control holding the line?";
  }
  // Reached when the result code, not the fault, decided the kind, as with RC_HEADER beside a
  // fault the switch does not list.
  return std::string("the call failed: ") + r.error_text + "." + check;
}

// A script tells the causes of a wrong reply apart by these names; the exit
// status is 15 for all of them.
const char* WrongReplyName(uint32_t fault) {
  // The fallback name serves a record whose fault is not listed here, when RC_REPLY alone made the
  // call a wrong reply.
  switch (fault) {
    case TQ37_FAULT_REFUSED:
      return "refused";
    case TQ37_FAULT_CHECK_BYTES:
      return "damaged reply";
    case TQ37_FAULT_ADDRESS:
      return "wrong address";
    case TQ37_FAULT_SHORT_BODY:
      return "reply cut short";
    case TQ37_FAULT_TOO_LONG:
      return "reply too long";
    case TQ37_FAULT_FORM:
      return "unexpected reply";
  }
  return "wrong reply";
}

}  // namespace

// Gives each fault its own fixed word, finer than the exit status: short_header and bad_header
// stay apart here though both end as kNoReply. A number not listed gives "unknown", never null.
const char* FaultName(uint32_t fault) {
  switch (fault) {
    case TQ37_FAULT_NONE:
      return "none";
    case TQ37_FAULT_ARGUMENT:
      return "argument";
    case TQ37_FAULT_SETTING:
      return "setting";
    case TQ37_FAULT_SYSTEM:
      return "system";
    case TQ37_FAULT_BUSY:
      return "busy";
    case TQ37_FAULT_NO_REPLY:
      return "no_reply";
    case TQ37_FAULT_SHORT_HEADER:
      return "short_header";
    case TQ37_FAULT_BAD_HEADER:
      return "bad_header";
    case TQ37_FAULT_TOO_LONG:
      return "too_long";
    case TQ37_FAULT_SHORT_BODY:
      return "short_body";
    case TQ37_FAULT_CHECK_BYTES:
      return "check_bytes";
    case TQ37_FAULT_ADDRESS:
      return "address";
    case TQ37_FAULT_REFUSED:
      return "refused";
    case TQ37_FAULT_FORM:
      return "form";
  }
  return "unknown";
}

std::string OnDevice(const TQ37_CALL_RECORD& record) {
  // The leading space belongs to the result, so callers can append it directly and a record
  // without a device leaves no gap.
  return record.device[0] == '\0' ? "" : std::string(" on ") + record.device;
}

// Several faults share one status; damaged, refused and misaddressed replies all end as
// kWrongReply. The return after the switch covers a value outside the enum.
int ExitStatusOf(const LibraryCall& call) {
  switch (KindOf(call)) {
    case Kind::kOk:
      return exit_status::kOk;
    case Kind::kPort:
      return exit_status::kPort;
    case Kind::kHex:
      return exit_status::kHex;
    case Kind::kRange:
      return exit_status::kRange;
    case Kind::kNoReply:
      return exit_status::kNoReply;
    case Kind::kNoValidReply:
      return exit_status::kNoValidReply;
    case Kind::kWrongReply:
      return exit_status::kWrongReply;
  }
  return exit_status::kWrongReply;
}

bool Refused(const LibraryCall& call) {
  // True only for calls that write. A refused read gives false here, though RefusalSentence still
  // words it.
  return call.facts().writes && call.fault() == TQ37_FAULT_REFUSED;
}

bool SomethingAnswered(const LibraryCall& call) {
  // A single received byte is enough, even from a damaged or foreign reply. A failed call without
  // a record counts as no answer.
  return call.ok() || (call.record && call.record->reply_length > 0);
}

Failure DescribeFailure(const LibraryCall& c) {
  const int status = ExitStatusOf(c);
  switch (KindOf(c)) {
    case Kind::kOk:
      // A call that succeeded gives empty texts and status 0, so this may be called without
      // testing ok() first.
      return {"", "", 0};
    case Kind::kPort:
      return {
          "RC_PORT",
          c.record ? DescribePortFailure(*c.record) : "the port cannot be opened or configured.",
          status};
    case Kind::kHex:
      return {"RC_HEX",
              "the value is not hexadecimal (digits 0-9 and A-F, two per byte); nothing was sent.",
              status};
    case Kind::kRange:
      return {"RC_RANGE", "with --legacy the device number must be 1 to 32; nothing was sent.",
              status};
    case Kind::kNoReply:
      // Without a record neither the time-out in milliseconds nor the device can be named, so the
      // sentence does without them.
      if (!c.record) {
        return {"no reply",
                "no reply from address " + AddressName(c.address) +
                    " within the time-out: is the device powered, the address right (tq37 scan"
                    " finds it), the cable connected?",
                status};
      }
      // A request that could not be written shares the kind and exit status of a missing reply;
      // only the label tells a script the two apart.
      return {c.record->fault == TQ37_FAULT_SYSTEM ? "not sent" : "no reply", FaultSentence(c),
              status};
    case Kind::kNoValidReply:
      return {"no valid reply",
              "no valid reply: none within the time-out, or a damaged one: is the device"
              " powered, the address right, the cable connected?",
              status};
    case Kind::kWrongReply:
      if (!c.record) {
        return {"wrong reply", std::string("a reply came but not the expected one.") + kCheckLine,
                status};
      }
      return {WrongReplyName(c.record->fault), FaultSentence(c), status};
  }
  return {"wrong reply", kCheckLine, status};
}

}  // namespace tq37ops
