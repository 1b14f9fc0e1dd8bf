/*
 * Makes secrets as random hex text, compares them, and holds the current code of each of two
 * kinds. A code from NewPrinted or NewOpened works until Take accepts it or a newer one of its
 * kind replaces it. One mutex guards both, so of two threads that bring the same code only one
 * gets it.
 */
#include "session.h"

#include <cstdio>
#include <random>

namespace tq37serve {

std::string RandomHex(size_t bytes) {
  std::random_device random;
  std::string text;
  // Two hex digits and the terminating null that snprintf adds.
  char pair[3];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(random() & 0xFF));
    text += pair;
  }
  return text;
}

bool SameSecret(const std::string& given, const std::string& secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

std::string Codes::NewPrinted() {
  std::lock_guard<std::mutex> hold(mutex_);
  return printed_ = RandomHex(16);
}

std::string Codes::NewOpened() {
  std::lock_guard<std::mutex> hold(mutex_);
  return opened_ = RandomHex(16);
}

Codes::Kind Codes::Take(const std::string& code) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (SameSecret(code, printed_)) {
    printed_.clear();
    return kPrinted;
  }
  if (SameSecret(code, opened_)) {
    opened_.clear();
    return kOpened;
  }
  return kNone;
}

}  // namespace tq37serve
