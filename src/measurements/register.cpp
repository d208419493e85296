#include "measurements/register.h"

#include "measurements/capacity_measurement.h"
#include "measurements/dhcp_measurement.h"
#include "measurements/efficiency_measurement.h"
#include "measurements/firewall_measurement.h"
#include "measurements/route_measurement.h"
#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
  RegisterEfficiencyTest();
  RegisterDhcpTest();
  RegisterFirewallTest();
  RegisterCapacityTest();
  RegisterRouteTest();
}

}  // namespace ombrel::measurements
