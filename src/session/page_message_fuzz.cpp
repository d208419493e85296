// Page messages over arbitrary bytes: the header check and the segments must
// stay inside the message, and the handler must answer any input (also a
// permitted page's forwarding, test and delayed-echo requests) without
// reading past it or addressing another connection.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "session/message_format.h"
#include "session/page_commands.h"

using namespace ombrel;
using namespace ombrel::session;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = ParsePageMessage(text)) {
    Check(m->group.size() == 2);
    Check(m->segment1.size() <= size && m->segment2.size() <= size);
    Check(m->segment1.empty() || text.substr(m->start, m->segment1.size()) == m->segment1);
    Check(m->segment2.empty() || text.substr(text.size() - m->segment2.size()) == m->segment2);
  }
  Check(FormDecode(FormEncode(text)) == (text.empty() ? "Z" : text));

  static platform::FakeClock clock;
  SessionSettings settings;
  settings.clock = &clock;
  settings.chunk_bytes = 7;
  settings.chunk_pause_ms = 0;
  settings.test_file = "/nonexistent/ombrel-test.txt";
  bool wrong_socket = false;
  settings.deliver = [&wrong_socket](std::string_view routed) {
    if (!routed.starts_with("Skt=7>")) wrong_socket = true;
    return true;
  };
  settings.connection_leaving = [](int) { return false; };
  settings.http_get = [](const std::string&, const std::string& path, std::string* body) {
    if (path.find("maysite") != std::string::npos) {
      *body = "h*";
      return 200;
    }
    *body = std::string("a\0b\x80", 4);
    return path.size() % 2 ? 200 : 404;
  };
  auto handler = std::make_shared<QLNTestInstance>(std::move(settings));
  // First as it comes, then as the message of a permitted page.
  handler->HandleRoutedMessage("Skt=7>" + std::string(text));
  handler->HandleMayHostAnswer("h*", "h", handler->GetSession(7));
  handler->HandleRoutedMessage("Skt=7>" + std::string(text));
  Check(handler->WaitIdle(60'000));
  Check(!wrong_socket);
  return 0;
}
