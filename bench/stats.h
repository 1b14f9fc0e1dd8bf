// Order statistics of a set of samples, and the one output format every
// benchmark program of this folder prints: one "name value" pair a line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tq37bench {

// The sample at fraction q (0 to 1) of the sorted samples, by nearest rank.
inline int64_t Quantile(std::vector<int64_t> samples, double q) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

inline void Print(const std::string& name, int64_t value) {
  std::printf("%s %lld\n", name.c_str(), static_cast<long long>(value));
}

inline void Print(const std::string& name, const std::string& value) {
  std::printf("%s %s\n", name.c_str(), value.c_str());
}

// name.n, name.median_ns, name.p10_ns, name.p90_ns, name.min_ns, name.max_ns.
inline void PrintSamples(const std::string& name, const std::vector<int64_t>& samples) {
  Print(name + ".n", static_cast<int64_t>(samples.size()));
  if (samples.empty()) return;
  Print(name + ".median_ns", Quantile(samples, 0.5));
  Print(name + ".p10_ns", Quantile(samples, 0.1));
  Print(name + ".p90_ns", Quantile(samples, 0.9));
  Print(name + ".min_ns", Quantile(samples, 0.0));
  Print(name + ".max_ns", Quantile(samples, 1.0));
}

}  // namespace tq37bench
