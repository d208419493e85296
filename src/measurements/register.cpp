#include "measurements/register.h"

#include "measurements/route_measurement.h"
#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
  RegisterRouteTest();
}

}  // namespace ombrel::measurements
