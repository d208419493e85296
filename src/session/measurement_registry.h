#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/page_commands.h"

namespace ombrel::session {

class CQLNTest;

// One kind of test the page may ask for by its "testtype" value.
struct TestType {
  std::string kind_code;      // TestKindCode while this kind runs
  std::string creation_text;  // sent to the page as it is once the object exists; "" for none
  // Makes the object (base part first, then the kind's defaults); null when it
  // cannot be made.
  std::function<std::unique_ptr<CQLNTest>(const TestRequest&)> create;
};

// Test objects register their kind under the exact, case-sensitive "testtype"
// value. A second registration of a name replaces the first.
void RegisterTestType(const std::string& name, TestType type);
void UnregisterTestType(const std::string& name);

// Body of a test thread: creates the object for the request's test type, runs
// it to its end and destroys it. An unknown type is answered as an empty test
// that has completed.
void RunTestRequest(TestRequest request);

}  // namespace ombrel::session
