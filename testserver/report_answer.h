#pragma once

// The answers that carry stored reports (the JSON API and the report pages),
// made a piece at a time as the socket takes them: a listing of any length
// holds one report and one piece in memory, each piece is a bounded amount
// of work for the one event loop, and the store is read away from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "testserver/report_store.h"

namespace ombrel::testserver {

// Source bytes of one piece: its text comes out up to six times larger
// escaped.
inline constexpr size_t kAnswerPieceSource = 16 * 1024;

// What an answer holding a report of `extent` has in memory, at most: the
// report (its fields and, with `raw`, its raw body), the bookkeeping of its
// fields, and one piece on its way.
size_t ReportAnswerCost(const ReportExtent& extent, bool raw);

// Reads of the store for an answer, made away from the event loop. Each
// calls its `done` later, on the loop that asks for the answer's pieces (a
// reader in a test may call it at once); the answer asks for one read at a
// time.
class ReportReader {
 public:
  // The extent of the newest report below `below`: nullopt for none, and
  // then `failed` tells whether the store could not be read.
  using ExtentDone = std::function<void(std::optional<ReportExtent> extent, bool failed)>;
  // The report, without its raw body: nullopt when it cannot be read.
  using ReportDone = std::function<void(std::optional<StoredReport> report)>;

  virtual ~ReportReader() = default;
  virtual void Older(int64_t below, ExtentDone done) = 0;
  virtual void Get(int64_t id, ReportDone done) = 0;
};

class ReportAnswer {
 public:
  enum class Step {
    kPiece,    // `out` holds the next piece
    kWait,     // the next report does not fit the budget yet; ask again later
    kReading,  // a read of the store is on its way; ask again once it is done
    kDone,     // the answer is complete
    kFailed,   // the store could not be read: the answer cannot be completed
  };
  // Sets what this answer holds to `bytes`; false, with nothing changed, when
  // that does not fit.
  using Charge = std::function<bool(size_t bytes)>;

  virtual ~ReportAnswer() = default;
  virtual Step Next(std::string* out) = 0;
};

enum class ReportForm { kJson, kHtml };

// The newest `limit` reports up to report `newest_id`, newest first: a JSON
// array, or the list page, whose head tells `total` reports stored. Each
// report is charged before it is read and given back once its text has gone.
// A piece is never pending while a read is: a read is asked for only when
// everything before it has been handed out.
std::unique_ptr<ReportAnswer> MakeListAnswer(ReportReader& reader, ReportForm form, int limit,
                                             int64_t newest_id, int64_t total,
                                             ReportAnswer::Charge charge);

// One report, read and charged by the caller: all of it as JSON, or its page;
// with a `tester_key`, what its tester is shown (TesterView) and no raw body.
std::unique_ptr<ReportAnswer> MakeReportAnswer(StoredReport report, ReportForm form,
                                               std::string_view tester_key = {});

}  // namespace ombrel::testserver
