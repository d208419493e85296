#pragma once

// The VoIP test's wire formats, shared by the agent's VoIP engine and the
// reference test server: the stream session datagrams, STUN binding requests
// and answers, and SIP messages with their digest.
//
// Stream datagrams start with a 16-bit type and the two 32-bit session words;
// integers are big-endian. Parsers take whatever arrived and fail when a fixed
// field runs past the datagram; counts read from the wire never size an
// allocation beyond what the datagram itself holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::protocol::voip {

enum PacketType : uint16_t {
  kStartSend = 1,
  kSendConfirm = 2,
  kData = 3,
  kPageRequest = 4,
  kPage = 5,
  kStartReceive = 0x1001,
  kReceiveConfirm = 0x1002,
  // Server to agent: the return cookie, answering a downstream request or a
  // page request that did not carry a valid one.
  kCookie = 0x1003,
  // Server to agent: the request is refused; a reason follows.
  kRefused = 0x1004,
};

inline constexpr size_t kHeaderSize = 10;
inline constexpr size_t kStartSendSize = 26;
inline constexpr size_t kStartReceiveSize = 24;
inline constexpr size_t kUpDataHeader = 18;
inline constexpr size_t kDownDataHeader = 22;
inline constexpr size_t kPageRequestSize = 14;
inline constexpr size_t kPageHeader = 14;
// The return cookie: the server sends a stream or a page only to a client
// that has echoed the cookie the server sent it, proving that it receives at
// its address. The downstream request and the page request carry it after
// their fixed fields (zeros when the client has none yet); a server that
// predates it reads the fixed fields only.
inline constexpr size_t kCookieSize = 8;
inline constexpr size_t kCookieMessageSize = kHeaderSize + kCookieSize;
inline constexpr size_t kRefusedSize = 14;

// Reasons of a kRefused.
enum RefusedReason : uint32_t {
  kRefusedAddressBudget = 1,  // this address has used its share of the server for now
};

// Packet sizes: a packet is never shorter than its header, and never longer
// than what fits an Ethernet frame with the headers of the server's answers.
inline constexpr uint32_t kMinPacketSize = 18;
inline constexpr uint32_t kMaxPacketSize = 1468;
inline constexpr uint32_t ClampPacketSize(int64_t size) {
  return size < kMinPacketSize   ? kMinPacketSize
         : size > kMaxPacketSize ? kMaxPacketSize
                                 : static_cast<uint32_t>(size);
}

// Arrival times in a report page: -1 not received, -2 ends the page early.
inline constexpr int32_t kPageNotReceived = -1;
inline constexpr int32_t kPageEnd = -2;
// Arrival times per page, so that a page fits one datagram of kMaxPacketSize.
inline constexpr size_t kValuesPerPage = (kMaxPacketSize - kPageHeader) / 4;

struct SessionId {
  uint32_t a = 0;
  uint32_t b = 0;
  bool operator==(const SessionId&) const = default;
  auto operator<=>(const SessionId&) const = default;
};

struct Header {
  uint16_t type = 0;
  SessionId id;
};
std::optional<Header> ParseHeader(std::span<const uint8_t> d);

struct StartSend {
  SessionId id;
  uint32_t packets = 0;
  uint32_t seconds = 0;
  uint32_t packet_size = 0;
  bool operator==(const StartSend&) const = default;
};
std::array<uint8_t, kStartSendSize> Encode(const StartSend& m);
std::optional<StartSend> ParseStartSend(std::span<const uint8_t> d);

struct StartReceive {
  SessionId id;
  uint32_t packet_size = 0;
  uint32_t seconds = 0;
  uint32_t packets_per_second = 0;
  uint16_t priority = 0;
  bool operator==(const StartReceive&) const = default;
};
std::array<uint8_t, kStartReceiveSize> Encode(const StartReceive& m);
std::optional<StartReceive> ParseStartReceive(std::span<const uint8_t> d);

// kSendConfirm or kReceiveConfirm.
std::array<uint8_t, kHeaderSize> EncodeConfirm(uint16_t type, SessionId id);

// An upstream packet: the header written into the first 18 bytes of out,
// which the caller has sized to the packet (at least kUpDataHeader).
void WriteUpData(std::span<uint8_t> out, SessionId id, uint32_t number);
struct UpData {
  SessionId id;
  uint32_t number = 0;
};
std::optional<UpData> ParseUpData(std::span<const uint8_t> d);

// A downstream packet stamped with the server's send time (ms from the start
// of its stream); out is at least kDownDataHeader bytes.
void WriteDownData(std::span<uint8_t> out, SessionId id, uint32_t send_ms, uint32_t number);
struct DownData {
  SessionId id;
  int32_t send_ms = 0;
  uint32_t number = 0;
};
std::optional<DownData> ParseDownData(std::span<const uint8_t> d);

std::array<uint8_t, kPageRequestSize> EncodePageRequest(SessionId id, uint32_t page);
struct PageRequest {
  SessionId id;
  uint32_t page = 0;
};
std::optional<PageRequest> ParsePageRequest(std::span<const uint8_t> d);

using Cookie = std::array<uint8_t, kCookieSize>;
// A request with the cookie appended.
std::vector<uint8_t> WithCookie(std::span<const uint8_t> request, const Cookie& cookie);
// The cookie a request of `fixed_size` fixed bytes carries after them;
// nullopt when the request has none.
std::optional<Cookie> CookieOf(std::span<const uint8_t> d, size_t fixed_size);
std::array<uint8_t, kCookieMessageSize> EncodeCookie(SessionId id, const Cookie& cookie);
std::optional<Cookie> ParseCookie(std::span<const uint8_t> d);
std::array<uint8_t, kRefusedSize> EncodeRefused(SessionId id, uint32_t reason);
std::optional<uint32_t> ParseRefused(std::span<const uint8_t> d);

struct Page {
  SessionId id;
  uint32_t number = 0;
  // Arrival times before the end marker.
  std::vector<int32_t> values;
  // Words the page held, the end marker included: a page with none ends the
  // collection.
  size_t words = 0;
};
// At most kValuesPerPage values.
std::vector<uint8_t> EncodePage(SessionId id, uint32_t number, std::span<const int32_t> values);
std::optional<Page> ParsePage(std::span<const uint8_t> d);

// ---------------------------------------------------------------------------
// STUN (binding only, IPv4 answers).

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr size_t kStunHeaderSize = 20;
// Largest answer read; attributes past it are never looked at.
inline constexpr size_t kStunMaxMessage = 1000;
// Attributes walked at most, so a hostile answer cannot keep the walk busy.
inline constexpr size_t kStunMaxAttributes = 64;

using StunTransactionId = std::array<uint8_t, 12>;

std::array<uint8_t, kStunHeaderSize> EncodeBindingRequest(const StunTransactionId& id);
// A binding request's transaction id, for a server; nullopt otherwise.
std::optional<StunTransactionId> ParseBindingRequest(std::span<const uint8_t> d);

struct MappedAddress {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
  bool xor_mapped = false;
  bool operator==(const MappedAddress&) const = default;
};
// A success answer to the request with this transaction id. XOR-MAPPED-ADDRESS
// wins over MAPPED-ADDRESS; nullopt for anything else.
std::optional<MappedAddress> ParseBindingSuccess(std::span<const uint8_t> d,
                                                 const StunTransactionId& id);
// A success answer carrying XOR-MAPPED-ADDRESS and, when asked, MAPPED-ADDRESS.
std::vector<uint8_t> EncodeBindingSuccess(const StunTransactionId& id, uint32_t address,
                                          uint16_t port, bool with_mapped);

// ---------------------------------------------------------------------------
// SIP.

// The user and fixed domain the test registers and calls.
inline constexpr std::string_view kSipUser = "test";
inline constexpr std::string_view kSipDomain = "sip.ombrel.test";
// The account secret of the test user.
inline constexpr std::string_view kSipSecret = "marigold";
// Bounds of what the reader keeps of one message.
inline constexpr size_t kSipMaxLine = 512;
inline constexpr size_t kSipMaxHeaders = 64;
inline constexpr size_t kSipMaxBody = 4096;

struct SipRequestParts {
  std::string method;
  bool udp = true;
  std::string local_address;  // dotted
  uint16_t local_port = 0;    // 0: not known
  uint16_t sip_port = 0;      // the server's SIP port
  // The port the Via and Contact name; 0: the SIP port.
  uint16_t via_port = 0;
  uint16_t media_port = 0;
  int32_t cseq = 0;
  // The whole "Proxy-Authorization: ..." or "Authorization: ..." line, or empty.
  std::string authorization;
};

// "Via: SIP/2.0/UDP <local address>:<SIP port>;branch=...;rport".
std::string SipViaLine(const SipRequestParts& p);
// The INVITE's SDP body.
std::string SipSdp(const SipRequestParts& p);
// The request line's URI, also the digest's uri.
std::string SipRequestUri(uint16_t sip_port);
// The whole request with CRLF lines; body empty for no body.
std::string BuildSipRequest(const SipRequestParts& p, std::string_view body);

// RFC 2617 digest without qop: lower-case hex of
// MD5(hex MD5(user:realm:secret) ":" nonce ":" hex MD5(method:uri)).
std::string SipDigestResponse(std::string_view user, std::string_view realm,
                              std::string_view secret, std::string_view nonce,
                              std::string_view method, std::string_view uri);
// The authorization line that answers a challenge.
std::string SipAuthorizationLine(bool proxy, std::string_view realm, std::string_view nonce,
                                 std::string_view method, std::string_view uri);

// The full name of a header given in its compact form ("v" for "Via"), the
// usual spelling of a full name given in another case, else `name` itself.
std::string_view SipHeaderName(std::string_view name);

// One parsed SIP message (request or answer). Header names are stored in
// their full form, whatever form the message used.
struct SipMessage {
  std::string start_line;
  int status = 0;                                            // answers; 0 for a request
  std::string method;                                        // requests
  std::vector<std::pair<std::string, std::string>> headers;  // name, value (trimmed)
  std::string body;
  bool truncated = false;  // a line, the header list or the body was cut at its bound

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::vector<std::string_view> Headers(std::string_view name) const;
};

// Reads SIP messages from a byte stream (TCP) or one datagram at a time (UDP:
// Feed, then Finish). Lines end at LF with CR dropped; a message ends after
// its empty line and Content-Length bytes of body.
class SipReader {
 public:
  // Appends bytes; complete messages are queued.
  void Feed(std::string_view bytes);
  // Ends a datagram: a message whose body is short is taken as it is.
  void FinishDatagram();
  std::optional<SipMessage> Next();
  // True while the bytes fed so far went past a bound that cannot be recovered.
  bool broken() const { return broken_; }

 private:
  void Line(std::string_view line);
  void Complete();

  SipMessage current_;
  std::string line_;
  bool in_body_ = false;
  bool line_truncated_ = false;
  // The header that a folded line would continue was not kept.
  bool folded_past_bound_ = false;
  size_t content_length_ = 0;
  size_t body_length_ = 0;
  size_t body_skip_ = 0;
  bool broken_ = false;
  std::vector<SipMessage> ready_;
};

// The value of a parameter in a challenge or authorization header
// ("nonce" in `Digest realm="x", nonce="y"`), quotes removed; nullopt when
// missing.
std::optional<std::string> SipParam(std::string_view header_value, std::string_view name);

// ---------------------------------------------------------------------------
// Small codecs the SIP test needs.

std::array<uint8_t, 16> Md5(std::string_view data);
std::string Md5Hex(std::string_view data);
std::string Base64Encode(std::string_view bytes);
// Nullopt for text that is not Base64 (white space is not accepted).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace ombrel::protocol::voip
