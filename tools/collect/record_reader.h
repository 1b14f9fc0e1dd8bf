// The records as users read them, from the store's records view, on a
// connection of the reader's own: a page or a download that reads many of
// them never holds up the workers' commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "store.h"

namespace tq37collect {

// One row of the records view.
struct StoredRecord {
  std::string device, line;
  int64_t address = 0, seq = 0;
  std::string read_at, record;
};

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // The device's newest records, newest first, at most limit.
  virtual std::vector<StoredRecord> Latest(const std::string& device, int64_t limit) = 0;
  // The records after (device, seq), in the order of device and seq, at
  // most limit; device "" for every device. StoreError when it fails.
  virtual std::vector<StoredRecord> After(const std::optional<std::string>& only,
                                          const std::string& device, int64_t seq,
                                          int64_t limit) = 0;
};

// A reader of the configuration's store; StoreError when it cannot be read.
std::unique_ptr<RecordReader> OpenRecordReader(const Config& config);

}  // namespace tq37collect
