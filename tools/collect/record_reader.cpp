#include "record_reader.h"

#include <sqlite3.h>

namespace tq37collect {
namespace {

constexpr char kLatest[] =
    "SELECT device, line, address, seq, read_at, record FROM records"
    " WHERE device = ?1 ORDER BY seq DESC LIMIT ?2";
// Keyset pages: (device, seq) past the last row of the page before.
constexpr char kAfter[] =
    "SELECT device, line, address, seq, read_at, record FROM records"
    " WHERE (?1 IS NULL OR device = ?1) AND (device > ?2 OR (device = ?2 AND seq > ?3))"
    " ORDER BY device, seq LIMIT ?4";

class SqliteReader : public RecordReader {
 public:
  explicit SqliteReader(const std::string& path) : path_(path) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("the store " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~SqliteReader() override { sqlite3_close(db_); }

  std::vector<StoredRecord> Latest(const std::string& device, int64_t limit) override {
    sqlite3_stmt* s = Prepare(kLatest);
    sqlite3_bind_text(s, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, limit);
    return Rows(s);
  }

  std::vector<StoredRecord> After(const std::optional<std::string>& only, const std::string& device,
                                  int64_t seq, int64_t limit) override {
    sqlite3_stmt* s = Prepare(kAfter);
    if (only) {
      sqlite3_bind_text(s, 1, only->data(), static_cast<int>(only->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, 1);
    }
    sqlite3_bind_text(s, 2, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, seq);
    sqlite3_bind_int64(s, 4, limit);
    return Rows(s);
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(s);
    return s;
  }
  static std::string Text(sqlite3_stmt* s, int column) {
    const auto* text = sqlite3_column_text(s, column);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  std::vector<StoredRecord> Rows(sqlite3_stmt* s) {
    std::vector<StoredRecord> rows;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(s)) == SQLITE_ROW) {
      rows.push_back(StoredRecord{Text(s, 0), Text(s, 1), sqlite3_column_int64(s, 2),
                                  sqlite3_column_int64(s, 3), Text(s, 4), Text(s, 5)});
    }
    if (result != SQLITE_DONE) Fail(s);
    sqlite3_finalize(s);
    return rows;
  }
  [[noreturn]] void Fail(sqlite3_stmt* s) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    throw StoreError("the store " + path_ + ": " + why);
  }

  const std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<RecordReader> OpenRecordReader(const Config& config) {
  if (config.store_kind == "sqlite") return std::make_unique<SqliteReader>(config.store_path);
  throw StoreError("the page reads records from a store of the kind sqlite alone, not " +
                   config.store_kind);
}

}  // namespace tq37collect
