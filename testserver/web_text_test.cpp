// The report pages and the JSON API show whatever any client posted: every
// field must come out inert in HTML and as valid JSON.

#include "testserver/web_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::testserver {
namespace {

// True when `s` is valid UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s) {
  // Applies the same rules as the escapers, written separately: the lead byte gives the length,
  // continuation bytes must follow, and then overlong, out-of-range and surrogate values fail.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A strict JSON reader (RFC 8259) that only says whether the text is one
// valid value.
class JsonChecker {
 public:
  // The whole text must be one value with only whitespace around it; UTF-8 is checked separately
  // because String accepts any byte of 0x20 or more.
  static bool Valid(std::string_view text) {
    JsonChecker c(text);
    c.Space();
    if (!c.Value()) return false;
    c.Space();
    return c.i_ == text.size() && ValidUtf8(text);
  }

 private:
  explicit JsonChecker(std::string_view t) : t_(t) {}
  bool Eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r'))
      ++i_;
  }
  bool Value() {
    // Nesting deeper than 64 fails, which bounds the recursion.
    if (++depth_ > 64 || i_ >= t_.size()) return false;
    bool ok = false;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      Space();
      // An object may close at once; otherwise each round reads a string, a colon and a value,
      // then either the closing brace or a comma.
      ok = Eat('}');
      while (!ok) {
        Space();
        if (!String()) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
        if (!Value()) return false;
        Space();
        if (Eat('}'))
          ok = true;
        else if (!Eat(','))
          return false;
      }
    } else if (c == '[') {
      ++i_;
      Space();
      ok = Eat(']');
      while (!ok) {
        Space();
        if (!Value()) return false;
        Space();
        if (Eat(']'))
          ok = true;
        else if (!Eat(','))
          return false;
      }
    } else if (c == '"') {
      ok = String();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Eat('-');
      const size_t start = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      // Only integers are read, with no fraction or exponent; a leading zero followed by more
      // digits, as in 01, fails.
      ok = i_ > start && !(t_[start] == '0' && i_ - start > 1);
    } else {
      for (std::string_view lit : {"true", "false", "null"})
        if (t_.substr(i_, lit.size()) == lit) i_ += lit.size(), ok = true;
    }
    --depth_;
    return ok;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      // A raw control byte inside a string is invalid JSON, so an escaper that let one through
      // fails here.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_)
          if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    // Reaching the end before the closing quote fails.
    return false;
  }
  std::string_view t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// The UTF-8 replacement character that HtmlEscape writes for each rejected byte.
const std::string kFffd = "\xEF\xBF\xBD";

// One input with the exact output expected from each escaper.
struct TextCase {
  const char* name;
  std::string in;
  std::string json;  // JsonString's answer
  std::string html;  // HtmlEscape's answer
};

// Each invalid byte gets its own replacement. In "cut sequence at the end" the lead byte fails
// because its three bytes pass the end, and then the lone continuation byte fails too, which gives
// two.
const std::vector<TextCase>& TextCases() {
  static const std::vector<TextCase> cases = {
      {"plain", "speed 12.5", "\"speed 12.5\"", "speed 12.5"},
      {"markup", "<script>alert(1)</script>", "\"<script>alert(1)</script>\"",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"quotes", "a\"b'c", "\"a\\\"b'c\"", "a&quot;b&#39;c"},
      {"ampersand and backslash", "a&b\\c", "\"a&b\\\\c\"", "a&amp;b\\c"},
      {"line breaks and tab", "a\r\n\tb", "\"a\\r\\n\\tb\"", "a\r\n\tb"},
      {"control bytes", std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\\u007f\"",
       "a" + kFffd + "b" + kFffd + kFffd + kFffd},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "\"a\\ufffdz\"", "a" + kFffd + "z"},
      {"cut sequence at the end", "a\xE2\x82", "\"a\\ufffd\\ufffd\"", "a" + kFffd + kFffd},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\"", kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
       kFffd + kFffd + kFffd + kFffd},
      {"0xFF", "\xFF<", "\"\\ufffd<\"", kFffd + "&lt;"},
  };
  return cases;
}

TEST(WebTextTest, EscapersTurnAnyBytesIntoSafeText) {
  // Each case must match its exact answer and also pass the JSON or UTF-8 check, so an expected
  // answer cannot itself be invalid.
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    const std::string json = JsonString(c.in);
    EXPECT_EQ(json, c.json);
    EXPECT_TRUE(JsonChecker::Valid(json));
    const std::string html = HtmlEscape(c.in);
    EXPECT_EQ(html, c.html);
    EXPECT_TRUE(ValidUtf8(html));
  }
}

// Taken in pieces of any size, the escaped text is the same as escaped whole:
// a cut never falls inside a UTF-8 sequence.
TEST(WebTextTest, PiecesOfAnyLengthJoinToTheWholeText) {
  for (const TextCase& c : TextCases()) {
    // Budgets of 1 to 5 bytes fall below and above the four-byte longest sequence, so cuts land
    // inside sequences of every length.
    for (size_t max = 1; max <= 5; ++max) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(max));
      PieceText json;
      PieceText html;
      // The quotes are literal parts so that the joined JSON compares directly with JsonString's
      // quoted answer.
      json.Literal("\"");
      json.Json(c.in);
      json.Literal("\"");
      html.Html(c.in);
      std::string joined_json;
      std::string joined_html;
      while (json.Next(max, &joined_json)) {
      }
      while (html.Next(max, &joined_html)) {
      }
      EXPECT_EQ(joined_json, c.json);
      EXPECT_EQ(joined_html, c.html);
    }
  }
}

// A report in which every string is hostile: each case input as both name and value, a download
// speed holding markup followed by an empty repeat, and a raw body with an invalid byte and a NUL.
StoredReport Hostile() {
  StoredReport r;
  r.id = 7;
  r.test_id = 3;
  r.plugin = "<b>speed</b>\"";
  r.received_at = "2026-01-01T00:00:00Z";
  r.peer = "10.0.0.1'\x01";
  for (const TextCase& c : TextCases()) r.fields.push_back({c.in, c.in});
  r.fields.push_back({"act.dspeed", "<img src=x onerror=alert(1)>"});
  r.fields.push_back({"act.dspeed", ""});  // a later empty value does not hide it
  // The explicit length 19 keeps the trailing NUL, which construction from a C string would drop.
  r.raw_body = std::string("plugin=%3Cb%3E&x=\xFF\0", 19);
  return r;
}

TEST(WebTextTest, ReportJsonIsValidWhateverTheFieldsHold) {
  const StoredReport r = Hostile();
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "summary");
    const std::string json = ReportJson(r, full);
    EXPECT_TRUE(JsonChecker::Valid(json)) << json;
    // The merged member keeps the non-empty value despite the later empty repeat, and markup is
    // left as it is inside JSON.
    EXPECT_NE(json.find("\"act.dspeed\":\"<img src=x onerror=alert(1)>\""), std::string::npos);
    // raw_body appears exactly when the full form is requested.
    EXPECT_EQ(json.find("\"raw_body\"") != std::string::npos, full);
  }
  // The list is one JSON array of such objects.
  EXPECT_TRUE(JsonChecker::Valid("[" + ReportJson(r, false) + "," + ReportJson(r, false) + "]"));
}

TEST(WebTextTest, ReportPagesCarryNoMarkupFromTheReport) {
  const StoredReport r = Hostile();
  // Both the single report page and a two-row listing are checked.
  for (const std::string& page : {ReportHtml(r), ReportListHtml({r, r}, 2)}) {
    EXPECT_TRUE(ValidUtf8(page));
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The control byte in the peer must have become a replacement.
    EXPECT_EQ(page.find('\x01'), std::string::npos);
    EXPECT_EQ(page.find('\0'), std::string::npos);
    // The plugin name must appear with every special character turned into a reference.
    EXPECT_NE(page.find("&lt;b&gt;speed&lt;/b&gt;&quot;"), std::string::npos);
  }
  // The listing row shows the download cell through FieldValue, which skips the later empty value.
  EXPECT_NE(ReportListHtml({r}, 1).find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::testserver

namespace ombrel::testserver {
namespace {

// A report of more fields than one batch adds, every form of it taken in
// pieces of several sizes: each joins to the text built at once, which is
// valid and holds every field.
TEST(WebTextTest, ReportTextsOfManyFieldsComeWholeInPieces) {
  StoredReport r = Hostile();
  // 300 more fields need five batches of 64, so refills chain repeatedly; each value mixes a
  // multi-byte sequence with a character that needs escaping.
  for (int i = 0; i < 300; ++i) r.fields.push_back({"f" + std::to_string(i), "\xE2\x82\xAC<"});
  // Each of these bytes is a lead byte with no continuation after it, so each is a valid cut
  // point, yet alone it is invalid and becomes one replacement.
  r.raw_body = std::string(5000, '\xC3');
  struct Form {
    const char* name;
    std::function<void(PieceText*)> add;
  };
  const std::vector<Form> forms = {
      {"summary JSON", [&](PieceText* t) { AppendReportJson(r, false, t); }},
      {"full JSON", [&](PieceText* t) { AppendReportJson(r, true, t); }},
      {"page", [&](PieceText* t) { AppendReportHtml(r, t); }},
      {"list row", [&](PieceText* t) { AppendReportRowHtml(r, t); }},
  };
  for (const Form& f : forms) {
    PieceText once;
    f.add(&once);
    // The reference text comes from draining a fresh PieceText at once; the pieces below come from
    // another one.
    const std::string whole = once.All();
    for (const size_t max : {size_t{1}, size_t{3}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(std::string(f.name) + ", pieces of " + std::to_string(max));
      PieceText t;
      f.add(&t);
      std::string joined;
      size_t pieces = 0;
      // The piece is cleared after each join, so the output of every Next call counts as one
      // piece.
      for (std::string piece; t.Next(max, &piece); piece.clear()) {
        joined += piece;
        ++pieces;
      }
      EXPECT_EQ(joined, whole);
      if (max < 4096) {
        // With any budget below 4096 the text must arrive in more than one piece.
        EXPECT_GT(pieces, 1u);
      }
    }
  }
  const std::string full = ReportJson(r, true);
  EXPECT_TRUE(JsonChecker::Valid(full));
  // The last field must appear both as the final field_list entry and as the last member before
  // "fields" closes.
  EXPECT_NE(full.find("[\"f299\",\"\xE2\x82\xAC<\"]"), std::string::npos);
  EXPECT_NE(full.find("\"f299\":\"\xE2\x82\xAC<\"}"), std::string::npos);
  EXPECT_NE(ReportHtml(r).find("<td>f299</td><td class=\"v\">\xE2\x82\xAC&lt;</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrel::testserver

namespace ombrel::testserver {
namespace {

TEST(TesterViewTest, AddressesAndTheMachineAreTheOperatorsOnly) {
  struct Case {
    const char* name;
    const char* value;
    bool private_field;
  };
  // Each case pairs a field with whether PrivateField should hold it private.
  const Case cases[] = {
      {"ip", "", true},  // by name, whatever it holds
      {"detail.console", "Serial number   : QLN0123", true},
      {"route.ipto", "203.0.113.9", true},
      {"detail.ips", "10.0.0.1,10.0.0.2,", true},
      {"voip.stipaddr", "at 198.51.100.7:5060", true},
      {"act.dspeed", "125000000", false},
      {"act.version", "V1.2.3 build", false},
      {"x", "1234.1.1.1", false},  // no part of an address has four digits
      {"x", "1.2.3", false},
      {"sid", "session-7", false},
  };
  StoredReport r;
  r.peer = "192.0.2.1";
  r.raw_body = "ip=192.0.2.1";
  for (const Case& c : cases) {
    EXPECT_EQ(PrivateField(c.name, c.value), c.private_field) << c.name << "=" << c.value;
    r.fields.emplace_back(c.name, c.value);
  }
  const StoredReport view = TesterView(r);
  EXPECT_EQ(view.peer, "");
  EXPECT_EQ(view.raw_body, "");
  // Five cases are not private, and act.dspeed is the first of them in order.
  ASSERT_EQ(view.fields.size(), 5u);
  EXPECT_EQ(view.fields.front().first, "act.dspeed");
  // A tester's page gets the cleared peer and has no From row, so the address appears nowhere in
  // it.
  EXPECT_EQ(ReportHtml(view, "abc").find("192.0.2.1"), std::string::npos);
}

}  // namespace
}  // namespace ombrel::testserver
