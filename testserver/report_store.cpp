#include "testserver/report_store.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/clock.h"

namespace ombrel::testserver {
namespace {

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void BindNull(int i) { sqlite3_bind_null(stmt_, i); }
  void Bind(int i, std::string_view s) {
    sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void BindBlob(int i, std::string_view s) {
    sqlite3_bind_blob64(stmt_, i, s.data(), s.size(), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plugin TEXT NOT NULL,
  test_id INTEGER NOT NULL,
  received_at TEXT NOT NULL,
  peer TEXT NOT NULL,
  raw_body BLOB NOT NULL,
  access_key TEXT
);
CREATE TABLE IF NOT EXISTS report_fields (
  report_id INTEGER NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX IF NOT EXISTS report_fields_name ON report_fields(name);
)sql";

// From one schema to the next; a store of an older schema keeps every row,
// and its reports have no access key (only the operator reads them).
constexpr const char* kMigrations[] = {
    /* 1 -> 2 */ "ALTER TABLE reports ADD COLUMN access_key TEXT;",
};

}  // namespace

std::string UtcTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  platform::UtcTime(now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

ReportStore::~ReportStore() {
  sqlite3_close(db_);
}

bool ReportStore::Exec(const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  if (error) *error = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return false;
}

std::unique_ptr<ReportStore> ReportStore::Open(const std::string& data_dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    *error = "cannot create data folder " + data_dir + ": " + ec.message();
    return nullptr;
  }
  const std::string path = (std::filesystem::path(data_dir) / "reports.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<ReportStore> store(new ReportStore(db, path));
  sqlite3_busy_timeout(db, 5000);
  std::string why;
  // WAL with full sync: a committed report is on disk when Add returns.
  if (!store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                   &why)) {
    *error = "cannot set up " + path + ": " + why;
    return nullptr;
  }
  int version = 0;
  {
    Statement st(db, "PRAGMA user_version");
    if (st.ok() && st.Step() == SQLITE_ROW) version = static_cast<int>(st.Int(0));
  }
  if (version > kSchemaVersion) {
    *error = path + " was written by a newer test server (schema " + std::to_string(version) + ")";
    return nullptr;
  }
  if (version < kSchemaVersion) {
    std::string steps;
    if (version == 0) {
      steps = kSchema;
    } else {
      for (int v = version; v < kSchemaVersion; ++v) steps += kMigrations[v - 1];
    }
    const std::string migrate = std::string("BEGIN IMMEDIATE;") + steps +
                                "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                "; COMMIT;";
    if (!store->Exec(migrate.c_str(), &why)) {
      store->Exec("ROLLBACK");
      *error = "cannot create the tables of " + path + ": " + why;
      return nullptr;
    }
  }
  // A new group id is the highest one so far plus one: with the index that
  // is a look-up, not a scan of every stored report. Made on every start, so
  // that a store made before it has it too; it changes no table.
  if (!store->Exec("CREATE INDEX IF NOT EXISTS reports_test_id ON reports(test_id)", &why)) {
    *error = "cannot index " + path + ": " + why;
    return nullptr;
  }
  return store;
}

std::unique_ptr<ReportStore> ReportStore::OpenReader(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open " + path + " for reading: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<ReportStore> store(new ReportStore(db, path));
  sqlite3_busy_timeout(db, 5000);
  return store;
}

std::optional<StoredIds> ReportStore::Add(const ReportBody& body, std::string_view raw_body,
                                          std::string_view peer, std::string_view received_at,
                                          std::string_view access_key) {
  // Inside a group the report is a savepoint of the group's transaction:
  // one that fails leaves the others in it untouched.
  const bool grouped = sqlite3_get_autocommit(db_) == 0;
  if (!Exec(grouped ? "SAVEPOINT report" : "BEGIN IMMEDIATE")) return std::nullopt;
  // Undoes the report on every way out but the last, an exception included.
  struct Undo {
    ReportStore* store;
    bool grouped;
    bool kept = false;
    ~Undo() {
      if (!kept) store->Exec(grouped ? "ROLLBACK TO report; RELEASE report" : "ROLLBACK");
    }
  } undo{this, grouped};
  auto fail = []() -> std::optional<StoredIds> { return std::nullopt; };
  StoredIds ids;
  if (body.test_id) {
    ids.test_id = *body.test_id;
  } else {
    Statement next(db_, "SELECT COALESCE(MAX(test_id), 0) + 1 FROM reports");
    if (!next.ok() || next.Step() != SQLITE_ROW) return fail();
    ids.test_id = next.Int(0);
  }
  {
    Statement ins(db_,
                  "INSERT INTO reports (plugin, test_id, received_at, peer, raw_body, access_key) "
                  "VALUES (?, ?, ?, ?, ?, ?)");
    if (!ins.ok()) return fail();
    ins.Bind(1, body.plugin);
    ins.Bind(2, ids.test_id);
    ins.Bind(3, received_at);
    ins.Bind(4, peer);
    ins.BindBlob(5, raw_body);
    if (access_key.empty()) {
      ins.BindNull(6);
    } else {
      ins.Bind(6, access_key);
    }
    if (ins.Step() != SQLITE_DONE) return fail();
    ids.report_id = sqlite3_last_insert_rowid(db_);
  }
  Statement field(db_,
                  "INSERT INTO report_fields (report_id, position, name, value) "
                  "VALUES (?, ?, ?, ?)");
  if (!field.ok()) return fail();
  int64_t position = 0;
  for (const auto& [name, value] : body.fields) {
    field.Bind(1, ids.report_id);
    field.Bind(2, position++);
    field.Bind(3, name);
    field.Bind(4, value);
    if (field.Step() != SQLITE_DONE) return fail();
    field.Reset();
  }
  if (!Exec(grouped ? "RELEASE report" : "COMMIT")) return fail();
  undo.kept = true;
  return ids;
}

bool ReportStore::BeginGroup() {
  return Exec("BEGIN IMMEDIATE");
}

bool ReportStore::CommitGroup() {
  if (Exec("COMMIT")) return true;
  Exec("ROLLBACK");
  return false;
}

bool ReportStore::LoadFields(StoredReport* report) {
  Statement st(db_, "SELECT name, value FROM report_fields WHERE report_id = ? ORDER BY position");
  if (!st.ok()) return false;
  st.Bind(1, report->id);
  while (st.Step() == SQLITE_ROW) report->fields.emplace_back(st.Text(0), st.Text(1));
  return true;
}

std::vector<StoredReport> ReportStore::List(int limit, bool include_raw) {
  std::vector<StoredReport> out;
  Statement st(db_,
               "SELECT id, plugin, test_id, received_at, peer, raw_body FROM reports "
               "ORDER BY id DESC LIMIT ?");
  if (!st.ok()) return out;
  st.Bind(1, int64_t{limit});
  while (st.Step() == SQLITE_ROW) {
    StoredReport r;
    r.id = st.Int(0);
    r.plugin = st.Text(1);
    r.test_id = st.Int(2);
    r.received_at = st.Text(3);
    r.peer = st.Text(4);
    if (include_raw) r.raw_body = st.Text(5);
    out.push_back(std::move(r));
  }
  for (StoredReport& r : out) LoadFields(&r);
  return out;
}

std::optional<StoredReport> ReportStore::Get(int64_t id, bool include_raw) {
  // The raw body is not read at all when it is not asked for: it is most of
  // a large report.
  Statement st(db_, include_raw ? "SELECT id, plugin, test_id, received_at, peer, raw_body "
                                  "FROM reports WHERE id = ?"
                                : "SELECT id, plugin, test_id, received_at, peer "
                                  "FROM reports WHERE id = ?");
  if (!st.ok()) return std::nullopt;
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  StoredReport r;
  r.id = st.Int(0);
  r.plugin = st.Text(1);
  r.test_id = st.Int(2);
  r.received_at = st.Text(3);
  r.peer = st.Text(4);
  if (include_raw) r.raw_body = st.Text(5);
  LoadFields(&r);
  return r;
}

namespace {

// length() of a blob is read from the record header, so an extent costs no
// more to read for a large report than for a small one.
std::optional<ReportExtent> ReadExtent(sqlite3* db, const char* where, int64_t value,
                                       bool* failed) {
  *failed = true;
  const std::string sql = std::string(
                              "SELECT id, length(raw_body), "
                              "(SELECT COUNT(*) FROM report_fields WHERE report_id = reports.id), "
                              "COALESCE(access_key, '') FROM reports WHERE ") +
                          where + " ORDER BY id DESC LIMIT 1";
  Statement st(db, sql.c_str());
  if (!st.ok()) return std::nullopt;
  st.Bind(1, value);
  const int rc = st.Step();
  if (rc == SQLITE_DONE) *failed = false;
  if (rc != SQLITE_ROW) return std::nullopt;
  *failed = false;
  return ReportExtent{st.Int(0), static_cast<size_t>(st.Int(1)), static_cast<size_t>(st.Int(2)),
                      st.Text(3)};
}

}  // namespace

std::optional<ReportExtent> ReportStore::Older(int64_t below, bool* failed) {
  return ReadExtent(db_, "id < ?", below, failed);
}

std::optional<ReportExtent> ReportStore::Extent(int64_t id, bool* failed) {
  return ReadExtent(db_, "id = ?", id, failed);
}

int64_t ReportStore::NewestId() {
  Statement st(db_, "SELECT COALESCE(MAX(id), 0) FROM reports");
  return st.ok() && st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

int64_t ReportStore::Count() {
  Statement st(db_, "SELECT COUNT(*) FROM reports");
  return st.ok() && st.Step() == SQLITE_ROW ? st.Int(0) : 0;
}

}  // namespace ombrel::testserver
