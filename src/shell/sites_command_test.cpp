#include "shell/sites_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"

namespace ombrel::shell {
namespace {

TEST(SitesCommand, ListsAndChangesTheDecisionsAndSaysWhatItDid) {
  const std::filesystem::path dir = platform::MakeTempDir("ombrel-sites-command-");
  std::vector<std::string> notes;
  const session::SiteDecisionFile file(
      (dir / "ombrel-sites.txt").string(),
      [&notes](const std::string& line) { notes.push_back(line); });
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const Step steps[] = {
      {{}, 0, "No web site has been allowed or denied on this computer.\n"},
      {{"allow", "https://A.example/"}, 0, "Allowed https://a.example:443.\n"},
      {{"allow", "http://lan.example:8080", "local-network"},
       0,
       "Allowed http://lan.example:8080, also devices on the local network.\n"},
      {{"DENY", "http://b.example"}, 0, "Denied http://b.example:80.\n"},
      {{},
       0,
       "http://b.example:80  denied\n"
       "http://lan.example:8080  allowed, also devices on the local network\n"
       "https://a.example:443  allowed\n"},
      {{"forget", "https://a.example:443"},
       0,
       "Forgot https://a.example:443: its pages will be asked about again.\n"},
      {{"forget", "https://a.example"}, 0, "No decision about https://a.example:443 to forget.\n"},
      // A changed mind replaces the decision.
      {{"allow", "http://b.example:80"}, 0, "Allowed http://b.example:80.\n"},
      {{},
       0,
       "http://b.example:80  allowed\n"
       "http://lan.example:8080  allowed, also devices on the local network\n"},
      // Pages from this computer need nobody's word, and cannot be shut out.
      {{"allow", "http://127.0.0.1:8080"},
       0,
       "http://127.0.0.1:8080 is served from this computer and needs no consent.\n"},
      {{"deny", "http://localhost"},
       2,
       "ombrel sites: http://localhost:80 is served from this computer and cannot be denied\n"},
      // Not understood: nothing changes.
      {{"allow", "a.example"},
       2,
       "ombrel sites: \"a.example\" is no web origin; write it as https://host or "
       "http://host:port\n"},
      {{"allow", "https://a.example/path"},
       2,
       "ombrel sites: \"https://a.example/path\" is no web origin; write it as https://host or "
       "http://host:port\n"},
      {{"deny", "ftp://a\r\nexample"},
       2,
       "ombrel sites: \"ftp://a%0D%0Aexample\" is no web origin; write it as https://host or "
       "http://host:port\n"},
      {{"allow"}, 2, kSitesUsage},
      {{"deny", "http://c.example", "local-network"}, 2, kSitesUsage},
      {{"allow", "http://c.example", "lan"}, 2, kSitesUsage},
      {{"allow", "http://c.example", "local-network", "x"}, 2, kSitesUsage},
      {{"list"}, 2, kSitesUsage},
      {{},
       0,
       "http://b.example:80  allowed\n"
       "http://lan.example:8080  allowed, also devices on the local network\n"},
  };
  for (const Step& s : steps) {
    std::string name;
    for (const std::string& a : s.args) name += a + " ";
    SCOPED_TRACE(name);
    const CommandOutcome got = RunSitesCommand(s.args, file);
    EXPECT_EQ(got.status, s.status);
    EXPECT_EQ(got.text, s.text);
  }
  EXPECT_TRUE(notes.empty());
  std::filesystem::remove_all(dir);
}

TEST(SitesCommand, AFileThatCannotBeWrittenIsAFailure) {
  const session::SiteDecisionFile file("/nonexistent-ombrel-folder/ombrel-sites.txt",
                                       [](const std::string&) {});
  const CommandOutcome got = RunSitesCommand({"allow", "https://a.example"}, file);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.text.starts_with("ombrel sites: cannot lock ")) << got.text;
  EXPECT_EQ(RunSitesCommand({}, file).status, 0);
}

}  // namespace
}  // namespace ombrel::shell
