#include "measurements/register.h"

#include "measurements/capacity_measurement.h"
#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
  RegisterCapacityTest();
}

}  // namespace ombrel::measurements
