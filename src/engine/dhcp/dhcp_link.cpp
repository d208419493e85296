#include "engine/dhcp/dhcp_link.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>

#include "dhcp_helper/client_port.h"
#include "dhcp_helper/helper_wire.h"
#include "engine/core/engine_log.h"
#include "engine/core/handle.h"
#include "engine/dhcp/dhcp_engine.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "protocol/dhcp_wire.h"

namespace ombrel::engine {

namespace {

namespace wire = protocol::dhcp;
namespace helper = dhcp_helper;

static_assert(kMaxDhcpRetries + 1 <= helper::kMaxBroadcasts,
              "a helper sends every DISCOVER one test may need");
static_assert((kMaxDhcpRetries + 1) * kMaxDhcpWaitSeconds < helper::kMaxLifetimeSeconds,
              "a helper lives as long as the longest test");

class SocketLink final : public DhcpLink {
 public:
  explicit SocketLink(platform::Socket socket) : socket_(std::move(socket)) {}

  long Broadcast(std::span<const uint8_t> datagram, int* error) override {
    static const platform::SockAddr kBroadcast =
        *platform::SockAddr::Parse("255.255.255.255", wire::kServerPort);
    const long sent = socket_.SendTo(datagram.data(), datagram.size(), kBroadcast);
    if (sent < 0 && error != nullptr) *error = platform::LastSocketError().code;
    return sent;
  }

  long Receive(std::span<uint8_t> buffer, int timeout_ms) override {
    const int ready = platform::WaitReadable(socket_, timeout_ms);
    if (ready <= 0) return ready;
    platform::SockAddr from;
    return socket_.RecvFrom(buffer.data(), buffer.size(), &from);
  }

 private:
  platform::Socket socket_;
};

// How long the helper may take to open the port and to confirm a send.
constexpr int kHelperAnswerMs = 5000;
// Answers the engine has not read yet, while it waits for a send's
// confirmation; a flood beyond this is dropped as a full socket would.
constexpr size_t kMaxQueuedAnswers = 64;

// The helper's messages in order; null once it has ended or said nothing
// readable within timeout_ms.
class HelperReader {
 public:
  explicit HelperReader(std::unique_ptr<platform::HelperProcess> process)
      : process_(std::move(process)) {}
  platform::HelperProcess& process() { return *process_; }
  // 1 with *frame, 0 when nothing came in time, -1 when the helper is gone.
  int Next(int timeout_ms, helper::Frame* frame) {
    const int64_t end = platform::NowMs() + timeout_ms;
    for (;;) {
      const int64_t left = end - platform::NowMs();
      const long n = process_->Receive(buffer_, static_cast<int>(std::max<int64_t>(left, 0)));
      if (n < 0) return -1;
      if (n > 0) {
        std::optional<helper::Frame> f =
            helper::ReadFrame(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)));
        if (f && f->type == helper::FrameType::kLog) {
          LogText(f->text.c_str());
        } else if (f) {
          *frame = std::move(*f);
          return 1;
        }
      }
      if (left <= 0) return 0;
    }
  }

 private:
  std::unique_ptr<platform::HelperProcess> process_;
  std::array<uint8_t, helper::kMaxFrame> buffer_{};
};

class HelperLink final : public DhcpLink {
 public:
  HelperLink(std::unique_ptr<HelperReader> reader, std::vector<uint8_t> discover)
      : reader_(std::move(reader)), discover_(std::move(discover)) {}

  long Broadcast(std::span<const uint8_t> datagram, int* error) override {
    // The helper sends the DISCOVER it built from the same request; other
    // bytes would not be what goes out.
    if (!std::equal(datagram.begin(), datagram.end(), discover_.begin(), discover_.end())) {
      *error = EINVAL;
      return -1;
    }
    if (!reader_->process().Send(std::span<const uint8_t>(&helper::kBroadcast, 1))) {
      *error = EPIPE;
      return -1;
    }
    const int64_t end = platform::NowMs() + kHelperAnswerMs;
    for (;;) {
      helper::Frame f;
      const int got =
          reader_->Next(static_cast<int>(std::max<int64_t>(end - platform::NowMs(), 0)), &f);
      if (got <= 0) {
        *error = got < 0 ? EPIPE : ETIMEDOUT;
        return -1;
      }
      if (f.type == helper::FrameType::kSent) {
        if (f.sent >= 0) return f.sent;
        *error = -f.sent;
        return -1;
      }
      Keep(f);
    }
  }

  long Receive(std::span<uint8_t> buffer, int timeout_ms) override {
    if (queued_.empty()) {
      helper::Frame f;
      const int got = reader_->Next(timeout_ms, &f);
      if (got < 0) return -1;
      if (got > 0) Keep(f);
    }
    if (queued_.empty()) return 0;
    const std::vector<uint8_t> answer = std::move(queued_.front());
    queued_.pop_front();
    const size_t n = std::min(answer.size(), buffer.size());
    std::copy_n(answer.begin(), n, buffer.begin());
    return static_cast<long>(n);
  }

 private:
  void Keep(const helper::Frame& f) {
    if (f.type == helper::FrameType::kDatagram && queued_.size() < kMaxQueuedAnswers)
      queued_.emplace_back(f.datagram.begin(), f.datagram.end());
  }

  std::unique_ptr<HelperReader> reader_;
  std::vector<uint8_t> discover_;
  std::deque<std::vector<uint8_t>> queued_;
};

DhcpLinkOpening Failed(DhcpLinkOpening opening, std::string text) {
  opening.error = kErrSocketOpen;
  opening.failure_text = std::move(text);
  return opening;
}

std::mutex helper_mutex;
std::string helper_program;  // helper_mutex

}  // namespace

void SetDhcpHelperProgram(const std::string& path) {
  std::lock_guard lock(helper_mutex);
  helper_program = path;
}

DhcpLinkOpening OpenDhcpLink(const DhcpLinkRequest& request) {
  LogPrintf("DHCP client port opened by this process, without %s\n", helper::kProgramName);
  helper::ClientPort port = helper::OpenClientPort(request.interface_name);
  for (const std::string& line : port.log) LogText(line.c_str());
  DhcpLinkOpening o;
  o.interface_name = port.interface_name;
  o.mac = port.mac;
  if (!port.socket.valid()) return Failed(std::move(o), std::move(port.failure_text));
  o.link = std::make_unique<SocketLink>(std::move(port.socket));
  return o;
}

DhcpLinkOpening OpenDhcpHelperLink(const std::string& program, const DhcpLinkRequest& request) {
  DhcpLinkOpening o;
  // Which interface is a question anyone may answer; only the port needs
  // the helper's rights.
  if (!request.interface_name.empty()) {
    o.interface_name = request.interface_name;
  } else if (std::optional<std::string> found = platform::LinkInterface()) {
    o.interface_name = *found;
  } else {
    return Failed(std::move(o), "DHCP: no network interface to send the DHCP discover from");
  }
  helper::Request asked;
  asked.interface_name = o.interface_name;
  asked.xid = request.xid;
  for (int32_t code : request.codes) asked.codes.push_back(static_cast<uint8_t>(code));
  if (asked.codes.size() > wire::kMaxRequestedCodes)
    return Failed(std::move(o), "DHCP: more option codes than one DISCOVER can carry");

  std::vector<std::string> argv{program};
  for (std::string& a : helper::BuildArguments(asked)) argv.push_back(std::move(a));
  auto process = std::make_unique<platform::HelperProcess>();
  int error = 0;
  // These lines reach the page's audit: the helper is named, never the
  // folder it lives in (which may name the user).
  if (!process->Start(argv, &error)) {
    return Failed(std::move(o),
                  "DHCP: the DHCP helper could not be started: " + platform::ErrorText(error));
  }
  LogPrintf("DHCP client port through %s\n", helper::kProgramName);
  auto reader = std::make_unique<HelperReader>(std::move(process));
  helper::Frame f;
  const int got = reader->Next(kHelperAnswerMs, &f);
  if (got < 0) return Failed(std::move(o), "DHCP: the DHCP helper could not be run");
  if (got == 0) return Failed(std::move(o), "DHCP: the DHCP helper did not answer");
  if (f.type == helper::FrameType::kFailed) return Failed(std::move(o), f.text);
  if (f.type != helper::FrameType::kReady || f.text != o.interface_name)
    return Failed(std::move(o), "DHCP: the DHCP helper answered out of turn");
  o.mac = f.mac;
  o.link = std::make_unique<HelperLink>(std::move(reader),
                                        wire::BuildDiscover(request.xid, f.mac, request.codes));
  return o;
}

DhcpLinkOpening OpenDefaultDhcpLink(const DhcpLinkRequest& request) {
  std::string program;
  {
    std::lock_guard lock(helper_mutex);
    program = helper_program;
  }
  return program.empty() ? OpenDhcpLink(request) : OpenDhcpHelperLink(program, request);
}

}  // namespace ombrel::engine
