#pragma once

// The SIP part of the VoIP test: REGISTER, INVITE and BYE to the test
// server's SIP port over UDP or TCP, each timed up to its 200 answer, and the
// ALG verdict from what the server echoed of the requests.
//
// The Via, Contact and SDP name the SIP socket's own local address (read
// after connecting), since that is the address a NAT's SIP helper looks for
// and rewrites.
//
// UDP behind a NAT: the requests name the SIP port in their Via, not the
// socket's source port, and a kernel SIP helper sends the answers to the port
// the Via names, where nothing listens. So an exchange that gets no answer
// over UDP is asked once more with the socket's own port in the Via. When
// that one is answered while the first was not, and the server sees this
// client at another address than the socket's own (a NAT is on the path),
// something on the path read the Via and redirected the first answer: the
// verdict is "ALG seen". The repeat's echo is compared as usual besides.

#include <atomic>
#include <cstdint>
#include <string>

namespace ombrel::engine::voip {

struct SipPlan {
  std::string host;  // the test server (name or dotted address)
  uint16_t sip_port = 0;
  uint16_t media_port = 0;  // the server's VoIP port, named in the SDP
  bool udp = true;
  bool do_register = false;
  bool do_invite = false;
  bool do_bye = false;
  // The first request carries cseq_base + 1.
  int32_t cseq_base = -1;
  // Host-order address at which the test server sees this client (its
  // configuration reply); 0 when unknown.
  uint32_t seen_address = 0;
  // Waits, shortened by tests.
  int answer_timeout_ms = 5000;
  int connect_timeout_ms = 10000;
};

struct SipTestResult {
  // Time from the (last) request to its 200 answer; -1 none or not run.
  int32_t register_ms = -1;
  int32_t invite_ms = -1;
  int32_t bye_ms = -1;
  // 1 a rewrite was seen, 0 answers came and none showed one, -1 nothing
  // could be said (no socket, no answer).
  int32_t alg = -1;
  bool socket_open = false;
  uint32_t local_address = 0;  // host order, the SIP socket's own
  uint16_t local_port = 0;
  // The UDP requests named the socket's own port after a silent exchange.
  bool via_own_port = false;
  // The CSeq counter after the last request.
  int32_t cseq = 0;
};

// Runs the exchanges whose flag is set, in the order REGISTER, INVITE, BYE.
// Returns early (results -1) once `stop` is non-zero.
SipTestResult RunSipTest(const SipPlan& plan, const std::atomic<int>& stop);

}  // namespace ombrel::engine::voip
