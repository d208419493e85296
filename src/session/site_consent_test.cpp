/*
 * Tests the decision file and the origin helpers against real files in a private temporary folder.
 * The text tests go through NormaliseOriginText, IsLoopbackOrigin and
 * ParseSiteDecisions/FormatSiteDecisions directly. The file tests build a SiteDecisionFile whose
 * notes land in a vector, so each test can count what was logged. The concurrency test opens one
 * SiteDecisionFile per thread, as separate processes would, and expects that no writer overwrites
 * another's decision.
 */
#include "session/site_consent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace ombrel::session {
namespace {

namespace fs = std::filesystem;

using Kind = SiteDecision::Kind;
const SiteDecision kAllow{Kind::kAllowed};
const SiteDecision kAllowLan{Kind::kAllowed, true};
const SiteDecision kDeny{Kind::kDenied};

// A folder of the test's own, removed afterwards.
class SiteFileTest : public ::testing::Test {
 protected:
  // The folder is named after the test and emptied first, so tests never share a file and
  // leftovers of an earlier run do not count.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("ombrel-sites-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "ombrel-sites.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds a fresh SiteDecisionFile on the same path, but all of them append their notes
  // to this fixture's vector.
  SiteDecisionFile File() {
    return SiteDecisionFile(path_, [this](const std::string& line) { notes.push_back(line); });
  }
  // Binary mode writes the bytes exactly as given, with no line-end translation, so the parser
  // sees the "\r\n" and raw bytes the test chose.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::string path_;
  std::vector<std::string> notes;
};

// A missing port becomes the scheme's default (443 for https, 80 for http), case is folded, and
// one trailing '/' is dropped, but "//", a path, another scheme or a port above 65535 give no
// origin.
TEST(SiteOriginText, UsersSpellingsBecomeOneOrigin) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: no origin
  };
  const Case cases[] = {
      {"https://a.example", "https://a.example:443"},
      {"https://a.example:443", "https://a.example:443"},
      {"HTTPS://A.Example/", "https://a.example:443"},
      {"http://a.example", "http://a.example:80"},
      {"http://a.example:8080", "http://a.example:8080"},
      {"http://[::1]:81", "http://[::1]:81"},
      {"a.example", nullptr},
      {"https://a.example//", nullptr},
      {"https://a.example/path", nullptr},
      {"ftp://a.example", nullptr},
      {"https://a.example:99999", nullptr},
      {"null", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = NormaliseOriginText(c.text);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Only "localhost", names under ".localhost", "[::1]" and a four-part dotted quad starting with
// 127 count. Short forms such as "127.1", hex parts, mapped IPv6 and look-alike names do not.
TEST(SiteOriginText, LoopbackOriginsAreOnlyThisMachinesOwn) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.255.255.254", true},
      {"https://localhost", true},
      {"http://agent.ombrel.localhost:32658", true},
      {"http://[::1]:81", true},
      {"http://128.0.0.1", false},
      {"http://126.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.5", false},
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {"http://127.0.0.1.nip.example", false},
      {"http://localhost.example", false},
      {"http://evillocalhost", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://192.168.1.1", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::optional<SiteOrigin> origin = ParseOrigin(text);
    ASSERT_TRUE(origin);
    EXPECT_EQ(IsLoopbackOrigin(*origin), want);
  }
}

TEST(SiteDecisionsText, ReadsWhatItWritesAndNamesTheRest) {
  const std::string text =
      "# comment\n"
      "\n"
      "https://a.example:443 allow\n"
      "  http://b.example:80\tallow   local-network  # trailing comment\r\n"
      "http://c.example:80 deny\n"
      "https://a.example allow\n"              // 6: not the canonical spelling
      "http://d.example:80 permit\n"           // 7: no such decision
      "http://d.example:80 deny extra\n"       // 8: too many words
      "http://e.example:80\n"                  // 9: no decision
      "ftp://f.example:21 allow\n"             // 10: no web origin
      "http://c.example:80 allow\n"            // the later line counts
      "http://g.example:80 allow\x01\n"        // 12: control byte
      "http://h.example:80 allow";             // no final line end
  std::vector<int> bad;
  SiteDecisions got = ParseSiteDecisions(text, &bad);
  EXPECT_EQ(got, (SiteDecisions{{"https://a.example:443", kAllow},
                                {"http://b.example:80", kAllowLan},
                                {"http://c.example:80", kAllow},
                                {"http://h.example:80", kAllow}}));
  // The c.example line that comes later wins without counting as bad, and the h.example line is
  // read even without a final newline.
  EXPECT_EQ(bad, (std::vector<int>{6, 7, 8, 9, 10, 12}));
  // Written and read again, the same decisions, nothing left out.
  bad.clear();
  // The round trip shows that FormatSiteDecisions writes only lines the parser accepts.
  EXPECT_EQ(ParseSiteDecisions(FormatSiteDecisions(got), &bad), got);
  EXPECT_TRUE(bad.empty());
}

// A missing file yields no decisions and no note, unlike a file that is present but bad.
TEST_F(SiteFileTest, MissingCorruptAndOversizedFilesHoldNoDecision) {
  SiteDecisionFile file = File();
  EXPECT_TRUE(file.Load().empty());
  EXPECT_TRUE(notes.empty());

  // The first ten bytes hold two line ends, so the bytes before "junk\n" make three lines. None of
  // them parses, yet the valid line after them still counts.
  Write(std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "junk\nhttp://a.example:80 allow\n");
  EXPECT_EQ(file.Load(), (SiteDecisions{{"http://a.example:80", kAllow}}));
  ASSERT_EQ(notes.size(), 3u);  // the three lines of binary bytes
  EXPECT_EQ(notes[0], path_ + ": line 1 is not a site decision; left out");
  // The same file again: nothing new to say.
  file.Load();
  EXPECT_EQ(notes.size(), 3u);

  // About 300 KiB of comment is beyond the file's size bound, so the whole file reads as empty,
  // even its valid last line.
  Write(std::string(300 * 1024, '#') + "\nhttp://a.example:80 allow\n");
  EXPECT_TRUE(file.Load().empty());
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_NE(notes[3].find("is larger than"), std::string::npos);
  std::string error;
  // Store refuses to replace an oversized file rather than write a new list over it.
  EXPECT_FALSE(file.Store("http://b.example:80", kAllow, &error));
  EXPECT_NE(error.find("is larger than"), std::string::npos);
}

// A later Store for the same origin replaces the earlier decision. Storing kUndecided removes an
// entry, and does nothing when the origin was never stored.
TEST_F(SiteFileTest, StoreChangesOneDecisionAndKeepsTheFileTheUsers) {
  SiteDecisionFile file = File();
  std::string error;
  ASSERT_TRUE(file.Store("https://a.example:443", kAllow, &error)) << error;
  ASSERT_TRUE(file.Store("http://b.example:80", kDeny, &error)) << error;
  ASSERT_TRUE(file.Store("https://a.example:443", kAllowLan, &error)) << error;
  EXPECT_EQ(file.Find("https://a.example:443"), kAllowLan);
  EXPECT_EQ(file.Find("http://b.example:80"), kDeny);
  EXPECT_EQ(file.Find("http://c.example:80"), SiteDecision{});
  ASSERT_TRUE(file.Store("http://b.example:80", SiteDecision{}, &error)) << error;
  ASSERT_TRUE(file.Store("http://never.example:80", SiteDecision{}, &error)) << error;
  EXPECT_EQ(file.Load(), (SiteDecisions{{"https://a.example:443", kAllowLan}}));
  EXPECT_NE(Read().find("https://a.example:443 allow local-network\n"), std::string::npos);

  // The file ends up readable and writable by its owner only.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the file and its lock: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// 1000 deny lines fill the list, so the 1001st line (over.example) is dropped on load.
TEST_F(SiteFileTest, TheListIsBounded) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "http://s" + std::to_string(i) + ".example:80 deny\n";
  Write(text + "http://over.example:80 allow\n");
  SiteDecisionFile file = File();
  EXPECT_EQ(file.Load().size(), 1000u);
  EXPECT_EQ(file.Find("http://over.example:80"), SiteDecision{});
  std::string error;
  // A new origin is refused while the list is full, but changing an existing origin (s5) does not
  // grow it.
  EXPECT_FALSE(file.Store("http://new.example:80", kAllow, &error));
  EXPECT_NE(error.find("1000 site decisions"), std::string::npos) << error;
  // Changing or forgetting one that is there still works.
  EXPECT_TRUE(file.Store("http://s5.example:80", kAllow, &error)) << error;
  // Forgetting s6 frees one place, so the refused new.example can then be stored.
  EXPECT_TRUE(file.Store("http://s6.example:80", SiteDecision{}, &error)) << error;
  EXPECT_TRUE(file.Store("http://new.example:80", kAllow, &error)) << error;
}

// Four writers storing 25 distinct origins each must leave all 4 × 25 = 100 decisions in the file.
TEST_F(SiteFileTest, ConcurrentWritersLoseNoDecision) {
  // Each writer opens the file and its lock on its own, as another process
  // would: the lock is per open file, not per process.
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &errors] {
      SiteDecisionFile file(path_, [](const std::string&) {});
      for (int i = 0; i < kEach; ++i) {
        const std::string origin =
            "http://w" + std::to_string(w) + "-" + std::to_string(i) + ".example:80";
        // A writer stops at its first failure and leaves the reason in its own slot of errors,
        // which the check below requires to be empty.
        if (!file.Store(origin, i % 2 ? kDeny : kAllow, &errors[w])) return;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(File().Load().size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace ombrel::session
