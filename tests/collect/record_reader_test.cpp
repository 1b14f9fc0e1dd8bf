// The records as the fleet page reads them (record_reader.h), from both
// kinds of store: a real SQLite file and a PostgreSQL 15 that the test
// starts. The newest of a device, and pages of every record or of one
// device in the order of device and seq, which the CSV download takes.
#include "record_reader.h"

#include <gtest/gtest.h>

#include "postgres_server.h"
#include "process.h"
#include "store.h"

namespace tq37collect {
namespace {

using tq37test::PostgresServer;

constexpr const char* kFirst = "02:00:5E:10:00:01";
constexpr const char* kSecond = "02:00:5E:10:00:02";

Batch BatchOf(const std::string& device, Records records) {
  Batch b;
  b.device = device;
  b.place = Place{"hall-a", 3};
  b.read_at = "2027-01-03T11:22:57.123Z";
  b.records = std::move(records);
  return b;
}

// Two devices' records, the second's first, as a store holds them.
void Fill(Store& store) {
  store.History(kSecond);
  store.Commit(BatchOf(kSecond, {"000000AA"}));
  store.History(kFirst);
  store.Commit(BatchOf(kFirst, {"00000001", "00000002"}));
  store.Commit(BatchOf(kFirst, {"00000003"}));
}

std::vector<std::string> Texts(const std::vector<StoredRecord>& rows) {
  std::vector<std::string> out;
  for (const StoredRecord& r : rows) {
    out.push_back(r.device + " " + r.line + " " + std::to_string(r.address) + " " +
                  std::to_string(r.seq) + " " + r.read_at + " " + r.record);
  }
  return out;
}

class RecordReaderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    config_.store_kind = GetParam();
    if (GetParam() == "sqlite") {
      config_.store_path = folder_.File("collect.db");
    } else {
      server_ = std::make_unique<PostgresServer>();
      if (!server_->error().empty()) {
        if (PostgresServer::Required()) FAIL() << server_->error();
        GTEST_SKIP() << server_->error();
      }
      config_.store_url = server_->CreateDatabase("collect");
    }
    store_ = OpenStore(config_.store_kind, StoreTarget(config_));
    Fill(*store_);
  }

  tq37test::TempDir folder_;
  std::unique_ptr<PostgresServer> server_;
  Config config_;
  std::unique_ptr<Store> store_;
};

TEST_P(RecordReaderTest, TheNewestOfADeviceAndPagesInTheOrderOfDeviceAndSeq) {
  const auto reader = OpenRecordReader(config_);
  const std::string at = " hall-a 3 ", when = " 2027-01-03T11:22:57.123Z ";
  EXPECT_EQ(Texts(reader->Latest(kFirst, 2)),
            (std::vector<std::string>{kFirst + at + "3" + when + "00000003",
                                      kFirst + at + "2" + when + "00000002"}));
  EXPECT_TRUE(reader->Latest("02:00:5E:10:00:09", 50).empty());

  // Every record, two a page: the first device's, then the second's.
  std::vector<std::string> all;
  std::string device;
  int64_t seq = 0;
  for (int page = 0; page < 5; ++page) {
    const std::vector<StoredRecord> rows = reader->After(std::nullopt, device, seq, 2);
    if (rows.empty()) break;
    for (const std::string& text : Texts(rows)) all.push_back(text);
    device = rows.back().device;
    seq = rows.back().seq;
  }
  EXPECT_EQ(all,
            (std::vector<std::string>{
                kFirst + at + "1" + when + "00000001", kFirst + at + "2" + when + "00000002",
                kFirst + at + "3" + when + "00000003", kSecond + at + "1" + when + "000000AA"}));
  // One device alone.
  EXPECT_EQ(Texts(reader->After(std::string(kSecond), "", 0, 10)),
            (std::vector<std::string>{kSecond + at + "1" + when + "000000AA"}));
  EXPECT_TRUE(reader->After(std::string(kSecond), kSecond, 1, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordReaderTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tq37collect
