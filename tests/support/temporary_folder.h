// A folder of a test's own for a server it starts (its configuration, its
// data, its socket).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace tq37test {

// A new folder under TMPDIR (else /tmp), named prefix and six random
// characters; "" when none can be made.
inline std::string MakeTemporaryFolder(const std::string& prefix) {
  const char* temporary = std::getenv("TMPDIR");
  std::string folder =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/" + prefix +
      "-XXXXXX";
  return mkdtemp(folder.data()) != nullptr ? folder : std::string();
}

}  // namespace tq37test
