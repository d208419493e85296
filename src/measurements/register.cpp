#include "measurements/register.h"

#include "measurements/dhcp_measurement.h"
#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
  RegisterDhcpTest();
}

}  // namespace ombrel::measurements
