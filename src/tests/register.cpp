/*
 * RegisterTestObjects makes just one call, to RegisterSpeedTest.
 */
#include "tests/register.h"

#include "tests/speed.h"

namespace ombrel::tests {

void RegisterTestObjects() {
  RegisterSpeedTest();
}

}  // namespace ombrel::tests
