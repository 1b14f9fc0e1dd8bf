// The files of the fleet page (tools/serve/web/fleet), built into tq37.
#pragma once

#include "web_assets.h"

namespace tq37serve {

extern const WebAsset kFleetAssets[];
extern const unsigned kFleetAssetCount;

}  // namespace tq37serve
