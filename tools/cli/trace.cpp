/*
 * Runs a library call with its trace going to a private temporary file, then reads that file back,
 * copies the text to the user's destination and returns the last line that parses. The constructor
 * creates the file and the destructor removes it. Without that file, calls still run but yield no
 * trace.
 */
#include "trace.h"

#include <tq37.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tq37cli {

Tracer::Tracer() {
#if defined(_WIN32)
  char folder[MAX_PATH + 1], path[MAX_PATH + 1];
  if (GetTempPathA(sizeof folder, folder) != 0 && GetTempFileNameA(folder, "tq3", 0, path) != 0) {
    own_path_ = path;
  }
#else
  const char* folder = std::getenv("TMPDIR");
  std::string pattern =
      std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/tq37-trace-XXXXXX";
  // mkstemp fills in the X's in place, so pattern holds the real name afterwards.
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    close(fd);
    own_path_ = pattern;
  }
#endif
}

Tracer::~Tracer() {
  if (!own_path_.empty()) std::remove(own_path_.c_str());
  if (close_destination_) std::fclose(destination_);
}

bool Tracer::SetDestination(const std::string& destination, bool append) {
  if (destination.empty()) return true;
  if (destination == "-") {
    destination_ = stderr;
    return true;
  }
#if defined(_WIN32)
  destination_ = std::fopen(destination.c_str(), append ? "ab" : "wb");
#else
  // As the library makes its own trace files: for this user only, and never
  // through a symbolic link.
  const int fd =
      open(destination.c_str(),
           O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  destination_ = fd >= 0 ? fdopen(fd, append ? "a" : "w") : nullptr;
#endif
  // Stays false for stderr, so the destructor closes only a file opened here.
  close_destination_ = destination_ != nullptr;
  return destination_ != nullptr;
}

std::optional<TraceLine> Tracer::Around(const std::function<int32_t()>& call, int32_t& result) {
  const bool tracing = !own_path_.empty() && KX_DebugStart(own_path_.c_str()) == 1;
  result = call();
  if (!tracing) return std::nullopt;
  KX_DebugEnd();
  std::ifstream in(own_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string lines = text.str();
  // With no destination set, the text is still parsed below.
  if (destination_ != nullptr && !lines.empty()) {
    std::fwrite(lines.data(), 1, lines.size(), destination_);
    std::fflush(destination_);
  }
  std::optional<TraceLine> last;
  std::istringstream each(lines);
  // Unparsable lines are skipped and later matches replace earlier ones: if only the first two of
  // three lines parse, the second is returned.
  for (std::string line; std::getline(each, line);) {
    if (auto parsed = ParseTraceLine(line)) last = parsed;
  }
  return last;
}

}  // namespace tq37cli
