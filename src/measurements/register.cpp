#include "measurements/register.h"

#include "measurements/firewall_measurement.h"
#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
  RegisterFirewallTest();
}

}  // namespace ombrel::measurements
