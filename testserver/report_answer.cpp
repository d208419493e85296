#include "testserver/report_answer.h"

#include <algorithm>

#include "testserver/web_text.h"

namespace ombrel::testserver {
namespace {

// A piece is sent once it holds this much; small reports share one.
constexpr size_t kPieceTarget = kAnswerPieceSource;

class ListAnswer final : public ReportAnswer {
 public:
  ListAnswer(ReportReader& reader, ReportForm form, int limit, int64_t newest_id, int64_t total,
             Charge charge)
      : reader_(reader),
        form_(form),
        left_(std::max(limit, 0)),
        charge_(std::move(charge)),
        // Reports that arrive while the answer is on its way are not in it, so
        // the count in the page's head stays true.
        cursor_(newest_id + 1) {
    if (form_ == ReportForm::kJson) {
      head_.assign(1, '[');
    } else {
      head_ = ReportListHtmlHead(total, std::min<int64_t>(total, left_));
    }
  }

  Step Next(std::string* out) override {
    *out += head_;
    head_.clear();
    while (out->size() < kPieceTarget) {
      switch (phase_) {
        case Phase::kText:
          if (text_->Next(kAnswerPieceSource - out->size(), out)) continue;
          // What the report held stays charged until the next one is: the
          // answer's room is never free for others in between.
          text_.reset();
          report_.reset();
          phase_ = Phase::kNext;
          continue;
        case Phase::kNext:
          if (left_ == 0) {
            charge_(0);
            *out += form_ == ReportForm::kHtml ? ReportListHtmlTail(listed_) : std::string("]\n");
            phase_ = Phase::kEnded;
            continue;
          }
          if (!out->empty()) return Step::kPiece;
          phase_ = Phase::kReadingExtent;
          reader_.Older(cursor_, [this](std::optional<ReportExtent> extent, bool failed) {
            if (failed) {
              phase_ = Phase::kFailed;
            } else if (!extent) {
              left_ = 0;
              phase_ = Phase::kNext;
            } else {
              extent_ = *extent;
              phase_ = Phase::kCharge;
            }
          });
          continue;  // a reader that answered at once has moved the phase on
        case Phase::kCharge:
          if (!charge_(ReportAnswerCost(extent_, false))) {
            // Waiting while holding room could keep two answers waiting for
            // each other.
            charge_(0);
            return out->empty() ? Step::kWait : Step::kPiece;
          }
          if (!out->empty()) return Step::kPiece;
          phase_ = Phase::kReadingReport;
          reader_.Get(extent_.id, [this](std::optional<StoredReport> report) { Take(report); });
          continue;
        case Phase::kReadingExtent:
        case Phase::kReadingReport:
          return out->empty() ? Step::kReading : Step::kPiece;
        case Phase::kEnded:
          return out->empty() ? Step::kDone : Step::kPiece;
        case Phase::kFailed:
          return Step::kFailed;
      }
    }
    return Step::kPiece;
  }

 private:
  enum class Phase {
    kNext,           // the next report is to be found
    kReadingExtent,  // finding it
    kCharge,         // found: charge what reading it will hold
    kReadingReport,  // reading it
    kText,           // sending its text
    kEnded,
    kFailed,
  };

  void Take(std::optional<StoredReport>& report) {
    if (!report) {
      charge_(0);
      phase_ = Phase::kFailed;
      return;
    }
    cursor_ = extent_.id;
    --left_;
    report_ = std::make_unique<StoredReport>(std::move(*report));
    text_ = std::make_unique<PieceText>();
    if (form_ == ReportForm::kHtml) {
      AppendReportRowHtml(*report_, text_.get());
    } else {
      if (listed_ > 0) text_->Literal(",");
      AppendReportJson(*report_, false, text_.get());
    }
    ++listed_;
    phase_ = Phase::kText;
  }

  ReportReader& reader_;
  ReportForm form_;
  int left_;
  Charge charge_;
  int64_t cursor_;
  int64_t listed_ = 0;
  Phase phase_ = Phase::kNext;
  ReportExtent extent_;
  std::string head_;
  // The text views the report: the text goes first.
  std::unique_ptr<StoredReport> report_;
  std::unique_ptr<PieceText> text_;
};

class OneAnswer final : public ReportAnswer {
 public:
  OneAnswer(StoredReport report, ReportForm form, std::string_view tester_key)
      : report_(std::make_unique<StoredReport>(tester_key.empty() ? std::move(report)
                                                                  : TesterView(std::move(report)))),
        key_(tester_key) {
    if (form == ReportForm::kHtml) {
      AppendReportHtml(*report_, &text_, key_);
    } else {
      AppendReportJson(*report_, key_.empty(), &text_);
      // Not a part of the text: it would come before the parts its refills
      // add.
      tail_ = std::string(1, '\n');
    }
  }

  Step Next(std::string* out) override {
    while (out->size() < kPieceTarget && text_.Next(kAnswerPieceSource - out->size(), out)) {
    }
    if (out->size() < kPieceTarget) {
      *out += tail_;
      tail_.clear();
    }
    return out->empty() ? Step::kDone : Step::kPiece;
  }

 private:
  std::unique_ptr<StoredReport> report_;
  std::string key_;  // the page's text views it
  PieceText text_;
  std::string tail_;
};

}  // namespace

size_t ReportAnswerCost(const ReportExtent& extent, bool raw) {
  // A field kept as two strings, its place in the name index of the JSON
  // object and the parts queued for it.
  constexpr size_t kPerField = 256;
  constexpr size_t kPiece = 6 * kAnswerPieceSource + 4096;
  return extent.raw_bytes * (raw ? 2 : 1) + extent.fields * kPerField + kPiece;
}

std::unique_ptr<ReportAnswer> MakeListAnswer(ReportReader& reader, ReportForm form, int limit,
                                             int64_t newest_id, int64_t total,
                                             ReportAnswer::Charge charge) {
  return std::make_unique<ListAnswer>(reader, form, limit, newest_id, total, std::move(charge));
}

std::unique_ptr<ReportAnswer> MakeReportAnswer(StoredReport report, ReportForm form,
                                               std::string_view tester_key) {
  return std::make_unique<OneAnswer>(std::move(report), form, tester_key);
}

}  // namespace ombrel::testserver
