// The SQLite store on a real file: its tables and their version, what a
// harvest stores and decides, the view users read, and a store that cannot
// write.
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "schema.h"

namespace tq37collect {
namespace {

// Each test gets a folder and a store file of its own. Open gives a new store object on that same
// file at each call, and Query looks at the file from outside through a separate connection, so a
// test sees what was committed rather than what a Store holds in memory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tq37-store-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/collect.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Store> Open() { return OpenStore("sqlite", path_); }

  // One column of every row of a query, as text, on a connection of its own.
  std::vector<std::string> Query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    // The lambda captures nothing, as SQLite takes a plain function pointer; rows reaches it
    // through the void pointer. A row's columns are joined with a bar and a null reads NULL, as in
    // hall-a|3|harvested|NULL. Returning anything but 0 would stop the query.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int count, char** values, char**) {
          std::string row;
          for (int i = 0; i < count; ++i) {
            if (i > 0) row.push_back('|');
            row.append(values[i] ? values[i] : "NULL");
          }
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }

  Batch BatchOf(const std::string& device, Records records) {
    Batch b;
    b.device = device;
    b.place = Place{"hall-a", 3};
    b.read_at = "2027-01-03T11:22:57.123Z";
    b.records = std::move(records);
    return b;
  }

  std::string dir_, path_;
};

constexpr const char* kDevice = "02:00:5E:10:00:01";

TEST_F(StoreTest, MakesItsTablesOnceAtTheirVersionInWalMode) {
  Open();
  Open();  // opening again migrates nothing
  // Each migration raises the version by one, so a store that is up to date has as many as there
  // are.
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            std::vector<std::string>{std::to_string(kMigrations.size())});
  EXPECT_EQ(Query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(StoreTest, RefusesAStoreOfANewerVersion) {
  Open();
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  try {
    Open();
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("has tables of version 99, newer than this tq37 knows"),
              std::string::npos)
        << e.what();
  }
}

// A file as each version before this program's left it, with rows in it,
// brought to this version in place, its rows kept. Version 0 is a file that
// holds a table of its own: the store's are made beside it.
class MigrationTest : public StoreTest, public ::testing::WithParamInterface<int> {
 protected:
  // sqlite3_exec runs the statements of the text in turn and stops at the first that fails. An
  // error message is set only then, and sqlite3_free takes a null as well.
  void Write(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
};

TEST_P(MigrationTest, AStoreOfAVersionBeforeIsMigratedInPlace) {
  const int from = GetParam();
  Write("CREATE TABLE site_notes (note TEXT); INSERT INTO site_notes VALUES ('kept')");
  // Builds a file of the wanted version: migration v takes version v to v + 1, and the new number
  // is written in the same transaction. For 2, migrations 0 and 1 run; for 0 none does, and the
  // file has only site_notes.
  for (int v = 0; v < from; ++v) {
    Write("BEGIN; " + std::string(kMigrations[static_cast<size_t>(v)]) +
          "; UPDATE schema_version SET version = " + std::to_string(v + 1) + "; COMMIT");
  }
  if (from >= 1) {
    // Rows in the columns of version 1, which later versions keep.
    Write(R"sql(
        INSERT INTO devices (ethernet, first_seen, last_seq) VALUES ('02:00:5E:10:00:01', 'then', 1);
        INSERT INTO batches (device_id, line, address, read_at, first_seq, count)
          SELECT id, 'hall-a', 3, '2027-01-03T11:22:57.123Z', 1, 1 FROM devices;
        INSERT INTO stored_records (device_id, seq, batch_id, record)
          SELECT device_id, 1, id, '0000002A' FROM batches;
        INSERT INTO places (line, address, ethernet, outcome) VALUES ('hall-a', 3,
          '02:00:5E:10:00:01', 'harvested'))sql");
  }
  auto store = Open();
  EXPECT_EQ(Query("SELECT version FROM schema_version"),
            std::vector<std::string>{std::to_string(kMigrations.size())});
  EXPECT_EQ(Query("SELECT note FROM site_notes"), std::vector<std::string>{"kept"});
  if (from >= 1) {
    EXPECT_EQ(store->History(kDevice).since_clear, Records{"0000002A"});
    EXPECT_EQ(Query("SELECT seq, record FROM records"), std::vector<std::string>{"1|0000002A"});
    // The place's later columns begin empty.
    EXPECT_EQ(Query("SELECT line, address, outcome, answered_at FROM places"),
              std::vector<std::string>{"hall-a|3|harvested|NULL"});
  }
}

// Range leaves its end out, so this runs from 0 to one before the current version.
INSTANTIATE_TEST_SUITE_P(From, MigrationTest,
                         ::testing::Range(0, static_cast<int>(kMigrations.size())),
                         [](const auto& info) { return "version" + std::to_string(info.param); });

TEST_F(StoreTest, NumbersEachDevicesRecordsFromOneWithoutGaps) {
  auto store = Open();
  DeviceHistory h = store->History(kDevice);
  EXPECT_EQ(h.last_seq, 0);
  store->Commit(BatchOf(kDevice, {"00000001", "00000002"}));
  // A second device commits between the first's two batches: its record gets seq 1, and the first
  // device goes on with 3.
  store->History("02:00:5E:10:00:02");
  store->Commit(BatchOf("02:00:5E:10:00:02", {"000000AA"}));
  store->Commit(BatchOf(kDevice, {"00000003"}));
  EXPECT_EQ(
      Query("SELECT device, line, address, seq, read_at, record FROM records"
            " ORDER BY device, seq"),
      (std::vector<std::string>{"02:00:5E:10:00:01|hall-a|3|1|2027-01-03T11:22:57.123Z|00000001",
                                "02:00:5E:10:00:01|hall-a|3|2|2027-01-03T11:22:57.123Z|00000002",
                                "02:00:5E:10:00:01|hall-a|3|3|2027-01-03T11:22:57.123Z|00000003",
                                "02:00:5E:10:00:02|hall-a|3|1|2027-01-03T11:22:57.123Z|000000AA"}));
  h = store->History(kDevice);
  EXPECT_EQ(h.last_seq, 3);
  EXPECT_EQ(h.since_clear, (Records{"00000001", "00000002", "00000003"}));
}

TEST_F(StoreTest, AKnownClearEndsWhatIsComparedNotWhatIsKept) {
  auto store = Open();
  store->History(kDevice);
  Batch batch = BatchOf(kDevice, {"00000001", "00000002"});
  batch.intend_clear = true;
  // A commit that intends a clear returns that clear's id, which stays pending in the history
  // until its outcome is told. through_seq is the device's last seq at that point, here 2.
  const int64_t clear = store->Commit(batch).value();
  EXPECT_EQ(store->History(kDevice).pending->id, clear);
  EXPECT_EQ(store->History(kDevice).pending->through_seq, 2);
  store->ClearDone(clear, 12.5);
  const DeviceHistory h = store->History(kDevice);
  EXPECT_FALSE(h.pending);
  EXPECT_TRUE(h.since_clear.empty());
  // The clear empties since_clear but not the numbering: last_seq stays 2, so the next record gets
  // seq 3 even though its text equals that of seq 1.
  EXPECT_EQ(h.last_seq, 2);
  store->Commit(BatchOf(kDevice, {"00000001"}));  // the same record again is a new one
  EXPECT_EQ(Query("SELECT seq, record FROM records ORDER BY seq"),
            (std::vector<std::string>{"1|00000001", "2|00000002", "3|00000001"}));
  EXPECT_EQ(Query("SELECT outcome, window_ms FROM clears"),
            std::vector<std::string>{"cleared|12.5"});
}

// Two clears whose outcome was not known at first, each settled by the next batch. After acted
// with reset, since_clear starts over with that batch's own records; after not acted it stays as
// it was, since the device still held them.
TEST_F(StoreTest, ADecisionOnAClearOfUnknownOutcomeIsKept) {
  auto store = Open();
  store->History(kDevice);
  Batch first = BatchOf(kDevice, {"00000001"});
  first.intend_clear = true;
  store->Commit(first);
  Batch acted = BatchOf(kDevice, {"00000002"});
  acted.verdict = ClearVerdict::kActed;
  acted.reset = true;
  store->Commit(acted);
  const DeviceHistory h = store->History(kDevice);
  EXPECT_FALSE(h.pending);
  EXPECT_EQ(h.since_clear, Records{"00000002"});
  Batch intent = BatchOf(kDevice, {});
  intent.intend_clear = true;
  store->Commit(intent);
  Batch not_acted = BatchOf(kDevice, {});
  not_acted.verdict = ClearVerdict::kNotActed;
  store->Commit(not_acted);
  EXPECT_EQ(store->History(kDevice).since_clear, Records{"00000002"});
  EXPECT_EQ(Query("SELECT outcome FROM clears ORDER BY id"),
            (std::vector<std::string>{"acted", "not acted"}));
}

TEST_F(StoreTest, AWithdrawnIntentLeavesNothingPending) {
  auto store = Open();
  store->History(kDevice);
  Batch batch = BatchOf(kDevice, {"00000001", "00000002"});
  batch.intend_clear = true;
  store->WithdrawClear(store->Commit(batch).value());
  EXPECT_FALSE(store->History(kDevice).pending);
  EXPECT_FALSE(store->Commit(BatchOf(kDevice, {"00000003"})));  // no intent, no id
}

TEST_F(StoreTest, StatusHasEachPlaceAndItsDevice) {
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
  // No device is set, as the place gave no reply, so Status shows an empty one for it, with its
  // failures and next try.
  Attempt dead;
  dead.place = Place{"hall-a", 4};
  dead.at = a.at;
  dead.outcome = "no reply";
  dead.failures = 2;
  dead.retry_at = "2027-01-03T11:23:30.000Z";
  store->Note(dead);
  const auto all = store->Status();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device, kDevice);
  EXPECT_EQ(all[0].records, 1);
  EXPECT_TRUE(all[0].full);
  EXPECT_EQ(all[0].drift_seconds, -4);
  // Status draws on both calls: the record count comes from the commit, while last_harvest,
  // 11:22:58, is the attempt's time and not the batch's 11:22:57.123.
  EXPECT_EQ(all[0].last_harvest, a.at);
  EXPECT_EQ(all[1].device, "");
  EXPECT_EQ(all[1].failures, 2u);
  EXPECT_EQ(all[1].retry_at, dead.retry_at);
  // RequestRelease says whether the store knows the device: the second address was never stored,
  // so it gets false.
  ASSERT_TRUE(store->RequestRelease(kDevice));
  EXPECT_TRUE(store->History(kDevice).release_requested);
  EXPECT_FALSE(store->RequestRelease("02:00:5E:10:00:09"));
}

// The lock belongs to the Store object, not to the process: a second store in the same program is
// refused it, and gets it once the first is destroyed.
TEST_F(StoreTest, OneCollectorAStore) {
  auto first = Open();
  auto second = Open();
  EXPECT_TRUE(first->TakeCollectorLock());
  EXPECT_FALSE(second->TakeCollectorLock());
  first.reset();
  EXPECT_TRUE(second->TakeCollectorLock());
}

// A store whose file cannot grow (a file-size limit: the system refuses the
// write as on a full disk) fails the commit and keeps what it had.
TEST_F(StoreTest, ACommitThatCannotBeWrittenFailsAndKeepsWhatWasThere) {
  {
    // This store is closed before the fork, as an SQLite connection must not be carried into a
    // child process.
    auto store = Open();
    store->History(kDevice);
    store->Commit(BatchOf(kDevice, {"00000001"}));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ would end the child by default; ignored, it leaves the write to fail with an error
    // that the store can report.
    signal(SIGXFSZ, SIG_IGN);
    auto store = Open();
    Records many;
    for (int i = 0; i < 20000; ++i) many.push_back("0000FFFF");
    // Set after Open, so that the commit is what meets it. 20000 records of 8 characters are
    // 160000 bytes, well over the 65536 allowed.
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      store->Commit(BatchOf(kDevice, many));
    } catch (const StoreError& e) {
      // _exit skips the destructors and exit handlers that the child copied from the test program.
      // Code 0 needs a message that begins with the store and its path.
      _exit(std::string(e.what()).find("the store " + path_) == 0 ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: committed; 2: a message that names no store";
  // Only the first commit's record is there: nothing of the 20000 was kept.
  EXPECT_EQ(Open()->History(kDevice).last_seq, 1);
}

}  // namespace
}  // namespace tq37collect
