#include "testserver/report_answer.h"

#include <algorithm>

#include "testserver/web_text.h"

namespace ombrel::testserver {
namespace {

// A piece is sent once it holds this much; small reports share one.
constexpr size_t kPieceTarget = kAnswerPieceSource;

class ListAnswer final : public ReportAnswer {
 public:
  ListAnswer(ReportStore& store, ReportForm form, int limit, Charge charge)
      : store_(store), form_(form), left_(std::max(limit, 0)), charge_(std::move(charge)) {
    // Reports that arrive while the answer is on its way are not in it, so
    // the count in the page's head stays true.
    cursor_ = store_.NewestId() + 1;
    head_ = Head();
  }

  std::string Head() {
    if (form_ == ReportForm::kJson) return std::string(1, '[');
    const int64_t total = store_.Count();
    return ReportListHtmlHead(total, std::min<int64_t>(total, left_));
  }

  Step Next(std::string* out) override {
    if (!head_.empty()) {
      *out += head_;
      head_.clear();
    }
    while (out->size() < kPieceTarget) {
      if (text_ && text_->Next(kAnswerPieceSource - out->size(), out)) continue;
      if (text_) {
        text_.reset();
        report_.reset();
        charge_(0);
      }
      if (ended_) break;
      if (left_ == 0) {
        *out += form_ == ReportForm::kHtml ? ReportListHtmlTail(listed_) : std::string("]\n");
        ended_ = true;
        break;
      }
      bool failed = false;
      const auto extent = store_.Older(cursor_, &failed);
      if (failed) return Step::kFailed;
      if (!extent) {
        left_ = 0;
        continue;
      }
      if (!charge_(ReportAnswerCost(*extent, false)))
        return out->empty() ? Step::kWait : Step::kPiece;
      auto report = store_.Get(extent->id, false);
      if (!report) {
        charge_(0);
        return Step::kFailed;
      }
      cursor_ = extent->id;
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
    }
    return out->empty() ? Step::kDone : Step::kPiece;
  }

 private:
  ReportStore& store_;
  ReportForm form_;
  int left_;
  Charge charge_;
  int64_t cursor_ = 0;
  int64_t listed_ = 0;
  bool ended_ = false;
  std::string head_;
  // The text views the report: the text goes first.
  std::unique_ptr<StoredReport> report_;
  std::unique_ptr<PieceText> text_;
};

class OneAnswer final : public ReportAnswer {
 public:
  OneAnswer(StoredReport report, ReportForm form)
      : report_(std::make_unique<StoredReport>(std::move(report))) {
    if (form == ReportForm::kHtml) {
      AppendReportHtml(*report_, &text_);
    } else {
      AppendReportJson(*report_, true, &text_);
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

std::unique_ptr<ReportAnswer> MakeListAnswer(ReportStore& store, ReportForm form, int limit,
                                             ReportAnswer::Charge charge) {
  return std::make_unique<ListAnswer>(store, form, limit, std::move(charge));
}

std::unique_ptr<ReportAnswer> MakeReportAnswer(StoredReport report, ReportForm form) {
  return std::make_unique<OneAnswer>(std::move(report), form);
}

}  // namespace ombrel::testserver
