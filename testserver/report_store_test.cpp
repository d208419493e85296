#include "testserver/report_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"

namespace ombrel::testserver {
namespace {

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTempDir(std::string("ombrel-store-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 "-");
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ReportStore> Open() {
    std::string error;
    auto store = ReportStore::Open(dir_.string(), &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  static std::optional<StoredIds> Add(ReportStore& s, std::string_view body) {
    return s.Add(*ParseReportBody(body), body, "127.0.0.1", "2026-01-01T00:00:00Z");
  }

  std::filesystem::path dir_;
};

// Reports added in a group reach a reading connection all at once, at the
// group's commit.
TEST_F(ReportStoreTest, AGroupOfReportsIsCommittedTogether) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  auto reader = ReportStore::OpenReader(store->path(), &error);
  ASSERT_TRUE(reader) << error;
  ASSERT_TRUE(Add(*store, "plugin=act"));
  ASSERT_TRUE(store->BeginGroup());
  const auto first = Add(*store, "plugin=act&n=1");
  const auto second = Add(*store, "plugin=act&n=2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->report_id, first->report_id + 1);
  EXPECT_EQ(second->test_id, first->test_id + 1);
  EXPECT_EQ(reader->Count(), 1) << "seen before the commit";
  ASSERT_TRUE(store->CommitGroup());
  EXPECT_EQ(reader->Count(), 3);
  const auto got = reader->Get(second->report_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->raw_body, "plugin=act&n=2");
  // A reading connection stores nothing.
  EXPECT_FALSE(Add(*reader, "plugin=act"));
  EXPECT_EQ(store->Count(), 3);
}

TEST_F(ReportStoreTest, GroupIdsComeFromTheBodyOrAreNew) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    const char* body;
    int64_t report_id, test_id;
  };
  // A new group id is above every id stored so far, the agent's own included.
  const std::vector<Case> cases = {
      {"plugin=act", 1, 1},          {"plugin=act&testid=40", 2, 40}, {"plugin=speed", 3, 41},
      {"plugin=act&testid=5", 4, 5}, {"plugin=act&testid=0", 5, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto ids = Add(*store, c.body);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->report_id, c.report_id);
    EXPECT_EQ(ids->test_id, c.test_id);
  }
  const auto list = store->List(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 5);  // newest first
  EXPECT_EQ(list[1].id, 4);
  EXPECT_EQ(store->Count(), 5);
}

TEST_F(ReportStoreTest, ReportsSurviveReopeningWithEveryField) {
  const std::string body = "plugin=act&detail.console=a%0Ab&x=&x=2&bin=%00%FF";
  {
    auto store = Open();
    ASSERT_TRUE(Add(*store, body));
  }
  auto store = Open();
  ASSERT_TRUE(store);
  const auto r = store->Get(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plugin, "act");
  EXPECT_EQ(r->raw_body, body);
  EXPECT_EQ(r->fields, ParseReportBody(body)->fields);
  EXPECT_EQ(r->fields.back().second, std::string("\0\xff", 2));
  EXPECT_FALSE(store->Get(2));
}

TEST_F(ReportStoreTest, RefusesADatabaseOfANewerSchema) {
  Open().reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "reports.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(ReportStore::Open(dir_.string(), &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// A store of the first schema (no keys) is taken over as it is: its reports
// read back unchanged and without a key, new ones get theirs.
TEST_F(ReportStoreTest, AStoreOfTheFirstSchemaKeepsItsReports) {
  std::filesystem::create_directories(dir_);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "reports.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, plugin TEXT "
                   "NOT NULL, test_id INTEGER NOT NULL, received_at TEXT NOT NULL, peer TEXT "
                   "NOT NULL, raw_body BLOB NOT NULL);"
                   "CREATE TABLE report_fields (report_id INTEGER NOT NULL REFERENCES "
                   "reports(id) ON DELETE CASCADE, position INTEGER NOT NULL, name TEXT NOT "
                   "NULL, value TEXT NOT NULL, PRIMARY KEY (report_id, position));"
                   "INSERT INTO reports VALUES (1, 'act', 7, '2025-01-01T00:00:00Z', "
                   "'192.0.2.1', 'plugin=act&x=1');"
                   "INSERT INTO report_fields VALUES (1, 0, 'plugin', 'act'), (1, 1, 'x', '1');"
                   "PRAGMA user_version=1;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  auto store = Open();
  ASSERT_TRUE(store);
  const auto old = store->Get(1);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->peer, "192.0.2.1");
  EXPECT_EQ(old->raw_body, "plugin=act&x=1");
  EXPECT_EQ(old->fields.size(), 2u);
  bool failed = true;
  EXPECT_EQ(store->Extent(1, &failed)->access_key, "");
  const auto ids = store->Add(*ParseReportBody("plugin=act"), "plugin=act", "127.0.0.1",
                              "2026-01-01T00:00:00Z", "00ff");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->test_id, 8);
  EXPECT_EQ(store->Extent(ids->report_id, &failed)->access_key, "00ff");
  EXPECT_EQ(store->Older(INT64_MAX, &failed)->access_key, "00ff");
  EXPECT_FALSE(failed);
  store.reset();
  EXPECT_TRUE(Open());  // and opens again at the new schema
}

TEST_F(ReportStoreTest, AWriteWaitsForAnotherWriter) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(Add(*store, "plugin=act"));
  // Another connection holds the write lock past the busy time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "reports.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 0);
  // (The store waits up to its busy time-out; keep the lock only briefly.)
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  // The write waits for the lock and then succeeds: nothing is lost.
  const auto ids = Add(*store, "plugin=speed");
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(ids);
  EXPECT_EQ(store->Count(), 2);
}

}  // namespace
}  // namespace ombrel::testserver
