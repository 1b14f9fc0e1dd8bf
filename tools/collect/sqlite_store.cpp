/*
 * Keeps the collector's records, clears, places and events in one SQLite file. Apart from the
 * collector's lock, the public calls become requests on a queue guarded by mutex_; one thread
 * takes what waits as a group, runs its writes in one transaction and then its reads, and only
 * then reports each result, through a future or, where no caller waits, as a failure on standard
 * error. Statements are prepared once and borrowed by short-lived Statement objects. The
 * constructor sets up and migrates the store before the thread starts; the destructor lets the
 * queue run empty before closing anything.
 */
#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "schema.h"

namespace tq37collect {
namespace {

// The statements of one connection, each prepared once and kept: the
// store's thread is the only one that uses them.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  // Has to run before sqlite3_close, which refuses a connection that still has statements.
  ~StatementCache() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of sql (a literal: its address is the key); nullptr when
  // it cannot be prepared.
  sqlite3_stmt* Get(const char* sql) {
    // Pointers are compared, not text. Text built at run time must not come here: once freed, its
    // address could later belong to other SQL and find the wrong statement.
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    // A failed prepare is not kept, so the next Get of the same text tries again. The persistent
    // flag tells SQLite that the statement will live long.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
  }

 private:
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// Parameters are written $1, $2, ... as both kinds of store take them. The
// statement is reset for its next use when the object goes.
class Statement {
 public:
  Statement(sqlite3* db, StatementCache& cache, const std::string& path, const char* sql)
      : db_(db), path_(path), statement_(cache.Get(sql)) {
    // SQLite's message is still that of the failed prepare, as nothing else has used the
    // connection since.
    if (!statement_) Fail();
  }
  // Also ends a query left before its last row, such as a one-row lookup, which would otherwise
  // keep its read of the database open. Two live Statements of one literal would share a cursor
  // and its bindings.
  ~Statement() { Reset(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Callers cast other integer types to int64_t: a plain int would fit this overload and the one
  // for double equally well and not compile.
  Statement& Bind(int n, int64_t value) {
    Check(sqlite3_bind_int64(statement_, Index(n), value));
    return *this;
  }
  Statement& Bind(int n, const std::string& value) {
    // SQLite copies the text, so a temporary such as UtcNow() may be gone by the time the
    // statement is stepped.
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
    // An empty optional is stored as NULL; a set one goes to the overload of its value.
    if (value) return Bind(n, *value);
    Check(sqlite3_bind_null(statement_, Index(n)));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    // The column readers below are valid only after a true result. Anything but a row or the end,
    // a constraint or a busy database for instance, throws.
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) Fail();
    return false;
  }
  void Run() {
    while (Step()) {
    }
  }
  // Resetting alone would keep the old values; with the bindings cleared, a parameter not bound
  // again is NULL and not the value of an earlier use.
  void Reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  bool Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const {
    // Copied at once, since SQLite's pointer lasts only until the next step or reset. NULL becomes
    // an empty string; use Null where the two differ.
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
  // SQLite takes $1 as a name and numbers names by first appearance, so the number in the name
  // need not be the index. A name used several times has one index and is bound once.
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
    // The message is that of the connection's latest failed call, so nothing else may use the
    // connection between the failure and this.
    throw StoreError("the store " + path_ + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* statement_ = nullptr;
};

// What the store's thread is asked to do.
enum class Work {
  kRead,     // outside any transaction, after the writes waiting with it
  kRelaxed,  // a write that need not wait for the disk
  kDurable,  // a write on the disk before the caller hears of it
};

// run and finish are apart so that a result computed inside the transaction is not told before the
// commit. Both are called on the store's thread.
struct Request {
  Work work;
  std::function<void()> run;                       // on the store's connection
  std::function<void(std::exception_ptr)> finish;  // once it is committed, or failed
};

// One connection, worked by one thread of the store's own: every call
// comes to it as a request. The writes waiting at one moment go in one
// transaction, each in a savepoint of its own (one that fails is undone
// alone), and the transaction waits for the disk when one of them must: so
// the batches of many lines reach the disk with one sync, and each caller
// hears of its batch only once it is there. The reads waiting with them run
// after that commit.
class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path) {
    // NOMUTEX leaves out SQLite's own locking of the connection. That holds because the
    // constructor uses it before the thread starts, the thread alone afterwards, and the
    // destructor after the join.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // The message belongs to the connection, so it is copied before the close. A failed open
      // usually still leaves a connection that must be closed.
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreError("the store " + path + ": " + why);
    }
    cache_ = std::make_unique<StatementCache>(db_);
    try {
      Prepare();
    } catch (const StoreError&) {
      cache_.reset();
      sqlite3_close(db_);
      throw;
    }
    // Last, when the tables are ready and no later step can throw: from here on the connection
    // belongs to the thread.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread finishes what waits, then the statements go, then the
  // connection. The collector's lock is given up last, so another collector cannot start while
  // writes are still under way.
  ~SqliteStore() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    cache_.reset();
    sqlite3_close(db_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  bool TakeCollectorLock() override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Taking it again is no error: this store already holds it.
    if (lock_fd_ >= 0) return true;
    const std::string lock_path = path_ + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw StoreError("the store's lock " + lock_path + ": " + strerror(errno));
    // The lock belongs to the open file, so a second store object is refused even within this
    // process. The kernel drops it when the descriptor closes, also after a crash; the ".lock"
    // file left behind does not block anyone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    lock_fd_ = fd;
    return true;
  }

  DeviceHistory History(const std::string& device) override { return HistoryLater(device).get(); }
  // The argument is copied into the request, as the caller's may be gone before the thread gets to
  // it.
  std::future<DeviceHistory> HistoryLater(const std::string& device) override {
    return Ask<DeviceHistory>(Work::kRead, [this, device] { return ReadHistory(device); });
  }
  std::optional<int64_t> Commit(const Batch& batch) override { return CommitLater(batch).get(); }
  std::future<std::optional<int64_t>> CommitLater(const Batch& batch) override {
    return Ask<std::optional<int64_t>>(Work::kDurable, [this, batch] { return WriteBatch(batch); });
  }
  // Returns before the write is done. Should the write be lost, the clear stays 'unknown' in the
  // table, which is the state a later batch's verdict decides.
  void ClearDone(int64_t clear, double window_ms) override {
    Tell("the clear's outcome", [this, clear, window_ms] { WriteClearDone(clear, window_ms); });
  }
  void WithdrawClear(int64_t clear) override {
    Tell("the clear withdrawn", [this, clear] { WriteWithdrawn(clear); });
  }
  void Note(const Attempt& attempt) override {
    Tell("the attempt", [this, attempt] { WriteAttempt(attempt); });
  }
  void Log(const Event& event) override {
    Tell("the event", [this, event] { WriteEvent(event); });
  }
  std::vector<DeviceStatus> Status() override {
    return Ask<std::vector<DeviceStatus>>(Work::kRead, [this] { return ReadStatus(); }).get();
  }
  // Waits for the disk, then reads the status back. An unknown device changes no row, and the
  // search below then finds none.
  std::optional<DeviceStatus> RequestRelease(const std::string& device) override {
    Ask<bool>(Work::kDurable, [this, device] {
      Statement(db_, *cache_, path_,
                "UPDATE devices SET release_requested = $1 WHERE ethernet = $2")
          .Bind(1, UtcNow())
          .Bind(2, device)
          .Run();
      return true;
    }).get();
    // Rows come ordered by line and address, so a device listed at two places is returned with the
    // first of them.
    for (DeviceStatus& s : Status()) {
      if (s.device == device) return s;
    }
    return std::nullopt;
  }

 private:
  // ---- The store's thread ----------------------------------------------------------

  // A call whose caller waits for its result (or its StoreError).
  template <typename T, typename F>
  std::future<T> Ask(Work work, F call) {
    // Shared, because std::function needs callables that can be copied and a promise cannot be.
    auto promise = std::make_shared<std::promise<T>>();
    auto result = std::make_shared<std::optional<T>>();
    // run only stores the value; finish publishes it after the commit. If the commit fails, the
    // stored value is dropped and the future throws instead. Waiting on such a future from the
    // store's thread would never end, as that thread is the one to fulfil it.
    Queue(Request{work, [call, result] { result->emplace(call()); },
                  [promise, result](std::exception_ptr failure) {
                    if (failure) {
                      promise->set_exception(failure);
                    } else {
                      promise->set_value(std::move(**result));
                    }
                  }});
    return promise->get_future();
  }

  // A write no caller waits for: its failure is said on standard error.
  template <typename F>
  void Tell(const char* what, F call) {
    const std::string where = path_;
    // The failure is caught and printed here, since an exception leaving the store's thread would
    // end the process.
    Queue(Request{Work::kRelaxed, call, [what, where](std::exception_ptr failure) {
                    if (!failure) return;
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& e) {
                      std::cerr << UtcNow() << " the store " << where << " did not take " << what
                                << ": " << e.what() << "\n";
                    }
                  }});
  }

  void Queue(Request request) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      waiting_.push_back(std::move(request));
    }
    wake_.notify_one();
  }

  // Until the store goes, and then until nothing waits.
  void Serve() {
    for (;;) {
      std::vector<Request> group;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        // Requests that arrive while a group is being worked gather in waiting_ and form the next
        // group, so groups grow as the disk slows.
        wake_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
        // Empty here means stopping: while requests wait they are still served, even after
        // stopping_ is set.
        if (waiting_.empty()) return;
        group.swap(waiting_);
      }
      // Pointers into group stay good because it is not resized after the swap. Their distance
      // from its first element is the request's place in failures.
      std::vector<Request*> writes, reads;
      for (Request& r : group) (r.work == Work::kRead ? reads : writes).push_back(&r);
      std::vector<std::exception_ptr> failures(group.size());
      WriteGroup(writes, failures, group.data());
      // A read sees the group's writes even if it was queued before them. Its failure touches no
      // other request.
      for (Request* r : reads) failures[static_cast<size_t>(r - group.data())] = Attempted(*r);
      // Callers hear only now, after the commit and the reads; a waiting read therefore also
      // delays the answers to the writes.
      for (size_t i = 0; i < group.size(); ++i) group[i].finish(failures[i]);
    }
  }

  // Takes every kind of exception, so that a failing request becomes its caller's error and the
  // thread goes on.
  static std::exception_ptr Attempted(Request& r) {
    try {
      r.run();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The writes in one transaction, each in a savepoint; failures by their
  // place in the group.
  void WriteGroup(const std::vector<Request*>& writes, std::vector<std::exception_ptr>& failures,
                  Request* first) {
    if (writes.empty()) return;
    const auto place = [first](Request* r) { return static_cast<size_t>(r - first); };
    // One durable write makes the whole group wait for the disk; relaxed ones beside it gain the
    // same at no further cost.
    const bool durable = std::any_of(writes.begin(), writes.end(),
                                     [](Request* r) { return r->work == Work::kDurable; });
    std::exception_ptr whole;  // the transaction's own failure, which every write shares
    try {
      // Ahead of BEGIN, because SQLite does not let this setting change inside a transaction.
      Exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
      Exec("BEGIN IMMEDIATE");
    } catch (...) {
      whole = std::current_exception();
    }
    for (size_t i = 0; !whole && i < writes.size(); ++i) {
      Request* r = writes[i];
      try {
        Exec("SAVEPOINT write");
      } catch (...) {
        whole = std::current_exception();
        break;
      }
      // Of three writes where the second fails, the first and third are still committed and only
      // the second's caller gets an error.
      failures[place(r)] = Attempted(*r);
      // Some failures (a full disk, an I/O error) end the whole transaction.
      if (sqlite3_get_autocommit(db_)) {
        whole = failures[place(r)] ? failures[place(r)]
                                   : std::make_exception_ptr(StoreError("the store " + path_ +
                                                                        ": its transaction ended"));
        break;
      }
      // ROLLBACK TO undoes the write but leaves the savepoint in place, so a RELEASE follows in
      // both cases.
      sqlite3_exec(db_, failures[place(r)] ? "ROLLBACK TO write; RELEASE write" : "RELEASE write",
                   nullptr, nullptr, nullptr);
    }
    if (!whole) {
      try {
        Exec("COMMIT");
      } catch (...) {
        whole = std::current_exception();
      }
    }
    if (!whole) return;
    // A failed COMMIT, for one, can leave the transaction open, and the next group's BEGIN would
    // then fail.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Writes that had succeeded and writes not yet tried get this error as well: none of them is
    // in the store.
    for (Request* r : writes) failures[place(r)] = whole;
  }

  // ---- What the requests do, on the store's thread -------------------------------

  Statement Query(const char* sql) { return Statement(db_, *cache_, path_, sql); }

  // Gathers what a harvest must know of a device: how far its records are stored, which of them
  // may still be in it, and a clear whose outcome is open. It also creates the device's row, which
  // WriteBatch requires.
  DeviceHistory ReadHistory(const std::string& device) {
    DeviceHistory h;
    h.device = device;
    Statement row = Query(
        "SELECT id, last_seq, cleared_through, release_requested, full, line, address"
        " FROM devices WHERE ethernet = $1");
    row.Bind(1, device);
    if (!row.Step()) {
      // A device met for the first time; a write only then.
      Query(
          "INSERT INTO devices (ethernet, first_seen) VALUES ($1, $2)"
          " ON CONFLICT (ethernet) DO NOTHING")
          .Bind(1, device)
          .Bind(2, UtcNow())
          .Run();
      // Reset clears the bindings too, so the address is bound again.
      row.Reset();
      row.Bind(1, device);
      if (!row.Step()) throw StoreError("the store " + path_ + " lost device " + device);
    }
    const int64_t id = row.Int(0), cleared_through = row.Int(2);
    h.last_seq = row.Int(1);
    h.release_requested = !row.Null(3);
    h.full = row.Int(4) != 0;
    if (!row.Null(5)) h.place = Place{row.Text(5), static_cast<uint16_t>(row.Int(6))};
    Statement records = Query(
        "SELECT record FROM stored_records WHERE device_id = $1 AND seq > $2"
        " ORDER BY seq DESC LIMIT $3");
    // Takes the newest records after cleared_through and turns them round to the device's order.
    // With cleared_through 10, last_seq 15 and a limit of 3, the query gives 15, 14, 13 and the
    // history holds 13, 14, 15.
    records.Bind(1, id).Bind(2, cleared_through).Bind(3, static_cast<int64_t>(kRecordsPerReply));
    while (records.Step()) h.since_clear.push_back(records.Text(0));
    std::reverse(h.since_clear.begin(), h.since_clear.end());
    // The newest clear still undecided, if there is one.
    Statement pending = Query(
        "SELECT id, through_seq, release FROM clears"
        " WHERE device_id = $1 AND outcome = 'unknown' ORDER BY id DESC LIMIT 1");
    pending.Bind(1, id);
    if (pending.Step())
      h.pending = PendingClear{pending.Int(0), pending.Int(1), pending.Int(2) != 0};
    return h;
  }

  // One batch is one write: verdict, records, device row and intended clear are stored together or
  // not at all. With last_seq 40 and five new records, the batch gets first_seq 41 and count 5,
  // the records 41 to 45, and last_seq becomes 45. Without records no batch row is made and seq
  // stays at 40.
  std::optional<int64_t> WriteBatch(const Batch& batch) {
    const auto [id, last_seq] = DeviceRow(batch.device);
    // Decides the device's earlier clears. It must come before the new clear is inserted below,
    // which starts as 'unknown' and would be decided along with them. The verdict alone does not
    // move cleared_through; batch.reset does.
    if (batch.verdict != ClearVerdict::kNone) {
      const bool acted = batch.verdict == ClearVerdict::kActed;
      Query(
          "UPDATE clears SET outcome = $1, decided_at = $2"
          " WHERE device_id = $3 AND outcome = 'unknown'")
          .Bind(1, std::string(acted ? "acted" : "not acted"))
          .Bind(2, UtcNow())
          .Bind(3, id)
          .Run();
    }
    if (batch.reset) {
      // Done while last_seq is still the old one, so the records of this batch count as stored
      // since the clear.
      Query("UPDATE devices SET cleared_through = last_seq WHERE id = $1").Bind(1, id).Run();
    }
    int64_t seq = last_seq;
    if (!batch.records.empty()) {
      Statement insert_batch = Query(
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
      // Steps the statement to its end, past the row that RETURNING gave.
      insert_batch.Run();
      Statement insert = Query(
          "INSERT INTO stored_records (device_id, seq, batch_id, record)"
          " VALUES ($1, $2, $3, $4)");
      for (const RecordText& record : batch.records) {
        // A seq already stored for the device breaks the primary key, and the savepoint undoes the
        // whole batch.
        insert.Bind(1, id).Bind(2, ++seq).Bind(3, batch_id).Bind(4, record).Run();
        insert.Reset();
      }
    }
    // Written even when the batch brought no records, since the place and the full mark may have
    // changed.
    Query("UPDATE devices SET last_seq = $1, full = $2, line = $3, address = $4 WHERE id = $5")
        .Bind(1, seq)
        .Bind(2, static_cast<int64_t>(batch.full))
        .Bind(3, batch.place.line)
        .Bind(4, static_cast<int64_t>(batch.place.address))
        .Bind(5, id)
        .Run();
    if (!batch.intend_clear) return std::nullopt;
    Statement insert = Query(
        "INSERT INTO clears (device_id, through_seq, release, intended_at)"
        " VALUES ($1, $2, $3, $4) RETURNING id");
    // seq now includes this batch's records, so the clear covers them. The id returned is what
    // ClearDone or WithdrawClear takes later.
    insert.Bind(1, id).Bind(2, seq).Bind(3, static_cast<int64_t>(batch.release)).Bind(4, UtcNow());
    if (!insert.Step()) throw StoreError("the store " + path_ + " made no clear");
    const int64_t clear = insert.Int(0);
    insert.Run();
    return clear;
  }

  // Only a clear still of unknown outcome: one that a later reading decided
  // meanwhile (a write that came late) changes nothing.
  void WriteClearDone(int64_t clear, double window_ms) {
    // A release is done once its clear is: the device is empty.
    Query(
        "UPDATE devices SET cleared_through = c.through_seq, last_window_ms = $1,"
        " max_window_ms = CASE WHEN max_window_ms IS NULL OR max_window_ms < $1 THEN $1"
        " ELSE max_window_ms END,"
        " full = CASE WHEN c.release <> 0 THEN 0 ELSE full END,"
        " release_requested = CASE WHEN c.release <> 0 THEN NULL ELSE release_requested END"
        " FROM (SELECT device_id, through_seq, release FROM clears"
        "       WHERE id = $2 AND outcome = 'unknown') AS c"
        " WHERE devices.id = c.device_id")
        .Bind(1, window_ms)
        .Bind(2, clear)
        .Run();
    // Second, because the update of devices above looks for this clear while it is still
    // 'unknown'; in the other order it would find nothing. There, a window of 9 ms after a maximum
    // of 12.5 sets last_window_ms to 9 and leaves max_window_ms.
    Query(
        "UPDATE clears SET outcome = 'cleared', decided_at = $1, window_ms = $2"
        " WHERE id = $3 AND outcome = 'unknown'")
        .Bind(1, UtcNow())
        .Bind(2, window_ms)
        .Bind(3, clear)
        .Run();
  }

  // Changes neither cleared_through nor a requested release: the device still holds its records.
  void WriteWithdrawn(int64_t clear) {
    Query(
        "UPDATE clears SET outcome = 'withdrawn', decided_at = $1"
        " WHERE id = $2 AND outcome = 'unknown'")
        .Bind(1, UtcNow())
        .Bind(2, clear)
        .Run();
  }

  // Keeps one row a place. A failed attempt leaves the known device and last harvest as they were,
  // through COALESCE, but replaces the rest, so retry_at, conflict and answered_at return to NULL
  // when the new attempt has none. Empty strings are stored as NULL.
  void WriteAttempt(const Attempt& a) {
    Query(
        "INSERT INTO places (line, address, ethernet, last_attempt, last_harvest, outcome,"
        " message, failures, retry_at, conflict, answered_at) VALUES ($1, $2, $3, $4, $5, $6,"
        " $7, $8, $9, $10, CASE WHEN $11 <> 0 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END)"
        " ON CONFLICT (line, address) DO UPDATE SET"
        " ethernet = COALESCE(excluded.ethernet, places.ethernet),"
        " last_attempt = excluded.last_attempt,"
        " last_harvest = COALESCE(excluded.last_harvest, places.last_harvest),"
        " outcome = excluded.outcome, message = excluded.message,"
        " failures = excluded.failures, retry_at = excluded.retry_at,"
        " conflict = excluded.conflict,"
        " answered_at = excluded.answered_at")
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
        .Bind(11, static_cast<int64_t>(a.answered()))
        .Run();
    // Drift belongs to the device, not the place, and stays as last measured when an attempt
    // brings none.
    if (a.device && a.drift_seconds) {
      Query("UPDATE devices SET drift_seconds = $1, drift_at = $2 WHERE ethernet = $3")
          .Bind(1, *a.drift_seconds)
          .Bind(2, a.at)
          .Bind(3, *a.device)
          .Run();
    }
  }

  // An event about the collector itself may have no device or place; those columns are then NULL.
  void WriteEvent(const Event& e) {
    Query(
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

  // Both halves of the UNION must give the same columns in the same order, as the reading below
  // goes by position. A device last answering at two places appears twice, and a place with no
  // known device appears with an empty one.
  std::vector<DeviceStatus> ReadStatus() {
    std::vector<DeviceStatus> all;
    // Each place with the device that answered there last, then each device
    // last seen at a place no longer asked.
    Statement rows = Query(R"sql(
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
      // last_seq serves as the count of records, since seq runs from 1 without gaps.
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

  // Unlike ReadHistory this does not create the row: a device's history has to be asked for before
  // its first batch.
  std::pair<int64_t, int64_t> DeviceRow(const std::string& device) {
    Statement row = Query("SELECT id, last_seq FROM devices WHERE ethernet = $1");
    row.Bind(1, device);
    if (!row.Step()) throw StoreError("the store " + path_ + " does not know device " + device);
    return {row.Int(0), row.Int(1)};
  }

  // ---- Opening ----------------------------------------------------------------------

  // BEGIN IMMEDIATE takes the write lock at once, so that a transaction
  // never fails half-way for another writer; rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(SqliteStore& store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
      // Reached when a step between BEGIN and COMMIT throws. The result is ignored, as the first
      // error is already on its way.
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
    // First, so that the statements after it wait up to 5 seconds for another process's lock
    // instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite keeps this setting for the connection, not in the file, so each opening has to make
    // it for the REFERENCES in the tables to be enforced.
    Exec("PRAGMA foreign_keys = ON");
    // WAL stays with the file; synchronous is this connection's: FULL makes
    // a commit reach the disk before it returns, and each group of writes
    // says which it needs.
    {
      Statement mode = Query("PRAGMA journal_mode = WAL");
      // SQLite answers with the mode actually in force, and a refusal is no error of its own: the
      // answer must be compared.
      if (!mode.Step() || mode.Text(0) != "wal") {
        throw StoreError("the store " + path_ + ": SQLite cannot keep it in WAL mode here");
      }
    }
    Exec("PRAGMA synchronous = FULL");
    Migrate();
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    // Runs several statements in one text, which a migration needs and a prepared Statement does
    // not offer.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw StoreError("the store " + path_ + ": " + why);
    }
  }

  int SchemaVersion() {
    Statement exists = Query(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
        " AND name = 'schema_version'");
    exists.Step();
    // A new, empty file: every migration is still to come.
    if (exists.Int(0) == 0) return 0;
    sqlite3_stmt* version = nullptr;
    // Not kept: the table may not have existed when the cache was made.
    if (sqlite3_prepare_v2(db_, "SELECT version FROM schema_version", -1, &version, nullptr) !=
        SQLITE_OK) {
      throw StoreError("the store " + path_ + ": " + sqlite3_errmsg(db_));
    }
    const int found = sqlite3_step(version) == SQLITE_ROW ? sqlite3_column_int(version, 0) : 0;
    sqlite3_finalize(version);
    return found;
  }

  // Brings the tables to this program's version, one migration a
  // transaction; a store of a newer version is left alone.
  void Migrate() {
    const int known = static_cast<int>(kMigrations.size());
    // The version found is also the index of the next entry: a new store runs entries 0 and 1, one
    // at version 1 runs entry 1 alone, and one already at 2 runs none.
    for (int version = SchemaVersion(); version < known; ++version) {
      Transaction transaction(*this);
      Exec(kMigrations[static_cast<size_t>(version)]);
      // In the same transaction as the tables, so the number and the tables cannot disagree after
      // a crash.
      Exec(("UPDATE schema_version SET version = " + std::to_string(version + 1)).c_str());
      transaction.Commit();
    }
    // Read again from the store. A version above known skipped the loop, so nothing was changed
    // before this refusal.
    const int version = SchemaVersion();
    if (version > known) {
      throw StoreError("the store " + path_ + " has tables of version " + std::to_string(version) +
                       ", newer than this tq37 knows (" + std::to_string(known) + ")");
    }
  }

  // Statements hold a reference to it, so it must not change while one is alive.
  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  int lock_fd_ = -1;
  // The requests waiting for the store's thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Request> waiting_;
  // Read and written under mutex_, like waiting_ and lock_fd_.
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace tq37collect
