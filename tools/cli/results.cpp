/*
 * Sorts the outcome of a library call into one Kind, from which both the exit status and the
 * failure's name and sentence follow, so the two agree. KindOf takes its evidence in a fixed
 * order: success, the library's record, the trace line, then the bare result code. With a record,
 * the sentence of a failed exchange comes from FaultSentence; without one, WrongReplySentence
 * judges the bytes that ParseTraceLine extracted. The TraceLine methods check the header before
 * they index into the reply.
 */
#include "results.h"

#include <tq37.h>

#include <cstdio>
#include <sstream>

#include "numbers.h"
#include "ports.h"

namespace tq37cli {
namespace {

// Reply layout as read here: byte 0 is 0xAA, 1 and 2 the address, 3 is 0x10, 4 and 5 the body
// length, 6 the XOR and 7 the sum of the body. Two-byte numbers have the high byte first.
constexpr size_t kHeader = 8;
constexpr const char* kCheckLine =
    " Is the address right, the value one the device takes, anything else talking on the line?";

// Length bytes 01 02 announce 258 body bytes, so at least 266 must have arrived. Bytes beyond that
// do not make the reply incomplete.
bool WholeReply(const TraceLine& t) {
  if (!t.ReplyHeaderValid()) return false;
  const size_t length = static_cast<size_t>(t.reply[4] << 8 | t.reply[5]);
  return t.reply.size() >= kHeader + length;
}

// kNoValidReply is the answer when neither record nor trace tells silence from a damaged reply. A
// new kind needs a case in ExitStatusOf and in DescribeFailure.
enum class Kind { kOk, kPort, kHex, kRange, kNoReply, kNoValidReply, kWrongReply };

// From the record: which way the call failed, as the library saw it.
std::optional<Kind> KindOfFault(const LibraryCall& c) {
  // The caller must have checked that the record is there.
  const TQ37_CALL_RECORD& r = *c.record;
  switch (r.fault) {
    case TQ37_FAULT_ARGUMENT:
      // Both argument faults share one fault code, so the result code has to tell them apart.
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
  // A fault without a case, TQ37_FAULT_NONE among them, leaves the decision to the trace and the
  // result code in KindOf.
  return std::nullopt;
}

Kind KindOf(const LibraryCall& c) {
  if (c.ok()) return Kind::kOk;
  if (c.record) {
    if (const auto kind = KindOfFault(c)) return *kind;
  }
  // Tested before the result code because a kValue call has no code that could name the port.
  if (c.trace && !c.trace->port_opened) return Kind::kPort;
  // A negative kValue result says only that the call failed, so it is not compared with the RC_
  // codes.
  if (c.style != Style::kValue) {
    switch (c.result) {
      case RC_PORT:
        return Kind::kPort;
      case RC_HEX:
        return Kind::kHex;
      case RC_RANGE:
        return Kind::kRange;
      case RC_REPLY:
        return Kind::kWrongReply;
      default:
        break;
    }
  }
  // RC_HEADER, RC_EXCHANGE or -1: what arrived tells which.
  if (!c.trace) return c.result == RC_HEADER ? Kind::kNoReply : Kind::kNoValidReply;
  // Bytes that do not form a valid header count as no reply, the same as silence.
  if (!c.trace->ReplyHeaderValid()) return Kind::kNoReply;
  return Kind::kWrongReply;
}

std::string Address(uint16_t address) {
  return address == 0xFFFF ? "any" : std::to_string(address);
}

// Why a reply that came was not the expected one, as far as the bytes tell.
std::string WrongReplySentence(const LibraryCall& c) {
  // The tests go from the least evidence to the most: header, completeness, check bytes, address,
  // then content. Moving one up would blame the device for what a broken line did; a cut reply,
  // for example, would be reported as having the wrong form.
  const std::string check = kCheckLine;
  if (!c.trace || !c.trace->ReplyHeaderValid()) {
    return "a reply came but not the expected one." + check;
  }
  const TraceLine& t = *c.trace;
  if (!WholeReply(t)) {
    return "a reply began but was cut short: is the cable sound, the line quiet?";
  }
  if (!t.CheckBytesMatch()) {
    return "the reply was damaged on the line (its check bytes do not match): is the cable"
           " sound, the line quiet, anything else talking on it?";
  }
  // With 'any' the commands that check the address strictly are refused
  // before sending, so a reply from another address is the culprit only for
  // a request to one address.
  const uint16_t from = *t.ReplyAddress();
  if (from != c.address && c.address != 0xFFFF) {
    return "the reply came from address " + std::to_string(from) + ", not " +
           std::to_string(c.address) + ": is another device answering for it?";
  }
  const std::vector<uint8_t> body = t.Body();
  // A refusal is exactly two body bytes, the echo and a zero status: 2A 00 is a refusal, while 2A
  // 01 falls through to the unexpected form.
  if (body.size() == 2 && body[1] == 0) {
    return c.sets ? "the device refused the value (status byte 0): is it one the device takes?"
                  : "the device refused the request (status byte 0).";
  }
  return "device " + std::to_string(from) + " answered, but not in the form expected (" +
         tq37text::HexText(body.data(), body.size(), " ") + ")." + check;
}

std::string Within(const TQ37_CALL_RECORD& r) {
  return " within " + std::to_string(r.timeout_ms) + " ms" + OnDevice(r);
}

std::string Hex(const uint8_t* bytes, size_t count) { return tq37text::HexText(bytes, count, " "); }

// The sentence of a failed exchange, from the record's fault and the bytes
// that arrived.
std::string FaultSentence(const LibraryCall& c) {
  const TQ37_CALL_RECORD& r = *c.record;
  // Capped at the size of the record's buffer, so that the hex dumps below cannot read past it.
  const size_t length = r.reply_length < sizeof r.reply ? r.reply_length : sizeof r.reply;
  const bool header = length >= kHeader;
  // With fewer than 8 bytes the address and length fields may not have arrived, so both numbers
  // stay 0.
  const unsigned from = header ? static_cast<unsigned>(r.reply[1] << 8 | r.reply[2]) : 0;
  const size_t announced = header ? static_cast<size_t>(r.reply[4] << 8 | r.reply[5]) : 0;
  const std::string to = r.address == 0xFFFF ? "any device" : "address " + Address(c.address);
  const std::string check = kCheckLine;
  switch (r.fault) {
    case TQ37_FAULT_NO_REPLY:
      return "no reply from " + to + Within(r) +
             ": is the device powered, the address right (tq37 scan finds it), the cable"
             " connected?";
    case TQ37_FAULT_SHORT_HEADER:
      return "a reply from " + to + " began, but only " + std::to_string(length) +
             " of its 8 header bytes came" + Within(r) + " (" + Hex(r.reply, length) +
             "): is the cable sound, the line quiet?";
    case TQ37_FAULT_BAD_HEADER:
      return "what came" + Within(r) + " is no reply header (" + Hex(r.reply, length) +
             "): is anything else talking on the line, or the line at another speed?";
    // Length bytes 02 01, for example, announce 513.
    case TQ37_FAULT_TOO_LONG:
      return "the reply header from address " + std::to_string(from) + OnDevice(r) + " announces " +
             std::to_string(announced) +
             " bytes, more than the 512 a reply holds: is anything else talking on the line?";
    // Both counts include the header: with 10 body bytes announced and 12 bytes received, the
    // sentence says 12 of 18.
    case TQ37_FAULT_SHORT_BODY:
      return "a reply from address " + std::to_string(from) +
             " began but was cut short: " + std::to_string(length) + " of its " +
             std::to_string(kHeader + announced) + " bytes came" + Within(r) +
             ": is the cable sound, the line quiet?";
    case TQ37_FAULT_CHECK_BYTES:
      return "the reply from address " + std::to_string(from) + OnDevice(r) +
             " was damaged on the line (its check bytes do not match): is the cable sound, the"
             " line quiet, anything else talking on it?";
    case TQ37_FAULT_ADDRESS:
      if (from != c.address && c.address != 0xFFFF) {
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
      return c.sets ? "the device refused the value (status byte 0): is it one the device takes?"
                    : "the device refused the request (status byte 0).";
    case TQ37_FAULT_FORM:
      // The guard matters because the lengths are unsigned: 3 - 8 would wrap to a huge count.
      return "device " + std::to_string(from) + " answered, but not in the form expected (" +
             Hex(r.reply + kHeader, header ? length - kHeader : 0) + ")." + check;
    // A system fault with request_length 0 is a port failure to KindOf and is described by
    // DescribePortFailure instead.
    case TQ37_FAULT_SYSTEM:
      // The port opened, but the request did not leave.
      return "the request to " + to + " could not be written" + OnDevice(r) + " (" + r.os_call +
             ": " + r.error_text +
             "): is the adapter still there, or hardware flow control holding the line?";
  }
  // Reached when the record names no fault listed above and KindOf judged by the trace or the
  // result code.
  return std::string("the call failed: ") + r.error_text + "." + check;
}

}  // namespace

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
  // A fault code that this switch does not list still yields a word, never a null pointer.
  return "unknown";
}

// Empty when the record names no device, so callers can append it without a test of their own.
std::string OnDevice(const TQ37_CALL_RECORD& record) {
  return record.device[0] == '\0' ? "" : std::string(" on ") + record.device;
}

// The size is tested first, so the two indexed bytes exist. The announced length and the check
// bytes are not examined here.
bool TraceLine::ReplyHeaderValid() const {
  return reply.size() >= kHeader && reply[0] == 0xAA && reply[3] == 0x10;
}

std::optional<uint16_t> TraceLine::ReplyAddress() const {
  if (!ReplyHeaderValid()) return std::nullopt;
  // Bytes 01 00 give 256.
  return static_cast<uint16_t>(reply[1] << 8 | reply[2]);
}

std::vector<uint8_t> TraceLine::Body() const {
  if (!ReplyHeaderValid()) return {};
  // Runs to the end of what arrived, not to the announced length, so a cut reply gives a shorter
  // body.
  return std::vector<uint8_t>(reply.begin() + kHeader, reply.end());
}

bool TraceLine::CheckBytesMatch() const {
  if (!WholeReply(*this)) return false;
  const size_t length = static_cast<size_t>(reply[4] << 8 | reply[5]);
  // Both checks cover the announced body only, not the header. The XOR starts at FF and the sum,
  // kept modulo 256, at 0: body 2A 01 gives D4 and 2B, and an empty body FF and 00.
  uint8_t x = 0xFF, sum = 0;
  for (size_t i = 0; i < length; ++i) {
    x ^= reply[kHeader + i];
    sum = static_cast<uint8_t>(sum + reply[kHeader + i]);
  }
  return x == reply[6] && sum == reply[7];
}

// "<date> <time> COM1 to 0005 sent AA... got nothing|AA... result 0", or
// "<date> <time> COM1 to 0005 port not opened result 1".
std::optional<TraceLine> ParseTraceLine(const std::string& line) {
  // Splits at white space, so the fields are found by order and not by column. Date, time and port
  // must be present but are not checked, and the result number at the end is not read.
  std::istringstream words(line);
  std::string date, time, com, to, address, word;
  if (!(words >> date >> time >> com >> to >> address) || to != "to") return std::nullopt;
  TraceLine t;
  // The trace writes the address in hex without a prefix; the added 0x makes 0010 read as 16.
  const auto number = tq37text::ParseWhole("0x" + address, 0xFFFF);
  if (!number) return std::nullopt;
  t.request_address = static_cast<uint16_t>(*number);
  if (!(words >> word)) return std::nullopt;
  // port_opened keeps its default of false, which KindOf reports as a port failure.
  if (word == "port") return t;
  if (word != "sent") return std::nullopt;
  t.port_opened = true;
  std::string sent, got, reply;
  if (!(words >> sent >> got >> reply) || got != "got") return std::nullopt;
  if (reply == "nothing") return t;
  // With the reply field empty, the extraction skips the blanks and picks up the next word, which
  // the hex loop below would reject.
  if (reply == "result") return t;  // an empty reply field
  // Takes two digits a time, AA0005 giving AA 00 05. A pair that is not hex discards the whole
  // line rather than returning half a reply.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    const auto byte = tq37text::ParseWhole("0x" + reply.substr(i, 2), 0xFF);
    if (!byte) return std::nullopt;
    t.reply.push_back(static_cast<uint8_t>(*byte));
  }
  return t;
}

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

Failure DescribeFailure(const LibraryCall& c) {
  // Without a record the other overload decides from the trace or the result code, with no port
  // cause known.
  if (!c.record) return DescribeFailure(c, "");
  const int status = ExitStatusOf(c);
  switch (KindOf(c)) {
    case Kind::kPort:
      return {"RC_PORT", DescribePortFailure(*c.record), status};
    case Kind::kNoReply:
      // A request that could not be written has its own name but shares exit status 7 with a
      // missing reply.
      return {c.record->fault == TQ37_FAULT_SYSTEM ? "not sent" : "no reply", FaultSentence(c),
              status};
    case Kind::kWrongReply:
      return {"wrong reply", FaultSentence(c), status};
    // The remaining kinds have fixed sentences that use nothing from the record.
    default:
      return DescribeFailure(c, "");
  }
}

Failure DescribeFailure(const LibraryCall& c, const std::string& port_cause) {
  // Taken from the same KindOf as the switch, so status and sentence cannot disagree.
  const int status = ExitStatusOf(c);
  switch (KindOf(c)) {
    case Kind::kOk:
      return {"", "", 0};
    case Kind::kPort:
      // An empty port_cause means the cause is unknown, and the general sentence takes its place.
      return {"RC_PORT",
              port_cause.empty() ? "the port cannot be opened or configured." : port_cause, status};
    case Kind::kHex:
      return {"RC_HEX",
              "the value is not hexadecimal (digits 0-9 and A-F, two per byte); nothing was sent.",
              status};
    case Kind::kRange:
      return {"RC_RANGE", "with --legacy the device number must be 1 to 32; nothing was sent.",
              status};
    case Kind::kNoReply:
      return {"no reply",
              "no reply from address " + Address(c.address) +
                  " within the time-out (or none that begins like one): is the device powered,"
                  " the address right (tq37 scan finds it), the cable connected?",
              status};
    case Kind::kNoValidReply:
      return {"no valid reply",
              "no valid reply: none within the time-out, or a damaged one: is the device"
              " powered, the address right, the cable connected?",
              status};
    case Kind::kWrongReply:
      return {"wrong reply", WrongReplySentence(c), status};
  }
  return {"wrong reply", WrongReplySentence(c), status};
}

}  // namespace tq37cli
