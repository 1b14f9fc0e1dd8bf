// Where a request ends, as tq37 serve finds it before cpp-httplib reads it:
// one table of requests as they arrive, and what each comes to.
#include "framing.h"

#include <gtest/gtest.h>

#include <string>

namespace tq37serve {
namespace {

// One row of the table: the bytes that have arrived so far and what FrameRequest must make of
// them. For kIncomplete the length is 0 and is not compared.
struct Case {
  const char* what;
  std::string bytes;
  Frame::Status status;
  size_t length;  // kComplete: the request's bytes; kRefused: the HTTP status
};

// Both heads stop before the empty line, so that a case can add header lines of its own: kGet
// alone is incomplete, and kGet with one more CR LF is a whole request.
const std::string kGet = "GET /api/line HTTP/1.1\r\nHost: 127.0.0.1:8037\r\n";
const std::string kPut = "PUT /api/devices/3 HTTP/1.1\r\nHost: 127.0.0.1:8037\r\n";

std::string Repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Takes the body as it is on the wire, so that a case can damage sizes and line ends too. Chunk
// sizes are hexadecimal: 4001 is 16385 bytes, and 2000 followed by 2001 adds up to the same 16385.
std::string Chunked(const std::string& chunks) {
  return kPut + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(Framing, FindsWhereEachRequestEnds) {
  const std::string body = "{\"channel\": 7}";
  const std::string put = kPut + "Content-Length: 14\r\n\r\n" + body;
  // The lengths are counted by hand from what follows kPut: "content-LENGTH: 2" is 17 bytes, its
  // CR LF and the empty line make 21, and the body adds 2. Bytes after the end of the request do
  // not count.
  const Case cases[] = {
      {"nothing yet", "", Frame::kIncomplete, 0},
      {"a head without its empty line", kGet, Frame::kIncomplete, 0},
      {"a head", kGet + "\r\n", Frame::kComplete, kGet.size() + 2},
      {"the next request after it", kGet + "\r\n" + kGet + "\r\n", Frame::kComplete,
       kGet.size() + 2},
      {"a line without CR is no end", kGet + "\n", Frame::kIncomplete, 0},
      {"a line without CR is skipped", kGet + "X: y\n\r\n", Frame::kComplete, kGet.size() + 7},
      {"a body of its length", put, Frame::kComplete, put.size()},
      {"a body not all there", put.substr(0, put.size() - 1), Frame::kIncomplete, 0},
      {"the length's name in any case", kPut + "content-LENGTH: 2\r\n\r\n{}", Frame::kComplete,
       kPut.size() + 21 + 2},
      {"a length with blanks around", kPut + "Content-Length: \t2 \r\n\r\n{}", Frame::kComplete,
       kPut.size() + 23 + 2},
      {"a name with a blank is another header", kPut + "Content-Length : 2\r\n\r\n{}",
       Frame::kComplete, kPut.size() + 22},
      {"chunks", Chunked("2\r\n{}\r\n0\r\n\r\n"), Frame::kComplete,
       Chunked("2\r\n{}\r\n0\r\n\r\n").size()},
      {"a chunk extension", Chunked("2;x=1\r\n{}\r\n0\r\n\r\n"), Frame::kComplete,
       Chunked("2;x=1\r\n{}\r\n0\r\n\r\n").size()},
      {"chunks not all there", Chunked("2\r\n{}\r\n0\r\n"), Frame::kIncomplete, 0},
      {"chunked in any case", kPut + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       Frame::kComplete, kPut.size() + 30 + 5},
      // Refused: what cpp-httplib could read otherwise, and what is too large.
      {"a head too long", kGet + std::string(9000, 'x'), Frame::kRefused, 431},
      {"header lines without end", kGet + Repeated("X: y\r\n", 2000), Frame::kRefused, 431},
      {"two lengths", kPut + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", Frame::kRefused,
       400},
      {"a length and chunks", kPut + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       Frame::kRefused, 400},
      {"a length that is no number", kPut + "Content-Length: 0x10\r\n\r\n", Frame::kRefused, 400},
      {"a length with a sign", kPut + "Content-Length: +2\r\n\r\n{}", Frame::kRefused, 400},
      {"an escaped length", kPut + "Content-Length: %32\r\n\r\n{}", Frame::kRefused, 400},
      {"a length too large", kPut + "Content-Length: 16385\r\n\r\n", Frame::kRefused, 413},
      {"a length of 20 digits", kPut + "Content-Length: 99999999999999999999\r\n\r\n",
       Frame::kRefused, 400},
      {"another transfer coding", kPut + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       Frame::kRefused, 501},
      {"an escaped coding", kPut + "Transfer-Encoding: %63hunked\r\n\r\n", Frame::kRefused, 400},
      {"chunks past the limit", Chunked("4001\r\n"), Frame::kRefused, 413},
      {"chunks adding up past it", Chunked("2000\r\n" + std::string(0x2000, ' ') + "\r\n2001\r\n"),
       Frame::kRefused, 413},
      {"a chunk size too long", Chunked("000000001\r\n"), Frame::kRefused, 413},
      {"a chunk size that is no number", Chunked("x\r\n"), Frame::kRefused, 400},
      {"a chunk size with a prefix", Chunked("0x2\r\n{}\r\n0\r\n\r\n"), Frame::kRefused, 400},
      {"a chunk size line without CR", Chunked("2\n{}\r\n0\r\n\r\n"), Frame::kRefused, 400},
      {"a chunk without CR LF after it", Chunked("2\r\n{}xx0\r\n\r\n"), Frame::kRefused, 400},
      {"a trailer field", Chunked("0\r\nX: y\r\n\r\n"), Frame::kRefused, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows just past a limit, such as 16385, rely on the default limits and must change with
    // them.
    const Frame f = FrameRequest(c.bytes, FrameLimits{});
    // A mismatch does not end the loop, so one run reports each failing row under its trace.
    EXPECT_EQ(f.status, c.status);
    if (c.status == Frame::kComplete) {
      EXPECT_EQ(f.length, c.length);
    } else if (c.status == Frame::kRefused) {
      EXPECT_EQ(f.refusal, static_cast<int>(c.length));
    }
  }
}

// Each chunk here takes six bytes on the wire for one byte of data, so a bound on the data alone
// would let far more bytes through. The chunks reach the wire limit by themselves, and the head
// comes on top.
TEST(Framing, ChunksOfOneByteAreBoundedOnTheWire) {
  std::string chunks;
  while (chunks.size() < FrameLimits{}.wire) chunks += "1\r\n \r\n";
  EXPECT_EQ(FrameRequest(Chunked(chunks), FrameLimits{}).status, Frame::kRefused);
  // 600 bytes are exactly 100 whole chunks: only the closing chunk of size 0 is missing, so the
  // request is unfinished, not refused.
  EXPECT_EQ(FrameRequest(Chunked(chunks.substr(0, 600)), FrameLimits{}).status, Frame::kIncomplete);
}

TEST(Framing, SaysWhatALengthNeedsAndWhetherToContinue) {
  // None of the 10 body bytes is there yet.
  const std::string head = kPut + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  const Frame f = FrameRequest(head, FrameLimits{});
  EXPECT_EQ(f.status, Frame::kIncomplete);
  EXPECT_TRUE(f.expects_continue);
  EXPECT_EQ(f.head_length, head.size());
  // The count runs from the first byte of the request, head included, and is not the number of
  // bytes still to come.
  EXPECT_EQ(f.needed, head.size() + 10);
}

}  // namespace
}  // namespace tq37serve
