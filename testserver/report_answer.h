#pragma once

// The answers that carry stored reports (the JSON API and the report pages),
// made a piece at a time as the socket takes them: a listing of any length
// holds one report and one piece in memory, and each piece is a bounded
// amount of work for the one event loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

class ReportAnswer {
 public:
  enum class Step {
    kPiece,   // `out` holds the next piece
    kWait,    // the next report does not fit the budget yet; ask again later
    kDone,    // the answer is complete
    kFailed,  // the store could not be read: the answer cannot be completed
  };
  // Sets what this answer holds to `bytes`; false, with nothing changed, when
  // that does not fit.
  using Charge = std::function<bool(size_t bytes)>;

  virtual ~ReportAnswer() = default;
  virtual Step Next(std::string* out) = 0;
};

enum class ReportForm { kJson, kHtml };

// The newest `limit` reports stored when it is made, newest first: a JSON
// array, or the list page. Each report is charged before it is read and
// given back once its text has gone.
std::unique_ptr<ReportAnswer> MakeListAnswer(ReportStore& store, ReportForm form, int limit,
                                             ReportAnswer::Charge charge);

// One report, read and charged by the caller: all of it as JSON, or its page.
std::unique_ptr<ReportAnswer> MakeReportAnswer(StoredReport report, ReportForm form);

}  // namespace ombrel::testserver
