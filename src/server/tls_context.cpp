#include "server/tls_context.h"

#include "base/agent_log.h"

namespace ombrel::server {

std::unique_ptr<TlsServerContext> CreateTlsServerContext() {
  // No certificate is built into the agent yet, so the secure listeners stay
  // without an accept thread and pages reach the agent over ws only.
  base::AgentLogPrintf("SSL Failed to init\n");
  return nullptr;
}

}  // namespace ombrel::server
