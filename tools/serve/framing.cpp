/*
 * Finds, in the bytes received so far, whether the first request is whole, needs more bytes or is
 * refused. ReadHead walks the header lines and fills a Head with what they say about the body;
 * FrameRequest first refuses contradictory or unclear answers, then takes one of three ways: a
 * length given in advance, no body, or a walk over the chunks. Nothing is kept between calls, so
 * each call needs the buffer from the request's first byte.
 */
#include "framing.h"

#include <cstdint>

namespace tq37serve {
namespace {

constexpr size_t kNone = std::string_view::npos;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

Frame Refuse(int status, const char* reason) {
  Frame f;
  f.status = Frame::kRefused;
  f.refusal = status;
  f.reason = reason;
  return f;
}

// What the head says about the body.
struct Head {
  size_t length = 0;  // the head's bytes, with its empty line
  // Counted rather than flagged, so that a repeated header can be told from a single one and
  // refused.
  unsigned content_lengths = 0, transfer_encodings = 0;
  uint64_t content_length = 0;
  bool plain_length = true;  // every Content-Length is decimal digits, none too long
  bool chunked = false;
  bool plain_values = true;  // no %-escape in the values that frame the body
  bool expects_continue = false;
};

// The head when it is complete: false while it is not.
bool ReadHead(std::string_view bytes, size_t limit, Head& head, Frame& refused) {
  size_t start = 0;
  bool request_line = true;
  for (;;) {
    const size_t newline = bytes.find('\n', start);
    // newline + 1 is the head's size up to this line's end: with a limit of 8192, a newline at
    // index 8191 still passes and one at 8192 does not.
    if (newline == kNone || newline + 1 > limit) {
      // Below the limit refused stays untouched, so the caller's fresh Frame goes back as
      // kIncomplete.
      if (bytes.size() >= limit) refused = Refuse(431, "the request head is longer than allowed");
      return false;
    }
    std::string_view line = bytes.substr(start, newline + 1 - start);
    start = newline + 1;
    if (request_line) {  // cpp-httplib reads and checks it
      request_line = false;
      continue;
    }
    // cpp-httplib skips a line that does not end with CR LF.
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
    // Only CR LF is left: the empty line. start is already past it, so the head's length includes
    // it.
    if (line.size() == 2) break;
    line.remove_suffix(2);
    while (!line.empty() && IsSpaceOrTab(line.back())) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == kNone) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsSpaceOrTab(value.front())) value.remove_prefix(1);
    if (value.empty()) continue;  // kept by neither
    const bool framing = SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding");
    if (framing && value.find('%') != kNone) head.plain_values = false;
    if (SameName(name, "Content-Length")) {
      ++head.content_lengths;
      uint64_t number = 0;
      // Eighteen digits stay below 10^18 and cannot wrap a uint64_t. A longer or non-decimal value
      // leaves a meaningless number, which FrameRequest never uses because it tests plain_length
      // first.
      if (value.size() > 18) head.plain_length = false;
      for (char c : value) {
        if (c < '0' || c > '9') head.plain_length = false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
      }
      head.content_length = number;
    } else if (SameName(name, "Transfer-Encoding")) {
      ++head.transfer_encodings;
      // The whole value must match, so a list such as "gzip, chunked" leaves this false and is
      // answered with 501.
      head.chunked = SameName(value, "chunked");
    } else if (SameName(name, "Expect") && value == "100-continue") {
      head.expects_continue = true;
    }
  }
  head.length = start;
  return true;
}

}  // namespace

Frame FrameRequest(std::string_view bytes, const FrameLimits& limits) {
  Head head;
  Frame f;
  if (!ReadHead(bytes, limits.head, head, f)) return f;
  f.head_length = head.length;
  f.expects_continue = head.expects_continue;

  if (!head.plain_values) return Refuse(400, "a body length or transfer coding is %-escaped");
  if (head.content_lengths > 1 || head.transfer_encodings > 1) {
    return Refuse(400, "the body's length is given more than once");
  }
  if (head.content_lengths == 1 && head.transfer_encodings == 1) {
    return Refuse(400, "both Content-Length and Transfer-Encoding are given");
  }
  if (head.transfer_encodings == 1 && !head.chunked) {
    return Refuse(501, "the one transfer coding taken is chunked");
  }
  if (head.content_lengths == 1) {
    if (!head.plain_length) return Refuse(400, "Content-Length is not a number");
    if (head.content_length > limits.body) return Refuse(413, "the body is larger than allowed");
    // With a head of 120 bytes and a Content-Length of 30, needed is 150. GuardedServer::Consider
    // uses it to skip framing again until that many bytes are there.
    f.needed = head.length + static_cast<size_t>(head.content_length);
    if (bytes.size() < f.needed) return f;
    f.status = Frame::kComplete;
    // bytes may go on past this length: the rest belongs to the next request.
    f.length = f.needed;
    f.needed = 0;
    return f;
  }
  if (!head.chunked) {  // no body
    f.status = Frame::kComplete;
    f.length = head.length;
    return f;
  }

  // Chunks: a size in hexadecimal (an extension after ';' is ignored), the
  // data and CR LF; the last chunk has size 0 and is followed by an empty
  // line (cpp-httplib takes no trailer fields).
  size_t at = head.length, body = 0;
  // A chunked body gives no total in advance, so needed stays 0 and the wire limit bounds the
  // wait. Receive stops filling the buffer at that limit, so asking for more there would only run
  // into the deadline.
  auto incomplete = [&] {
    return bytes.size() >= limits.wire ? Refuse(413, "the body is larger than allowed") : f;
  };
  for (;;) {
    const size_t newline = bytes.find('\n', at);
    if (newline == kNone) return incomplete();
    const std::string_view line = bytes.substr(at, newline + 1 - at);
    size_t size = 0, digits = 0;
    while (digits < line.size() && HexDigit(line[digits]) >= 0) {
      // Eight digits fit in 32 bits; a ninth is refused even when the leading ones are zeros.
      if (digits == 8) return Refuse(413, "the body is larger than allowed");
      size = size * 16 + static_cast<size_t>(HexDigit(line[digits]));
      ++digits;
    }
    // The line ends with LF, which is no hex digit, so digits is a valid index here. "1a;x" with
    // CR LF gives two digits and size 26.
    if (digits == 0 || (line[digits] != ';' && line[digits] != '\r') || line.size() < 2 ||
        line[line.size() - 2] != '\r') {
      return Refuse(400, "a chunk size is malformed");
    }
    at = newline + 1;
    if (size == 0) {
      const size_t end = bytes.find('\n', at);
      if (end == kNone) return incomplete();
      if (bytes.substr(at, end + 1 - at) != "\r\n") {
        return Refuse(400, "a chunked body ends with an empty line, without trailer fields");
      }
      f.status = Frame::kComplete;
      f.length = end + 1;
      return f;
    }
    // Added up before the data arrives, so a chunk announced too large is refused at once.
    body += size;
    if (body > limits.body) return Refuse(413, "the body is larger than allowed");
    if (bytes.size() < at + size + 2) return incomplete();
    if (bytes.substr(at + size, 2) != "\r\n") return Refuse(400, "a chunk does not end with CR LF");
    // Past the data and its CR LF: a chunk "5" whose size line starts at 100 has its data at 103,
    // and the next size line is at 110.
    at += size + 2;
  }
}

}  // namespace tq37serve
