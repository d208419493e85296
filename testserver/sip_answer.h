#pragma once

// The SIP service's answer to one request, apart from its sockets, so that
// agent-side tests can play a server that behaves like this one.

#include <random>
#include <set>
#include <string>

#include "protocol/voip_wire.h"

namespace ombrel::testserver {

// The answer to one SIP request, or empty when it gets none. `nonces` holds
// the challenges handed out; a request with a valid digest over one of them
// is answered 200.
std::string AnswerSipRequest(const protocol::voip::SipMessage& request, bool require_auth,
                             std::set<std::string>* nonces, std::mt19937_64& rng);

}  // namespace ombrel::testserver
