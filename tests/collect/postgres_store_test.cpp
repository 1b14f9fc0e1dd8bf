// The PostgreSQL store against a real PostgreSQL 15 that the test starts:
// the same tables, records and decisions as SQLite's kind, the schema made
// once by collectors that start together, the lines' locks between two
// collectors' sessions, writes refused once the session that held a line is
// gone, a URL with a password refused, and a database that stops answering
// and comes back.
#include "postgres_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "postgres_server.h"
#include "process.h"
#include "schema.h"
#include "store.h"

namespace tq37collect {
namespace {

using std::chrono::milliseconds;
using tq37test::PostgresServer;

constexpr const char* kDevice = "02:00:5E:10:00:01";
constexpr milliseconds kCallBound{300};

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.error().empty()) {
      if (PostgresServer::Required()) FAIL() << server_.error();
      GTEST_SKIP() << server_.error();
    }
    url_ = server_.CreateDatabase("collect");
  }

  std::unique_ptr<Store> Open(const StoreRetry& retry = {}) {
    return OpenStore("postgresql", url_, retry);
  }
  std::vector<std::string> Query(const std::string& sql) { return server_.Query("collect", sql); }

  static Batch BatchOf(const std::string& device, Records records) {
    Batch b;
    b.device = device;
    b.place = Place{"hall-a", 3};
    b.read_at = "2027-01-03T11:22:57.123Z";
    b.records = std::move(records);
    return b;
  }
  // The intent to clear what is stored of the device: its id.
  static int64_t IntendClear(Store& store, const std::string& device) {
    Batch intent = BatchOf(device, {});
    intent.intend_clear = true;
    return store.Commit(intent).value();
  }

  PostgresServer server_;
  std::string url_;
};

// ---- The tables ---------------------------------------------------------------

TEST_F(PostgresStoreTest, CollectorsStartingTogetherMakeTheTablesOnce) {
  std::vector<std::thread> starting;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    starting.emplace_back([&] {
      try {
        Open();
      } catch (const StoreError&) {
        ++failed;
      }
    });
  }
  for (std::thread& t : starting) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            std::vector<std::string>{std::to_string(kMigrations.size())});
}

// Every table and the view with SQLite's columns, in SQLite's order.
TEST_F(PostgresStoreTest, HasTheTablesAndColumnsOfSqlites) {
  Open();
  tq37test::TempDir dir;
  const std::string file = dir.File("collect.db");
  OpenStore("sqlite", file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> sqlite_columns;
  sqlite3_exec(
      db,
      "SELECT m.name || '.' || p.name FROM sqlite_master m, pragma_table_info(m.name) p"
      " WHERE m.type IN ('table', 'view') ORDER BY m.name, p.cid",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &sqlite_columns, nullptr);
  sqlite3_close(db);
  const auto postgres_columns = Query(
      "SELECT table_name || '.' || column_name FROM information_schema.columns"
      " WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position");
  EXPECT_FALSE(sqlite_columns.empty());
  EXPECT_EQ(postgres_columns, sqlite_columns);
}

// A database as each version before this program's left it, with rows in
// it, brought to this version in place, its rows kept. Version 0 is a
// database that holds tables of its own: the store's are made beside them.
class MigrationTest : public PostgresStoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(MigrationTest, AStoreOfAVersionBeforeIsMigratedInPlace) {
  const int from = GetParam();
  EXPECT_TRUE(
      Query("CREATE TABLE site_notes (note text); INSERT INTO site_notes VALUES ('kept')").empty());
  for (int v = 0; v < from; ++v) {
    EXPECT_TRUE(Query("BEGIN; " + PostgresMigration(kMigrations[static_cast<size_t>(v)]) +
                      "; UPDATE schema_version SET version = " + std::to_string(v + 1) + "; COMMIT")
                    .empty());
  }
  if (from >= 1) {
    // Rows in the columns of version 1, which later versions keep.
    EXPECT_TRUE(Query(R"sql(
        INSERT INTO devices (ethernet, first_seen, last_seq) VALUES ('02:00:5E:10:00:01', 'then', 1);
        INSERT INTO batches (device_id, line, address, read_at, first_seq, count)
          SELECT id, 'hall-a', 3, '2027-01-03T11:22:57.123Z', 1, 1 FROM devices;
        INSERT INTO stored_records (device_id, seq, batch_id, record)
          SELECT device_id, 1, id, '0000002A' FROM batches)sql")
                    .empty());
  }
  auto store = Open();
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            std::vector<std::string>{std::to_string(kMigrations.size())});
  EXPECT_EQ(Query("SELECT note FROM site_notes"), std::vector<std::string>{"kept"});
  if (from >= 1) {
    EXPECT_EQ(store->History(kDevice).since_clear, Records{"0000002A"});
    EXPECT_EQ(Query("SELECT seq, record FROM records"), std::vector<std::string>{"1|0000002A"});
  }
}

INSTANTIATE_TEST_SUITE_P(From, MigrationTest,
                         ::testing::Range(0, static_cast<int>(kMigrations.size())),
                         [](const auto& info) { return "version" + std::to_string(info.param); });

TEST_F(PostgresStoreTest, RefusesAStoreOfANewerVersion) {
  Open();
  Query("UPDATE schema_version SET version = 99");
  try {
    Open();
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("has tables of version 99, newer than this tq37 knows"),
              std::string::npos)
        << e.what();
  }
}

TEST(PostgresTarget, APasswordIsRefusedWhereverItIsWritten) {
  struct Case {
    const char* target;
    const char* problem;  // a part of the problem named, "" for none
  };
  const Case cases[] = {
      {"postgresql://collector@db.example:5432/fleet", ""},
      {"postgresql://collector@db.example/fleet?sslmode=verify-full", ""},
      {"host=db.example user=collector dbname=fleet", ""},
      {"postgresql://collector:secret@db.example/fleet", "holds a password"},
      {"postgresql://collector@db.example/fleet?password=secret", "holds a password"},
      {"host=db.example password=secret dbname=fleet", "holds a password"},
      {"host=db.example dbname", "cannot read it"},
      {"postgresql://db.example/fleet?nonsense=1", "cannot read it"},
  };
  for (const Case& c : cases) {
    const std::string problem = PostgresTargetProblem(c.target);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.target;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.target << ": " << problem;
      EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }
  }
}

// ---- What a harvest stores, as SQLite's kind stores it ---------------------------------

// The same steps on both kinds of store: the view users read and what the
// next harvest is given agree.
TEST_F(PostgresStoreTest, StoresAndDecidesAsSqlitesKindDoes) {
  tq37test::TempDir dir;
  auto postgres = Open();
  auto sqlite = OpenStore("sqlite", dir.File("collect.db"));
  const auto steps = [](Store& store) {
    store.History(kDevice);
    store.Commit(BatchOf(kDevice, {"00000001", "00000002"}));
    store.History("02:00:5E:10:00:02");
    store.Commit(BatchOf("02:00:5E:10:00:02", {"000000AA"}));
    store.ClearDone(IntendClear(store, kDevice), 12.5);
    Batch again = BatchOf(kDevice, {"00000001"});  // the same record after a clear is new
    again.intend_clear = true;                     // and its clear's outcome never known
    EXPECT_TRUE(store.Commit(again));
    Batch acted = BatchOf(kDevice, {"00000007"});
    acted.verdict = ClearVerdict::kActed;
    acted.reset = true;
    store.Commit(acted);
    store.WithdrawClear(IntendClear(store, kDevice));
    Batch full = BatchOf("02:00:5E:10:00:02", {"000000AB"});
    full.full = true;
    store.Commit(full);
  };
  steps(*postgres);
  steps(*sqlite);
  for (const char* device : {kDevice, "02:00:5E:10:00:02"}) {
    const DeviceHistory p = postgres->History(device), s = sqlite->History(device);
    EXPECT_EQ(p.since_clear, s.since_clear) << device;
    EXPECT_EQ(p.last_seq, s.last_seq) << device;
    EXPECT_EQ(p.pending.has_value(), s.pending.has_value()) << device;
    EXPECT_EQ(p.full, s.full) << device;
    EXPECT_EQ(p.place, s.place) << device;
  }
  EXPECT_TRUE(postgres->History("02:00:5E:10:00:02").full);
  EXPECT_EQ(postgres->History(kDevice).since_clear, Records{"00000007"});
  // A device the store never met: refused, nothing written, and the session goes on.
  EXPECT_THROW(postgres->Commit(BatchOf("02:00:5E:10:00:77", {"00000001"})), StoreError);
  EXPECT_EQ(Query("SELECT count(*) FROM batches b JOIN devices d ON d.id = b.device_id"
                  " WHERE d.ethernet = '02:00:5E:10:00:77'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(
      Query("SELECT device, line, address, seq, read_at, record FROM records"
            " ORDER BY device, seq"),
      (std::vector<std::string>{"02:00:5E:10:00:01|hall-a|3|1|2027-01-03T11:22:57.123Z|00000001",
                                "02:00:5E:10:00:01|hall-a|3|2|2027-01-03T11:22:57.123Z|00000002",
                                "02:00:5E:10:00:01|hall-a|3|3|2027-01-03T11:22:57.123Z|00000001",
                                "02:00:5E:10:00:01|hall-a|3|4|2027-01-03T11:22:57.123Z|00000007",
                                "02:00:5E:10:00:02|hall-a|3|1|2027-01-03T11:22:57.123Z|000000AA",
                                "02:00:5E:10:00:02|hall-a|3|2|2027-01-03T11:22:57.123Z|000000AB"}));
  EXPECT_EQ(Query("SELECT through_seq, outcome, window_ms FROM clears ORDER BY id"),
            (std::vector<std::string>{"2|cleared|12.5", "3|acted|NULL", "4|withdrawn|NULL"}));
}

TEST_F(PostgresStoreTest, StatusHasEachPlaceAndItsDevice) {
  auto store = Open();
  store->History(kDevice);
  Batch full = BatchOf(kDevice, {"00000001"});
  full.full = true;
  store->Commit(full);
  Attempt a;
  a.place = Place{"hall-a", 3};
  a.device = kDevice;
  a.at = "2027-01-03T11:22:58.000Z";
  a.harvested = true;
  a.outcome = "full";
  a.drift_seconds = -4;
  store->Note(a);
  Attempt dead;
  dead.place = Place{"hall-a", 4};
  dead.at = a.at;
  dead.outcome = "no reply";
  dead.failures = 2;
  dead.retry_at = "2027-01-03T11:23:30.000Z";
  store->Note(dead);
  store->History("02:00:5E:10:00:09");  // met, never noted at a place
  const auto all = store->Status();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].place);
  EXPECT_EQ(all[0].device, "02:00:5E:10:00:09");
  EXPECT_EQ(all[1].device, kDevice);
  EXPECT_EQ(all[1].records, 1);
  EXPECT_TRUE(all[1].full);
  EXPECT_EQ(all[1].drift_seconds, -4);
  EXPECT_EQ(all[1].last_harvest, a.at);
  EXPECT_EQ(all[2].device, "");
  EXPECT_EQ(all[2].failures, 2u);
  EXPECT_EQ(all[2].retry_at, dead.retry_at);
  ASSERT_TRUE(store->RequestRelease(kDevice));
  EXPECT_TRUE(store->History(kDevice).release_requested);
  EXPECT_FALSE(store->RequestRelease("02:00:5E:10:00:08"));
}

// ---- Lines ---------------------------------------------------------------------------

TEST_F(PostgresStoreTest, ALineIsHeldByOneCollectorAndTakenWhenItsSessionEnds) {
  auto first = Open();
  auto second = Open();
  auto mine = first->ForLine("rfc2217://10.0.0.7:4001", kCallBound);
  auto theirs = second->ForLine("rfc2217://10.0.0.7:4001", kCallBound);
  const auto taken_at = std::chrono::steady_clock::now();
  const LineHold held = mine->Hold();
  ASSERT_EQ(held.state, LineHold::State::kHeld) << held.message;
  // A line just taken waits out whoever may have held it before.
  EXPECT_GE(held.next, taken_at + TakeOverWait(kCallBound) - milliseconds(50));
  EXPECT_FALSE(mine->MayCall());
  const LineHold refused = theirs->Hold();
  EXPECT_EQ(refused.state, LineHold::State::kElsewhere);
  EXPECT_NE(refused.message.find("held by tq37 collect "), std::string::npos) << refused.message;
  auto holders = first->Holders({"rfc2217://10.0.0.7:4001", "tcp://10.0.0.8:4001"});
  EXPECT_TRUE(
      holders["rfc2217://10.0.0.7:4001"].starts_with("this collector (from 127.0.0.1, since "))
      << holders["rfc2217://10.0.0.7:4001"];
  EXPECT_EQ(holders["tcp://10.0.0.8:4001"], "");
  holders = second->Holders({"rfc2217://10.0.0.7:4001"});
  EXPECT_TRUE(holders["rfc2217://10.0.0.7:4001"].starts_with("tq37 collect "))
      << holders["rfc2217://10.0.0.7:4001"];
  std::this_thread::sleep_until(held.next);
  EXPECT_TRUE(mine->MayCall());
  // Another line of the same name on another host is another lock.
  EXPECT_EQ(theirs->Hold().state, LineHold::State::kElsewhere);
  EXPECT_EQ(second->ForLine("tcp://10.0.0.8:4001", kCallBound)->Hold().state,
            LineHold::State::kHeld);
  mine.reset();
  first.reset();  // its session ends, and its locks with it, as soon as its server process has
  LineHold taken = theirs->Hold();
  for (int i = 0; i < 100 && taken.state != LineHold::State::kHeld; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    taken = theirs->Hold();
  }
  EXPECT_EQ(taken.state, LineHold::State::kHeld) << taken.message;
}

TEST_F(PostgresStoreTest, WritesForALineStopWhenItsSessionEndsUntilItIsHeldAgain) {
  auto store = Open(StoreRetry{milliseconds(50), milliseconds(200)});
  auto line = store->ForLine("/dev/ttyUSB0", kCallBound);
  ASSERT_EQ(line->Hold().state, LineHold::State::kHeld);
  line->History(kDevice);
  line->Commit(BatchOf(kDevice, {"00000001"}));
  // The database ends the collector's session, as on a restart or a cut.
  Query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE application_name LIKE 'tq37 collect %'");
  EXPECT_THROW(line->Commit(BatchOf(kDevice, {"00000002"})), StoreError);
  EXPECT_FALSE(line->MayCall());
  // A new session: what the line writes is refused until it holds it again.
  store->Status();
  try {
    line->Commit(BatchOf(kDevice, {"00000002"}));
    FAIL() << "a write for a line that the session does not hold";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("no longer holds the line /dev/ttyUSB0"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(line->MayCall());
  const LineHold again = line->Hold();
  ASSERT_EQ(again.state, LineHold::State::kHeld) << again.message;
  EXPECT_GT(again.next, std::chrono::steady_clock::now());
  line->Commit(BatchOf(kDevice, {"00000002"}));
  EXPECT_EQ(Query("SELECT seq, record FROM records ORDER BY seq"),
            (std::vector<std::string>{"1|00000001", "2|00000002"}));
}

TEST_F(PostgresStoreTest, ADatabaseThatStopsAnsweringIsTriedAgainAfterAGrowingPause) {
  auto store = Open(StoreRetry{milliseconds(200), milliseconds(800)});
  auto line = store->ForLine("/dev/ttyUSB0", kCallBound);
  ASSERT_EQ(line->Hold().state, LineHold::State::kHeld);
  server_.Stop();
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 5; ++i) {
    const auto now = std::chrono::steady_clock::now();
    const LineHold h = line->Hold();
    ASSERT_EQ(h.state, LineHold::State::kUnreachable);
    EXPECT_NE(h.message.find("cannot be reached"), std::string::npos) << h.message;
    pauses.push_back(std::chrono::duration_cast<milliseconds>(h.next - now));
    EXPECT_EQ(line->Hold().state, LineHold::State::kUnreachable);  // not tried before next
    std::this_thread::sleep_until(h.next);
  }
  // 200, 400, 800, 800, 800 ms, each as long as a try takes less; counted
  // here from before the call, so a loaded machine may add a little.
  const milliseconds expected[] = {milliseconds(200), milliseconds(400), milliseconds(800),
                                   milliseconds(800), milliseconds(800)};
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_LE(pauses[i], expected[i] + milliseconds(50)) << i;
    EXPECT_GE(pauses[i], expected[i] - milliseconds(150)) << i;
  }
  EXPECT_THROW(line->Commit(BatchOf(kDevice, {"00000001"})), StoreError);
  ASSERT_TRUE(server_.Start()) << server_.error();
  std::this_thread::sleep_for(milliseconds(850));
  const LineHold back = line->Hold();
  EXPECT_EQ(back.state, LineHold::State::kHeld) << back.message;
  line->History(kDevice);
  line->Commit(BatchOf(kDevice, {"00000001"}));
  EXPECT_EQ(Query("SELECT count(*) FROM records"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tq37collect
