// The collector's metrics in Prometheus' text format (version 0.0.4), named
// as Prometheus' own exporters name theirs: counters end in _total, times
// are in seconds, a device's series carry the labels line, address and
// device (its Ethernet address), a line's the label line.
#pragma once

#include <string>

#include "fleet_watch.h"

namespace tq37collect {

// The media type of the text.
inline constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const FleetView& view);

}  // namespace tq37collect
