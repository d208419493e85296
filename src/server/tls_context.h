#pragma once

#include <cstddef>
#include <memory>

#include "platform/socket.h"

namespace ombrel::server {

// One TLS connection on an accepted socket, after a successful handshake.
// The session serialises every call on one connection, reads included.
class TlsConnection {
 public:
  virtual ~TlsConnection() = default;
  // Bytes read (> 0), 0 when nothing could be read yet, < 0 on failure.
  virtual long Read(void* into, size_t room) = 0;
  // Bytes written, < 0 on failure.
  virtual long Write(const void* data, size_t size) = 0;
  // Sends the closing alert; the socket itself is closed by the session.
  virtual void Shutdown() = 0;
};

// The server side of TLS for one secure listener.
class TlsServerContext {
 public:
  virtual ~TlsServerContext() = default;
  // Runs the server handshake on an accepted socket; nullptr when it fails.
  virtual std::unique_ptr<TlsConnection> Accept(platform::NativeSocket fd) = 0;
};

// Sets up the certificate and key of a secure listener, logging each step.
// nullptr when set-up fails: such a listener exists but never listens.
std::unique_ptr<TlsServerContext> CreateTlsServerContext();

}  // namespace ombrel::server
