/*
 * Reads stored records back for display or download, from either a SQLite file or a PostgreSQL
 * database. OpenRecordReader picks the reader by the configured kind, and each reader opens its
 * own connection in its constructor and holds it until it is destroyed. Both answer the same two
 * questions, newest first for one device or page by page in device and seq order, by binding
 * parameters to a fixed statement and copying the result into StoredRecord rows. Failures to open
 * or to query surface as StoreError.
 */
#include "record_reader.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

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
// The same for PostgreSQL, whose parameters are $1, ... and typed.
constexpr char kLatestPostgres[] =
    "SELECT device, line, address, seq, read_at, record FROM records"
    " WHERE device = $1 ORDER BY seq DESC LIMIT $2::bigint";
// Query sends no parameter types, so the casts state them here; a bare "$1 IS NULL" gives the
// server nothing to infer a type from.
constexpr char kAfterPostgres[] =
    "SELECT device, line, address, seq, read_at, record FROM records"
    " WHERE ($1::text IS NULL OR device = $1::text)"
    " AND (device > $2::text OR (device = $2::text AND seq > $3::bigint))"
    " ORDER BY device, seq LIMIT $4::bigint";

class SqliteReader : public RecordReader {
 public:
  // Read-only also means that a missing file is an error and isn't created. With NOMUTEX SQLite
  // doesn't serialize calls on the connection, so one reader must not be used by two threads at
  // once.
  explicit SqliteReader(const std::string& path) : path_(path) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and has to be
      // closed here, since the destructor doesn't run when the constructor throws.
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("the store " + path + ": " + why);
    }
    // A query that meets a lock retries for up to two seconds before it fails as busy.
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
  // Takes over the statement and finalizes it on success and on error. Anything but SQLITE_DONE
  // after the last row throws, so a read cut short is never returned as a complete page; no match
  // gives an empty vector.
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
    // The message is copied first because finalizing may change it. After a failed prepare s is
    // null, which sqlite3_finalize accepts.
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    throw StoreError("the store " + path_ + ": " + why);
  }

  const std::string path_;
  sqlite3* db_ = nullptr;
};

// The same queries on a PostgreSQL session of the reader's own ($1, ...
// for ?1, ...), which reads and never takes a lock of the collector's.
class PostgresReader : public RecordReader {
 public:
  explicit PostgresReader(const std::string& target) {
    // Later keywords override earlier ones, so a connect_timeout within the target, expanded from
    // dbname, wins over the 10 seconds. A null value is skipped, which leaves an empty target to
    // the PG* environment.
    const char* keywords[] = {"fallback_application_name", "connect_timeout", "dbname", nullptr};
    const char* values[] = {"tq37 collect (page)", "10", target.empty() ? nullptr : target.c_str(),
                            nullptr};
    db_ = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(db_) != CONNECTION_OK) Fail("cannot be reached");
  }
  ~PostgresReader() override { PQfinish(db_); }

  std::vector<StoredRecord> Latest(const std::string& device, int64_t limit) override {
    const std::string count = std::to_string(limit);
    return Rows(Query(kLatestPostgres, {device.c_str(), count.c_str()}));
  }

  std::vector<StoredRecord> After(const std::optional<std::string>& only, const std::string& device,
                                  int64_t seq, int64_t limit) override {
    const std::string after = std::to_string(seq), count = std::to_string(limit);
    // A null pointer is sent as SQL NULL, which turns the device filter off.
    return Rows(Query(kAfterPostgres, {only ? only->c_str() : nullptr, device.c_str(),
                                       after.c_str(), count.c_str()}));
  }

 private:
  PGresult* Query(const char* sql, std::initializer_list<const char*> parameters) {
    const std::vector<const char*> p(parameters);
    PGresult* r =
        PQexecParams(db_, sql, static_cast<int>(p.size()), nullptr, p.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      // The result can go first, since Fail takes its message from the connection.
      PQclear(r);
      Fail("a query failed");
    }
    return r;
  }
  // Results were asked for in text format, hence the parsing of address and seq. The strings are
  // copied into the rows before PQclear frees them.
  static std::vector<StoredRecord> Rows(PGresult* r) {
    std::vector<StoredRecord> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      rows.push_back(StoredRecord{PQgetvalue(r, i, 0), PQgetvalue(r, i, 1),
                                  std::strtoll(PQgetvalue(r, i, 2), nullptr, 10),
                                  std::strtoll(PQgetvalue(r, i, 3), nullptr, 10),
                                  PQgetvalue(r, i, 4), PQgetvalue(r, i, 5)});
    }
    PQclear(r);
    return rows;
  }
  [[noreturn]] void Fail(const std::string& what) {
    std::string why = PQerrorMessage(db_);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw StoreError("the PostgreSQL store " + what + " (" + why + ")");
  }

  PGconn* db_ = nullptr;
};

}  // namespace

std::unique_ptr<RecordReader> OpenRecordReader(const Config& config) {
  if (config.store_kind == "sqlite") return std::make_unique<SqliteReader>(config.store_path);
  if (config.store_kind == "postgresql") return std::make_unique<PostgresReader>(config.store_url);
  throw StoreError("no store of the kind '" + config.store_kind + "'");
}

}  // namespace tq37collect
