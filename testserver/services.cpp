// The test kinds this server hosts: one line each.

#include "testserver/capacity_service.h"
#include "testserver/firewall_service.h"
#include "testserver/latency_service.h"
#include "testserver/route_service.h"
#include "testserver/service.h"
#include "testserver/speed_service.h"
#include "testserver/voip_service.h"

namespace ombrel::testserver {

// Builds one instance of each hosted test kind and hands the caller sole ownership through
// unique_ptr; the vector keeps the order of the push_back calls below.
std::vector<std::unique_ptr<Service>> MakeServices() {
  std::vector<std::unique_ptr<Service>> services;
  // Each service is created with its default constructor and does nothing until the caller starts
  // it.
  services.push_back(std::make_unique<SpeedService>());
  services.push_back(std::make_unique<FirewallService>());
  services.push_back(std::make_unique<CapacityService>());
  services.push_back(std::make_unique<RouteService>());
  services.push_back(std::make_unique<VoipService>());
  services.push_back(std::make_unique<LatencyService>());
  return services;
}

}  // namespace ombrel::testserver
