#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "schema.h"

namespace tq37collect {
namespace {

// Parameters are written $1, $2, ... as both kinds of store take them.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& path, const char* sql) : db_(db), path_(path) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) Fail();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int n, int64_t value) {
    Check(sqlite3_bind_int64(statement_, Index(n), value));
    return *this;
  }
  Statement& Bind(int n, const std::string& value) {
    Check(sqlite3_bind_text(statement_, Index(n), value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int n, double value) {
    Check(sqlite3_bind_double(statement_, Index(n), value));
    return *this;
  }
  template <typename T>
  Statement& Bind(int n, const std::optional<T>& value) {
    if (value) return Bind(n, *value);
    Check(sqlite3_bind_null(statement_, Index(n)));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) Fail();
    return false;
  }
  void Run() {
    while (Step()) {
    }
  }
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  bool Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? reinterpret_cast<const char*>(text) : "";
  }
  std::optional<int64_t> OptionalInt(int column) const {
    return Null(column) ? std::nullopt : std::optional<int64_t>(Int(column));
  }
  std::optional<double> OptionalReal(int column) const {
    return Null(column) ? std::nullopt : std::optional<double>(Real(column));
  }

 private:
  int Index(int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "$%d", n);
    const int index = sqlite3_bind_parameter_index(statement_, name);
    if (index == 0) throw StoreError("the store's query has no parameter $" + std::to_string(n));
    return index;
  }
  void Check(int result) const {
    if (result != SQLITE_OK) Fail();
  }
  [[noreturn]] void Fail() const {
    throw StoreError("the store " + path_ + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreError("the store " + path + ": " + why);
    }
    try {
      Prepare();
    } catch (const StoreError&) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteStore() override {
    sqlite3_close(db_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  bool TakeCollectorLock() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lock_fd_ >= 0) return true;
    const std::string lock_path = path_ + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw StoreError("the store's lock " + lock_path + ": " + strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    lock_fd_ = fd;
    return true;
  }

  DeviceHistory History(const std::string& device) override {
    std::lock_guard<std::mutex> guard(mutex_);
    DeviceHistory h;
    h.device = device;
    Statement row(db_, path_,
                  "SELECT id, last_seq, cleared_through, release_requested, full, line, address"
                  " FROM devices WHERE ethernet = $1");
    row.Bind(1, device);
    if (!row.Step()) {
      // A device met for the first time; a write only then.
      Statement(db_, path_,
                "INSERT INTO devices (ethernet, first_seen) VALUES ($1, $2)"
                " ON CONFLICT (ethernet) DO NOTHING")
          .Bind(1, device)
          .Bind(2, UtcNow())
          .Run();
      row.Reset();
      row.Bind(1, device);
      if (!row.Step()) throw StoreError("the store " + path_ + " lost device " + device);
    }
    const int64_t id = row.Int(0), cleared_through = row.Int(2);
    h.last_seq = row.Int(1);
    h.release_requested = !row.Null(3);
    h.full = row.Int(4) != 0;
    if (!row.Null(5)) h.place = Place{row.Text(5), static_cast<uint16_t>(row.Int(6))};
    Statement records(db_, path_,
                      "SELECT record FROM stored_records WHERE device_id = $1 AND seq > $2"
                      " ORDER BY seq DESC LIMIT $3");
    records.Bind(1, id).Bind(2, cleared_through).Bind(3, static_cast<int64_t>(kRecordsPerReply));
    while (records.Step()) h.since_clear.push_back(records.Text(0));
    std::reverse(h.since_clear.begin(), h.since_clear.end());
    Statement pending(db_, path_,
                      "SELECT id, through_seq, release FROM clears"
                      " WHERE device_id = $1 AND outcome = 'unknown' ORDER BY id DESC LIMIT 1");
    pending.Bind(1, id);
    if (pending.Step())
      h.pending = PendingClear{pending.Int(0), pending.Int(1), pending.Int(2) != 0};
    return h;
  }

  std::optional<int64_t> Commit(const Batch& batch) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Transaction transaction(*this);
    const auto [id, last_seq] = DeviceRow(batch.device);
    if (batch.verdict != ClearVerdict::kNone) {
      const bool acted = batch.verdict == ClearVerdict::kActed;
      Statement(db_, path_,
                "UPDATE clears SET outcome = $1, decided_at = $2"
                " WHERE device_id = $3 AND outcome = 'unknown'")
          .Bind(1, std::string(acted ? "acted" : "not acted"))
          .Bind(2, UtcNow())
          .Bind(3, id)
          .Run();
    }
    if (batch.reset) {
      Statement(db_, path_, "UPDATE devices SET cleared_through = last_seq WHERE id = $1")
          .Bind(1, id)
          .Run();
    }
    int64_t seq = last_seq;
    if (!batch.records.empty()) {
      Statement insert_batch(db_, path_,
                             "INSERT INTO batches (device_id, line, address, read_at, first_seq,"
                             " count) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id");
      insert_batch.Bind(1, id)
          .Bind(2, batch.place.line)
          .Bind(3, static_cast<int64_t>(batch.place.address))
          .Bind(4, batch.read_at)
          .Bind(5, last_seq + 1)
          .Bind(6, static_cast<int64_t>(batch.records.size()));
      if (!insert_batch.Step()) throw StoreError("the store " + path_ + " made no batch");
      const int64_t batch_id = insert_batch.Int(0);
      insert_batch.Run();
      Statement insert(db_, path_,
                       "INSERT INTO stored_records (device_id, seq, batch_id, record)"
                       " VALUES ($1, $2, $3, $4)");
      for (const RecordText& record : batch.records) {
        insert.Bind(1, id).Bind(2, ++seq).Bind(3, batch_id).Bind(4, record).Run();
        insert.Reset();
      }
    }
    Statement(db_, path_,
              "UPDATE devices SET last_seq = $1, full = $2, line = $3, address = $4 WHERE id = $5")
        .Bind(1, seq)
        .Bind(2, static_cast<int64_t>(batch.full))
        .Bind(3, batch.place.line)
        .Bind(4, static_cast<int64_t>(batch.place.address))
        .Bind(5, id)
        .Run();
    std::optional<int64_t> clear;
    if (batch.intend_clear) {
      Statement insert(db_, path_,
                       "INSERT INTO clears (device_id, through_seq, release, intended_at)"
                       " VALUES ($1, $2, $3, $4) RETURNING id");
      insert.Bind(1, id)
          .Bind(2, seq)
          .Bind(3, static_cast<int64_t>(batch.release))
          .Bind(4, UtcNow());
      if (!insert.Step()) throw StoreError("the store " + path_ + " made no clear");
      clear = insert.Int(0);
      insert.Run();
    }
    transaction.Commit();
    return clear;
  }

  void ClearDone(int64_t clear, double window_ms) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Relaxed relaxed(*this);
    Transaction transaction(*this);
    Statement(db_, path_,
              "UPDATE clears SET outcome = 'cleared', decided_at = $1, window_ms = $2"
              " WHERE id = $3 AND outcome = 'unknown'")
        .Bind(1, UtcNow())
        .Bind(2, window_ms)
        .Bind(3, clear)
        .Run();
    // A release is done once its clear is: the device is empty.
    Statement(db_, path_,
              "UPDATE devices SET cleared_through = c.through_seq, last_window_ms = $1,"
              " max_window_ms = CASE WHEN max_window_ms IS NULL OR max_window_ms < $1 THEN $1"
              " ELSE max_window_ms END,"
              " full = CASE WHEN c.release <> 0 THEN 0 ELSE full END,"
              " release_requested = CASE WHEN c.release <> 0 THEN NULL ELSE release_requested END"
              " FROM (SELECT device_id, through_seq, release FROM clears WHERE id = $2) AS c"
              " WHERE devices.id = c.device_id")
        .Bind(1, window_ms)
        .Bind(2, clear)
        .Run();
    transaction.Commit();
  }

  void WithdrawClear(int64_t clear) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Relaxed relaxed(*this);
    Statement(db_, path_,
              "UPDATE clears SET outcome = 'withdrawn', decided_at = $1"
              " WHERE id = $2 AND outcome = 'unknown'")
        .Bind(1, UtcNow())
        .Bind(2, clear)
        .Run();
  }

  void Note(const Attempt& a) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Relaxed relaxed(*this);
    Transaction transaction(*this);
    Statement(db_, path_,
              "INSERT INTO places (line, address, ethernet, last_attempt, last_harvest, outcome,"
              " message, failures, retry_at, conflict) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
              " $10) ON CONFLICT (line, address) DO UPDATE SET"
              " ethernet = COALESCE(excluded.ethernet, places.ethernet),"
              " last_attempt = excluded.last_attempt,"
              " last_harvest = COALESCE(excluded.last_harvest, places.last_harvest),"
              " outcome = excluded.outcome, message = excluded.message,"
              " failures = excluded.failures, retry_at = excluded.retry_at,"
              " conflict = excluded.conflict")
        .Bind(1, a.place.line)
        .Bind(2, static_cast<int64_t>(a.place.address))
        .Bind(3, a.device)
        .Bind(4, a.at)
        .Bind(5, a.harvested ? std::optional<std::string>(a.at) : std::nullopt)
        .Bind(6, a.outcome)
        .Bind(7, a.message)
        .Bind(8, static_cast<int64_t>(a.failures))
        .Bind(9, a.retry_at.empty() ? std::nullopt : std::optional<std::string>(a.retry_at))
        .Bind(10, a.conflict.empty() ? std::nullopt : std::optional<std::string>(a.conflict))
        .Run();
    if (a.device && a.drift_seconds) {
      Statement(db_, path_,
                "UPDATE devices SET drift_seconds = $1, drift_at = $2 WHERE ethernet = $3")
          .Bind(1, *a.drift_seconds)
          .Bind(2, a.at)
          .Bind(3, *a.device)
          .Run();
    }
    transaction.Commit();
  }

  void Log(const Event& e) override {
    std::lock_guard<std::mutex> guard(mutex_);
    Relaxed relaxed(*this);
    Statement(db_, path_,
              "INSERT INTO events (at, device, line, address, kind, message)"
              " VALUES ($1, $2, $3, $4, $5, $6)")
        .Bind(1, e.at)
        .Bind(2, e.device.empty() ? std::nullopt : std::optional<std::string>(e.device))
        .Bind(3, e.place ? std::optional<std::string>(e.place->line) : std::nullopt)
        .Bind(4, e.place ? std::optional<int64_t>(e.place->address) : std::nullopt)
        .Bind(5, e.kind)
        .Bind(6, e.message)
        .Run();
  }

  std::vector<DeviceStatus> Status() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<DeviceStatus> all;
    // Each place with the device that answered there last, then each device
    // last seen at a place no longer asked.
    Statement rows(db_, path_, R"sql(
      SELECT p.line, p.address, d.ethernet, d.first_seen, p.last_attempt, p.last_harvest,
             p.outcome, p.message, d.last_seq, d.drift_seconds, d.drift_at, d.full,
             d.release_requested, p.failures, p.retry_at, p.conflict, d.last_window_ms,
             d.max_window_ms,
             (SELECT COUNT(*) FROM clears c WHERE c.device_id = d.id AND c.outcome = 'unknown')
      FROM places p LEFT JOIN devices d ON d.ethernet = p.ethernet
      UNION ALL
      SELECT d.line, d.address, d.ethernet, d.first_seen, NULL, NULL, NULL, NULL, d.last_seq,
             d.drift_seconds, d.drift_at, d.full, d.release_requested, 0, NULL, NULL,
             d.last_window_ms, d.max_window_ms,
             (SELECT COUNT(*) FROM clears c WHERE c.device_id = d.id AND c.outcome = 'unknown')
      FROM devices d
      WHERE NOT EXISTS (SELECT 1 FROM places p WHERE p.ethernet = d.ethernet)
      ORDER BY 1, 2, 3)sql");
    while (rows.Step()) {
      DeviceStatus s;
      if (!rows.Null(0)) s.place = Place{rows.Text(0), static_cast<uint16_t>(rows.Int(1))};
      s.device = rows.Text(2);
      s.first_seen = rows.Text(3);
      s.last_attempt = rows.Text(4);
      s.last_harvest = rows.Text(5);
      s.outcome = rows.Text(6);
      s.message = rows.Text(7);
      s.records = rows.Int(8);
      s.drift_seconds = rows.OptionalInt(9);
      s.drift_at = rows.Text(10);
      s.full = rows.Int(11) != 0;
      s.release_requested = !rows.Null(12);
      s.failures = static_cast<uint32_t>(rows.Int(13));
      s.retry_at = rows.Text(14);
      s.conflict = rows.Text(15);
      s.last_window_ms = rows.OptionalReal(16);
      s.max_window_ms = rows.OptionalReal(17);
      s.clear_pending = rows.Int(18) > 0;
      all.push_back(std::move(s));
    }
    return all;
  }

  std::optional<DeviceStatus> RequestRelease(const std::string& device) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Statement(db_, path_, "UPDATE devices SET release_requested = $1 WHERE ethernet = $2")
          .Bind(1, UtcNow())
          .Bind(2, device)
          .Run();
    }
    for (DeviceStatus& s : Status()) {
      if (s.device == device) return s;
    }
    return std::nullopt;
  }

 private:
  // BEGIN IMMEDIATE takes the write lock at once, so that a transaction
  // never fails half-way for another writer; rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
      if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
      store_.Exec("COMMIT");
      done_ = true;
    }

   private:
    SqliteStore& store_;
    bool done_ = false;
  };

  void Prepare() {
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA foreign_keys = ON");
    // WAL stays with the file; synchronous is this connection's: FULL makes
    // each commit reach the disk before it returns.
    {
      Statement mode(db_, path_, "PRAGMA journal_mode = WAL");
      if (!mode.Step() || mode.Text(0) != "wal") {
        throw StoreError("the store " + path_ + ": SQLite cannot keep it in WAL mode here");
      }
    }
    Exec("PRAGMA synchronous = FULL");
    Migrate();
  }

  // What a person reads (a place's last attempt, the events) and a clear's
  // outcome are committed without waiting for the disk: the next durable
  // commit takes them there. A batch and an intent are always durable.
  class Relaxed {
   public:
    explicit Relaxed(SqliteStore& store) : store_(store) {
      store_.Exec("PRAGMA synchronous = NORMAL");
    }
    ~Relaxed() { sqlite3_exec(store_.db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }

   private:
    SqliteStore& store_;
  };

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw StoreError("the store " + path_ + ": " + why);
    }
  }

  std::pair<int64_t, int64_t> DeviceRow(const std::string& device) {
    Statement row(db_, path_, "SELECT id, last_seq FROM devices WHERE ethernet = $1");
    row.Bind(1, device);
    if (!row.Step()) throw StoreError("the store " + path_ + " does not know device " + device);
    return {row.Int(0), row.Int(1)};
  }

  int SchemaVersion() {
    Statement exists(db_, path_,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                     " AND name = 'schema_version'");
    exists.Step();
    if (exists.Int(0) == 0) return 0;
    Statement version(db_, path_, "SELECT version FROM schema_version");
    return version.Step() ? static_cast<int>(version.Int(0)) : 0;
  }

  // Brings the tables to this program's version, one migration a
  // transaction; a store of a newer version is left alone.
  void Migrate() {
    const int known = static_cast<int>(kMigrations.size());
    for (int version = SchemaVersion(); version < known; ++version) {
      Transaction transaction(*this);
      Exec(kMigrations[static_cast<size_t>(version)]);
      Exec(("UPDATE schema_version SET version = " + std::to_string(version + 1)).c_str());
      transaction.Commit();
    }
    const int version = SchemaVersion();
    if (version > known) {
      throw StoreError("the store " + path_ + " has tables of version " + std::to_string(version) +
                       ", newer than this tq37 knows (" + std::to_string(known) + ")");
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace tq37collect
