#pragma once

// Stored test reports: one SQLite database in the data folder. Every report is
// written in one transaction before it is acknowledged, so a crash never loses
// a report the agent was told about.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/report_body.h"

struct sqlite3;

namespace ombrel::testserver {

struct StoredReport {
  int64_t id = 0;
  std::string plugin;
  int64_t test_id = 0;
  std::string received_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string peer;
  std::vector<Field> fields;
  std::string raw_body;
};

// What reading a report will cost, known before it is read: the size of its
// raw body (its decoded fields are never larger) and how many fields it has.
struct ReportExtent {
  int64_t id = 0;
  size_t raw_bytes = 0;
  size_t fields = 0;
  // What a reader other than the operator must show to read the report; ""
  // for reports stored before there were keys.
  std::string access_key;
};

struct StoredIds {
  int64_t report_id = 0;
  int64_t test_id = 0;
};

class ReportStore {
 public:
  static constexpr int kSchemaVersion = 2;

  ~ReportStore();
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Opens (creating when needed) "reports.sqlite" in `data_dir`, which is
  // created too. nullptr with a reason in `error` on failure, also when the
  // database was written by a newer schema.
  static std::unique_ptr<ReportStore> Open(const std::string& data_dir, std::string* error);
  // Another connection to the database at `path` (one that Open made), that
  // only reads: in WAL mode it reads committed reports while another
  // connection writes.
  static std::unique_ptr<ReportStore> OpenReader(const std::string& path, std::string* error);

  // Stores one report. Its test id is the body's, or a new group id above every
  // one stored so far. nullopt when the write failed (nothing is stored then).
  std::optional<StoredIds> Add(const ReportBody& body, std::string_view raw_body,
                               std::string_view peer, std::string_view received_at,
                               std::string_view access_key = {});

  // Reports added between BeginGroup and CommitGroup are committed together,
  // with one sync for all of them: none of them is stored before
  // CommitGroup returns true, and none at all when it returns false (nor
  // when BeginGroup did).
  bool BeginGroup();
  bool CommitGroup();

  // Newest first; `include_raw` adds the raw bodies.
  std::vector<StoredReport> List(int limit, bool include_raw = false);
  std::optional<StoredReport> Get(int64_t id, bool include_raw = true);
  int64_t Count();
  // The highest report id, 0 for none.
  int64_t NewestId();

  // The extent of the newest report with an id below `below`, or of report
  // `id`. nullopt when there is none, and then `*failed` tells whether the
  // store could not be read.
  std::optional<ReportExtent> Older(int64_t below, bool* failed);
  std::optional<ReportExtent> Extent(int64_t id, bool* failed);

  const std::string& path() const { return path_; }

 private:
  ReportStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  bool Exec(const char* sql, std::string* error = nullptr);
  bool LoadFields(StoredReport* report);

  sqlite3* db_;
  std::string path_;
};

// The current UTC time as stored with a report.
std::string UtcTimestamp();

}  // namespace ombrel::testserver
