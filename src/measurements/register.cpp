#include "measurements/register.h"

#include "measurements/speed_measurement.h"

namespace ombrel::measurements {

void RegisterTestObjects() {
  RegisterSpeedTest();
}

}  // namespace ombrel::measurements
