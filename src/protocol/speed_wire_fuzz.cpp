// The upload port's first bytes come from anyone who connects: whatever they
// are, the test-length command reader must give one answer however the bytes
// arrived, never wait past the longest command, and take only what it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/speed_wire.h"

using namespace ombrel::protocol::speed;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Status = TestLengthCommand::Status;
  const TestLengthCommand whole = ParseTestLengthCommand(text);
  if (size >= kMaxTestLengthCommand) Check(whole.status != Status::kNeedMore);
  if (whole.status == Status::kOk) {
    Check(whole.consumed > kTestLengthPrefix.size() + kTestLengthSuffix.size());
    Check(whole.consumed <= size && whole.consumed <= kMaxTestLengthCommand);
    Check(whole.test_length_ms >= 0);
    Check(text.substr(whole.consumed - kTestLengthSuffix.size(), kTestLengthSuffix.size()) ==
          kTestLengthSuffix);
    // The command alone reads the same; what follows it is data.
    const TestLengthCommand alone = ParseTestLengthCommand(text.substr(0, whole.consumed));
    Check(alone.status == Status::kOk && alone.consumed == whole.consumed &&
          alone.test_length_ms == whole.test_length_ms);
    // The agent's own spelling of that value reads back as it.
    const TestLengthCommand again = ParseTestLengthCommand(FormatTestLength(whole.test_length_ms));
    Check(again.status == Status::kOk && again.test_length_ms == whole.test_length_ms);
  }
  // A prefix is still waiting, or already has the whole answer.
  for (size_t cut = 0; cut < size; ++cut) {
    const TestLengthCommand part = ParseTestLengthCommand(text.substr(0, cut));
    if (part.status == Status::kNeedMore) continue;
    Check(part.status == whole.status);
    if (part.status == Status::kOk)
      Check(part.consumed == whole.consumed && part.test_length_ms == whole.test_length_ms);
  }
  return 0;
}
