// ombrel-testserver: the reference test server the agent is tested against.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testserver/options.h"
#include "testserver/server.h"

namespace {

// The demo page of an installed copy (web/ beside the binary, or the shared
// data folder of a /usr or /usr/local install), else the web folder of the
// source tree this binary was built from.
std::string DefaultWebDir() {
  const std::filesystem::path dir(ombrel::platform::ExecutableDir());
  std::error_code ec;
  for (const std::filesystem::path& installed :
       {dir / "web", dir / ".." / "share" / "ombrel" / "web"})
    if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal().string();
#ifdef OMBREL_WEB_DIR
  if (std::filesystem::is_directory(OMBREL_WEB_DIR, ec)) return OMBREL_WEB_DIR;
#endif
  return (dir / "web").string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel::testserver;
  const std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "ombrel-testserver";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  bool help = false;
  auto options = ParseOptions(args, &error, &help);
  if (!options) {
    if (help) {
      std::fputs(UsageText(program).c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), error.c_str(), UsageText(program).c_str());
    return 2;
  }
  if (options->web_dir.empty()) options->web_dir = DefaultWebDir();
  std::signal(SIGPIPE, SIG_IGN);

  Server server(std::move(*options));
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 1;
  }
  for (const std::string& line : server.ListeningLines()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  server.Run(/*handle_signals=*/true);
  std::printf("stopped\n");
  return 0;
}
