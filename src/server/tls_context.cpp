#include "server/tls_context.h"

#include "agent/log/agent_log.h"

namespace ombrel::server {

std::unique_ptr<TlsServerContext> CreateTlsServerContext() {
  // No certificate is built into the agent yet, so the secure listeners stay
  // without an accept thread and pages reach the agent over ws only.
  agent::AgentLogPrintf("SSL Failed to init\n");
  return nullptr;
}

}  // namespace ombrel::server
