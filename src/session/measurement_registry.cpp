#include "session/measurement_registry.h"

#include <map>
#include <mutex>

#include "protocol/page_protocol.h"
#include "session/measurement.h"
#include "session/message_format.h"

namespace ombrel::session {

namespace page = protocol::page;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, TestType> types;
};

Registry& TestTypes() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterTestType(const std::string& name, TestType type) {
  Registry& r = TestTypes();
  std::lock_guard lock(r.mutex);
  r.types[name] = std::move(type);
}

void UnregisterTestType(const std::string& name) {
  Registry& r = TestTypes();
  std::lock_guard lock(r.mutex);
  r.types.erase(name);
}

void RunTestRequest(TestRequest request) {
  const std::string test_type = GetParam(request.request_text, "testtype", "");
  TestType type;
  bool known = false;
  {
    Registry& r = TestTypes();
    std::lock_guard lock(r.mutex);
    auto it = r.types.find(test_type);
    if (it != r.types.end() && it->second.create) {
      type = it->second;
      known = true;
    }
  }
  if (!known) {
    if (request.owner) {
      for (const auto& header :
           {page::msg::kUnknownTestType, page::msg::kComplete, page::msg::kNoReport}) {
        request.owner->SendToSocket(request.socket_id, page::AgentMessage(header));
      }
    }
    return;
  }
  if (request.owner) {
    request.owner->GetSession(request.socket_id)->TestKindCode.Set(type.kind_code);
  }
  std::unique_ptr<CQLNTest> test = type.create(request);
  if (!test) return;
  if (!type.creation_text.empty()) test->SendToPage(type.creation_text);
  test->RunTest();
  test.reset();
}

}  // namespace ombrel::session
