#pragma once

// The client side of TLS for the HTTP client's https requests. The session
// runs over a connected engine socket through memory buffers, so every wait
// is the engine's own time-limited receive. The server's certificate must
// chain to a trust anchor and name the host the request is for; there is no
// way around either check.

#include <memory>
#include <string>
#include <string_view>

namespace ombrel::engine {

struct EngineSocket;

// The longest a handshake may take.
inline constexpr int kTlsHandshakeLimitMs = 15000;

// Trust anchors of every https request from now on: the system's store when
// the path is empty (the default), otherwise only the certificates of that
// PEM file. For tests and test installations; no page message reaches it.
void SetHttpsTrustFile(const std::string& pem_path);

class TlsClientSession {
 public:
  virtual ~TlsClientSession() = default;
  // Bytes sent: all of them, or fewer when the connection failed.
  virtual int Send(const void* data, int length) = 0;
  // Waits up to wait_us for decrypted bytes: their count, 0 on time-out,
  // -1 when the peer closed the connection or it failed.
  virtual int Receive(void* buffer, int size, int wait_us) = 0;
};

// Runs the handshake for `host` (a name or an IPv4 address; the name is also
// sent as SNI) on the connected socket, which must outlive the session.
// `early` holds bytes already read from the socket that belong to the
// session. Null, after a log line naming the host and why, when the
// handshake or the certificate check fails.
std::unique_ptr<TlsClientSession> StartTlsClient(EngineSocket* socket, const std::string& host,
                                                 std::string_view early = {});

}  // namespace ombrel::engine
