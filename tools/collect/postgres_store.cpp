/*
 * Keeps devices, records, clears, places and events in PostgreSQL over one session shared by all
 * lines, and uses that session's advisory locks to decide which lines this collector polls.
 * PostgresLineStore forwards a line's calls to PostgresStore together with its Held. A read or
 * write then takes mutex_, makes sure of a session, checks the hold with Fence, and sends SQL
 * through Exec, Run or Exchange. When the session is lost, Fail calls Drop, which ends the holds
 * of all lines at once by changing session_. The atomics let MayCall answer without the mutex in
 * the usual case.
 */
#include "postgres_store.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

#include "schema.h"

namespace tq37collect {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time points are kept as plain tick counts so that they fit a std::atomic<int64_t>; AtTicks turns
// them back. The counts mean something only within this process, as they come from the steady
// clock.
int64_t Ticks(Steady::time_point t) { return t.time_since_epoch().count(); }
Steady::time_point AtTicks(int64_t ticks) { return Steady::time_point(Steady::duration(ticks)); }

// The types of the parameters, as the server numbers them.
constexpr Oid kInt8 = 20, kText = 25, kFloat8 = 701, kTextArray = 1009;

// The parameters of one statement, $1, $2, ... in order, as text with their types.
class Params {
 public:
  // Other integer types convert equally well to int64_t and to double, which makes the call
  // ambiguous. That is why callers cast to int64_t first.
  Params& Add(int64_t value) { return Put(std::to_string(value), kInt8); }
  Params& Add(const std::string& value) { return Put(value, kText); }
  Params& Add(double value) {
    char text[40];
    // Seventeen significant digits are enough for any double to be read back as the same value.
    std::snprintf(text, sizeof text, "%.17g", value);
    return Put(text, kFloat8);
  }
  template <typename T>
  Params& Add(const std::optional<T>& value) {
    if (value) return Add(*value);
    // An absent value becomes an SQL NULL. Type 0 leaves the parameter's type for the server to
    // infer from where it is used.
    values_.emplace_back();
    types_.push_back(0);
    return *this;
  }
  Params& Add(const Records& records) {
    // Builds an array literal: the records ab and c"d give {"ab","c\"d"}, and no records give {}.
    // Each element is quoted, so that commas, braces or the word NULL inside a record are taken as
    // text.
    std::string array = "{";
    for (const RecordText& r : records) {
      array += (array.size() > 1 ? ",\"" : "\"");
      for (char c : r) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += '"';
    }
    return Put(array + "}", kTextArray);
  }

  int size() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  std::vector<const char*> pointers() const {
    std::vector<const char*> p;
    // The pointers lead into values_, so the Params must outlive the call that uses them and must
    // not be added to meanwhile. A null pointer is how libpq is told of an SQL NULL.
    for (const auto& v : values_) p.push_back(v ? v->c_str() : nullptr);
    return p;
  }

 private:
  Params& Put(std::string text, Oid type) {
    values_.emplace_back(std::move(text));
    types_.push_back(type);
    return *this;
  }
  // values_ and types_ run in parallel: entry i of both describes parameter $i+1. Add to them
  // together, as Put does.
  std::vector<std::optional<std::string>> values_;
  std::vector<Oid> types_;
};

// A statement's result, cleared with the object.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  // The source is left with null, on which PQclear does nothing, so each PGresult is cleared once.
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    // After the swap, the result held here before belongs to the other object and is cleared when
    // that one ends.
    std::swap(result_, other.result_);
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  ExecStatusType status() const { return PQresultStatus(result_); }
  std::string error() const { return PQresultErrorMessage(result_); }
  std::string state() const {
    // The field is missing when libpq itself raised the error, or when there is no result at all.
    // The empty string returned then makes Fail treat the session as lost.
    const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
    return state ? state : "";
  }
  int rows() const { return PQntuples(result_); }
  bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // A null column reads as an empty string here and as 0 through Int. A caller to whom the
  // difference matters asks Null first.
  std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
  int64_t Int(int row, int column) const {
    return Null(row, column) ? 0 : std::stoll(PQgetvalue(result_, row, column));
  }
  // Unlike Int, this has no answer for null: std::stod throws on the empty text. Columns that can
  // be null go through OptionalReal.
  double Real(int row, int column) const { return std::stod(PQgetvalue(result_, row, column)); }
  bool Bool(int row, int column) const { return Text(row, column) == "t"; }
  std::optional<int64_t> OptionalInt(int row, int column) const {
    return Null(row, column) ? std::nullopt : std::optional<int64_t>(Int(row, column));
  }
  std::optional<double> OptionalReal(int row, int column) const {
    return Null(row, column) ? std::nullopt : std::optional<double>(Real(row, column));
  }

 private:
  PGresult* result_;
};

// Gives NULL where the program uses an empty value for "none": Unless(a.retry_at.empty(),
// a.retry_at) binds NULL for an empty text and the text itself otherwise.
template <typename T>
std::optional<T> Unless(bool empty, const T& value) {
  return empty ? std::nullopt : std::optional<T>(value);
}

// The lock that names a line for the whole fleet, and the one the schema
// is made and migrated under, as keys of PostgreSQL's advisory locks.
std::string LineLockKey(const std::string& key_text) {
  // key_text is an SQL expression such as $1 or k.key, not the key itself. HoldOn and HoldersOf
  // both build the hash here, because the holder can be found only when both arrive at the same
  // number. The prefix keeps lines apart from the schema's and the devices' locks.
  return "hashtextextended('tq37 line ' || " + key_text + ", 0)";
}
// A transaction's lock: it waits for its turn and is released by COMMIT or ROLLBACK, so nothing
// unlocks it explicitly.
constexpr const char* kSchemaLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('tq37 schema', 0))";

// The database's clock, as the store's times are written: one clock for
// every collector's places, whatever their hosts' clocks say.
constexpr const char* kDatabaseNow =
    R"sql(to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))sql";

// What a person reads (a place's last attempt, the events) and a clear's
// outcome are committed without waiting for the disk: the next durable
// commit takes them there. A batch and an intent are always durable.
constexpr const char* kRelaxed = "SET LOCAL synchronous_commit = off";

// This collector's name in the database's list of sessions: tq37 collect
// status names the holder of a line by it.
std::string ApplicationName() {
  char host[256] = {};
  // The array starts zeroed and its last byte is never offered to gethostname, so the name ends
  // properly even when it was cut short.
  gethostname(host, sizeof host - 1);
  return "tq37 collect " + std::string(host) + " pid " + std::to_string(getpid());
}

class PostgresLineStore;

class PostgresStore : public Store {
 public:
  // A line's hold: the session that holds it and when it may be polled.
  struct Held {
    std::string key;
    milliseconds call_bound;
    // A session's number rather than a flag, so that losing the session ends the hold without
    // touching this struct. A line taken in session 3 no longer matches once session_ is 0, nor
    // when the next session is 4.
    std::atomic<uint64_t> session{0};     // 0: not held
    std::atomic<int64_t> usable_from{0};  // steady ticks
  };

  PostgresStore(const std::string& target, const StoreRetry& retry)
      : target_(target),
        where_(target.empty() ? "the store of the PG* environment" : "the store " + target),
        retry_(retry),
        application_(ApplicationName()) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked before connecting, so that a target that is refused never reaches the network.
    if (const std::string problem = PostgresTargetProblem(target); !problem.empty()) {
      throw StoreError(where_ + ": " + problem);
    }
    if (!Connect()) throw StoreError(where_ + ": " + last_error_);
    try {
      Migrate();
    } catch (const StoreError&) {
      // A constructor that throws gets no destructor call, so the connection is closed here. If
      // Fail has already dropped it, connection_ is null and PQfinish does nothing.
      PQfinish(connection_);
      connection_ = nullptr;
      throw;
    }
  }
  ~PostgresStore() override {
    if (connection_) PQfinish(connection_);
  }

  // Several collectors share the store: the line locks decide who polls what.
  bool TakeCollectorLock() override { return true; }

  // Calls made on the store itself, not through a line's view, pass a null hold, which Fence lets
  // through.
  DeviceHistory History(const std::string& device) override { return History(device, nullptr); }
  std::optional<int64_t> Commit(const Batch& batch) override { return Commit(batch, nullptr); }
  void ClearDone(int64_t clear, double window_ms) override { ClearDone(clear, window_ms, nullptr); }
  void WithdrawClear(int64_t clear) override { WithdrawClear(clear, nullptr); }
  void Note(const Attempt& attempt) override { Note(attempt, nullptr); }
  void Log(const Event& event) override;
  std::vector<DeviceStatus> Status() override;
  std::optional<DeviceStatus> RequestRelease(const std::string& device) override;
  std::unique_ptr<LineStore> ForLine(const std::string& key, milliseconds call_bound) override;
  std::optional<Place> NoteAnswer(const std::string& device, const Place& place,
                                  const std::set<std::string>& known,
                                  milliseconds recent) override {
    return NoteAnswer(device, place, known, recent, nullptr);
  }
  std::map<std::string, std::string> Holders(const std::vector<std::string>& keys) override;

  // ---- For the lines' views ----

  DeviceHistory History(const std::string& device, const Held* line);
  std::optional<int64_t> Commit(const Batch& batch, const Held* line);
  void ClearDone(int64_t clear, double window_ms, const Held* line);
  void WithdrawClear(int64_t clear, const Held* line);
  void Note(const Attempt& attempt, const Held* line);
  std::optional<Place> NoteAnswer(const std::string& device, const Place& place,
                                  const std::set<std::string>& known, milliseconds recent,
                                  const Held* line);
  LineHold Hold(Held& line);
  LineHold HoldOn(Held& line);  // on the session there is
  bool MayCall(Held& line);

 private:
  // BEGIN ... COMMIT; rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(PostgresStore& store) : store_(store) { store_.Run("BEGIN"); }
    ~Transaction() {
      // Sent with PQexec and not through Run, which can throw: a destructor may be running while
      // another exception is under way. After Drop there is no connection, and the server has
      // rolled back by itself.
      if (!done_ && store_.connection_) PQclear(PQexec(store_.connection_, "ROLLBACK"));
    }
    void Commit() {
      store_.Run("COMMIT");
      // Set only after COMMIT has succeeded; when it throws, the destructor still rolls back.
      done_ = true;
    }

   private:
    PostgresStore& store_;
    bool done_ = false;
  };

  // Connects, unless the last try was too recent; false with last_error_
  // when the store cannot be reached.
  bool Connect();
  // Ends a session that failed: its locks are gone with it.
  void Drop(const std::string& why);
  // A session, made now if it is time to try: StoreError when there is none.
  void Ensure();
  // Refuses a write for a line this session does not hold.
  void Fence(const Held* line) const;
  Result Exec(const std::string& sql, const Params& params = {});
  // Statements sent at once, their results read at once: one round trip.
  struct Statement {
    std::string sql;
    Params params;
  };
  std::vector<Result> Exchange(const std::vector<Statement>& statements);
  // The statements in a transaction that does not wait for the disk.
  void Relaxed(std::vector<Statement> statements);
  // Statements without parameters, several at once.
  void Run(const std::string& sql);
  // A failed statement; state is the server's SQLSTATE, "" for none.
  [[noreturn]] void Fail(const std::string& message, const std::string& state = "");
  // The lease runs from when the last answered exchange was sent, not from its answer. For one
  // sent at 100.0 s and answered at 101.5 s it counts from 100.0 s, since the session is known to
  // have lived only at some moment after sending.
  bool Fresh() const { return Steady::now() - AtTicks(confirmed_.load()) < kLineLease; }
  int SchemaVersion();
  void Migrate();
  std::map<std::string, std::string> HoldersOf(const std::vector<std::string>& keys);

  const std::string target_, where_;
  const StoreRetry retry_;
  const std::string application_;
  // Guards the connection and the plain fields that follow. The methods called from outside lock
  // it, and the helpers below them expect it to be held: it is not recursive, so a helper that
  // locked it again would deadlock.
  std::mutex mutex_;
  PGconn* connection_ = nullptr;
  // Only ever counts up, so a number is not used twice and an old hold cannot match a later
  // session.
  uint64_t sessions_ = 0;              // sessions made so far
  std::atomic<uint64_t> session_{0};   // the one in use; 0 for none
  std::atomic<int64_t> confirmed_{0};  // when the last answered exchange was sent
  uint32_t failures_ = 0;              // tries to connect that failed in a row
  Steady::time_point retry_at_{};
  std::string last_error_;
};

// ---- The session --------------------------------------------------------------

bool PostgresStore::Connect() {
  if (connection_) return true;
  // Taken before the connection is tried, because confirmed_ is set from it below and must not be
  // later than the moment the server answered.
  const auto now = Steady::now();
  // During the pause the caller gets false at once, with last_error_ still telling of the try that
  // failed. Without this, each call would wait for its own connection time-out.
  if (failures_ > 0 && now < retry_at_) return false;
  const KeepAlive k = kKeepAlive;
  const std::string idle = std::to_string(k.idle_seconds),
                    interval = std::to_string(k.interval_seconds), count = std::to_string(k.count),
                    user_timeout = std::to_string(k.user_timeout_ms);
  // Ours first: what the URL or connection string says comes after, and wins.
  const char* keywords[] = {"fallback_application_name",
                            "connect_timeout",
                            "keepalives",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "dbname",
                            nullptr};
  // Matches keywords entry by entry, so both arrays change together. The pointers borrow from the
  // strings above, which must live until the connection is made. libpq skips an entry whose value
  // is null, so an empty target leaves the database to the environment.
  const char* values[] = {application_.c_str(),
                          "10",
                          "1",
                          idle.c_str(),
                          interval.c_str(),
                          count.c_str(),
                          user_timeout.c_str(),
                          target_.empty() ? nullptr : target_.c_str(),
                          nullptr};
  // The 1 makes libpq expand dbname when it holds a URL or a connection string; with 0 the whole
  // target would be taken for a database's name.
  PGconn* c = PQconnectdbParams(keywords, values, 1);
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq returns null only when it has no memory. PQstatus reports a null connection as bad and
    // PQfinish accepts it, so only the message needs this test.
    std::string why = c ? PQerrorMessage(c) : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    PQfinish(c);
    ++failures_;
    const milliseconds pause = Pause(retry_.first, failures_, retry_.ceiling);
    // The clock is read again, because the failed try may itself have taken seconds, which would
    // otherwise eat up the pause.
    retry_at_ = Steady::now() + pause;
    last_error_ = "cannot be reached (" + why + "); tried again in " +
                  std::to_string((pause.count() + 999) / 1000) + " s";
    return false;
  }
  // The connection is stored before the settings are sent, because Run and Exec work on
  // connection_. The new session number means that every line has to be taken again.
  connection_ = c;
  failures_ = 0;
  session_ = ++sessions_;
  confirmed_ = Ticks(now);
  try {
    // The database's side of the keep-alive, for this session; a commit
    // reaches the disk before it returns, whatever the database's default.
    Run("SET tcp_keepalives_idle = " + idle + "; SET tcp_keepalives_interval = " + interval +
        "; SET tcp_keepalives_count = " + count + "; SET tcp_user_timeout = " + user_timeout +
        "; SET synchronous_commit = on; SET client_min_messages = warning");
    // With fsync off the collector warns and goes on; the session is used all the same.
    if (Exec("SHOW fsync").Text(0, 0) != "on") {
      std::cerr << UtcNow() << " " << where_
                << ": the database runs with fsync off: a crash of its machine can lose records"
                   " that were stored and then cleared from their devices\n";
    }
  } catch (const StoreError& e) {
    last_error_ = e.what();
    return false;
  }
  return true;
}

void PostgresStore::Drop(const std::string& why) {
  if (connection_) PQfinish(connection_);
  connection_ = nullptr;
  // No session is numbered 0, so from here MayCall refuses every line, without any Held being
  // visited.
  session_ = 0;
  // The next call tries a new session at once; the pauses begin when that fails.
  failures_ = 0;
  last_error_ = "the session ended (" + why + ")";
}

void PostgresStore::Ensure() {
  if (connection_) return;
  if (!Connect()) {
    throw StoreError(where_ + ": " + last_error_);
  }
}

void PostgresStore::Fence(const Held* line) const {
  // Callers run Ensure first. If that had to make a new session, its number differs from the one
  // the line was taken in, and the write is refused: another collector may have taken the line in
  // between. A null line belongs to no view and passes.
  if (line && (line->session.load() == 0 || line->session.load() != session_.load())) {
    throw StoreError(where_ + ": this collector no longer holds the line " + line->key +
                     " (its session ended): nothing written");
  }
}

void PostgresStore::Fail(const std::string& message, const std::string& state) {
  std::string why = message;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  // The session is gone when libpq says so, when the error is its own (no
  // state from the server), or when the server ends it (08: the
  // connection, 57P: a shutdown or a termination).
  if (connection_ && (PQstatus(connection_) == CONNECTION_BAD || state.empty() ||
                      state.starts_with("08") || state.starts_with("57P"))) {
    Drop(why);
    throw StoreError(where_ + ": " + why +
                     " (the session ended: its lines are not polled until they are held again)");
  }
  // An error of the statement alone keeps the session and its lines: state 23505, a duplicate key,
  // ends here, while 57P01 drops the session above. With no connection, this line is reached too.
  throw StoreError(where_ + ": " + why);
}

Result PostgresStore::Exec(const std::string& sql, const Params& params) {
  if (!connection_) Fail("no session");
  // Read before sending, so that confirmed_ is never later than the moment at which the server was
  // shown to be there.
  const auto sent = Steady::now();
  const std::vector<const char*> values = params.pointers();
  Result result(PQexecParams(connection_, sql.c_str(), params.size(), params.types(), values.data(),
                             nullptr, nullptr, 0));
  if (result.status() != PGRES_COMMAND_OK && result.status() != PGRES_TUPLES_OK) {
    // Without a result from libpq, the result's own message is empty and the connection's is used.
    // The state is then empty too, so Fail drops the session.
    Fail(result.error().empty() ? PQerrorMessage(connection_) : result.error(), result.state());
  }
  confirmed_ = std::max(confirmed_.load(), Ticks(sent));
  return result;
}

void PostgresStore::Run(const std::string& sql) {
  if (!connection_) Fail("no session");
  const auto sent = Steady::now();
  // Several statements: each result in turn, the first failure kept.
  if (!PQsendQuery(connection_, sql.c_str())) Fail(PQerrorMessage(connection_));
  // The loop reads on after a failure, because libpq accepts no new command until PQgetResult has
  // returned null. Text and state are copied out, as each result is cleared at the end of its
  // turn.
  std::string failure, state;
  bool failed = false;
  while (PGresult* r = PQgetResult(connection_)) {
    Result result(r);
    if (!failed && result.status() != PGRES_COMMAND_OK && result.status() != PGRES_TUPLES_OK) {
      failed = true;
      failure = result.error();
      state = result.state();
    }
  }
  // A connection can break without any result saying so. The state stays empty here, which makes
  // Fail drop the session.
  if (!failed && PQstatus(connection_) == CONNECTION_BAD) {
    failed = true;
    failure = PQerrorMessage(connection_);
  }
  if (failed) Fail(failure, state);
  confirmed_ = std::max(confirmed_.load(), Ticks(sent));
}

std::vector<Result> PostgresStore::Exchange(const std::vector<Statement>& statements) {
  if (!connection_) Fail("no session");
  const auto sent = Steady::now();
  // In pipeline mode the statements are queued without waiting for answers. Once one step fails,
  // the conditions below skip the rest, and Fail receives an empty state and ends the session.
  bool failed = !PQenterPipelineMode(connection_);
  for (size_t i = 0; !failed && i < statements.size(); ++i) {
    const Statement& st = statements[i];
    const std::vector<const char*> values = st.params.pointers();
    failed = !PQsendQueryParams(connection_, st.sql.c_str(), st.params.size(), st.params.types(),
                                values.data(), nullptr, nullptr, 0);
  }
  // The synchronisation point makes the server send its answers, and it ends the skipping of
  // statements that follows an error.
  failed = failed || !PQpipelineSync(connection_);
  std::string failure = failed ? PQerrorMessage(connection_) : "", state;
  std::vector<Result> results;
  // Each statement's result (one that did not run for an earlier failure:
  // aborted), each followed by nothing; then the synchronisation's.
  for (size_t i = 0; !failed && i < statements.size(); ++i) {
    PGresult* r = PQgetResult(connection_);
    if (!r) {
      failed = true;
      failure = PQerrorMessage(connection_);
      break;
    }
    Result result(r);
    // Only the first failure is kept: the statements after it report just that they were aborted,
    // which would hide the cause.
    if (result.status() != PGRES_COMMAND_OK && result.status() != PGRES_TUPLES_OK &&
        failure.empty()) {
      failure = result.status() == PGRES_PIPELINE_ABORTED ? "aborted" : result.error();
      state = result.state();
    }
    // One result is kept for each statement, in order, so callers may use a statement's position
    // as the index of its result. Commit and NoteAnswer rely on this.
    results.push_back(std::move(result));
    while (PGresult* more = PQgetResult(connection_)) PQclear(more);
  }
  if (!failed) {
    if (PGresult* sync = PQgetResult(connection_)) PQclear(sync);
  }
  // libpq leaves pipeline mode only when every result has been read, the synchronisation's
  // included; until then Exec and Run could not use the connection.
  PQexitPipelineMode(connection_);
  if (failed || !failure.empty()) {
    // A transaction that failed half-way is ended, unless the session is.
    if (PQstatus(connection_) == CONNECTION_OK &&
        PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      PQclear(PQexec(connection_, "ROLLBACK"));
    }
    Fail(failure.empty() ? PQerrorMessage(connection_) : failure, state);
  }
  confirmed_ = std::max(confirmed_.load(), Ticks(sent));
  return results;
}

void PostgresStore::Relaxed(std::vector<Statement> statements) {
  // SET LOCAL lasts until the transaction ends, so it must follow BEGIN, and the session's later
  // commits are durable again. If a statement fails, those after it, COMMIT included, are skipped,
  // so either all of the changes are kept or none.
  statements.insert(statements.begin(), {Statement{"BEGIN", {}}, Statement{kRelaxed, {}}});
  statements.push_back(Statement{"COMMIT", {}});
  Exchange(statements);
}

// ---- The tables ---------------------------------------------------------------

int PostgresStore::SchemaVersion() {
  // to_regclass gives null for a missing table where a plain SELECT would fail, and a failed
  // statement would spoil the transaction in which Migrate calls this.
  if (Exec("SELECT to_regclass('schema_version') IS NULL").Bool(0, 0)) return 0;
  Result version = Exec("SELECT version FROM schema_version");
  return version.rows() > 0 ? static_cast<int>(version.Int(0, 0)) : 0;
}

// One migration a transaction, each under the schema's lock: a collector
// that starts beside another waits, then finds the work done.
void PostgresStore::Migrate() {
  const int known = static_cast<int>(kMigrations.size());
  for (;;) {
    Transaction transaction(*this);
    Exec(kSchemaLock);
    // Read again in each round, after the lock is granted, since another collector may have
    // migrated while this one waited.
    const int version = SchemaVersion();
    if (version > known) {
      throw StoreError(where_ + " has tables of version " + std::to_string(version) +
                       ", newer than this tq37 knows (" + std::to_string(known) + ")");
    }
    // Leaving the loop without Commit rolls back a transaction that changed nothing, and so
    // releases the lock.
    if (version == known) break;
    // The version counts the migrations already applied, so it is also the index of the next: at
    // version 2, kMigrations[2] runs and the version becomes 3. The first migration must create
    // schema_version with its row, because the UPDATE below adds none. The work and the new number
    // are committed together.
    Run(PostgresMigration(kMigrations[static_cast<size_t>(version)]));
    Run("UPDATE schema_version SET version = " + std::to_string(version + 1));
    transaction.Commit();
  }
}

// ---- What a harvest reads and writes ----------------------------------------------

DeviceHistory PostgresStore::History(const std::string& device, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  // The innermost SELECT takes the newest records after cleared_through, up to the limit, and
  // string_agg puts them back in ascending order. With records 11 to 15 since the last clear and a
  // limit of 3, the result is 13,14,15. The lateral join adds the newest clear whose outcome is
  // unknown, and as an outer join it keeps a device that has none.
  const std::string query = R"sql(
    SELECT d.id, d.last_seq, d.release_requested IS NOT NULL, d."full", d.line, d.address,
           (SELECT string_agg(t.record, ',' ORDER BY t.seq) FROM
              (SELECT seq, record FROM stored_records r
               WHERE r.device_id = d.id AND r.seq > d.cleared_through
               ORDER BY seq DESC LIMIT $2) AS t),
           c.id, c.through_seq, c.release
    FROM devices d
    LEFT JOIN LATERAL (SELECT id, through_seq, release FROM clears
                       WHERE device_id = d.id AND outcome = 'unknown'
                       ORDER BY id DESC LIMIT 1) AS c ON true
    WHERE d.ethernet = $1)sql";
  const Params params = Params().Add(device).Add(static_cast<int64_t>(kRecordsPerReply));
  Result row = Exec(query, params);
  if (row.rows() == 0) {
    // A device met for the first time; a write only then.
    Exec(
        "INSERT INTO devices (ethernet, first_seen) VALUES ($1, $2)"
        " ON CONFLICT (ethernet) DO NOTHING",
        Params().Add(device).Add(UtcNow()));
    // Read again rather than assumed: on a conflict the INSERT does nothing, because another
    // collector added the device in between, and its row is the one that counts.
    row = Exec(query, params);
    if (row.rows() == 0) throw StoreError(where_ + " lost device " + device);
  }
  DeviceHistory h;
  h.device = device;
  h.last_seq = row.Int(0, 1);
  h.release_requested = row.Bool(0, 2);
  h.full = row.Int(0, 3) != 0;
  // A device has no line until its first Commit writes one, and h.place is then left as it was.
  if (!row.Null(0, 4)) h.place = Place{row.Text(0, 4), static_cast<uint16_t>(row.Int(0, 5))};
  // string_agg over no rows is null, so nothing stored since the clear leaves since_clear empty.
  if (!row.Null(0, 6)) {
    const std::string all = row.Text(0, 6);
    for (size_t at = 0; at < all.size();) {
      // Splits at commas, so a record must not contain one. For "a,b" the first turn takes "a" and
      // moves to 2; the second finds no comma, uses the size 3 as the end, takes "b" and moves to
      // 4, which ends the loop.
      const size_t comma = std::min(all.find(',', at), all.size());
      h.since_clear.push_back(all.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (!row.Null(0, 7)) h.pending = PendingClear{row.Int(0, 7), row.Int(0, 8), row.Int(0, 9) != 0};
  return h;
}

std::optional<int64_t> PostgresStore::Commit(const Batch& batch, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  // One transaction, sent at once: the device's row locked first, so that
  // writes for one device follow each other; each statement finds the
  // device by its address and sees what the ones before it wrote.
  const auto count = static_cast<int64_t>(batch.records.size());
  // This is not sent through Relaxed: with synchronous_commit on, a return from here means that
  // records and intent are on the database's disk, before the caller goes on to clear the device.
  std::vector<Statement> statements = {
      {"BEGIN", {}},
      {"SELECT id FROM devices WHERE ethernet = $1 FOR UPDATE", Params().Add(batch.device)}};
  if (batch.verdict != ClearVerdict::kNone) {
    const bool acted = batch.verdict == ClearVerdict::kActed;
    // Decides every clear of the device that is still open, so that History stops reporting it as
    // pending.
    statements.push_back(
        {"UPDATE clears SET outcome = $2, decided_at = $3"
         " WHERE device_id = (SELECT id FROM devices WHERE ethernet = $1)"
         " AND outcome = 'unknown'",
         Params().Add(batch.device).Add(std::string(acted ? "acted" : "not acted")).Add(UtcNow())});
  }
  // Must run before last_seq moves. With last_seq 40 and a batch of 3, the mark becomes 40 and the
  // new records 41 to 43 lie after it, so they count as stored since the clear.
  if (batch.reset) {
    statements.push_back({"UPDATE devices SET cleared_through = last_seq WHERE ethernet = $1",
                          Params().Add(batch.device)});
  }
  if (count > 0) {
    // The batch and its records in one statement, however many.
    statements.push_back({R"sql(
      WITH d AS (SELECT id, last_seq FROM devices WHERE ethernet = $1),
           b AS (INSERT INTO batches (device_id, line, address, read_at, first_seq, count)
                 SELECT d.id, $2, $3, $4, d.last_seq + 1, $5 FROM d
                 RETURNING id, device_id, first_seq)
      INSERT INTO stored_records (device_id, seq, batch_id, record)
      SELECT b.device_id, b.first_seq + u.n - 1, b.id, u.record
      FROM b, unnest($6::text[]) WITH ORDINALITY AS u(record, n))sql",
                          Params()
                              .Add(batch.device)
                              .Add(batch.place.line)
                              .Add(static_cast<int64_t>(batch.place.address))
                              .Add(batch.read_at)
                              .Add(count)
                              .Add(batch.records)});
  }
  // Comes after the insert, which numbers its records from the old last_seq. It runs for an empty
  // batch too, because the full mark and the place may still have changed.
  statements.push_back(
      {"UPDATE devices SET last_seq = last_seq + $2, \"full\" = $3, line = $4, address = $5"
       " WHERE ethernet = $1",
       Params()
           .Add(batch.device)
           .Add(count)
           .Add(static_cast<int64_t>(batch.full))
           .Add(batch.place.line)
           .Add(static_cast<int64_t>(batch.place.address))});
  if (batch.intend_clear) {
    // last_seq already includes this batch here, so through_seq covers the records just stored: 43
    // in the example of 41 to 43.
    statements.push_back(
        {"INSERT INTO clears (device_id, through_seq, release, intended_at)"
         " SELECT id, last_seq, $2, $3 FROM devices WHERE ethernet = $1"
         " RETURNING id",
         Params().Add(batch.device).Add(static_cast<int64_t>(batch.release)).Add(UtcNow())});
  }
  statements.push_back({"COMMIT", {}});
  const std::vector<Result> results = Exchange(statements);
  // Result 1 is the SELECT that locks the device's row. When it finds none, the other statements
  // matched nothing either, so the commit that has already happened wrote nothing.
  if (results[1].rows() == 0) throw StoreError(where_ + " does not know device " + batch.device);
  if (!batch.intend_clear) return std::nullopt;
  // The last result but one is the INSERT into clears, which stands just before COMMIT and returns
  // the new id.
  return results[results.size() - 2].Int(0, 0);
}

void PostgresStore::ClearDone(int64_t clear, double window_ms, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  // The mark moves to the through_seq kept with the intent, not to the device's last_seq, so
  // records stored after the intent still count as uncleared. GREATEST ignores nulls, so the first
  // window measured also becomes the maximum.
  Relaxed({{"UPDATE clears SET outcome = 'cleared', decided_at = $1, window_ms = $2"
            " WHERE id = $3 AND outcome = 'unknown'",
            Params().Add(UtcNow()).Add(window_ms).Add(clear)},
           // A release is done once its clear is: the device is empty.
           {R"sql(
    UPDATE devices SET cleared_through = c.through_seq, last_window_ms = $1,
           max_window_ms = GREATEST(max_window_ms, $1),
           "full" = CASE WHEN c.release <> 0 THEN 0 ELSE "full" END,
           release_requested = CASE WHEN c.release <> 0 THEN NULL ELSE release_requested END
    FROM (SELECT device_id, through_seq, release FROM clears WHERE id = $2) AS c
    WHERE devices.id = c.device_id)sql",
            Params().Add(window_ms).Add(clear)}});
}

void PostgresStore::WithdrawClear(int64_t clear, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  // cleared_through is left alone, so the records still count as stored since the last clear. The
  // test for 'unknown' keeps an outcome that was already decided.
  Relaxed(
      {{"UPDATE clears SET outcome = 'withdrawn', decided_at = $1"
        " WHERE id = $2 AND outcome = 'unknown'",
        Params().Add(UtcNow()).Add(clear)}});
}

void PostgresStore::Note(const Attempt& a, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  // One row for each place, overwritten by each attempt. COALESCE keeps the last known device and
  // harvest when this attempt brings none. Outcome, failures, retry_at, conflict and answered_at
  // are replaced even by null, so that a conflict that is over, or a device that stopped
  // answering, does not linger.
  std::vector<Statement> statements = {{std::string(R"sql(
    INSERT INTO places (line, address, ethernet, last_attempt, last_harvest, outcome, message,
                        failures, retry_at, conflict, answered_at)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10,
            CASE WHEN $11 <> 0 THEN )sql") + kDatabaseNow +
                                            R"sql( END)
    ON CONFLICT (line, address) DO UPDATE SET
      ethernet = COALESCE(excluded.ethernet, places.ethernet),
      last_attempt = excluded.last_attempt,
      last_harvest = COALESCE(excluded.last_harvest, places.last_harvest),
      outcome = excluded.outcome, message = excluded.message,
      failures = excluded.failures, retry_at = excluded.retry_at,
      conflict = excluded.conflict,
      answered_at = excluded.answered_at)sql",
                                        Params()
                                            .Add(a.place.line)
                                            .Add(static_cast<int64_t>(a.place.address))
                                            .Add(a.device)
                                            .Add(a.at)
                                            .Add(Unless(!a.harvested, a.at))
                                            .Add(a.outcome)
                                            .Add(a.message)
                                            .Add(static_cast<int64_t>(a.failures))
                                            .Add(Unless(a.retry_at.empty(), a.retry_at))
                                            .Add(Unless(a.conflict.empty(), a.conflict))
                                            .Add(static_cast<int64_t>(a.answered()))}};
  // The drift belongs to the device, not to the place, so it is stored only when the attempt
  // learned which device answered.
  if (a.device && a.drift_seconds) {
    statements.push_back(
        {"UPDATE devices SET drift_seconds = $1, drift_at = $2 WHERE ethernet = $3",
         Params().Add(*a.drift_seconds).Add(a.at).Add(*a.device)});
  }
  Relaxed(std::move(statements));
}

// The places of every collector sharing the store: another where the
// device answered after it last answered at place, or within the longer of
// recent and the other place's own (each twice its line's interval: two
// devices that keep answering are both found so, whatever their lines'
// intervals and however their harvests fall), or at all when it never
// answered there. A device moved away is found so until its old place is
// asked again, or once when no one asks there any more. The look and the
// note are one transaction under the device's own lock, so that two
// collectors meeting it at once find each other.
std::optional<Place> PostgresStore::NoteAnswer(const std::string& device, const Place& place,
                                               const std::set<std::string>& known,
                                               milliseconds recent, const Held* line) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  Fence(line);
  const auto address = static_cast<int64_t>(place.address);
  // The lock is a statement of its own, so that under PostgreSQL's default isolation the look
  // after it sees what the lock's last holder committed. Times are compared as text, which works
  // because their fixed format sorts in time order. With recent at 60000 ms and the other place's
  // asked_within_ms at 120000, the look goes back 120 s. The note comes after the look, which
  // needs the older answered_at of this place.
  const std::vector<Result> results =
      Exchange({{"BEGIN", {}},
                {kRelaxed, {}},
                {"SELECT pg_advisory_xact_lock(hashtextextended('tq37 device ' || $1, 0))",
                 Params().Add(device)},
                {R"sql(
    SELECT o.line, o.address FROM places o
    LEFT JOIN places h ON h.line = $2 AND h.address = $3 AND h.ethernet = $1
    WHERE o.ethernet = $1 AND NOT (o.line = $2 AND o.address = $3)
      AND o.answered_at IS NOT NULL
      AND (h.answered_at IS NULL OR o.answered_at > h.answered_at
           OR o.answered_at > to_char((clock_timestamp() - make_interval(
                                          secs => GREATEST($4, COALESCE(o.asked_within_ms, 0))
                                                  / 1000.0))
                                      AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))
    ORDER BY o.answered_at DESC)sql",
                 Params()
                     .Add(device)
                     .Add(place.line)
                     .Add(address)
                     .Add(static_cast<int64_t>(recent.count()))},
                {std::string(R"sql(
    INSERT INTO places (line, address, ethernet, answered_at, asked_within_ms)
    VALUES ($2, $3, $1, )sql") +
                     kDatabaseNow + R"sql(, $4)
    ON CONFLICT (line, address) DO UPDATE SET
      ethernet = excluded.ethernet, answered_at = excluded.answered_at,
      asked_within_ms = excluded.asked_within_ms)sql",
                 Params()
                     .Add(device)
                     .Add(place.line)
                     .Add(address)
                     .Add(static_cast<int64_t>(recent.count()))},
                {"COMMIT", {}}});
  // Index 3 is the look: BEGIN, the relaxed setting and the lock come before it.
  const Result& others = results[3];
  for (int row = 0; row < others.rows(); ++row) {
    // The rows come newest answer first, and those on a line named in known are passed over, so
    // the result is the latest place on any other line.
    if (known.count(others.Text(row, 0)) == 0) {
      return Place{others.Text(row, 0), static_cast<uint16_t>(others.Int(row, 1))};
    }
  }
  return std::nullopt;
}

void PostgresStore::Log(const Event& e) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  // There is no Fence here: an event may be written whether or not its line is held.
  Relaxed(
      {{"INSERT INTO events (at, device, line, address, kind, message)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        Params()
            .Add(e.at)
            .Add(Unless(e.device.empty(), e.device))
            .Add(e.place ? std::optional<std::string>(e.place->line) : std::nullopt)
            .Add(e.place ? std::optional<int64_t>(e.place->address) : std::nullopt)
            .Add(e.kind)
            .Add(e.message)}});
}

std::vector<DeviceStatus> PostgresStore::Status() {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  // Each place with the device that answered there last, then each device
  // last seen at a place no longer asked.
  Result rows = Exec(R"sql(
    SELECT p.line, p.address, d.ethernet, d.first_seen, p.last_attempt, p.last_harvest,
           p.outcome, p.message, d.last_seq, d.drift_seconds, d.drift_at, d."full",
           d.release_requested, p.failures, p.retry_at, p.conflict, d.last_window_ms,
           d.max_window_ms,
           (SELECT COUNT(*) FROM clears c WHERE c.device_id = d.id AND c.outcome = 'unknown')
    FROM places p LEFT JOIN devices d ON d.ethernet = p.ethernet
    UNION ALL
    SELECT d.line, d.address, d.ethernet, d.first_seen, NULL, NULL, NULL, NULL, d.last_seq,
           d.drift_seconds, d.drift_at, d."full", d.release_requested, 0, NULL, NULL,
           d.last_window_ms, d.max_window_ms,
           (SELECT COUNT(*) FROM clears c WHERE c.device_id = d.id AND c.outcome = 'unknown')
    FROM devices d
    WHERE NOT EXISTS (SELECT 1 FROM places p WHERE p.ethernet = d.ethernet)
    ORDER BY 1 NULLS FIRST, 2 NULLS FIRST, 3 NULLS FIRST)sql");
  std::vector<DeviceStatus> all;
  for (int i = 0; i < rows.rows(); ++i) {
    DeviceStatus s;
    if (!rows.Null(i, 0)) s.place = Place{rows.Text(i, 0), static_cast<uint16_t>(rows.Int(i, 1))};
    // Nulls need no test where empty or zero serves as "none": a place where no device was ever
    // identified gets an empty device, and a device from the second half an empty outcome.
    s.device = rows.Text(i, 2);
    s.first_seen = rows.Text(i, 3);
    s.last_attempt = rows.Text(i, 4);
    s.last_harvest = rows.Text(i, 5);
    s.outcome = rows.Text(i, 6);
    s.message = rows.Text(i, 7);
    s.records = rows.Int(i, 8);
    s.drift_seconds = rows.OptionalInt(i, 9);
    s.drift_at = rows.Text(i, 10);
    s.full = rows.Int(i, 11) != 0;
    s.release_requested = !rows.Null(i, 12);
    s.failures = static_cast<uint32_t>(rows.Int(i, 13));
    s.retry_at = rows.Text(i, 14);
    s.conflict = rows.Text(i, 15);
    s.last_window_ms = rows.OptionalReal(i, 16);
    s.max_window_ms = rows.OptionalReal(i, 17);
    s.clear_pending = rows.Int(i, 18) > 0;
    all.push_back(std::move(s));
  }
  return all;
}

std::optional<DeviceStatus> PostgresStore::RequestRelease(const std::string& device) {
  {
    // The lock is confined to this block because Status below takes the same mutex itself.
    std::lock_guard<std::mutex> guard(mutex_);
    Ensure();
    Exec("UPDATE devices SET release_requested = $1 WHERE ethernet = $2",
         Params().Add(UtcNow()).Add(device));
  }
  for (DeviceStatus& s : Status()) {
    // For an unknown device the UPDATE changes no row and this search finds none, so the caller
    // gets nothing. When a device is listed at several places, the first in the order of Status is
    // returned.
    if (s.device == device) return s;
  }
  return std::nullopt;
}

// ---- The lines ---------------------------------------------------------------------

// Who holds each line's lock, as the database lists the sessions.
std::map<std::string, std::string> PostgresStore::HoldersOf(const std::vector<std::string>& keys) {
  // pg_locks shows a 64-bit advisory key as two halves, the high 32 bits in classid and the low in
  // objid, with objsubid 1. A hash of 4294967301, which is 2^32 + 5, appears as 1 and 5. The masks
  // also remove the sign bits that shifting a negative hash brings in. Advisory locks belong to
  // one database, hence the test on l.database.
  Result rows = Exec(std::string(R"sql(
    SELECT k.key,
           CASE WHEN l.pid = pg_backend_pid() THEN 'this collector'
                ELSE COALESCE(NULLIF(a.application_name, ''), 'session ' || l.pid) END
           || ' (' || COALESCE('from ' || host(a.client_addr), 'on the database''s machine')
           || COALESCE(', since ' || to_char(a.backend_start AT TIME ZONE 'UTC',
                                             'YYYY-MM-DD"T"HH24:MI:SS"Z"'), '') || ')'
    FROM unnest($1::text[]) AS k(key)
    CROSS JOIN LATERAL (SELECT )sql") +
                         LineLockKey("k.key") + R"sql( AS h) AS x
    JOIN pg_locks l ON l.locktype = 'advisory' AND l.granted AND l.objsubid = 1
      AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
      AND l.classid = ((x.h >> 32) & 4294967295)::oid AND l.objid = (x.h & 4294967295)::oid
    LEFT JOIN pg_stat_activity a ON a.pid = l.pid)sql",
                     Params().Add(keys));
  std::map<std::string, std::string> holders;
  // Each key asked for gets an entry, so a line that no one holds is present with an empty holder.
  for (const std::string& key : keys) holders[key] = "";
  for (int i = 0; i < rows.rows(); ++i) holders[rows.Text(i, 0)] = rows.Text(i, 1);
  return holders;
}

std::map<std::string, std::string> PostgresStore::Holders(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> guard(mutex_);
  Ensure();
  return HoldersOf(keys);
}

LineHold PostgresStore::Hold(Held& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A session that turns out to be gone is replaced at once, once.
  for (int attempt = 0;; ++attempt) {
    if (!Connect()) {
      // Hold reports trouble as a state where the other methods throw, so its caller can simply
      // ask again at the time given.
      return LineHold{LineHold::State::kUnreachable, retry_at_, where_ + ": " + last_error_};
    }
    try {
      return HoldOn(line);
    } catch (const StoreError& e) {
      // A null connection means that Fail dropped the session, and a new one is worth trying at
      // once. If the connection is still there, the statement itself failed and would do so again.
      // The second attempt is the last.
      if (connection_ || attempt > 0) {
        return LineHold{LineHold::State::kUnreachable, Steady::now() + retry_.first, e.what()};
      }
    }
  }
}

LineHold PostgresStore::HoldOn(Held& line) {
  // The lock is not requested again when this session already has it, because PostgreSQL counts
  // repeated requests. The trivial query proves the session alive and renews confirmed_;
  // usable_from stays as it was set when the line was taken.
  if (line.session.load() == session_.load()) {
    Exec("SELECT 1");
    return LineHold{LineHold::State::kHeld, AtTicks(line.usable_from.load()), ""};
  }
  const auto sent = Steady::now();
  // This form of the lock answers at once instead of waiting; waiting would keep mutex_ locked and
  // stop every other line.
  Result taken =
      Exec("SELECT pg_try_advisory_lock(" + LineLockKey("$1") + ")", Params().Add(line.key));
  if (!taken.Bool(0, 0)) {
    // The holder may have let go between the two queries, in which case its name is empty and the
    // general wording is used.
    const std::string holder = HoldersOf({line.key})[line.key];
    return LineHold{LineHold::State::kElsewhere, Steady::now(),
                    "held by " + (holder.empty() ? std::string("another collector") : holder)};
  }
  // Stored before the session number. MayCall reads the session first and without the mutex, so
  // once it sees the new number it also sees the new waiting time, and no call goes out early.
  line.usable_from = Ticks(sent + TakeOverWait(line.call_bound));
  line.session = session_.load();
  return LineHold{LineHold::State::kHeld, AtTicks(line.usable_from.load()), ""};
}

bool PostgresStore::MayCall(Held& line) {
  const uint64_t session = line.session.load();
  // The test for 0 is needed: a line never taken and a store without a session are both 0 and
  // would compare as equal.
  if (session == 0 || session != session_.load()) return false;
  if (Steady::now() < AtTicks(line.usable_from.load())) return false;
  // The usual way out, with neither mutex nor round trip: any exchange answered within the lease,
  // for whichever line, vouches for the shared session.
  if (Fresh()) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  // Both tests are repeated because the wait for the mutex may have been long: the session may
  // have been replaced meanwhile, or another thread may have confirmed it.
  if (line.session.load() != session_.load() || !connection_) return false;
  if (Fresh()) return true;
  try {
    // A success renews confirmed_, so that the next calls take the short way again.
    Exec("SELECT 1");
  } catch (const StoreError&) {
    return false;
  }
  return line.session.load() == session_.load();
}

// One line's view: every call goes to the store with the line's hold.
class PostgresLineStore : public LineStore {
 public:
  // The view keeps a reference, so the store must outlive it. It owns the line's Held, which the
  // store fills in through Hold. This class unlocks nothing: a line's lock lasts as long as the
  // session.
  PostgresLineStore(PostgresStore& store, const std::string& key, milliseconds call_bound)
      : store_(store) {
    held_.key = key;
    held_.call_bound = call_bound;
  }

  LineHold Hold() override { return store_.Hold(held_); }
  bool MayCall() override { return store_.MayCall(held_); }

  bool TakeCollectorLock() override { return store_.TakeCollectorLock(); }
  DeviceHistory History(const std::string& device) override {
    return store_.History(device, &held_);
  }
  std::optional<int64_t> Commit(const Batch& batch) override {
    return store_.Commit(batch, &held_);
  }
  void ClearDone(int64_t clear, double window_ms) override {
    store_.ClearDone(clear, window_ms, &held_);
  }
  void WithdrawClear(int64_t clear) override { store_.WithdrawClear(clear, &held_); }
  void Note(const Attempt& attempt) override { store_.Note(attempt, &held_); }
  std::optional<Place> NoteAnswer(const std::string& device, const Place& place,
                                  const std::set<std::string>& known,
                                  milliseconds recent) override {
    return store_.NoteAnswer(device, place, known, recent, &held_);
  }
  // Log, Status and RequestRelease concern the whole store and pass no hold, so they work while
  // the line is held elsewhere.
  void Log(const Event& event) override { store_.Log(event); }
  std::vector<DeviceStatus> Status() override { return store_.Status(); }
  std::optional<DeviceStatus> RequestRelease(const std::string& device) override {
    return store_.RequestRelease(device);
  }

 private:
  PostgresStore& store_;
  PostgresStore::Held held_;
};

std::unique_ptr<LineStore> PostgresStore::ForLine(const std::string& key, milliseconds call_bound) {
  // Takes no lock: the view starts with session 0, and the line is requested at the first Hold.
  return std::make_unique<PostgresLineStore>(*this, key, call_bound);
}

}  // namespace

namespace {

// SQLite's words that PostgreSQL takes otherwise, whole words only, in this
// order: the identity columns before the other integers.
constexpr std::pair<const char*, const char*> kMigrationWords[] = {
    {"INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
    {"INTEGER", "BIGINT"},
    {"REAL", "DOUBLE PRECISION"},
    {"full", "\"full\""},
};

}  // namespace

std::string PostgresTargetProblem(const std::string& target) {
  // An empty target is valid and leaves the connection to the PG* environment.
  if (target.empty()) return "";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
  if (!options) {
    std::string why = error ? error : "out of memory";
    // The message was allocated by libpq and goes back through its own function, after being
    // copied into why.
    PQfreemem(error);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "libpq cannot read it as a URL or a connection string (" + why + ")";
  }
  bool password = false;
  // The list ends with an entry whose keyword is null. PQconninfoParse fills in only what the text
  // itself says, so a password from PGPASSWORD does not show up here.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val && *o->val) password = true;
  }
  PQconninfoFree(options);
  if (password) {
    return "it holds a password, which tq37 takes only from ~/.pgpass (or PGPASSFILE) or"
           " PGPASSWORD, never from its configuration";
  }
  return "";
}

std::string PostgresMigration(const char* sqlite_sql) {
  const auto part_of_word = [](char c) {
    // std::isalnum is undefined for negative values, which a plain char can have, hence the cast.
    // The underscore counts as part of a word, so is_full is left alone.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  std::string sql = sqlite_sql;
  // Each pair is applied to the whole text before the next. In "id INTEGER PRIMARY KEY, n INTEGER"
  // the first pair turns id into the identity column, and the second then finds only n's INTEGER
  // and makes it BIGINT. The search is by case and does not parse SQL, so words in strings and
  // comments are replaced as well.
  for (const auto& [word, replacement] : kMigrationWords) {
    const std::string w = word;
    for (size_t at = sql.find(w); at != std::string::npos; at = sql.find(w, at)) {
      const bool starts = at == 0 || !part_of_word(sql[at - 1]);
      const bool ends = at + w.size() == sql.size() || !part_of_word(sql[at + w.size()]);
      // A word right after a double quote is already a quoted name and stays as it is; quoting it
      // twice would break the statement.
      if (starts && ends && (at == 0 || sql[at - 1] != '"')) {
        sql.replace(at, w.size(), replacement);
        // Moves past the replacement, so that text just put in is not searched for the same word
        // again.
        at += std::string(replacement).size();
      } else {
        at += w.size();
      }
    }
  }
  return sql;
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& target, const StoreRetry& retry) {
  // The constructor connects and migrates, and throws StoreError when either fails, so a store
  // that is returned has had its tables brought up to date.
  return std::make_unique<PostgresStore>(target, retry);
}

}  // namespace tq37collect
