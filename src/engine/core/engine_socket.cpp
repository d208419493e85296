#include "engine/core/engine_socket.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/encoding.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"
#include "engine/core/random_buffer.h"
#include "engine/core/run_context.h"
#include "engine/core/target_gate.h"
#include "platform/clock.h"
#include "platform/ipv4_address.h"
#include "platform/socket_io.h"

namespace ombrel::engine {
namespace {

std::once_flag g_startup_once;
std::atomic<bool> g_started{false};

// getaddrinfo is thread-safe here, but resolution stays serialised so that
// parallel tests do not flood a slow resolver and log lines stay in order.
std::mutex& ResolveMutex() {
  static std::mutex mutex;
  return mutex;
}

int ToMs(int seconds, int microseconds) {
  return seconds * 1000 + microseconds / 1000;
}

}  // namespace

uint32_t HostOrderIPv4(const platform::SockAddr& address) {
  return platform::IPv4HostOrder(address);
}

platform::SockAddr MakeIPv4Address(uint32_t host_order, int port) {
  return platform::IPv4FromHostOrder(host_order, static_cast<uint16_t>(port));
}

void EngineNetStartup() {
  // Nothing to load on this platform and the clock already has millisecond
  // resolution; the flag keeps the call order of the other platform.
  std::call_once(g_startup_once, [] { g_started.store(true, std::memory_order_release); });
}

EngineSocket* CreateEngineSocket(platform::SocketType type, int protocol, int local_port) {
  auto record = std::make_unique<EngineSocket>();
  EngineNetStartup();
  record->socket = platform::Socket::Open(platform::Family::kIPv4, type, protocol);
  if (!record->socket.valid()) {
    LogErrorCode("cannot create socket");
    return nullptr;
  }
  if (local_port != 0) {
    platform::SockAddr local =
        platform::SockAddr::Any(platform::Family::kIPv4, static_cast<uint16_t>(local_port));
    if (record->socket.Bind(local) != 0) {
      LogErrorCode("\nFailed to bind to local port/interface");
      CloseEngineSocket(record.release());
      return nullptr;
    }
  }
  return record.release();
}

void CloseEngineSocket(EngineSocket* socket) {
  if (socket == nullptr) return;
  std::unique_ptr<EngineSocket> owner(socket);
  owner->tag.store(0, std::memory_order_release);
  if (owner->socket.valid()) owner->socket.ShutdownBoth();
  owner->socket.Close();
}

namespace {

// The system's answer for host, without the run's pins or the gate.
bool LookUp(const std::string& host, int port, platform::SockAddr* address) {
  std::lock_guard<std::mutex> lock(ResolveMutex());
  std::vector<platform::SockAddr> found;
  if (!host.empty() &&
      platform::Resolve(host, static_cast<uint16_t>(port), &found, platform::Family::kIPv4) == 0 &&
      !found.empty()) {
    *address = found.front();
    return true;
  }
  uint32_t literal = 0;
  if (!host.empty() && ParseIPv4(host.c_str(), &literal) == 1) {
    *address = MakeIPv4Address(ParseIPv4ToHost(host.c_str()), port);
    return true;
  }
  LogErrorCode("Failed to resolve name (gethostbyname())");
  return false;
}

std::string HostPart(const char* name) {
  std::string host(name);
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

TargetLookup ResolveTarget(const char* name, int port, platform::SockAddr* address) {
  if (name == nullptr || address == nullptr) return TargetLookup::kUnresolved;
  const std::string host = HostPart(name);
  RunContext* run = CurrentRunPointer();
  std::optional<platform::SockAddr> found;
  if (run != nullptr) found = run->names.Find(host);
  if (!found) {
    platform::SockAddr looked_up;
    if (!LookUp(host, port, &looked_up)) return TargetLookup::kUnresolved;
    found = looked_up;
    // An address written out needs no keeping: it cannot change.
    if (run != nullptr && !platform::SockAddr::Parse(host, 0)) {
      found = run->names.Pin(host, looked_up);
      if (!found) {
        LogText("Too many names in one test: no more are looked up\n");
        return TargetLookup::kUnresolved;
      }
    }
  }
  found->set_port(static_cast<uint16_t>(port));
  if (!TargetAllowed(*found)) return TargetLookup::kRefused;
  *address = *found;
  return TargetLookup::kResolved;
}

int ResolveName(const char* name, int port, platform::SockAddr* address) {
  return ResolveTarget(name, port, address) == TargetLookup::kResolved ? 1 : 0;
}

uint32_t ResolveAddress(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  platform::SockAddr address;
  if (!ResolveName(name, 0, &address)) return 0;
  return HostOrderIPv4(address);
}

namespace {

EngineSocket* ConnectTo(const platform::SockAddr& address, int* rtt, int receive_buffer,
                        int send_buffer, int timeout_ms) {
  EngineSocket* socket = CreateEngineSocket(platform::SocketType::kStream, 0, 0);
  if (socket == nullptr) {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  if (receive_buffer > 0) SetSocketBufferSize(socket->fd(), kReceiveBuffer, receive_buffer);
  if (send_buffer > 0) SetSocketBufferSize(socket->fd(), kSendBuffer, send_buffer);

  socket->remote = address;
  std::string ip = address.ip();
  LogPrintf("TcpConnect: Connecting to %s port %d...\n", ip.c_str(), address.port());

  int64_t start = EngineClock().NowMs();
  bool connected = false;
  SetSocketBlocking(socket, 1);
  int rc = socket->socket.Connect(address);
  const platform::SocketError error =
      rc == 0 ? platform::SocketError{} : platform::LastSocketError();
  if (rc == 0 || platform::IsInProgress(error) || platform::IsWouldBlock(error)) {
    connected = true;
    // The second round costs nothing once the connection stands, and catches a
    // socket that reported writable before its error was posted.
    for (int round = 0; round < 2 && connected; ++round) {
      if (platform::WaitWritable(socket->fd(), timeout_ms) != 1) {
        connected = false;
        break;
      }
      int so_error = 0;
      if (socket->socket.GetOption(platform::SocketOption::kError, &so_error) != 0) {
        LogPrintf("Error %d getting socket error\n", platform::LastSocketError().code);
        connected = false;
      } else if (so_error != 0) {
        connected = false;
      }
    }
  }
  SetSocketBlocking(socket, 0);

  if (!connected) {
    LogPrintf("Connect failed [%s:%d]\n", ip.c_str(), address.port());
    CloseEngineSocket(socket);
    if (rtt) *rtt = -1;
    return nullptr;
  }
  if (auto local = socket->socket.LocalAddress()) {
    ActiveRun().local_address.store(HostOrderIPv4(*local), std::memory_order_relaxed);
  }
  int elapsed = static_cast<int>(EngineClock().NowMs() - start);
  if (elapsed <= 0) elapsed = 1;
  LogPrintf("TcpConnect: Socket %d connected OK. Rtt=%d\n", static_cast<int>(socket->fd()),
            elapsed);
  if (rtt) *rtt = elapsed;
  return socket;
}

}  // namespace

EngineSocket* TcpConnect(const platform::SockAddr& address, int* rtt, int receive_buffer,
                         int send_buffer, int timeout_ms) {
  if (!TargetAllowed(address)) {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  return ConnectTo(address, rtt, receive_buffer, send_buffer, timeout_ms);
}

EngineSocket* TcpConnect(const char* host, int port, int* rtt, int receive_buffer,
                         int send_buffer) {
  if (host == nullptr || *host == '\0') {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  if (port == 0) {
    LogPrintf("TcpConnect: Bad port (%d)\n", port);
    if (rtt) *rtt = -1;
    return nullptr;
  }
  platform::SockAddr address;
  if (!ResolveName(host, port, &address)) {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  return TcpConnect(address, rtt, receive_buffer, send_buffer, 10000);
}

EngineSocket* TcpConnectToProxy(const char* host, int port, int* rtt, int receive_buffer,
                                int send_buffer) {
  platform::SockAddr address;
  if (host == nullptr || *host == '\0' || !LookUp(HostPart(host), port, &address)) {
    if (rtt) *rtt = -1;
    return nullptr;
  }
  return ConnectTo(address, rtt, receive_buffer, send_buffer, 10000);
}

EngineSocket* TcpConnect(const char* host, int port, int* rtt) {
  return TcpConnect(host, port, rtt, 0, 0);
}

EngineSocket* TcpConnect(const char* host, int port) {
  return TcpConnect(host, port, nullptr);
}

int ConnectNonBlocking(const char* name, int port, EngineSocket* socket) {
  if (socket == nullptr) return -1;
  SetSocketBlocking(socket, 1);
  if (!ResolveName(name, port, &socket->remote)) return -1;
  return socket->socket.Connect(socket->remote) == 0 ? 0 : -1;
}

int SocketReceive(EngineSocket* socket, int seconds, int microseconds, void* buffer, int size) {
  if (socket == nullptr || buffer == nullptr || size <= 0) return -1;
  // During a transfer data is nearly always queued already: read it without
  // the readiness wait, which would double the system calls per chunk.
  long queued = platform::RecvNoWait(socket->fd(), buffer, static_cast<size_t>(size));
  if (queued > 0) return static_cast<int>(queued);
  if (queued == 0) {
    socket->failed.store(1, std::memory_order_relaxed);
    return -1;
  }
  int ready = platform::WaitReadable(socket->fd(), ToMs(seconds, microseconds));
  if (ready == 0) return 0;
  if (ready < 0) {
    socket->failed.store(1, std::memory_order_relaxed);
    return -1;
  }
  long got = socket->socket.Recv(buffer, static_cast<size_t>(size));
  if (got > 0) return static_cast<int>(got);
  if (got < 0) {
    const platform::SocketError error = platform::LastSocketError();
    // A readiness report that a read then cannot honour is not a dead socket.
    if (platform::IsWouldBlock(error) || platform::IsInterrupted(error)) return 0;
  }
  socket->failed.store(1, std::memory_order_relaxed);
  return -1;
}

int SocketSend(EngineSocket* socket, int seconds, int microseconds, const void* data, int length) {
  if (socket == nullptr || data == nullptr || length <= 0) return 0;
  const auto* bytes = static_cast<const char*>(data);
  const int64_t limit = ToMs(seconds, microseconds);
  const int64_t start = EngineClock().NowMs();
  int sent = 0;
  // Most rounds find room in the send buffer: try the send first and wait for
  // writability only when it would block, which halves the system calls of a
  // transfer.
  bool wait_first = false;
  while (sent < length && !socket->failed.load(std::memory_order_relaxed)) {
    int ready = wait_first ? platform::WaitWritable(socket->fd(), 100) : 1;
    wait_first = true;
    if (ready < 0) {
      socket->failed.store(1, std::memory_order_relaxed);
      break;
    }
    if (ready > 0) {
      // Never a blocking send: the socket is usually in blocking mode, and one
      // large send would otherwise outlast the caller's time limit.
      long n = platform::SendNoWait(socket->fd(), bytes + sent, static_cast<size_t>(length - sent));
      if (n > 0) {
        sent += static_cast<int>(n);
        wait_first = false;
      } else {
        const platform::SocketError error = platform::LastSocketError();
        if (platform::IsWouldBlock(error) || platform::IsInterrupted(error)) {
          std::this_thread::yield();
        } else {
          socket->failed.store(1, std::memory_order_relaxed);
          break;
        }
      }
    }
    if (EngineClock().NowMs() - start >= limit) break;
  }
  return sent;
}

int SendAll(EngineSocket* socket, const void* data, int length) {
  return SocketSend(socket, 10, 0, data, length);
}

int SendRandom(EngineSocket* socket, int max_length) {
  int length = max_length < kRandomBlockSize ? max_length : kRandomBlockSize;
  if (length <= 0) return 0;
  const uint8_t* buffer = GetRandomBuffer(kRandomBlockSize);
  if (buffer == nullptr) return 0;
  size_t offset = NextRandomOffset(static_cast<size_t>(length), kRandomBlockSize);
  if (offset + static_cast<size_t>(length) > GetRandomBufferSize()) offset = 0;
  return SocketSend(socket, 0, 100000, buffer + offset, length);
}

int SetSocketBlocking(int fd, int non_blocking) {
  platform::Socket borrowed(fd);
  int rc = borrowed.SetNonBlocking(non_blocking != 0);
  borrowed.release();
  return rc == 0 ? 1 : 0;
}

int SetSocketBlocking(EngineSocket* socket, int non_blocking) {
  if (socket == nullptr) return 0;
  return socket->socket.SetNonBlocking(non_blocking != 0) == 0 ? 1 : 0;
}

int SetSocketBufferSize(int fd, int which, int size) {
  if (size <= 0) return 1;
  platform::Socket borrowed(fd);
  int rc = which == kReceiveBuffer ? borrowed.SetReceiveBufferSize(size)
                                   : borrowed.SetSendBufferSize(size);
  const int saved_error = platform::LastSocketError().code;
  borrowed.release();
  int now = GetSocketBufferSize(fd, which);
  LogPrintf("Set %s buffer size to %d. (%d set)\n", which == kReceiveBuffer ? "receive" : "send",
            size, now);
  if (rc != 0) {
    LogPrintf("Error %d setting socket buffer size\n", saved_error);
    LogErrorCode("Failed to set socket buffer size", saved_error);
    return 0;
  }
  return 1;
}

int GetSocketBufferSize(int fd, int which) {
  platform::Socket borrowed(fd);
  int value = 0;
  int rc = borrowed.GetOption(which == kReceiveBuffer ? platform::SocketOption::kReceiveBuffer
                                                      : platform::SocketOption::kSendBuffer,
                              &value);
  borrowed.release();
  if (rc != 0) {
    LogPrintf("Error %d getting socket buffer size\n", platform::LastSocketError().code);
    return -1;
  }
  return value;
}

int WaitReadable(int fd, int seconds, int microseconds) {
  return platform::WaitReadable(fd, ToMs(seconds, microseconds));
}

int WaitWritable(int fd, int seconds, int microseconds) {
  return platform::WaitWritable(fd, ToMs(seconds, microseconds));
}

EngineSocket* CreateUdpSocket(const char* host, int port, int local_port) {
  EngineSocket* socket = CreateEngineSocket(platform::SocketType::kDatagram, 17, local_port);
  if (socket == nullptr) return nullptr;
  if (host != nullptr && *host != '\0' && !ResolveName(host, port, &socket->remote)) {
    CloseEngineSocket(socket);
    return nullptr;
  }
  return socket;
}

uint32_t GetLastLocalAddress() {
  return ActiveRun().local_address.load(std::memory_order_relaxed);
}

uint32_t GetPeerAddress(int fd) {
  platform::Socket borrowed(fd);
  auto peer = borrowed.PeerAddress();
  borrowed.release();
  return peer ? HostOrderIPv4(*peer) : 0;
}

}  // namespace ombrel::engine
