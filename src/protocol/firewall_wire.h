#pragma once

// The firewall test's wire formats, shared by the agent and the reference test
// server: the open-port request and its answer, the probe datagram of the
// timeout check, the firewall group of the configuration reply, and the page's
// port-group text. Everything here parses untrusted text and never throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::protocol::firewall {

// ----- open-port request (agent -> test server, HTTP GET) -----

inline constexpr std::string_view kOpenPortPath = "/spindra/plugin/firewall/openport";
inline constexpr std::string_view kParamPort = "port";
inline constexpr std::string_view kParamThreadTimeout = "threadtimeout";
inline constexpr std::string_view kParamProtocol = "prot";
inline constexpr std::string_view kParamAddress = "ip";
inline constexpr std::string_view kParamToken = "tok";
inline constexpr std::string_view kProtocolTcp = "tcp";
inline constexpr std::string_view kProtocolUdp = "udp";

// Answer bodies: the port is open when the body begins with kAccepted (any
// letter case); anything else refuses it, normally kRefused and a reason.
inline constexpr std::string_view kAccepted = "status=ok";
inline constexpr std::string_view kRefused = "error=";

// Tokens are the agent's clock in ms modulo this.
inline constexpr uint32_t kTokenModulus = 100000;

// The path and query of one open-port request.
std::string FormatOpenPortPath(int port, int thread_timeout_ms, bool udp, std::string_view address,
                               uint32_t token);

// True when the answer body accepts the port.
bool OpenPortAccepted(std::string_view body);

// Reasons longer than this are no reason the server gives.
inline constexpr size_t kMaxRefusalReason = 32;
// What an answer body says, as the log may show it: kAccepted, kRefused with
// its one-word reason, or "refused" for anything else. Nothing else of the
// body is kept: whatever answered may not be a test server at all.
std::string OpenPortOutcomeText(std::string_view body);

// The request as the server reads it from the query text (after '?').
struct OpenPortRequest {
  int port = 0;
  int64_t thread_timeout_ms = 0;
  bool udp = false;
  std::optional<uint32_t> token;
};
// nullopt with a short reason (one word, as it goes after "error=") when a
// field is missing or not a number in its range.
std::optional<OpenPortRequest> ParseOpenPortQuery(std::string_view query, std::string* reason);

// ----- open-port request for several ports at once -----
//
// "ports=<list>" in place of "port=" asks for every port of the list with
// the same time, protocol and token; "done=<list>" names ports the client has
// finished probing, which the server closes (this client's, either protocol)
// before it opens any. A list is comma-separated ports and "first-last" runs.
// An older server refuses the form ("error=port"); the client then asks port
// by port. The server answers one line per port: "<port>:" and the outcome a
// single-port request would have got ("status=ok" or "error=<reason>").
//
// A server that takes this form says so in its configuration reply with
// "firewall.batch=<n>": how many ports one client may hold open at once, and
// so at most how many one request may ask for.

inline constexpr std::string_view kParamPorts = "ports";
inline constexpr std::string_view kParamDone = "done";
inline constexpr std::string_view kKeyBatch = "batch=";
// No request names more ports than this, in either list.
inline constexpr size_t kMaxPortsPerRequest = 1024;

// "a-b,c,...": runs of consecutive ports in the order given.
std::string FormatPortList(const std::vector<int>& ports);
// The ports of a list, each 1..65535, at most max_ports of them; nullopt for
// anything else (a run given backwards, an empty item, too many ports).
std::optional<std::vector<int>> ParsePortList(std::string_view list, size_t max_ports);

std::string FormatOpenPortsPath(const std::vector<int>& ports, int thread_timeout_ms, bool udp,
                                std::string_view address, uint32_t token,
                                const std::vector<int>& done);

struct OpenPortsRequest {
  std::vector<int> ports;
  std::vector<int> done;
  int64_t thread_timeout_ms = 0;
  bool udp = false;
  std::optional<uint32_t> token;
};
// True when the query asks with "ports=" (the several-port form).
bool IsOpenPortsQuery(std::string_view query);
// nullopt with a one-word reason as for ParseOpenPortQuery ("ports" when a
// list is bad or longer than max_ports).
std::optional<OpenPortsRequest> ParseOpenPortsQuery(std::string_view query, size_t max_ports,
                                                    std::string* reason);

// One line of the answer.
std::string FormatPortOutcome(int port, std::string_view outcome);
struct PortOutcome {
  int port = 0;
  std::string outcome;  // as a single-port answer body, printable
};
// The outcomes of an answer to the several-port form, one per asked port at
// most (the first line for a port counts). nullopt when the body is not such
// an answer: a line that is not "<asked port>:<outcome>", or no line at all.
std::optional<std::vector<PortOutcome>> ParseOpenPortsAnswer(std::string_view body,
                                                             const std::vector<int>& asked);

// The value of "firewall.batch=" as a share of ports: 0 when absent or not a
// number of 1 or more (values above kMaxPortsPerRequest are cut to it).
size_t BatchShare(const std::string* value);

// ----- UDP probe datagram of the timeout check -----

// "<payload>,<index>,<token>,<timeout ms>".
std::string FormatCheckDatagram(std::string_view payload, int index, uint32_t token,
                                int timeout_ms);
struct CheckTag {
  int index = 0;
  uint32_t token = 0;
  int timeout_ms = 0;
};
// The last three comma-separated fields of a datagram; nullopt when they are
// not three decimal numbers in range.
std::optional<CheckTag> ParseCheckDatagram(std::string_view datagram);

// ----- configuration reply group -----

// "firewall.targets=<host>,<host>...": the hosts besides the test server
// itself that a page may have probed.
inline constexpr std::string_view kFirewallGroup = "firewall.";
inline constexpr std::string_view kKeyTargets = "targets=";
// True when host is one of the comma-separated names in list (any case,
// blanks around names ignored).
bool TargetListNames(std::string_view list, std::string_view host);

// ----- the page's port-group text -----

inline constexpr int kDefaultTimeoutMs = 2000;

// One group, ready for the engine's group calls.
struct PortGroupSpec {
  enum class Call { kPlain, kTimeout, kFull };
  int first_port = 0;
  int last_port = 0;  // >= first_port
  bool tcp = true;
  int probes = 1;
  int timeout_ms = 0;  // 0: the engine's default
  bool timeout_check = false;
  std::string target;  // the target field as written (shown to the page)
  std::string payload;
  std::string expected_reply;
  // Which group call the fields select; target, payload, reply, timeout and
  // the check reach the engine only through the calls that take them, and
  // the call is the one that takes every field given.
  Call call = Call::kPlain;
};

struct PortGroupLimits {
  size_t max_groups = 64;
  int64_t max_ports = 1024;         // port entries over all groups
  int max_probes = 20;              // per port
  int64_t max_probe_total = 20480;  // ports x probes over all groups
  int max_timeout_ms = 60000;
  size_t max_field = 512;  // target, payload and reply
};

// Cuts the text into groups: "+" between groups, "/" between fields; the
// protocol field is "TCP" in any letter case, anything else UDP. One "+" at
// either end is dropped, and white space after the last "+" is ignored. A
// malformed text, or a UDP group with a target but without a payload and an
// expected reply, is refused as a whole with a message that says what is
// wrong; nothing is silently dropped.
std::optional<std::vector<PortGroupSpec>> ParsePortGroupText(std::string_view text,
                                                             const PortGroupLimits& limits,
                                                             std::string* error);

}  // namespace ombrel::protocol::firewall
