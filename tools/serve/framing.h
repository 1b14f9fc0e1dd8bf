// Where one HTTP/1.1 request ends in the bytes a connection has sent so far,
// before cpp-httplib parses it: tq37 serve reads every request whole, within
// fixed bounds, before a worker thread looks at it, so that a client that
// sends slowly, endlessly or too much costs the other clients nothing.
//
// The rules are cpp-httplib's own where it defines one (a header line ends
// with CR LF, the head with an empty line, a chunk with CR LF), so that both
// see the same request; where the two could disagree (two lengths, a length
// that is no plain number, a transfer coding other than chunked) the request
// is refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace tq37serve {

struct FrameLimits {
  size_t head = 8 * 1024;   // request line and header lines, with the empty line
  size_t body = 16 * 1024;  // the body's bytes, however it is sent
  size_t wire = 64 * 1024;  // the whole request as sent, chunk lines included
};

struct Frame {
  enum Status {
    kIncomplete,  // more bytes are needed (and may come: the limits are not reached)
    kComplete,    // the request is the first `length` bytes
    kRefused,     // answer `status` with `reason` and close the connection
  };
  Status status = kIncomplete;
  size_t length = 0;              // kComplete: head and body
  size_t head_length = 0;         // once the head is complete
  size_t needed = 0;              // kIncomplete: the whole length, when the head gives it
  bool expects_continue = false;  // the head is complete, with Expect: 100-continue
  int refusal = 0;                // kRefused: the HTTP status
  const char* reason = "";        // kRefused: for the person
};

// The first request in bytes.
Frame FrameRequest(std::string_view bytes, const FrameLimits& limits);

}  // namespace tq37serve
