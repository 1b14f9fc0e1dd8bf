// The collector's configuration: a TOML file that names the store, the clock
// policy and the lines with their devices. Every key is known: an unknown
// key or a bad value is an error that names the file, the line and the key,
// and nothing starts (docs/collect.md lists them all).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tq37collect {

// The most lines one collector takes: one library port number each.
inline constexpr size_t kMaxLines = 256;

struct ScanPlan {
  uint16_t from = 1, to = 32;
  std::chrono::milliseconds every{std::chrono::hours(24)};
  uint32_t timeout_ms = 100;
};

struct LineConfig {
  std::string name;    // in the store's records; "line1", ... when not given
  std::string device;  // a path, a /dev/serial/by-id/ name, or a server's URL
  uint32_t timeout_ms = 1000;
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  std::chrono::milliseconds full_interval{std::chrono::seconds(15)};  // of a full device
  std::vector<uint16_t> addresses;  // the devices on it, unless scanned
  std::optional<ScanPlan> scan;
  // How long a server's connection is kept open between calls, in idle
  // seconds: the key keep_seconds, else (once the lines are prepared) the
  // URL's ?keep=, else 0, a connection per call.
  std::optional<uint32_t> keep_seconds;
};

struct ClockPolicy {
  int64_t max_drift_seconds = 2;
  std::string zone;  // the devices' time zone ("Europe/Berlin"); "" for the host's
  // While the store cannot be reached, clocks are still read (and set past
  // the drift allowed); records are never read then.
  bool keep_without_store = false;
};

struct Config {
  std::string file;
  std::string store_kind = "sqlite";
  std::string store_path;  // relative to the configuration's folder, made absolute
  // PostgreSQL's: a URL or a connection string without a password; "" for
  // the PG* environment.
  std::string store_url;
  ClockPolicy clock;
  std::chrono::milliseconds backoff_ceiling{std::chrono::minutes(5)};
  std::vector<LineConfig> lines;
};

// What OpenStore is given: the SQLite file, or PostgreSQL's URL.
inline const std::string& StoreTarget(const Config& c) {
  return c.store_kind == "postgresql" ? c.store_url : c.store_path;
}

// Every mistake in a configuration, each "FILE:LINE: KEY: what is wrong".
struct ConfigError : std::runtime_error {
  explicit ConfigError(std::vector<std::string> problems);
  std::vector<std::string> problems;
};

// Reads and checks the file; ConfigError with every mistake found.
Config ReadConfig(const std::string& path);
// The same from text, file naming it in the errors.
Config ParseConfig(std::string_view text, const std::string& file);

}  // namespace tq37collect
