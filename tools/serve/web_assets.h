// The files of the page that tq37 serve sends, built into the program.
#pragma once

#include <cstddef>

namespace tq37serve {

struct WebAsset {
  const char* path;  // "/" for the page itself, else "/name.ext"
  const char* type;  // its media type
  const unsigned char* bytes;
  size_t size;
};

extern const WebAsset kWebAssets[];
extern const unsigned kWebAssetCount;

}  // namespace tq37serve
