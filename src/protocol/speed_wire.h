#pragma once

// The TCP speed test's wire formats, as both the agent's speed engine and the
// reference test server use them: the text commands, the marker in front of the
// server's TCP statistics, the binary upload report, the statistics key list
// ("key=value&...&eof=") and the HTTP transport's paths and upload report body.
//
// Everything that decodes bytes from the peer here is bounded: counts read from
// the wire only ever limit what is accepted, they never size an allocation up
// front.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/text_case.h"

namespace ombrel::protocol::speed {

// ---------------------------------------------------------------------------
// Socket transport commands.

// Sent by the agent to end a transfer and ask for the server's statistics (and,
// for an upload, the upload report first).
inline constexpr std::string_view kStopCommand = "**STOP**";

// Sent by the agent at the start of an upload: "**TESTLENGTH=%d**" with the test
// length in milliseconds.
inline constexpr std::string_view kTestLengthPrefix = "**TESTLENGTH=";
inline constexpr std::string_view kTestLengthSuffix = "**";

inline std::string FormatTestLength(int test_length_ms) {
  return std::string(kTestLengthPrefix) + std::to_string(test_length_ms) +
         std::string(kTestLengthSuffix);
}

// Reads a "**TESTLENGTH=%d**" command at the start of `data`.
struct TestLengthCommand {
  enum class Status { kNeedMore, kOk, kBad };
  Status status = Status::kNeedMore;
  int test_length_ms = 0;
  size_t consumed = 0;  // bytes of the command, valid with kOk
};

// The longest command accepted: the prefix, ten digits and the suffix.
inline constexpr size_t kMaxTestLengthCommand =
    kTestLengthPrefix.size() + 10 + kTestLengthSuffix.size();

inline TestLengthCommand ParseTestLengthCommand(std::string_view data) {
  TestLengthCommand out;
  const size_t head = std::min(data.size(), kTestLengthPrefix.size());
  if (data.substr(0, head) != kTestLengthPrefix.substr(0, head)) {
    out.status = TestLengthCommand::Status::kBad;
    return out;
  }
  if (data.size() <= kTestLengthPrefix.size()) return out;  // need more
  // A number too long or too large is refused at once, even before its end.
  const base::DecimalScan number =
      base::ScanDecimal(data.substr(kTestLengthPrefix.size()), 0, INT32_MAX, base::kDigitsOnly);
  if (number.clamped || number.end > 10) {
    out.status = TestLengthCommand::Status::kBad;
    return out;
  }
  const size_t pos = kTestLengthPrefix.size() + number.end;
  if (pos == data.size()) return out;  // digits may go on
  if (!number.digits) {
    out.status = TestLengthCommand::Status::kBad;
    return out;
  }
  const std::string_view rest = data.substr(pos, kTestLengthSuffix.size());
  if (rest != kTestLengthSuffix.substr(0, rest.size())) {
    out.status = TestLengthCommand::Status::kBad;
    return out;
  }
  if (rest.size() < kTestLengthSuffix.size()) return out;
  out.status = TestLengthCommand::Status::kOk;
  out.test_length_ms = static_cast<int>(number.value);
  out.consumed = pos + kTestLengthSuffix.size();
  return out;
}

// Finds a fixed byte pattern in a stream delivered in arbitrary pieces.
// Feed returns the number of bytes of the piece up to and including the end of
// the pattern, or npos when the pattern has not ended in this piece. A byte that
// breaks a partial match is tried again against the shorter prefixes, so
// "***STOP**" still holds "**STOP**" and 01 02 01 02 ... 08 still holds the
// marker.
class StreamMatcher {
 public:
  explicit StreamMatcher(std::string_view pattern) : pattern_(pattern), fallback_(pattern.size()) {
    for (size_t i = 1, k = 0; i < pattern_.size(); ++i) {
      while (k > 0 && pattern_[i] != pattern_[k]) k = fallback_[k - 1];
      if (pattern_[i] == pattern_[k]) ++k;
      fallback_[i] = k;
    }
  }

  size_t Feed(const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    for (size_t i = 0; i < len; ++i) {
      if (matched_ == 0) {
        // Outside a partial match only the first pattern byte matters: skip to
        // it at memchr speed, since this runs over every byte of a transfer.
        const void* hit = std::memchr(p + i, pattern_[0], len - i);
        if (!hit) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(hit) - p);
      }
      while (matched_ > 0 && p[i] != pattern_[matched_]) matched_ = fallback_[matched_ - 1];
      if (p[i] == pattern_[matched_]) ++matched_;
      if (matched_ == pattern_.size()) {
        matched_ = 0;
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  void Reset() { matched_ = 0; }
  // Bytes at the end of what was fed that may begin the pattern.
  size_t matched() const { return matched_; }

 private:
  std::string_view pattern_;
  std::vector<size_t> fallback_;
  size_t matched_ = 0;
};

// The 8 bytes in front of the server's statistics after a download.
inline constexpr std::array<char, 8> kMetricsMarkerBytes = {1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr std::string_view kMetricsMarker(kMetricsMarkerBytes.data(),
                                                 kMetricsMarkerBytes.size());

// ---------------------------------------------------------------------------
// Binary upload report (socket transport): 32-bit big-endian words, the sample
// count N, then N pairs (ms offset from the server's first received byte, byte
// count in that millisecond).

struct UploadSample {
  uint32_t ms = 0;
  uint32_t bytes = 0;
  bool operator==(const UploadSample&) const = default;
};

// A count with any of its top 12 bits set is refused.
inline constexpr uint32_t kUploadReportCountRejectMask = 0xFFF00000u;

inline void AppendBigEndian32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

inline uint32_t ReadBigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline std::string EncodeUploadReport(const std::vector<UploadSample>& samples) {
  std::string out;
  out.reserve(4 + samples.size() * 8);
  AppendBigEndian32(&out, static_cast<uint32_t>(samples.size()));
  for (const UploadSample& s : samples) {
    AppendBigEndian32(&out, s.ms);
    AppendBigEndian32(&out, s.bytes);
  }
  return out;
}

// Decodes an upload report from pieces. BytesWanted tells how many more bytes
// complete the report, so a reader never takes bytes that follow it.
class UploadReportDecoder {
 public:
  enum class Status { kNeedMore, kComplete, kRejected };

  // Takes at most BytesWanted() bytes of the piece; returns how many it took.
  size_t Feed(const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t used = 0;
    while (used < len && status_ == Status::kNeedMore) {
      pending_[pending_len_++] = p[used++];
      if (!have_count_) {
        if (pending_len_ < 4) continue;
        count_ = ReadBigEndian32(pending_);
        pending_len_ = 0;
        have_count_ = true;
        if (count_ & kUploadReportCountRejectMask)
          status_ = Status::kRejected;
        else if (count_ == 0)
          status_ = Status::kComplete;
      } else if (pending_len_ == 8) {
        samples_.push_back({ReadBigEndian32(pending_), ReadBigEndian32(pending_ + 4)});
        pending_len_ = 0;
        if (samples_.size() == count_) status_ = Status::kComplete;
      }
    }
    return used;
  }

  size_t BytesWanted() const {
    if (status_ != Status::kNeedMore) return 0;
    if (!have_count_) return 4 - pending_len_;
    return (static_cast<size_t>(count_) - samples_.size()) * 8 - pending_len_;
  }

  Status status() const { return status_; }
  bool has_count() const { return have_count_; }
  uint32_t count() const { return count_; }
  const std::vector<UploadSample>& samples() const { return samples_; }

 private:
  Status status_ = Status::kNeedMore;
  bool have_count_ = false;
  uint32_t count_ = 0;
  unsigned char pending_[8] = {};
  size_t pending_len_ = 0;
  std::vector<UploadSample> samples_;
};

// ---------------------------------------------------------------------------
// Server TCP statistics ("ACM metrics"): "key=value&...&eof=".

inline constexpr std::string_view kKeyMtu = "tcpmtu";
inline constexpr std::string_view kKeyEof = "eof";

// Counters of the sending side (what the server saw while it sent a download).
inline constexpr std::array<std::string_view, 10> kSendCounterKeys = {
    "tcptxrtxtmo",    "tcptxrtxfast",       "tcptxpretx",     "tcptxbretx",    "tcptxsndwinclose",
    "tcptxrcvwinupd", "tcptxrcvacktoomuch", "tcptxrcvdupack", "tcptxsndprobe", "tcptxpersisttimeo"};

// Counters of the receiving side (what the server saw while it received an
// upload).
inline constexpr std::array<std::string_view, 14> kReceiveCounterKeys = {
    "tcprxpooo", "tcprxbooo",  "tcprxpow",       "tcprxbow",    "tcprxdop",
    "tcprxdob",  "tcprxpdp",   "tcprxpdb",       "tcprxcrcerr", "tcprxboff",
    "tcprxts",   "tcprxprobe", "tcprxwinzeroup", "tcpbyteslost"};

inline constexpr std::array<std::string_view, 6> kEthernetCounterKeys = {
    "ethrxftl", "ethrxnoal", "ethrxsf", "ethrxcrcerr", "ethrxovr", "ethrxtrunc"};

// Packet detail lists: a size, then the ms list and the bytes list.
inline constexpr std::string_view kKeyDownloadDetailSize = "detail.xsz";
inline constexpr std::string_view kKeyDownloadDetailMs = "detail.xms";
inline constexpr std::string_view kKeyDownloadDetailBytes = "detail.xby";
inline constexpr std::string_view kKeyUploadDetailSize = "detail.uxsz";
inline constexpr std::string_view kKeyUploadDetailMs = "detail.uxms";
inline constexpr std::string_view kKeyUploadDetailBytes = "detail.uxby";

// A detail size above this is clipped: the size comes from the wire.
inline constexpr uint32_t kMaxPacketDetail = 65536;

inline constexpr uint32_t kMinMtu = 40;  // an MTU must be above this to count

struct PacketDetail {
  uint32_t size = 0;  // room announced by the size key (clipped)
  std::vector<int32_t> ms;
  std::vector<uint32_t> bytes;
  bool operator==(const PacketDetail&) const = default;
};

struct AcmMetrics {
  uint32_t mtu = 0;
  std::array<uint32_t, kSendCounterKeys.size()> send{};
  std::array<uint32_t, kReceiveCounterKeys.size()> receive{};
  std::array<uint32_t, kEthernetCounterKeys.size()> ethernet{};
  PacketDetail download_detail;
  PacketDetail upload_detail;
  bool operator==(const AcmMetrics&) const = default;
};

// Decimal integer with an optional sign; anything unparsable reads as 0 and a
// value out of range is clipped to the type.
inline int64_t ParseDecimal(std::string_view text) {
  return base::ScanDecimal(text, INT64_MIN, INT64_MAX).value;
}

// A counter value: negative reads as 0, too large as the largest counter.
inline uint32_t ParseCounter(std::string_view text) {
  const int64_t v = ParseDecimal(text);
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

// Applies one "key=value" of the statistics to `m`. Returns false for a key
// that is not in the table (ignored).
inline bool ApplyMetric(AcmMetrics* m, std::string_view key, std::string_view value) {
  auto set_detail_size = [&](PacketDetail* d) {
    const int64_t n = ParseDecimal(value);
    d->size = n <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(n, kMaxPacketDetail));
    d->ms.clear();
    d->bytes.clear();
  };
  if (base::EqualsNoCase(key, kKeyMtu)) {
    const uint32_t v = ParseCounter(value);
    if (m->mtu == 0 && v > kMinMtu && v < 0x80000000u) m->mtu = v;
    return true;
  }
  for (size_t i = 0; i < kSendCounterKeys.size(); ++i) {
    if (base::EqualsNoCase(key, kSendCounterKeys[i])) return m->send[i] = ParseCounter(value), true;
  }
  for (size_t i = 0; i < kReceiveCounterKeys.size(); ++i) {
    if (base::EqualsNoCase(key, kReceiveCounterKeys[i]))
      return m->receive[i] = ParseCounter(value), true;
  }
  for (size_t i = 0; i < kEthernetCounterKeys.size(); ++i) {
    if (base::EqualsNoCase(key, kEthernetCounterKeys[i]))
      return m->ethernet[i] = ParseCounter(value), true;
  }
  if (base::EqualsNoCase(key, kKeyDownloadDetailSize))
    return set_detail_size(&m->download_detail), true;
  if (base::EqualsNoCase(key, kKeyUploadDetailSize))
    return set_detail_size(&m->upload_detail), true;
  auto append_ms = [&](PacketDetail* d) {
    if (d->ms.size() < d->size)
      d->ms.push_back(
          static_cast<int32_t>(std::clamp<int64_t>(ParseDecimal(value), INT32_MIN, INT32_MAX)));
  };
  auto append_bytes = [&](PacketDetail* d) {
    if (d->bytes.size() < d->size) d->bytes.push_back(ParseCounter(value));
  };
  if (base::EqualsNoCase(key, kKeyDownloadDetailMs)) return append_ms(&m->download_detail), true;
  if (base::EqualsNoCase(key, kKeyDownloadDetailBytes))
    return append_bytes(&m->download_detail), true;
  if (base::EqualsNoCase(key, kKeyUploadDetailMs)) return append_ms(&m->upload_detail), true;
  if (base::EqualsNoCase(key, kKeyUploadDetailBytes)) return append_bytes(&m->upload_detail), true;
  return false;
}

// Writes the statistics: the MTU, every counter, the non-empty detail lists and
// the closing "eof=".
inline std::string WriteMetrics(const AcmMetrics& m) {
  std::string out;
  auto add = [&](std::string_view key, uint64_t value) {
    out.append(key).push_back('=');
    out.append(std::to_string(value)).push_back('&');
  };
  add(kKeyMtu, m.mtu);
  for (size_t i = 0; i < kSendCounterKeys.size(); ++i) add(kSendCounterKeys[i], m.send[i]);
  for (size_t i = 0; i < kReceiveCounterKeys.size(); ++i) add(kReceiveCounterKeys[i], m.receive[i]);
  for (size_t i = 0; i < kEthernetCounterKeys.size(); ++i)
    add(kEthernetCounterKeys[i], m.ethernet[i]);
  auto add_detail = [&](const PacketDetail& d, std::string_view size_key, std::string_view ms_key,
                        std::string_view bytes_key) {
    const size_t n = std::min(d.ms.size(), d.bytes.size());
    if (n == 0) return;
    add(size_key, n);
    out.append(ms_key).push_back('=');
    for (size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out.append(std::to_string(d.ms[i]));
    }
    out.push_back('&');
    out.append(bytes_key).push_back('=');
    for (size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out.append(std::to_string(d.bytes[i]));
    }
    out.push_back('&');
  };
  add_detail(m.download_detail, kKeyDownloadDetailSize, kKeyDownloadDetailMs,
             kKeyDownloadDetailBytes);
  add_detail(m.upload_detail, kKeyUploadDetailSize, kKeyUploadDetailMs, kKeyUploadDetailBytes);
  out.append(kKeyEof).push_back('=');
  return out;
}

// Incremental "key=value&key=v1,v2&...&eof=" reader. Keys hold at most 29
// characters and values at most 59; a character that would overflow either
// drops what was collected and starts over with a key.
class KeyValueParser {
 public:
  static constexpr size_t kMaxKey = 29;
  static constexpr size_t kMaxValue = 59;

  // Feeds bytes; each complete key/value goes to `on_pair(key, value)`.
  // Returns the number of bytes used: all of them, or up to and including the
  // "=" of "eof" once the end is reached (done() is then true).
  template <typename OnPair>
  size_t Feed(const void* data, size_t len, OnPair&& on_pair) {
    const auto* p = static_cast<const char*>(data);
    size_t i = 0;
    for (; i < len && !done_; ++i) {
      const char c = p[i];
      if (c == '&' || c == ',') {
        if (in_value_ && !value_.empty()) on_pair(std::string_view(key_), std::string_view(value_));
        value_.clear();
        if (c == '&') {
          key_.clear();
          in_value_ = false;
        }
      } else if (c == '=' && !in_value_) {
        if (key_ == kKeyEof) done_ = true;
        in_value_ = true;
      } else {
        std::string& buf = in_value_ ? value_ : key_;
        if (buf.size() >= (in_value_ ? kMaxValue : kMaxKey)) {
          Reset();
        } else {
          buf.push_back(c);
        }
      }
    }
    return i;
  }

  size_t FeedMetrics(const void* data, size_t len, AcmMetrics* metrics) {
    return Feed(data, len,
                [metrics](std::string_view k, std::string_view v) { ApplyMetric(metrics, k, v); });
  }

  bool done() const { return done_; }
  void Reset() {
    key_.clear();
    value_.clear();
    in_value_ = false;
  }

 private:
  std::string key_;
  std::string value_;
  bool in_value_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// HTTP transport.

inline constexpr std::string_view kDownloadPath = "/spindra/data.bin";
inline constexpr std::string_view kCreateUploadPath = "/spindra/plugin/speed/createupload";
// "?uploadid=%s&to=%d": the id from the create reply and the test length in ms.
inline constexpr std::string_view kUploadPath = "/spindra/llplugin/speed/uploadtest";
inline constexpr std::string_view kUploadIdParam = "uploadid";
inline constexpr std::string_view kUploadTestLengthParam = "to";
// Followed by the upload id.
inline constexpr std::string_view kGetUploadPath = "/spindra/plugin/speed/getupload";

// Create reply: a body line "resultset=" followed by the upload id.
inline constexpr std::string_view kResultSetKey = "resultset=";

// Content length the agent announces for an HTTP upload: the server's transfer
// limit up to the maximum, or the default when the server sets none.
inline constexpr uint64_t kDefaultHttpUploadLength = 104'000'000;
inline constexpr uint64_t kMaxHttpUploadLength = 2'000'000'000;

inline std::string FormatUploadPath(std::string_view upload_id, int test_length_ms) {
  return std::string(kUploadPath) + "?" + std::string(kUploadIdParam) + "=" +
         std::string(upload_id) + "&" + std::string(kUploadTestLengthParam) + "=" +
         std::to_string(test_length_ms);
}

inline std::string FormatGetUploadPath(std::string_view upload_id) {
  return std::string(kGetUploadPath) + "?" + std::string(kUploadIdParam) + "=" +
         std::string(upload_id);
}

// HTTP upload report body: "len=N", N lines "ms,bytes", then the statistics.
// Lines end in a bare LF so the statistics start right after the last sample.
inline constexpr std::string_view kUploadLengthKey = "len=";
// Report lines this long or longer are dropped by the reader.
inline constexpr size_t kMaxUploadReportLine = 38;

inline std::string WriteHttpUploadReport(const std::vector<UploadSample>& samples,
                                         const AcmMetrics& metrics) {
  std::string out(kUploadLengthKey);
  out.append(std::to_string(samples.size())).push_back('\n');
  for (const UploadSample& s : samples) {
    out.append(std::to_string(s.ms)).push_back(',');
    out.append(std::to_string(s.bytes)).push_back('\n');
  }
  out.append(WriteMetrics(metrics));
  return out;
}

// Reads the HTTP upload report body in pieces. Samples go to `on_sample` as
// they are read (never more than the announced count), the statistics after
// them to `metrics`.
class HttpUploadReportParser {
 public:
  explicit HttpUploadReportParser(AcmMetrics* metrics) : metrics_(metrics) {}

  template <typename OnSample>
  void Feed(const void* data, size_t len, OnSample&& on_sample) {
    const auto* p = static_cast<const char*>(data);
    size_t i = 0;
    while (i < len) {
      if (complete()) {
        // The line end after the last sample is not part of the first key.
        if (!kv_started_ && (p[i] == '\r' || p[i] == '\n')) {
          ++i;
          continue;
        }
        kv_started_ = true;
        i += kv_.FeedMetrics(p + i, len - i, metrics_);
        return;
      }
      const char c = p[i++];
      if (c == '\r' || c == '\n') {
        if (!line_too_long_ && !line_.empty()) TakeLine(on_sample);
        line_.clear();
        line_too_long_ = false;
      } else if (line_.size() >= kMaxUploadReportLine) {
        line_too_long_ = true;
      } else {
        line_.push_back(c);
      }
    }
  }

  bool has_count() const { return count_.has_value(); }
  uint32_t count() const { return count_.value_or(0); }
  uint32_t received() const { return received_; }
  // All announced samples were read (the statistics may still follow).
  bool complete() const { return count_.has_value() && received_ >= *count_; }
  bool metrics_done() const { return kv_.done(); }

 private:
  template <typename OnSample>
  void TakeLine(OnSample&& on_sample) {
    if (!count_) {
      if (base::StartsWithNoCase(line_, kUploadLengthKey)) {
        const int64_t n = ParseDecimal(std::string_view(line_).substr(kUploadLengthKey.size()));
        count_ = n < 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX));
      }
      return;
    }
    const size_t comma = line_.find(',');
    if (comma == std::string::npos) return;
    const std::string_view ms_text = std::string_view(line_).substr(0, comma);
    const std::string_view bytes_text = std::string_view(line_).substr(comma + 1);
    if (ms_text.empty() || bytes_text.empty()) return;
    if (!std::isdigit(static_cast<unsigned char>(ms_text[0])) && ms_text[0] != '-') return;
    const int64_t ms = ParseDecimal(ms_text);
    const int64_t bytes = ParseDecimal(bytes_text);
    ++received_;
    if (ms >= 0 && ms <= UINT32_MAX && bytes >= 0 && bytes <= UINT32_MAX)
      on_sample(UploadSample{static_cast<uint32_t>(ms), static_cast<uint32_t>(bytes)});
  }

  AcmMetrics* metrics_;
  KeyValueParser kv_;
  bool kv_started_ = false;
  std::string line_;
  bool line_too_long_ = false;
  std::optional<uint32_t> count_;
  uint32_t received_ = 0;
};

}  // namespace ombrel::protocol::speed
