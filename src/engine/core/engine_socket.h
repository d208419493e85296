#pragma once

// The engine's socket layer: one record per open socket, the TCP connect that
// every test uses (with its round-trip time), time-limited send and receive,
// and buffer sizing. Every function reports failure through its result and the
// engine log; none throws.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

namespace ombrel::engine {

inline constexpr uint32_t kEngineSocketTag = 0x50CC50CC;

// Buffer selectors of SetSocketBufferSize / GetSocketBufferSize.
inline constexpr int kReceiveBuffer = 0;
inline constexpr int kSendBuffer = 1;

// Largest block SendRandom sends in one call.
inline constexpr int kRandomBlockSize = 65535;

struct EngineSocket {
  // IPv4 address of the peer, filled by name resolution.
  platform::SockAddr remote;
  platform::Socket socket;
  // Set by any send or receive that sees a closed connection or an error;
  // loops that move data stop when it is set. The record stays open.
  std::atomic<int> failed{0};
  // kEngineSocketTag while the record is live.
  std::atomic<uint32_t> tag{kEngineSocketTag};

  platform::NativeSocket fd() const { return socket.fd(); }
};

// One-time network start-up; safe to call from any thread, any number of times.
void EngineNetStartup();

// A new record with a socket of the given type,
// bound to the wildcard address and local_port when that is non-zero. Null on
// failure, after logging why.
EngineSocket* CreateEngineSocket(platform::SocketType type, int protocol, int local_port);
// Shuts the socket down, closes it and frees the record. Null is ignored.
void CloseEngineSocket(EngineSocket* socket);

struct EngineSocketCloser {
  void operator()(EngineSocket* socket) const { CloseEngineSocket(socket); }
};
// Owner for callers that keep a record within one scope.
using EngineSocketPtr = std::unique_ptr<EngineSocket, EngineSocketCloser>;

// What became of looking up a destination.
enum class TargetLookup { kResolved, kUnresolved, kRefused };
// Fills an IPv4 address for name (only the part before a ':' is used) and
// port, as the calling thread's run may reach it: a run resolves each name
// once and keeps its address (run_context.h), and the target gate checks it
// (target_gate.h). Unresolved and refused names are logged.
TargetLookup ResolveTarget(const char* name, int port, platform::SockAddr* address);
// ResolveTarget as 1 for a resolved name and 0 otherwise.
int ResolveName(const char* name, int port, platform::SockAddr* address);
// Host-order IPv4 address of name; 0 when empty or unresolvable.
uint32_t ResolveAddress(const char* name);

// The engine's TCP connect: non-blocking connect, waits up to timeout_ms for
// the connection, measures the round trip (at least 1 ms). Buffer sizes > 0 are
// set before connecting. Null and *rtt = -1 on failure, also when the target
// gate refuses the address.
EngineSocket* TcpConnect(const platform::SockAddr& address, int* rtt, int receive_buffer,
                         int send_buffer, int timeout_ms);
// Resolve-and-connect forms with a 10 s limit. Null for an empty name, port 0
// or a name that does not resolve.
EngineSocket* TcpConnect(const char* host, int port);
EngineSocket* TcpConnect(const char* host, int port, int* rtt);
EngineSocket* TcpConnect(const char* host, int port, int* rtt, int receive_buffer, int send_buffer);
// The same to the forward proxy the user configured: the user's own choice
// and no test's target, so its address is neither kept for the run nor
// checked.
EngineSocket* TcpConnectToProxy(const char* host, int port, int* rtt, int receive_buffer,
                                int send_buffer);

// Starts a non-blocking connect of an existing record to name:port. Returns 0
// when it completed at once and -1 otherwise (pending, failed or unresolvable);
// the caller waits for the outcome.
int ConnectNonBlocking(const char* name, int port, EngineSocket* socket);

// Waits up to the given time for data, then reads at most size bytes. Returns
// the byte count, 0 on time-out, -1 when the peer closed or on error (both set
// the failed flag).
int SocketReceive(EngineSocket* socket, int seconds, int microseconds, void* buffer, int size);
// Sends until everything is gone, the time limit has passed or the failed flag
// is set. Returns the bytes sent.
int SocketSend(EngineSocket* socket, int seconds, int microseconds, const void* data, int length);
// SocketSend with a 10 s limit.
int SendAll(EngineSocket* socket, const void* data, int length);
// Sends up to min(max_length, 65535) bytes of the shared random payload with a
// 100 ms limit. Returns the bytes sent.
int SendRandom(EngineSocket* socket, int max_length);

// 1 on success.
int SetSocketBlocking(EngineSocket* socket, int non_blocking);
int SetSocketBlocking(int fd, int non_blocking);

// which: kReceiveBuffer or kSendBuffer. A size <= 0 changes nothing and
// returns 1. Logs the size read back after setting it.
int SetSocketBufferSize(int fd, int which, int size);
// The current size, or -1 after logging.
int GetSocketBufferSize(int fd, int which);

// 1 ready, 0 time-out, -1 error.
int WaitReadable(int fd, int seconds, int microseconds);
int WaitWritable(int fd, int seconds, int microseconds);

// A datagram socket bound to local_port when non-zero; when host is given it is
// resolved into the record's remote address (failure closes it: null).
EngineSocket* CreateUdpSocket(const char* host, int port, int local_port);

// Host-order local IPv4 address of the most recent successful TcpConnect of
// the calling thread's run.
uint32_t GetLastLocalAddress();
// Host-order IPv4 address of the socket's peer, 0 on failure.
uint32_t GetPeerAddress(int fd);

// Host-order IPv4 value of an address (0 for an IPv6 one).
uint32_t HostOrderIPv4(const platform::SockAddr& address);
// An IPv4 address from a host-order value and a port.
platform::SockAddr MakeIPv4Address(uint32_t host_order, int port);

}  // namespace ombrel::engine
