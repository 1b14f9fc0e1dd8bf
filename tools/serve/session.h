// The secrets of tq37 serve: the token that every API call needs and the
// one-time codes that open the page.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace tq37serve {

// bytes random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

// Compares without stopping at the first difference. An empty secret (a
// code that was used) matches nothing.
bool SameSecret(const std::string& given, const std::string& secret);

// The one-time codes that open the page: one in the printed address, one in
// the file that --open gives the browser. A tab exchanges a code for the
// token, which it keeps in memory; a used code opens nothing.
class Codes {
 public:
  enum Kind { kNone, kPrinted, kOpened };
  // A new code for the printed address, or for the --open file; the one
  // before it opens nothing.
  std::string NewPrinted();
  std::string NewOpened();
  // Which code this is, used up; kNone for any other text.
  Kind Take(const std::string& code);

 private:
  std::mutex mutex_;
  std::string printed_, opened_;
};

}  // namespace tq37serve
